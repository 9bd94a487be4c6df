// The display program's window: placement on its monitor, the page in its web
// view, the settings fields, and the ordered road of pipe texts to `display`.
#include "display/VantrelDlg.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/Text.h"
#include "display/CommandLine.h"
#include "display/PageAddress.h"
#include "display/PageResource.h"
#include "display/PageSettings.h"
#include "display/VantrelControls.h"
#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"
#include "platform/registry/Registry.h"

namespace display {

namespace {

// The page's library lies here under the program's folder; the page is shown
// at this address so that its own script finds the library beside it.
constexpr const char* kLibraryFolder = "webroot//Vantrel//";

// The program's own script world: page script cannot reach it. Its script
// goes into the program's page alone (by address, in the top frame), marks
// that document as the program's page, and alone can post to the program.
constexpr const char* kProgramWorld = "vantrel";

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
// says whether the page took it.
constexpr const char* kCallPageFunctionBody =
    "if (location.protocol !== 'file:') return 'away';\n"
    "const deliver = window.__dorivanDisplay;\n"
    "if (typeof deliver !== 'function') return 'away';\n"
    "return deliver(serial, name, text);\n";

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

// Whatever element took the view's whole area, in any frame, leaves it:
// at once in the top document, and in every document when it comes there
// (the first of its listeners, before any of the document's own).
constexpr const char* kLeaveFullScreen =
    "if (document.fullscreenElement) document.exitFullscreen().catch(function () {});\n";
constexpr const char* kLeaveFullScreenScript =
    "window.addEventListener('fullscreenchange', function () {\n"
    "    if (document.fullscreenElement) document.exitFullscreen().catch(function () {});\n"
    "}, true);\n";

// A local address the view is asked to load before each load of the
// program's page (see ShowProgramPage); it is never shown.
constexpr const char* kAnyLocalFile = "file:///";

// A page lost again within this time of the last loss is shown again after
// a wait that doubles from the first to the longest.
constexpr int64_t kPageLossMemoryUs = 10 * G_USEC_PER_SEC;
constexpr guint kFirstShowWaitMs = 250;
constexpr guint kLongestShowWaitMs = 2000;

// The page's process is asked for an answer this often. One that has
// answered nothing for the longest silence is held by script that never
// yields, the page's own or any frame's (they share the process): it is
// ended, and the page comes back as after a crash, with the commands that
// waited. A wall screen that shows nothing new for that long is broken
// whatever holds it; a page that came back asks the wall server for the
// screen again.
constexpr guint kAnswerCheckSeconds = 1;
constexpr int64_t kLongestSilenceUs = 10 * G_USEC_PER_SEC;
// The program file of the page's processes.
constexpr std::string_view kPageProgram = "WebKitWebProcess";

// One call of the page's display function, or one question to the page's
// process, on its way; its serial tells an answer from a call given up since.
struct PageCall {
    CVantrelDlg* dlg;
    uint64_t serial;
};

// Whether an answer of this Content-Disposition is to be saved rather than
// shown: "attachment", and any type but "inline" (a receiver treats a type it
// does not know as an attachment).
bool IsAttachment(const char* disposition) {
    if (disposition == nullptr) return false;
    const std::string_view text(disposition);
    const std::string_view type = base::Trim(text.substr(0, text.find(';')));
    return !type.empty() && !base::EqualsNoCase(type, "inline");
}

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
    if (mapHook != 0) g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), mapHook);
    if (view != nullptr) g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view), this);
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
    WebKitUserScript* leave =
        webkit_user_script_new_for_world(kLeaveFullScreenScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProgramWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, leave);
    webkit_user_script_unref(leave);

    // The page's controls: made from the libraries beside the program (the
    // program's own folder, not the host folder) or the registered ones.
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    classes = std::make_unique<ControlClasses>(platform::ProgramFolder(), registry);
    controls = std::make_unique<CVantrelControls>(view, GTK_OVERLAY(overlay), *classes, pageUri);
    controls->SetCommandCheck([this](uint64_t serial) { return Delivering(serial); });

    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
    g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(OnResponsiveChanged), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), this);
    g_signal_connect(view, "print", G_CALLBACK(OnPrint), this);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(OnFileChooser), this);
    g_signal_connect(view, "run-color-chooser", G_CALLBACK(OnColorChooser), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view, "show-option-menu", G_CALLBACK(OnOptionMenu), this);
    g_signal_connect(view, "authenticate", G_CALLBACK(OnAuthenticate), this);
    g_signal_connect(view, "enter-fullscreen", G_CALLBACK(OnEnterFullscreen), this);
    // The view raises its suggestion lists and its emoji chooser without a
    // word to the program: they are caught where any widget is mapped.
    mapHook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnWidgetMapped, this, nullptr);
    // Every download of the view, asked for by the page or by any frame.
    g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(OnDownloadStarted), this);
    g_signal_connect(window, "map-event", G_CALLBACK(OnMapped), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), this);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);

    ShowProgramPage();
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

