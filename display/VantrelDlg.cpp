// The display program's window: placement on its monitor, the page in its web
// view, the settings fields, and the ordered road of pipe texts to `display`.
#include "display/VantrelDlg.h"

#include <cstring>
#include <string_view>

#include "display/CommandLine.h"
#include "display/PageResource.h"
#include "display/PageSettings.h"
#include "display/VantrelControls.h"
#include "platform/Debug.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace display {

namespace {

// The page's library lies here under the program's folder; the page is shown
// at this address so that its own script finds the library beside it.
constexpr const char* kLibraryFolder = "webroot//Vantrel//";

// The two bodies run as functions of the page; every value arrives as an
// argument, never as part of the script text.
constexpr const char* kWriteFieldsBody =
    "for (const id of Object.keys(fields)) {\n"
    "    const element = document.getElementById(id);\n"
    "    if (!element) continue;\n"
    "    if ('value' in element) element.value = fields[id];\n"
    "    try { element.innerText = fields[id]; } catch (e) {}\n"
    "}\n";
constexpr const char* kCallPageFunctionBody =
    "const target = window[name];\n"
    "if (typeof target === 'function') target.call(window, text);\n";

// Clicks on these elements are the program's to answer.
constexpr const char* kClickScript =
    "document.addEventListener('click', function (event) {\n"
    "    const id = event.target && event.target.id;\n"
    "    if (id === 'ButtonOK' || id === 'ButtonCancel' || id === 'HOST_ROOT' || id === 'CONFIG_ROOT')\n"
    "        window.webkit.messageHandlers.vantrel.postMessage(id);\n"
    "}, true);\n";

int ScaleFactor() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* first = display != nullptr ? gdk_display_get_monitor(display, 0) : nullptr;
    const int scale = first != nullptr ? gdk_monitor_get_scale_factor(first) : 1;
    return scale > 0 ? scale : 1;
}

void Field(GVariantBuilder* builder, const char* id, const std::string& value) {
    g_variant_builder_add(builder, "{sv}", id, g_variant_new_string(ValidUtf8(value).c_str()));
}

}  // namespace

CVantrelDlg::CVantrelDlg(std::string screenId, std::string pipeName, platform::MonitorInfo monitor)
    : screenId(std::move(screenId)), pipeName(std::move(pipeName)), monitor(std::move(monitor)) {}

CVantrelDlg::~CVantrelDlg() {
    Close();
    // The controls go before their surfaces and the page.
    controls.reset();
    if (cancellable != nullptr) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    if (window != nullptr) gtk_widget_destroy(window);
}

void CVantrelDlg::Create() {
    programFolder = platform::HostFolder();
    if (char* absolute = g_canonicalize_filename(programFolder.c_str(), nullptr)) {
        programFolder = absolute;
        g_free(absolute);
    }
    cancellable = g_cancellable_new();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Vantrel");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    // The monitor list is in physical pixels, GTK places in scaled ones.
    const int scale = ScaleFactor();
    gtk_window_move(GTK_WINDOW(window), monitor.left / scale, monitor.top / scale);
    gtk_window_set_default_size(GTK_WINDOW(window), (monitor.right - monitor.left) / scale,
                                (monitor.bottom - monitor.top) / scale);

    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The page and its library are the program's own local files, and the
    // library reads the wall server's HTTP interface, which sends no
    // cross-origin headers: local pages may reach it, as they could before.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, TRUE);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::vantrel", G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "vantrel");
    WebKitUserScript* clicks =
        webkit_user_script_new(kClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, clicks);
    webkit_user_script_unref(clicks);

    // The page's controls: made from the libraries beside the program (the
    // program's own folder, not the host folder) or the registered ones.
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    classes = std::make_unique<ControlClasses>(platform::ProgramFolder(), registry);
    controls = std::make_unique<CVantrelControls>(view, GTK_OVERLAY(overlay), *classes);

    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);

    const std::string library = programFolder + "/" + kLibraryFolder;
    gchar* base = g_filename_to_uri(library.c_str(), nullptr, nullptr);
    controls->SetPageUri(base != nullptr ? base : "file:///");
    webkit_web_view_load_html(view, kVantrelPage, base != nullptr ? base : "file:///");
    g_free(base);
}

