// The display program's window: placement on its monitor, the page in its web
// view and its life there, the settings fields, and the pipe whose texts the
// delivery room hands to `display`.
#include "display/VantrelDlg.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/Text.h"
#include "display/CommandLine.h"
#include "display/PageAddress.h"
#include "display/PageResource.h"
#include "display/PageSettings.h"
#include "display/ProgramWorld.h"
#include "display/VantrelControls.h"
#include "display/VantrelPageWatch.h"
#include "display/VantrelRefusals.h"
#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"
#include "platform/registry/Registry.h"

namespace display {

namespace {

// The page's library lies here under the program's folder; the page is shown
// at this address so that its own script finds the library beside it.
constexpr const char* kLibraryFolder = "webroot//Vantrel//";

// The bodies run as functions of the page; every value arrives as an
// argument, never as part of the script text.
// The fields go into the program's page only (its mark is in the program's
// world, where no other document's script can set it), whatever address
// the page gave itself since, and whatever the page's script redefined.
constexpr const char* kWriteFieldsBody =
    "if (window.vantrelPage !== true) return false;\n"
    "for (const id of Object.keys(fields)) {\n"
    "    const element = document.getElementById(id);\n"
    "    if (!element) continue;\n"
    "    if ('value' in element) element.value = fields[id];\n"
    "    try { element.innerText = fields[id]; } catch (e) {}\n"
    "}\n"
    "return true;\n";
// The page's own function, in the page's world, through the control host's
// side of the page (which asks the program, by the call's serial, before it
// hands the command over). A command is for a local page only (another
// origin's page may have come in while the call was on its way); the answer
// says whether the page took it, and that the page's function returned from
// it, or threw: a call that fails instead never got that far (its page went).
constexpr const char* kCallPageFunctionBody =
    "if (location.protocol !== 'file:') return 'away';\n"
    "const deliver = window.__dorivanDisplay;\n"
    "if (typeof deliver !== 'function') return 'away';\n"
    "try {\n"
    "    return deliver(serial, name, text);\n"
    "} catch (e) {\n"
    "    return 'threw';\n"
    "}\n";

// Clicks on these elements are the program's to answer. The script runs
// again when the page opens its document anew (which drops the document's
// listeners): the one listener is added again, never twice.
constexpr const char* kClickScript =
    "window.vantrelPage = true;\n"
    "if (typeof window.vantrelClicks !== 'function') window.vantrelClicks = function (event) {\n"
    "    const id = event.target && event.target.id;\n"
    "    if (id === 'ButtonOK' || id === 'ButtonCancel' || id === 'HOST_ROOT' || id === 'CONFIG_ROOT')\n"
    "        window.webkit.messageHandlers.vantrel.postMessage(id);\n"
    "};\n"
    "document.addEventListener('click', window.vantrelClicks, true);\n";

// A page lost again within this time of the last loss is shown again after
// a wait that doubles from the first to the longest.
constexpr int64_t kPageLossMemoryUs = 10 * G_USEC_PER_SEC;
constexpr guint kFirstShowWaitMs = 250;
constexpr guint kLongestShowWaitMs = 2000;

// The page's process is asked for an answer this often (CVantrelPageWatch),
// and a command the page's side never took is given again as often.
constexpr guint kAnswerCheckSeconds = 1;

// One call of the page's display function on its way; its serial tells an
// answer from a call given up since.
struct PageCall {
    CVantrelDlg* dlg;
    uint64_t serial;
};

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
    if (showAgainTimer != 0) g_source_remove(showAgainTimer);
    if (answerTimer != 0) g_source_remove(answerTimer);
    refusals.reset();
    watch.reset();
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
    // The page is shown at the address of its library folder.
    const std::string library = programFolder + "/" + kLibraryFolder;
    gchar* base = g_filename_to_uri(library.c_str(), nullptr, nullptr);
    pageUri = ProgramPageAddress(base != nullptr ? base : "file:///");
    g_free(base);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::vantrel", G_CALLBACK(OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "vantrel", kProgramWorld);
    const gchar* const onlyThePage[] = {pageUri.c_str(), nullptr};
    WebKitUserScript* clicks =
        webkit_user_script_new_for_world(kClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProgramWorld, onlyThePage,
                                         nullptr);
    webkit_user_content_manager_add_script(content, clicks);
    webkit_user_script_unref(clicks);
    refusals = std::make_unique<CVantrelRefusals>(window, view, cancellable);

