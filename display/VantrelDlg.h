// The display program's only window: borderless, covering the monitor that
// the screen id names, hosting the display page in a web view, which it keeps
// showing the program's page. It fills the page's settings fields when the
// page has loaded, then serves the screen's command pipe, whose texts the
// delivery room (CCommandDelivery) hands to the page's `display`, in order.
// The page's controls are made and shown by the program (CVantrelControls),
// the page is watched for silence (CVantrelPageWatch), and what a wall
// screen never shows is refused (CVantrelRefusals).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "display/CommandDelivery.h"
#include "display/ControlClasses.h"
#include "display/MyNamePipeSvr.h"
#include "platform/window/Monitors.h"
#include "platform/registry/Registry.h"

namespace display {

class CVantrelControls;
class CVantrelPageWatch;
class CVantrelRefusals;

class CVantrelDlg final : private ICommandPage {
public:
    CVantrelDlg(std::string screenId, std::string pipeName, platform::MonitorInfo monitor);
    ~CVantrelDlg() override;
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
    static gboolean OnAnswerCheck(gpointer self);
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
    // Gives a command the page's side never took again, and lets the watch
    // ask the page or judge its silence.
    void CheckAnswer();
    void OnDocumentCommitted();
    void OnDocumentComplete();
    void OnHostRootClick();
    void OnConfigRootClick();
    void StartPipe();
    std::string HostRoot() const;
    // Sets the inner text (and an input's value) of page elements by id.
    void WriteFields(GVariant* fields, bool thenStartPipe);
    // ICommandPage: the page's `display`, through the control host's side
    // of the page.
    void CallDisplay(uint64_t serial, const std::string& text) override;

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
    guint answerTimer = 0;
    guint showAgainTimer = 0;
    int64_t lastPageLoss = 0;  // monotonic microseconds
    int recentPageLosses = 0;
    bool ownDocument = false;  // the view shows the program's page
    bool pageLoaded = false;   // ... and it has loaded
    bool otherDocument = false;  // a document not the program's page took the view
    bool ending = false;
    int exitCode = 0;
    platform::Registry registry;
    std::unique_ptr<ControlClasses> classes;
    std::unique_ptr<CVantrelControls> controls;
    std::unique_ptr<CVantrelPageWatch> watch;
    std::unique_ptr<CVantrelRefusals> refusals;
    CCommandDelivery delivery{*this};
    CMyNamePipeSvr pipeServer;
};

}  // namespace display