void CVantrelDlg::End(int code) {
    if (ending) return;
    ending = true;
    exitCode = code;
    gtk_main_quit();
}

void CVantrelDlg::Close() {
    // Release a pipe thread that waits for room before joining it.
    inbox.Stop();
    pipeServer.Close();
}

gboolean CVantrelDlg::OnMapped(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CVantrelDlg*>(self)->mapped = true;
    return FALSE;
}

gboolean CVantrelDlg::OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    if (dlg->mapped) dlg->OnSize();
    return FALSE;
}

gboolean CVantrelDlg::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CVantrelDlg*>(self)->End(0);
    return TRUE;
}

void CVantrelDlg::OnSize() {
    GdkWindow* own = gtk_widget_get_window(window);
    if (own == nullptr || ending) return;
    int x = 0, y = 0;
    gdk_window_get_origin(own, &x, &y);
    const int scale = gdk_window_get_scale_factor(own);
    const int width = gdk_window_get_width(own), height = gdk_window_get_height(own);
    const platform::CMonitors monitors;
    platform::MonitorInfo nearest;
    const bool found =
        monitors.GetNearestMonitor(x * scale, y * scale, (x + width) * scale, (y + height) * scale)
            .GetMonitorInfo(nearest);
    const std::string ownName = MonitorDeviceName(screenId);
    if (!found || nearest.deviceName != ownName) {
        // Left its monitor (or the monitor went away): this program is done.
        platform::MessageBox("vantrel: the window left " + ownName + "; ending");
        End(0);
    }
}

gboolean CVantrelDlg::OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                             gpointer self) {
    // Without its page the window would swallow commands: end, so that the
    // wall server's next command starts a working program.
    platform::MessageBox(std::string("vantrel: the page's process ended (") +
                         (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated") + ")");
    static_cast<CVantrelDlg*>(self)->End(1);
    return TRUE;
}

void CVantrelDlg::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    // Leaving the page (a reload or another address) releases its controls.
    if (event == WEBKIT_LOAD_STARTED) dlg->controls->ReleaseAll();
    if (event == WEBKIT_LOAD_FINISHED) dlg->OnDocumentComplete();
}

std::string CVantrelDlg::HostRoot() const {
    std::string root = GetHostRoot(platform::Registry(), programFolder);
    return root.empty() ? programFolder : root;
}

void CVantrelDlg::OnDocumentComplete() {
    const PageSettings settings = ReadPageSettings(HostRoot(), screenId);
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
    Field(&fields, "HOST_ROOT", settings.hostRoot);
    Field(&fields, "CONFIG_ROOT", settings.configRoot);
    Field(&fields, "SCREEN_ID", settings.screenId);
    Field(&fields, "SERVER_HOST", settings.serverHost);
    Field(&fields, "SERVER_PORT", settings.serverPort);
    Field(&fields, "SERVER_ACCOUNT", settings.serverAccount);
    Field(&fields, "SERVER_PASSWORD", settings.serverPassword);
    WriteFields(g_variant_builder_end(&fields), true);
}

void CVantrelDlg::OnHostRootClick() {
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
    Field(&fields, "HOST_ROOT", HostRoot());
    WriteFields(g_variant_builder_end(&fields), false);
}

void CVantrelDlg::OnConfigRootClick() {
    GVariantBuilder fields;
    g_variant_builder_init(&fields, G_VARIANT_TYPE_VARDICT);
    Field(&fields, "CONFIG_ROOT", GetConfigRoot());
    WriteFields(g_variant_builder_end(&fields), false);
}