    // The page's controls: made from the libraries beside the program (the
    // program's own folder, not the host folder) or the registered ones.
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    classes = std::make_unique<ControlClasses>(platform::ProgramFolder(), registry);
    classes->LoadAhead();
    controls = std::make_unique<CVantrelControls>(view, GTK_OVERLAY(overlay), *classes, pageUri);
    controls->SetCommandCheck([this](uint64_t serial) { return delivery.Delivering(serial); });
    watch = std::make_unique<CVantrelPageWatch>(view, cancellable,
                                                [controls = controls.get()] { return controls->AnsweringTime(); });

    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // The page's process starts with its first load: asked for before the
    // window is shown, it starts while the window is being mapped.
    ShowProgramPage();
    gtk_widget_show_all(window);
    answerTimer = g_timeout_add_seconds(kAnswerCheckSeconds, OnAnswerCheck, this);
}

void CVantrelDlg::ShowProgramPage() {
    if (ending) return;
    // The page's process reports the address of every load that failed, and
    // the view ends a process that names a local file it was never let read
    // as a process gone wrong: a frame (or the top) sent by its server to a
    // file: address, which the page's process rightly refuses to load, would
    // end the page with that report. A local address loaded through the view
    // lets the page's process name any local file. That check guards nothing
    // a page can reach: what a document may load is decided in the page's
    // process by its origin, and no origin but a local page's may load a
    // local file. The load is replaced at once by the program's page.
    webkit_web_view_load_uri(view, kAnyLocalFile);
    webkit_web_view_load_html(view, kVantrelPage, pageUri.c_str());
}

void CVantrelDlg::ShowProgramPageSoon() {
    if (ending || showAgainTimer != 0) return;
    const int64_t now = g_get_monotonic_time();
    recentPageLosses = lastPageLoss != 0 && now - lastPageLoss < kPageLossMemoryUs ? recentPageLosses + 1 : 1;
    lastPageLoss = now;
    const guint wait = recentPageLosses <= 1
                           ? 0
                           : std::min(kLongestShowWaitMs, kFirstShowWaitMs << std::min(recentPageLosses - 2, 3));
    showAgainTimer = g_timeout_add(wait, OnShowAgain, this);
}

gboolean CVantrelDlg::OnShowAgain(gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    dlg->showAgainTimer = 0;
    // The page may have come back meanwhile (a reload by its own script).
    if (!dlg->ownDocument) dlg->ShowProgramPage();
    return G_SOURCE_REMOVE;
}

void CVantrelDlg::End(int code) {
    if (ending) return;
    ending = true;
    exitCode = code;
    delivery.End();
    if (watch) watch->Stop();
    gtk_main_quit();
}

void CVantrelDlg::Close() {
    // Release a pipe thread that waits for room before joining it.
    delivery.Stop();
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
    auto* dlg = static_cast<CVantrelDlg*>(self);
    if (dlg->ending) return TRUE;
    // The window, its pipe and the commands waiting in it stay: the page
    // comes back, with its fields, and asks the wall server for the screen
    // as it did at start.
    platform::MessageBox(std::string("vantrel: the page's process ended (") +
                         (reason == WEBKIT_WEB_PROCESS_CRASHED                    ? "crashed"
                          : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                : "terminated") +
                         "); showing the page again");
    dlg->OnPageLost();
    dlg->ShowProgramPageSoon();
    return TRUE;
}

gboolean CVantrelDlg::OnAnswerCheck(gpointer self) {
    static_cast<CVantrelDlg*>(self)->CheckAnswer();
    return G_SOURCE_CONTINUE;
}

void CVantrelDlg::CheckAnswer() {
    if (ending) return;
    // A command that the page's side never took is given again here, should
    // nothing else have come (a new document, the process's end) to give it.
    delivery.Tick();
    watch->Check();
}

void CVantrelDlg::OnPageLost() {
    ownDocument = false;
    otherDocument = false;
    pageLoaded = false;
    delivery.PageReady(false);
    delivery.GiveUp(CCommandDelivery::Loss::Process);
    watch->DocumentChanged(false);
    controls->DocumentCommitted(false);
}

void CVantrelDlg::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) dlg->OnDocumentCommitted();
    // Only the program's page gets the fields and the commands.
    if (event == WEBKIT_LOAD_FINISHED) {
        if (dlg->ownDocument) {
            dlg->OnDocumentComplete();
        } else {
            const gchar* shown = webkit_web_view_get_uri(dlg->view);
            platform::DebugOutput("vantrel: %s is not the program's page: no fields, no commands\n",
                                  shown != nullptr ? shown : "(nothing)");
            // The pipe opens once a page stands, as it does after the fields;
            // its commands wait for the program's page.
            dlg->StartPipe();
        }
    }
}