void CVantrelDlg::OnResponsiveChanged(GObject*, GParamSpec*, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    // A document that took the window and never yields would keep the
    // program's page from coming back (it shares their process): the process
    // goes at once, as soon as the view finds it so, and the page comes back
    // in a new one. The program's own page, and the frames in it, are given
    // the longest silence (CheckAnswer).
    if (dlg->ending || !dlg->otherDocument || webkit_web_view_get_is_web_process_responsive(dlg->view)) return;
    platform::DebugOutput("vantrel: the document in the window does not yield; its process is ended\n");
    webkit_web_view_terminate_web_process(dlg->view);
}

gboolean CVantrelDlg::OnAnswerCheck(gpointer self) {
    static_cast<CVantrelDlg*>(self)->CheckAnswer();
    return G_SOURCE_CONTINUE;
}

void CVantrelDlg::CheckAnswer() {
    if (ending) return;
    // A command that the page's side never took is given again here, should
    // nothing else have come (a new document, the process's end) to give it.
    DeliverNext();
    const int64_t now = g_get_monotonic_time();
    if (answerAsked) {
        // While the program itself answers a request of the page now shown
        // (a control's member that takes long, or asks the person at the
        // screen in a loop of its own that runs this check), the page waits
        // for the program: that time is no silence of the page's.
        const int64_t elapsed = now - answerAskedAt;
        const SchedulerMark marked = MarkScheduler();
        FollowUnseenWaits(marked, now);
        const int64_t heard = elapsed - (controls->AnsweringTime() - answeringAtAsk);
        if (heard < kLongestSilenceUs) return;
        // A page whose process was not given a core, or whose answer waited
        // for a core of the program's own thread, has not failed to answer:
        // on a loaded machine only the time it could have run counts.
        const int64_t kept = KeptFromRunningUs(schedulerAtAsk, marked, elapsed, now);
        const int64_t silence = heard - kept;
        if (silence < kLongestSilenceUs) return;
        platform::DebugOutput("vantrel: the page does not answer (%lld s); its process is ended"
                              " (%lld s more it waited for a core)\n",
                              static_cast<long long>(silence / G_USEC_PER_SEC),
                              static_cast<long long>(kept / G_USEC_PER_SEC));
        answerAsked = false;
        ++answerSerial;
        webkit_web_view_terminate_web_process(view);
        return;
    }
    // Any script in the program's world, in whatever document is shown: it
    // runs when the page's process is free to run anything.
    answerAsked = true;
    answerAskedAt = now;
    answeringAtAsk = controls->AnsweringTime();
    schedulerAtAsk = MarkScheduler();
    unseenWaits.clear();
    ++answerSerial;
    webkit_web_view_evaluate_javascript(view, "0", -1, kProgramWorld, nullptr, cancellable, OnAnswered,
                                        new PageCall{this, answerSerial});
}

CVantrelDlg::SchedulerMark CVantrelDlg::MarkScheduler() {
    SchedulerMark mark;
    // Asked on the window thread, which takes the page's answers.
    mark.own = platform::OwnThreadSchedulerTime();
    // The view has no word for its process: its processes are this
    // program's children of the page's program file (one, or a few while a
    // document of another site is shown). An idle one waits for nothing.
    for (const int pid : platform::ChildProcessesNamed(kPageProgram))
        mark.page.emplace_back(pid, platform::ProcessSchedulerTimes(pid));
    return mark;
}

void CVantrelDlg::FollowUnseenWaits(const SchedulerMark& now, int64_t nowUs) {
    std::map<int, UnseenWait> seen;
    for (const auto& [pid, threads] : now.page)
        for (const platform::ThreadTime& thread : threads) {
            UnseenWait wait{pid, thread.time.ranNs, thread.time.waitedNs, thread.runnable ? nowUs : 0};
            // Still waiting, and the kernel has counted nothing since: the
            // wait goes on from when it was first seen.
            const auto before = unseenWaits.find(thread.tid);
            if (thread.runnable && before != unseenWaits.end() && before->second.sinceUs != 0 &&
                before->second.pid == pid && before->second.ranNs == wait.ranNs &&
                before->second.waitedNs == wait.waitedNs)
                wait.sinceUs = before->second.sinceUs;
            seen.emplace(thread.tid, wait);
        }
    unseenWaits = std::move(seen);
}