void CVantrelDlg::WriteFields(GVariant* fields, bool thenStartPipe) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "fields", fields);
    webkit_web_view_call_async_javascript_function(view, kWriteFieldsBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, cancellable,
                                                   thenStartPipe ? OnFieldsWritten : nullptr, this);
}

void CVantrelDlg::OnFieldsWritten(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) {
        if (!cancelled) platform::MessageBox(std::string("vantrel: settings fields not written: ") + error->message);
        g_error_free(error);
    }
    // The pipe opens once the page stands, whether or not the fields took.
    if (!cancelled) static_cast<CVantrelDlg*>(self)->StartPipe();
}

void CVantrelDlg::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* id = jsc_value_to_string(value);
    const std::string_view which = id != nullptr ? id : "";
    if (which == "ButtonOK" || which == "ButtonCancel") {
        dlg->End(0);
    } else if (which == "HOST_ROOT") {
        dlg->OnHostRootClick();
    } else if (which == "CONFIG_ROOT") {
        dlg->OnConfigRootClick();
    }
    g_free(id);
}

void CVantrelDlg::StartPipe() {
    if (pipeStarted || ending) return;
    pipeStarted = true;
    if (pipeName.empty()) {
        platform::MessageBox("PipeName empty !!");
        End(1);
        return;
    }
    pipeServer.SetDataCallback(PipeDataCallback, this);
    // A window whose pipe stopped would never show a command again: end with
    // an error, so that the wall server's next command starts a working one.
    pipeServer.SetStopCallback([](void* self, const char* reason) {
        platform::MessageBox(std::string("vantrel: the pipe stopped: ") + reason + "; ending");
        g_idle_add(
            [](gpointer dlg) -> gboolean {
                static_cast<CVantrelDlg*>(dlg)->End(1);
                return G_SOURCE_REMOVE;
            },
            self);
    });
    std::string why;
    if (!pipeServer.Open(pipeName, why)) {
        platform::MessageBox("PipeName fail !!");
        platform::MessageBox(pipeName);
        // A window without its pipe would never show a command: end, so that
        // the wall server's next failed write starts a working program.
        platform::MessageBox("vantrel: " + why);
        End(1);
    }
}

void CVantrelDlg::PipeDataCallback(void* user, uint8_t* bytes, uint32_t length) {
    auto* dlg = static_cast<CVantrelDlg*>(user);
    if (dlg == nullptr) return;
    // A message that holds a 0 byte ends there.
    const auto* text = reinterpret_cast<const char*>(bytes);
    const std::string_view message(text, strnlen(text, length));
    const auto wasEmpty = dlg->inbox.Push(message);
    if (wasEmpty && *wasEmpty) g_idle_add(OnPipeData, dlg);
}

gboolean CVantrelDlg::OnPipeData(gpointer self) {
    static_cast<CVantrelDlg*>(self)->DeliverNext();
    return G_SOURCE_REMOVE;
}

void CVantrelDlg::DeliverNext() {
    // One call at a time: the next text goes to the page when the last call
    // has returned, so the page sees them in arrival order.
    if (pageCallInFlight || ending) return;
    const auto text = inbox.Pop();
    if (!text) return;
    pageCallInFlight = true;
    CallPageFunction("display", *text);
}

void CVantrelDlg::CallPageFunction(const char* name, const std::string& text) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(ValidUtf8(text).c_str()));
    webkit_web_view_call_async_javascript_function(view, kCallPageFunctionBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, cancellable, OnPageCallDone, this);
}

void CVantrelDlg::OnPageCallDone(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A script error in the page drops that one command, as a failed call does.
        if (!cancelled) platform::DebugOutput("vantrel: display failed: %s\n", error->message);
        g_error_free(error);
        if (cancelled) return;
    }
    auto* dlg = static_cast<CVantrelDlg*>(self);
    dlg->pageCallInFlight = false;
    dlg->DeliverNext();
}

}  // namespace display
