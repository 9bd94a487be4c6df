// Picture windows' X errors, taken before the toolkit's handler. GDK sets its
// handler while GTK starts, and only swaps it for its own error traps (which
// it pushes and pops around its own requests), putting back whatever it
// found afterwards: this handler stays in place outside the traps and hands
// everything that is not about a picture window to the toolkit's. The
// server's notice that a window was destroyed is seen before the toolkit
// reads it; the owner hears of it from the main loop once the toolkit has.
#include "platform/window/XPictureWindowsGtk.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/system/Debug.h"

namespace platform::gtk {

namespace {

struct Watched {
    uint32_t window;
    PictureWindowLost lost;
    void* context;
    bool told = false;       // its first error was told
    bool destroyed = false;  // another client destroyed it; the owner is yet to hear
};

std::mutex watchedLock;
std::vector<Watched>& WatchedWindows() {
    static auto* windows = new std::vector<Watched>;
    return *windows;
}
guint lostIdle = 0;
XErrorHandler toolkitHandler = nullptr;
std::atomic<uint64_t> keptErrors{0};

Watched* Find(uint32_t window) {
    auto& windows = WatchedWindows();
    const auto found =
        std::find_if(windows.begin(), windows.end(), [&](const Watched& w) { return w.window == window; });
    return found != windows.end() ? &*found : nullptr;
}

int OnXError(Display* display, XErrorEvent* error) {
    bool ours = false, tell = false;
    {
        std::lock_guard guard(watchedLock);
        if (Watched* w = Find(static_cast<uint32_t>(error->resourceid))) {
            ours = true;
            tell = !std::exchange(w->told, true);
        }
    }
    if (!ours) return toolkitHandler != nullptr ? toolkitHandler(display, error) : 0;
    ++keptErrors;
    if (tell)
        DebugOutput("X error %d (request %d) about picture window 0x%lx, which another client destroyed: "
                    "it alone loses its pictures\n",
                    error->error_code, error->request_code, static_cast<unsigned long>(error->resourceid));
    return 0;
}

gboolean TellLost(gpointer) {
    std::vector<uint32_t> destroyed;
    {
        std::lock_guard guard(watchedLock);
        lostIdle = 0;
        for (const Watched& w : WatchedWindows())
            if (w.destroyed) destroyed.push_back(w.window);
    }
    // One at a time, outside the lock: an owner lets go of its window here,
    // which removes it, and may let go of others too.
    for (const uint32_t window : destroyed) {
        PictureWindowLost lost = nullptr;
        void* context = nullptr;
        {
            std::lock_guard guard(watchedLock);
            if (Watched* w = Find(window); w != nullptr && std::exchange(w->destroyed, false)) {
                lost = w->lost;
                context = w->context;
            }
        }
        if (lost != nullptr) lost(context);
    }
    return G_SOURCE_REMOVE;
}

GdkFilterReturn OnXEvent(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != DestroyNotify) return GDK_FILTER_CONTINUE;
    std::lock_guard guard(watchedLock);
    // A window of the process's own is no longer watched when it goes.
    if (Watched* w = Find(static_cast<uint32_t>(event->xdestroywindow.window))) {
        w->destroyed = true;
        // Before the toolkit's next frame, which would draw the widget again.
        if (lostIdle == 0) lostIdle = g_idle_add_full(G_PRIORITY_HIGH, TellLost, nullptr, nullptr);
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void AddPictureWindow(uint32_t window, PictureWindowLost lost, void* context) {
    if (window == 0) return;
    static const bool installed = [] {
        toolkitHandler = XSetErrorHandler(OnXError);
        gdk_window_add_filter(nullptr, OnXEvent, nullptr);
        return true;
    }();
    (void)installed;
    std::lock_guard guard(watchedLock);
    WatchedWindows().push_back({window, lost, context});
}

void RemovePictureWindow(uint32_t window) {
    if (window == 0) return;
    // Errors about requests made so far arrive while the window is still
    // watched.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    std::lock_guard guard(watchedLock);
    auto& windows = WatchedWindows();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [&](const Watched& w) { return w.window == window; }),
                  windows.end());
}

uint64_t PictureWindowErrors() { return keptErrors.load(); }

}  // namespace platform::gtk
