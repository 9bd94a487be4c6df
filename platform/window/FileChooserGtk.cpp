// GTK's file and folder choosers (see FileChooserGtk.h).
#include "platform/window/FileChooserGtk.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform::gtk {

namespace {

// Runs `work` on the GTK thread and returns once it is done.
void OnGtkThread(const std::function<void()>& work) {
    GMainContext* context = g_main_context_default();
    // The owner of the context is the thread that would run the queued work. Waiting for it here
    // would never end, so the work runs directly.
    if (g_main_context_is_owner(context)) {
        work();
        return;
    }
    // Lives on the caller's stack and is reached by pointer from the callback. That holds because
    // this function does not return before done is set.
    struct Call {
        const std::function<void()>* work = nullptr;
        std::mutex doneLock;  // done
        std::condition_variable doneSignal;
        bool done = false;
    } call;
    call.work = &work;
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->work)();
            std::lock_guard<std::mutex> guard(c->doneLock);
            c->done = true;
            // Signalled with the lock held, so the waiter cannot see done, return and destroy the
            // condition variable while notify_all still uses it.
            c->doneSignal.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock<std::mutex> guard(call.doneLock);
    // The predicate covers a callback that finished before the wait began, whose signal nobody
    // heard.
    call.doneSignal.wait(guard, [&] { return call.done; });
}

// GTK shows nothing in a process that has opened no display (a headless
// host never initialises it): such a chooser answers as cancelled.
bool HasDisplay() { return gdk_display_get_default() != nullptr; }

// Takes over the dialog and destroys it whatever the answer. Cancel and closing the dialog both
// give a response other than ACCEPT, and so nullopt.
std::optional<std::string> RunChooser(GtkWidget* dialog) {
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path, which then counts as no choice. The string
        // belongs to the caller, hence the copy and g_free.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

}  // namespace

std::optional<std::string> CGtkFileChooser::ChooseFile(const FileChoiceRequest& request) {
    std::optional<std::string> chosen;
    if (!HasDisplay()) return chosen;
    // Capturing by reference is sound because OnGtkThread returns only after the work has run.
    OnGtkThread([&] {
        const bool open = request.open;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            request.title.empty() ? (open ? "Open" : "Save") : request.title.c_str(), nullptr,
            open ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
            open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        for (const FileFilter& row : request.filters) {
            // A new filter has a floating reference that the chooser takes over when it is added,
            // so nothing is released here.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, row.name.c_str());
            for (const std::string& pattern : row.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // the first added is selected
        }
        if (!request.initialFolder.empty()) gtk_file_chooser_set_current_folder(chooser, request.initialFolder.c_str());
        if (!request.fileName.empty()) {
            // A name with a slash is a path and selects that file, moving the chooser to its
            // folder, so it must follow the initial folder. A bare name such as "report.xml" only
            // fills the name field of a save chooser; an open chooser ignores it.
            if (request.fileName.find('/') != std::string::npos)
                gtk_file_chooser_set_filename(chooser, request.fileName.c_str());
            else if (!open)
                gtk_file_chooser_set_current_name(chooser, request.fileName.c_str());
        }
        chosen = RunChooser(dialog);
    });
    return chosen;
}

std::optional<std::string> CGtkFileChooser::ChooseFolder(const std::string& title, const std::string& initialFolder) {
    std::optional<std::string> chosen;
    if (!HasDisplay()) return chosen;
    // Same path as ChooseFile: the dialog is built, run and destroyed within one piece of work on
    // the GTK thread.
    OnGtkThread([&] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? "Select Folder" : title.c_str(), nullptr,
                                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);  // only folders with a file-system path
        gtk_file_chooser_set_create_folders(chooser, TRUE);
        if (!initialFolder.empty()) gtk_file_chooser_set_current_folder(chooser, initialFolder.c_str());
        chosen = RunChooser(dialog);
    });
    return chosen;
}

}  // namespace platform::gtk