int64_t CVantrelDlg::KeptFromRunningUs(const SchedulerMark& mark, const SchedulerMark& now, int64_t elapsedUs,
                                       int64_t nowUs) const {
    int64_t ownNs = 0;
    if (mark.own && now.own && now.own->waitedNs >= mark.own->waitedNs)
        ownNs = static_cast<int64_t>(now.own->waitedNs - mark.own->waitedNs);
    const int64_t elapsedNs = std::max<int64_t>(elapsedUs, 0) * 1000;
    int64_t pageNs = 0;
    for (const auto& [pid, threads] : now.page) {
        const auto before = std::find_if(mark.page.begin(), mark.page.end(),
                                         [pid = pid](const auto& entry) { return entry.first == pid; });
        if (before == mark.page.end()) continue;  // a process that came since answers for nothing asked
        uint64_t ran = 0, waited = 0;
        for (const platform::ThreadTime& thread : threads) {
            // A thread that came since: all its time is since the mark.
            platform::SchedulerTime start;
            for (const platform::ThreadTime& old : before->second)
                if (old.tid == thread.tid) start = old.time;
            if (thread.time.ranNs >= start.ranNs) ran += thread.time.ranNs - start.ranNs;
            if (thread.time.waitedNs >= start.waitedNs) waited += thread.time.waitedNs - start.waitedNs;
            if (const auto unseen = unseenWaits.find(thread.tid);
                unseen != unseenWaits.end() && unseen->second.pid == pid && unseen->second.sinceUs != 0)
                waited += static_cast<uint64_t>(std::max<int64_t>(nowUs - unseen->second.sinceUs, 0)) * 1000;
        }
        // An answer passes from thread to thread of the process, each of
        // which may wait for a core in turn: their waits together tell how
        // long the process was kept from running. What it ran counts as its
        // own time however its threads shared the cores, so a page that keeps
        // itself from running (more busy threads than cores) is still held
        // by its own script.
        const int64_t starved =
            std::min<int64_t>(static_cast<int64_t>(waited), std::max<int64_t>(elapsedNs - ran, 0));
        pageNs = std::max(pageNs, starved);
    }
    return std::min(std::max(ownNs, pageNs), elapsedNs) / 1000;
}

void CVantrelDlg::OnAnswered(GObject* source, GAsyncResult* result, gpointer token) {
    const std::unique_ptr<PageCall> call(static_cast<PageCall*>(token));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    // An error is an answer too (the document went); only the program's end cancels.
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    if (cancelled) return;
    CVantrelDlg* dlg = call->dlg;
    if (dlg->answerAsked && call->serial == dlg->answerSerial) dlg->answerAsked = false;
}

void CVantrelDlg::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // A wall screen saves nothing: a download would write (or replace, or
    // remove) a file under a name the page or a frame of any origin chose.
    // It names no file, so none is made, and it stops here.
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    platform::DebugOutput("vantrel: no download on a wall screen: refused %s\n", uri != nullptr ? uri : "");
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDownloadDestination), nullptr);
    webkit_download_cancel(download);
}

gboolean CVantrelDlg::OnDownloadDestination(WebKitDownload*, gchar*, gpointer) {
    // Decided: no destination, which ends the download before a file is opened.
    return TRUE;
}

gboolean CVantrelDlg::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // Nobody is there to answer a dialog on a wall screen, and the page's
    // script (and with it every command) would wait for the answer: each one,
    // from the page or any frame, is answered at once without being shown.
    // A question is declined; leaving a page is allowed.
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
            break;
        default: break;  // an alert is taken; a prompt left without text is cancelled
    }
    const gchar* message = webkit_script_dialog_get_message(dialog);
    platform::DebugOutput("vantrel: a page's dialog was answered unseen: %s\n", message != nullptr ? message : "");
    return TRUE;
}

gboolean CVantrelDlg::OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    // The print dialog would hold the page as a dialog does; a wall prints nothing.
    platform::DebugOutput("vantrel: a page asked to print; nothing is printed\n");
    return TRUE;
}

