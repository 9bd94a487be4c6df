// What the display program's view refuses, for the page and for every frame
// in it: downloads, script dialogs (answered unseen), printing, the view's
// own choosers, menus, login form and popups, a document's full screen, and
// the load of the address asked for only to make way for the program's page.
// A wall screen shows the page and its cameras, and nothing waits there for
// a person to answer it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace display {

// A local address the view is asked to load before each load of the
// program's page (see CVantrelDlg::ShowProgramPage); it is never shown.
inline constexpr const char* kAnyLocalFile = "file:///";

class CVantrelRefusals {
public:
    // Refuses for `view`, shown in `window`; `cancellable` ends the calls
    // into the page made here.
    CVantrelRefusals(GtkWidget* window, WebKitWebView* view, GCancellable* cancellable);
    ~CVantrelRefusals();
    CVantrelRefusals(const CVantrelRefusals&) = delete;
    CVantrelRefusals& operator=(const CVantrelRefusals&) = delete;

private:
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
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

    GtkWidget* const window;
    WebKitWebView* const view;
    GCancellable* const cancellable;
    gulong mapHook = 0;  // the guard against the view's popups
};

}  // namespace display