gboolean CVantrelDlg::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* dlg = static_cast<CVantrelDlg*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD || uri == nullptr ||
        !dlg->ownDocument || !IsProgramPageInPlace(uri, dlg->pageUri))
        return FALSE;
    // The page's address is its library's folder, which holds no page: a
    // reload by the page's script loads the program's page again, not the
    // folder in its place, where no command could reach a display function.
    webkit_policy_decision_ignore(decision);
    dlg->ShowProgramPage();
    return TRUE;
}

void CVantrelDlg::OnDocumentCommitted() {
    // Another document (a reload, or another address): the last one's
    // controls go. An address change in place (a fragment, pushState) is
    // no new document and comes through no load at all.
    const gchar* shown = webkit_web_view_get_uri(view);
    ownDocument = IsProgramPage(shown != nullptr ? shown : "", pageUri);
    otherDocument = !ownDocument;
    pageLoaded = false;
    // The last document's call, and the question to it, are not waited for.
    delivery.PageReady(false);
    delivery.GiveUp(CCommandDelivery::Loss::Document);
    watch->DocumentChanged(otherDocument);
    controls->DocumentCommitted(ownDocument);
    if (!ownDocument) {
        // Whatever took the window (the page's own script, or a frame of any
        // origin with a click), the wall's commands are for the program's
        // page: it comes back, and they wait for it.
        platform::DebugOutput("vantrel: the page went to %s; the program's page comes back\n",
                              shown != nullptr ? shown : "(nothing)");
        ShowProgramPageSoon();
    }
}

std::string CVantrelDlg::HostRoot() const {
    std::string root = GetHostRoot(platform::Registry(), programFolder);
    return root.empty() ? programFolder : root;
}

void CVantrelDlg::OnDocumentComplete() {
    pageLoaded = true;
    delivery.PageReady(ownDocument);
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
    // Commands that waited for the page go now, after the fields.
    delivery.DeliverNext();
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
                                                   kProgramWorld, nullptr, cancellable,
                                                   thenStartPipe ? OnFieldsWritten : nullptr, this);
}

void CVantrelDlg::OnFieldsWritten(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        if (!jsc_value_to_boolean(value))
            platform::DebugOutput("vantrel: the page went elsewhere before its fields were written\n");
        g_object_unref(value);
    }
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
    // Only the program's world posts here, and only in the program's page.
    if (!dlg->ownDocument) return;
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
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer dlg) -> gboolean {
                static_cast<CVantrelDlg*>(dlg)->End(1);
                return G_SOURCE_REMOVE;
            },
            self, nullptr);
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
    const auto wasEmpty = dlg->delivery.Arrived(message);
    // At the pictures' own priority, not below it: controls drawing busy
    // pictures (a picture enlarged to the whole screen) keep the loop from
    // ever being idle, and the command would wait for as long as they play.
    if (wasEmpty && *wasEmpty) g_idle_add_full(G_PRIORITY_DEFAULT, OnPipeData, dlg, nullptr);
}

gboolean CVantrelDlg::OnPipeData(gpointer self) {
    static_cast<CVantrelDlg*>(self)->delivery.DeliverNext();
    return G_SOURCE_REMOVE;
}

void CVantrelDlg::CallDisplay(uint64_t serial, const std::string& text) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string("display"));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(ValidUtf8(text).c_str()));
    g_variant_builder_add(&arguments, "{sv}", "serial", g_variant_new_double(static_cast<double>(serial)));
    webkit_web_view_call_async_javascript_function(view, kCallPageFunctionBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, cancellable, OnPageCallDone,
                                                   new PageCall{this, serial});
}

void CVantrelDlg::OnPageCallDone(GObject* source, GAsyncResult* result, gpointer token) {
    const std::unique_ptr<PageCall> call(static_cast<PageCall*>(token));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::string outcome;
    if (value != nullptr) {
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            outcome = text != nullptr ? text : "";
            g_free(text);
        }
        g_object_unref(value);
    }
    if (error != nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!cancelled) platform::DebugOutput("vantrel: display failed: %s\n", error->message);
        g_error_free(error);
        if (cancelled) return;
        outcome = "failed";
    }
    // A script error in the page drops that one command, as a failed call does.
    if (outcome == "threw") platform::DebugOutput("vantrel: the page's display threw\n");
    call->dlg->delivery.Answered(call->serial, outcome);
}

}  // namespace display