gboolean CVantrelDlg::OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    // A chooser of the view's own would lie over the cameras until someone
    // closed it, and would hand whatever was picked to the document that
    // asked, of any origin. A control's chooser is the control's, not the
    // view's, and stays.
    webkit_file_chooser_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen opens no file chooser: refused\n");
    return TRUE;
}

gboolean CVantrelDlg::OnColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
    webkit_color_chooser_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen opens no color chooser: refused\n");
    return TRUE;
}

gboolean CVantrelDlg::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
    // Its entries open, download and copy what the document points at.
    const gchar* link = hit != nullptr ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    platform::DebugOutput("vantrel: a wall screen opens no menu: refused the view's menu%s%s\n",
                          link != nullptr ? " for " : "", link != nullptr ? link : "");
    return TRUE;
}

gboolean CVantrelDlg::OnOptionMenu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer) {
    // A list's menu is the view's own too; the list keeps its choice.
    webkit_option_menu_close(menu);
    platform::DebugOutput("vantrel: a wall screen opens no menu: refused a list's menu\n");
    return TRUE;
}

gboolean CVantrelDlg::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    // The view's own login form would lie over the cameras and hand what a
    // person typed to whichever server asked. The page's own requests carry
    // their credentials and are answered without asking anyone; a challenge
    // that reaches here is refused, as a wrong password is.
    const gchar* host = webkit_authentication_request_get_host(request);
    webkit_authentication_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen asks no one to log in: refused %s\n", host != nullptr ? host : "");
    return TRUE;
}

gboolean CVantrelDlg::OnEnterFullscreen(WebKitWebView* view, gpointer self) {
    // The element would cover the page and everything the wall shows on it
    // until someone pressed a key at the screen. Kept from the window, the
    // view still lets the element fill it: the top document (whichever it
    // is, and with it every frame in it) leaves full screen at once, and
    // any document the element's full screen reaches after this leaves it
    // as it comes (kLeaveFullScreenScript).
    platform::DebugOutput("vantrel: a wall screen is the page's alone: refused a document's full screen\n");
    webkit_web_view_evaluate_javascript(view, kLeaveFullScreen, -1, kProgramWorld, nullptr,
                                        static_cast<CVantrelDlg*>(self)->cancellable, nullptr, nullptr);
    return TRUE;
}

bool CVantrelDlg::OfTheView(GtkWidget* widget) const {
    return widget != nullptr && view != nullptr &&
           (widget == GTK_WIDGET(view) || gtk_widget_is_ancestor(widget, GTK_WIDGET(view)));
}

gboolean CVantrelDlg::OnWidgetMapped(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    auto* dlg = static_cast<CVantrelDlg*>(self);
    if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_POPOVER(object)) {
        // A popover pointing into the view is the view's own (its emoji
        // chooser); the controls' choosers are windows of their own.
        GtkWidget* popover = GTK_WIDGET(object);
        if (!dlg->OfTheView(gtk_popover_get_relative_to(GTK_POPOVER(popover)))) return TRUE;
        const bool emoji = std::strstr(G_OBJECT_TYPE_NAME(object), "Emoji") != nullptr;
        platform::DebugOutput("vantrel: a wall screen opens no chooser: refused the view's %s\n",
                              emoji ? "emoji chooser" : G_OBJECT_TYPE_NAME(object));
        gtk_widget_hide(popover);
        return TRUE;
    }
    if (!GTK_IS_WINDOW(object)) return TRUE;
    GtkWindow* popup = GTK_WINDOW(object);
    if (gtk_window_get_window_type(popup) != GTK_WINDOW_POPUP ||
        gtk_window_get_type_hint(popup) == GDK_WINDOW_TYPE_HINT_TOOLTIP)
        return TRUE;
    // A popup window of the view's (a field's suggestion list) hangs on the
    // view or on the program's window; a control's chooser is a window of
    // its own, and its popups hang on it.
    GtkWindow* owner = gtk_window_get_transient_for(popup);
    if (!dlg->OfTheView(gtk_window_get_attached_to(popup)) &&
        (owner == nullptr || GTK_WIDGET(owner) != dlg->window))
        return TRUE;
    platform::DebugOutput("vantrel: a wall screen opens no list: refused the view's %s\n",
                          gtk_window_get_type_hint(popup) == GDK_WINDOW_TYPE_HINT_COMBO ? "suggestion list"
                                                                                         : "popup window");
    gtk_widget_hide(GTK_WIDGET(popup));
    return TRUE;
}

