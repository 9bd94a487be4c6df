// The display program's only window: borderless, covering the monitor that
// the screen id names, hosting the display page in a web view. It fills the
// page's settings fields when the page has loaded, then serves the screen's
// command pipe and hands each text to the page's `display`, in order. The
// page's controls are made and shown by the program (CVantrelControls).
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "display/CommandInbox.h"
#include "display/ControlClasses.h"
#include "display/MyNamePipeSvr.h"
#include "platform/process/SchedulerTime.h"
#include "platform/window/Monitors.h"
#include "platform/registry/Registry.h"

namespace display {

class CVantrelControls;

class CVantrelDlg {
public:
    CVantrelDlg(std::string screenId, std::string pipeName, platform::MonitorInfo monitor);
    ~CVantrelDlg();
    CVantrelDlg(const CVantrelDlg&) = delete;
    CVantrelDlg& operator=(const CVantrelDlg&) = delete;

    // Builds the window on its monitor and starts loading the page.
    void Create();
    // Ends the main loop; the program exits with `code`.
    void End(int code);
    // Stops the pipe; no command arrives afterwards.
    void Close();
    int ExitCode() const { return exitCode; }

private:
    static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
    static gboolean OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean OnShowAgain(gpointer self);
    static void OnResponsiveChanged(GObject*, GParamSpec*, gpointer self);
    static gboolean OnAnswerCheck(gpointer self);
    static void OnAnswered(GObject* view, GAsyncResult* result, gpointer token);
    static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self);
    static gboolean OnDownloadDestination(WebKitDownload*, gchar* suggested, gpointer);
    static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer self);
    // A wall screen shows no chooser or menu of the view's own, for any document.
    static gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
    static gboolean OnColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer self);
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer self);
    static gboolean OnOptionMenu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer self);
    static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer self);
    // A wall screen is the page's alone: no document's element takes it.
    static gboolean OnEnterFullscreen(WebKitWebView*, gpointer self);
    // The view's own popups (a field's suggestion list, the emoji chooser)
    // are refused as they are mapped, before anything of them is drawn.
    static gboolean OnWidgetMapped(GSignalInvocationHint*, guint count, const GValue* values, gpointer self);
    // Whether `widget` is the view or inside it.
    bool OfTheView(GtkWidget* widget) const;
    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static void OnFieldsWritten(GObject* view, GAsyncResult* result, gpointer self);
    static void OnPageCallDone(GObject* view, GAsyncResult* result, gpointer token);
    static gboolean OnPipeData(gpointer self);
    static void PipeDataCallback(void* user, uint8_t* bytes, uint32_t length);

    void OnSize();
    // Loads the program's page into the view (at start, and whenever the
    // view lost it); ShowProgramPageSoon waits a little longer each time the
    // page is lost again soon after, so that a page that keeps leaving or
    // crashing cannot make the program load it in a tight loop.
    void ShowProgramPage();
    void ShowProgramPageSoon();
    // The page's process ended: the page and its controls are gone.
    void OnPageLost();
    // The page call on its way will not be waited for (its document or its
    // process went): its command counts as given if the page took it, and
    // waits for the program's page if not.
    void GiveUpPageCall();
    // The page's side is about to hand the command of this call to the
    // page's function: whether it may (once, for the call on its way).
    bool Delivering(uint64_t serial);
    // Asks the page's process for an answer now and then, and ends it when
    // it has answered nothing for too long.
    void CheckAnswer();
    // What the scheduler had counted of the page's processes (each thread)
    // and of the program's own thread, at a moment.
    struct SchedulerMark {
        std::optional<platform::SchedulerTime> own;
        std::vector<std::pair<int, std::vector<platform::ThreadTime>>> page;
    };
    static SchedulerMark MarkScheduler();
    // Of `elapsedUs` since `mark`, how long the page's process, or the
    // program's thread that takes its answers, waited for a core; `now` is
    // a mark taken at the end of that time.
    int64_t KeptFromRunningUs(const SchedulerMark& mark, const SchedulerMark& now, int64_t elapsedUs,
                              int64_t nowUs) const;
    // A wait the kernel has not counted yet: a page thread seen waiting for
    // a core, with its run and wait times standing still, since `sinceUs`
    // (monotonic microseconds).
    struct UnseenWait {
        int pid = 0;
        uint64_t ranNs = 0, waitedNs = 0;
        int64_t sinceUs = 0;  // 0: not waiting when last seen
    };
    // Follows the page's threads while its answer is awaited.
    void FollowUnseenWaits(const SchedulerMark& now, int64_t nowUs);
    void OnDocumentCommitted();
    void OnDocumentComplete();
    void OnHostRootClick();
    void OnConfigRootClick();
    void StartPipe();
    void DeliverNext();
    std::string HostRoot() const;
    // Sets the inner text (and an input's value) of page elements by id.
    void WriteFields(GVariant* fields, bool thenStartPipe);
    void CallPageFunction(const char* name, const std::string& text);

    const std::string screenId;
    const std::string pipeName;
    const platform::MonitorInfo monitor;
    std::string programFolder;
    std::string pageUri;  // where the program shows its page
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* overlay = nullptr;  // the view, and the controls' surfaces over it
    GCancellable* cancellable = nullptr;
    bool mapped = false;
    bool pipeStarted = false;
    bool pageCallInFlight = false;
    // Names the page call in flight; a call given up (its page is gone) has
    // an older serial and its answer is ignored.
    uint64_t pageCallSerial = 0;
    bool pageCallTaken = false;  // the page's side took the call in flight
    // The question to the page's process on its way, and since when.
    guint answerTimer = 0;
    bool answerAsked = false;
    uint64_t answerSerial = 0;
    int64_t answerAskedAt = 0;  // monotonic microseconds
    // The controls' answering time when the question was asked: answers of
    // the program since are no silence of the page's.
    int64_t answeringAtAsk = 0;
    // ... and the scheduler's accounting then: time the page was kept from
    // running since is no silence of the page's either.
    SchedulerMark schedulerAtAsk;
    std::map<int, UnseenWait> unseenWaits;  // by thread id, since the answer was asked for
    guint showAgainTimer = 0;
    gulong mapHook = 0;  // the guard against the view's popups
    int64_t lastPageLoss = 0;  // monotonic microseconds
    int recentPageLosses = 0;
    bool ownDocument = false;  // the view shows the program's page
    bool pageLoaded = false;   // ... and it has loaded
    bool otherDocument = false;  // a document not the program's page took the view
    std::optional<std::string> current;  // the command on its way to the page, or waiting for it
    bool ending = false;
    int exitCode = 0;
    platform::Registry registry;
    std::unique_ptr<ControlClasses> classes;
    std::unique_ptr<CVantrelControls> controls;
    CCommandInbox inbox;
    CMyNamePipeSvr pipeServer;
};

}  // namespace display
