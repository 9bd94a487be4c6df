// The view's refusals: what a wall screen never shows or does for a document.
#include "display/VantrelRefusals.h"

#include <cstring>
#include <string_view>

#include "base/Text.h"
#include "display/ProgramWorld.h"
#include "platform/system/Debug.h"

namespace display {

namespace {

// Whatever element took the view's whole area, in any frame, leaves it:
// at once in the top document, and in every document when it comes there
// (the first of its listeners, before any of the document's own).
constexpr const char* kLeaveFullScreen =
    "if (document.fullscreenElement) document.exitFullscreen().catch(function () {});\n";
constexpr const char* kLeaveFullScreenScript =
    "window.addEventListener('fullscreenchange', function () {\n"
    "    if (document.fullscreenElement) document.exitFullscreen().catch(function () {});\n"
    "}, true);\n";

// Whether an answer of this Content-Disposition is to be saved rather than
// shown: "attachment", and any type but "inline" (a receiver treats a type it
// does not know as an attachment).
bool IsAttachment(const char* disposition) {
    if (disposition == nullptr) return false;
    const std::string_view text(disposition);
    const std::string_view type = base::Trim(text.substr(0, text.find(';')));
    return !type.empty() && !base::EqualsNoCase(type, "inline");
}

}  // namespace

CVantrelRefusals::CVantrelRefusals(GtkWidget* window, WebKitWebView* view, GCancellable* cancellable)
    : window(window), view(view), cancellable(cancellable) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* leave =
        webkit_user_script_new_for_world(kLeaveFullScreenScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kProgramWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, leave);
    webkit_user_script_unref(leave);

    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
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
}

CVantrelRefusals::~CVantrelRefusals() {
    if (mapHook != 0) g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), mapHook);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view), this);
    g_signal_handlers_disconnect_by_data(view, this);
}

gboolean CVantrelRefusals::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer) {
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
    return FALSE;
}

void CVantrelRefusals::OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    // A wall screen saves nothing: a download would write (or replace, or
    // remove) a file under a name the page or a frame of any origin chose.
    // It names no file, so none is made, and it stops here.
    WebKitURIRequest* request = webkit_download_get_request(download);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    platform::DebugOutput("vantrel: no download on a wall screen: refused %s\n", uri != nullptr ? uri : "");
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDownloadDestination), nullptr);
    webkit_download_cancel(download);
}

gboolean CVantrelRefusals::OnDownloadDestination(WebKitDownload*, gchar*, gpointer) {
    // Decided: no destination, which ends the download before a file is opened.
    return TRUE;
}

gboolean CVantrelRefusals::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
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

gboolean CVantrelRefusals::OnPrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    // The print dialog would hold the page as a dialog does; a wall prints nothing.
    platform::DebugOutput("vantrel: a page asked to print; nothing is printed\n");
    return TRUE;
}

gboolean CVantrelRefusals::OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
    // A chooser of the view's own would lie over the cameras until someone
    // closed it, and would hand whatever was picked to the document that
    // asked, of any origin. A control's chooser is the control's, not the
    // view's, and stays.
    webkit_file_chooser_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen opens no file chooser: refused\n");
    return TRUE;
}

gboolean CVantrelRefusals::OnColorChooser(WebKitWebView*, WebKitColorChooserRequest* request, gpointer) {
    webkit_color_chooser_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen opens no color chooser: refused\n");
    return TRUE;
}

gboolean CVantrelRefusals::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer) {
    // Its entries open, download and copy what the document points at.
    const gchar* link = hit != nullptr ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    platform::DebugOutput("vantrel: a wall screen opens no menu: refused the view's menu%s%s\n",
                          link != nullptr ? " for " : "", link != nullptr ? link : "");
    return TRUE;
}

gboolean CVantrelRefusals::OnOptionMenu(WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer) {
    // A list's menu is the view's own too; the list keeps its choice.
    webkit_option_menu_close(menu);
    platform::DebugOutput("vantrel: a wall screen opens no menu: refused a list's menu\n");
    return TRUE;
}

gboolean CVantrelRefusals::OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    // The view's own login form would lie over the cameras and hand what a
    // person typed to whichever server asked. The page's own requests carry
    // their credentials and are answered without asking anyone; a challenge
    // that reaches here is refused, as a wrong password is.
    const gchar* host = webkit_authentication_request_get_host(request);
    webkit_authentication_request_cancel(request);
    platform::DebugOutput("vantrel: a wall screen asks no one to log in: refused %s\n", host != nullptr ? host : "");
    return TRUE;
}

gboolean CVantrelRefusals::OnEnterFullscreen(WebKitWebView* view, gpointer self) {
    // The element would cover the page and everything the wall shows on it
    // until someone pressed a key at the screen. Kept from the window, the
    // view still lets the element fill it: the top document (whichever it
    // is, and with it every frame in it) leaves full screen at once, and
    // any document the element's full screen reaches after this leaves it
    // as it comes (kLeaveFullScreenScript).
    platform::DebugOutput("vantrel: a wall screen is the page's alone: refused a document's full screen\n");
    webkit_web_view_evaluate_javascript(view, kLeaveFullScreen, -1, kProgramWorld, nullptr,
                                        static_cast<CVantrelRefusals*>(self)->cancellable, nullptr, nullptr);
    return TRUE;
}

bool CVantrelRefusals::OfTheView(GtkWidget* widget) const {
    return widget != nullptr && view != nullptr &&
           (widget == GTK_WIDGET(view) || gtk_widget_is_ancestor(widget, GTK_WIDGET(view)));
}

gboolean CVantrelRefusals::OnWidgetMapped(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
    auto* refusals = static_cast<CVantrelRefusals*>(self);
    if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
    auto* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_POPOVER(object)) {
        // A popover pointing into the view is the view's own (its emoji
        // chooser); the controls' choosers are windows of their own.
        GtkWidget* popover = GTK_WIDGET(object);
        if (!refusals->OfTheView(gtk_popover_get_relative_to(GTK_POPOVER(popover)))) return TRUE;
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
    if (!refusals->OfTheView(gtk_window_get_attached_to(popup)) &&
        (owner == nullptr || GTK_WIDGET(owner) != refusals->window))
        return TRUE;
    platform::DebugOutput("vantrel: a wall screen opens no list: refused the view's %s\n",
                          gtk_window_get_type_hint(popup) == GDK_WINDOW_TYPE_HINT_COMBO ? "suggestion list"
                                                                                         : "popup window");
    gtk_widget_hide(GTK_WIDGET(popup));
    return TRUE;
}

}  // namespace display