void CVantrelDlg::OnPageLost() {
    ownDocument = false;
    otherDocument = false;
    pageLoaded = false;
    GiveUpPageCall();
    answerAsked = false;
    ++answerSerial;
    controls->DocumentCommitted(false);
}

void CVantrelDlg::GiveUpPageCall() {
    if (!pageCallInFlight) return;
    // Its answer may never come. A command the page took is not given again,
    // even should it be what ended the page's process; one it did not take
    // waits for the program's page, and the call given up can no longer
    // hand it over (its serial is not the one on its way any more).
    pageCallInFlight = false;
    ++pageCallSerial;
    if (pageCallTaken) current.reset();
    pageCallTaken = false;
}

bool CVantrelDlg::Delivering(uint64_t serial) {
    if (!pageCallInFlight || serial != pageCallSerial || pageCallTaken) return false;
    pageCallTaken = true;
    return true;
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view would save rather than show (an attachment, or a
        // type it cannot show), in the page or any frame, is not loaded at
        // all: the document that asked for it stays.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
        SoupMessageHeaders* headers = answer != nullptr ? webkit_uri_response_get_http_headers(answer) : nullptr;
        const bool attachment =
            headers != nullptr && IsAttachment(soup_message_headers_get_one(headers, "Content-Disposition"));
        if (!attachment && webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        const gchar* uri = answer != nullptr ? webkit_uri_response_get_uri(answer) : nullptr;
        platform::DebugOutput("vantrel: no download on a wall screen: refused %s\n", uri != nullptr ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* dlg = static_cast<CVantrelDlg*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The address asked for before each load of the program's page is not
    // to be shown, should its load get this far.
    if (uri != nullptr && std::strcmp(uri, kAnyLocalFile) == 0 &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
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
    GiveUpPageCall();
    answerAsked = false;
    ++answerSerial;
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
    DeliverNext();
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
    const auto wasEmpty = dlg->inbox.Push(message);
    // At the pictures' own priority, not below it: controls drawing busy
    // pictures (a picture enlarged to the whole screen) keep the loop from
    // ever being idle, and the command would wait for as long as they play.
    if (wasEmpty && *wasEmpty) g_idle_add_full(G_PRIORITY_DEFAULT, OnPipeData, dlg, nullptr);
}

gboolean CVantrelDlg::OnPipeData(gpointer self) {
    static_cast<CVantrelDlg*>(self)->DeliverNext();
    return G_SOURCE_REMOVE;
}

void CVantrelDlg::DeliverNext() {
    // One call at a time: the next text goes to the page when the last call
    // has returned, so the page sees them in arrival order. Texts wait while
    // the view shows no loaded page of the program's own.
    if (pageCallInFlight || ending || !ownDocument || !pageLoaded) return;
    if (!current) current = inbox.Pop();
    if (!current) return;
    pageCallInFlight = true;
    pageCallTaken = false;
    ++pageCallSerial;
    CallPageFunction("display", *current);
}

void CVantrelDlg::CallPageFunction(const char* name, const std::string& text) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(ValidUtf8(text).c_str()));
    g_variant_builder_add(&arguments, "{sv}", "serial", g_variant_new_double(static_cast<double>(pageCallSerial)));
    webkit_web_view_call_async_javascript_function(view, kCallPageFunctionBody, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, cancellable, OnPageCallDone,
                                                   new PageCall{this, pageCallSerial});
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
        // A script error in the page drops that one command, as a failed call does.
        if (!cancelled) platform::DebugOutput("vantrel: display failed: %s\n", error->message);
        g_error_free(error);
        if (cancelled) return;
        outcome = "failed";
    }
    CVantrelDlg* dlg = call->dlg;
    // A call given up when its page was lost: the commands have moved on.
    if (!dlg->pageCallInFlight || call->serial != dlg->pageCallSerial) return;
    dlg->pageCallInFlight = false;
    // The page's side took the command: it was given, whatever the page's
    // function then did. The program's page without a display function
    // drops it, as a failed call does. Any other answer (the page went while
    // the call was on its way, which a new document or the process's end
    // tells soon) gave nothing: the command waits for the program's page.
    if (!dlg->pageCallTaken && outcome != "absent") return;
    dlg->pageCallTaken = false;
    dlg->current.reset();
    dlg->DeliverNext();
}

}  // namespace display
