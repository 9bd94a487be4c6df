// GTK presenters of platform::Window (see WindowGtk.h).
#include "platform/window/WindowGtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace platform::gtk {

namespace {

// Joins one Window to a GTK toplevel that holds a single drawing area. Calls from the window's
// side store at most a flag, a name or a null pointer and queue a job; the job touches the widgets
// later, on the GTK loop. Input runs the other way: signal handlers turn GTK events into Inject
// calls, made under windowLock while the window exists. Both directions share shown, the geometry
// last asked for or reported, so that a move or resize does not echo between them. The object must
// be owned by a shared_ptr before Start, since each job takes a reference through
// shared_from_this.
class GtkPresenter final : public WindowPresenter, public std::enable_shared_from_this<GtkPresenter> {
public:
    // The options are copied, so Create can read them later on the GTK thread without touching the
    // window.
    explicit GtkPresenter(Window& window) : window(&window), options(window.Options()) {}

    // Creates the GTK window on the GTK thread.
    void Start() { OnGtk([](GtkPresenter& self) { self.Create(); }); }

    void SurfaceChanged() override {
        // One redraw request at a time: a fast drawer does not flood the loop.
        if (redrawPending.exchange(true)) return;
        OnGtk([](GtkPresenter& self) {
            // Cleared first, so a change arriving from here on queues a job of its own; earlier
            // changes are covered by the coming draw, which reads the surface only when it runs.
            self.redrawPending = false;
            if (self.area) gtk_widget_queue_draw(self.area);
        });
    }

    // No rectangle travels with the job: ApplyGeometry reads the window's state when it runs, so
    // after a burst of changes the first job applies the newest geometry and the later ones find
    // little left to do.
    void GeometryChanged() override {
        OnGtk([](GtkPresenter& self) { self.ApplyGeometry(); });
    }

    void SetCursorName(std::string_view name) {
        {
            // The name is left in a field because OnGtk takes a plain function pointer, which can
            // capture nothing. Of several names set quickly, the last one wins.
            std::lock_guard guard(cursorLock);
            cursorName = name;
        }
        OnGtk([](GtkPresenter& self) { self.ApplyCursor(); });
    }

    // Taking windowLock waits for a handler that is using the window to finish; once the pointer
    // is null no later handler can reach it. The widgets outlive this call until the job runs, and
    // events arriving meanwhile are dropped by WithWindow.
    void WindowGone() override {
        {
            std::lock_guard guard(windowLock);
            window = nullptr;
        }
        OnGtk([](GtkPresenter& self) {
            // Destroying the toplevel destroys the drawing area inside it, so both pointers are
            // cleared together; jobs still queued test them and do nothing.
            if (self.top) gtk_widget_destroy(self.top);
            self.top = self.area = nullptr;
        });
    }

private:
    // Runs `work` on the GTK thread with this presenter kept alive, always
    // from the loop, never inside the caller: the caller may be the GTK thread
    // itself in the middle of a GTK handler that holds windowLock (a resize
    // from outside comes back here as GeometryChanged).
    void OnGtk(void (*work)(GtkPresenter&)) {
        struct Job {
            std::shared_ptr<GtkPresenter> self;
            void (*work)(GtkPresenter&);
        };
        // Default priority puts these jobs level with ordinary events instead of behind them, as
        // plain idle work would be. The destroy callback frees the Job, and with it the reference
        // to the presenter, even if the source is removed without having run.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                job->work(*job->self);
                return G_SOURCE_REMOVE;
            },
            new Job{shared_from_this(), work}, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    // Calls `use` with the window while it exists.
    template <class Use>
    void WithWindow(Use&& use) {
        // The mutex is not recursive and stays held while `use` runs, so `use` must not come back
        // to WithWindow or WindowGone on the same thread. Calls that only queue a job, such as
        // GeometryChanged, are fine.
        std::lock_guard guard(windowLock);
        if (window) use(*window);
    }

    void Create() {
        // The window may have gone between Start and this job. Its WindowGone job may then have
        // run already, and nothing would be left to destroy a toplevel made now.
        bool gone = true;
        WithWindow([&](Window&) { gone = false; });
        if (gone || top) return;
        top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(top), options.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(top), !options.popup);
        gtk_window_set_keep_above(GTK_WINDOW(top), options.topmost);
        gtk_widget_set_app_paintable(top, TRUE);
        if (options.mouseTransparent) {
            // An overlay takes no keys either: the window under it keeps the focus.
            gtk_window_set_accept_focus(GTK_WINDOW(top), FALSE);
            gtk_window_set_focus_on_map(GTK_WINDOW(top), FALSE);
        }
        // Maps 0..255 to GTK's 0..1: 128 gives about 0.5, and 255 needs no call because a widget
        // starts opaque.
        if (options.opacity < 255) gtk_widget_set_opacity(top, options.opacity / 255.0);
        area = gtk_drawing_area_new();
        gtk_widget_set_can_focus(area, TRUE);
        gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK |
                                        GDK_KEY_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_FOCUS_CHANGE_MASK);
        gtk_container_add(GTK_CONTAINER(top), area);
        g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                             static_cast<GtkPresenter*>(self)->Draw(cr);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(area, "button-press-event", G_CALLBACK(OnButton), this);
        g_signal_connect(area, "button-release-event", G_CALLBACK(OnButton), this);
        g_signal_connect(area, "motion-notify-event", G_CALLBACK(OnMotion), this);
        g_signal_connect(area, "scroll-event", G_CALLBACK(OnScroll), this);
        g_signal_connect(area, "key-press-event", G_CALLBACK(OnKey), this);
        g_signal_connect(area, "key-release-event", G_CALLBACK(OnKey), this);
        g_signal_connect(area, "leave-notify-event", G_CALLBACK(OnLeave), this);
        g_signal_connect(area, "focus-out-event", G_CALLBACK(OnFocusOut), this);
        g_signal_connect(area, "size-allocate", G_CALLBACK(OnAllocate), this);
        g_signal_connect(top, "configure-event", G_CALLBACK(OnConfigure), this);
        g_signal_connect(top, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkPresenter*>(self)->WithWindow([](Window& w) { w.InjectClose(); });
                             return TRUE;  // the window's procedure decides
                         }),
                         this);
        if (options.mouseTransparent) {
            // An empty input region lets the pointer through to whatever lies below. It can be set
            // only once the GdkWindow exists, hence on realize, and this must be connected before
            // the calls below realize the toplevel.
            g_signal_connect(top, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                                 cairo_region_t* none = cairo_region_create();
                                 gdk_window_input_shape_combine_region(gtk_widget_get_window(widget), none, 0, 0);
                                 cairo_region_destroy(none);
                             }),
                             nullptr);
        }
        // Comes after the signals are connected, because showing the window can already emit some
        // of them.
        ApplyGeometry();
        ApplyCursor();
        // GTK sends keys to the toplevel's focus widget, and the key handlers sit on the area.
        gtk_widget_grab_focus(area);
    }

    void ApplyCursor() {
        if (!top) return;
        std::string name;
        {
            // Copied out so that the lock is not held during the GTK calls below.
            std::lock_guard guard(cursorLock);
            name = cursorName;
        }
        if (name.empty()) return;  // GTK's own until the owner chooses
        // A window not shown yet has no GdkWindow to carry a cursor; realizing creates it without
        // showing it, and does nothing if it is already there.
        gtk_widget_realize(top);
        GdkWindow* shown = gtk_widget_get_window(top);
        if (!shown) return;
        GdkDisplay* display = gdk_window_get_display(shown);
        GdkCursor* cursor = gdk_cursor_new_from_name(display, name.c_str());
        if (!cursor) cursor = gdk_cursor_new_from_name(display, "default");
        gdk_window_set_cursor(shown, cursor);
        // The GdkWindow holds its own reference, so the one from the constructor is given back.
        if (cursor) g_object_unref(cursor);
    }

    void ApplyGeometry() {
        if (!top) return;
        Rect rect;
        bool visible = false;
        bool gone = true;
        // Only copies are taken under the lock. Resizing or showing may emit size-allocate at
        // once, and OnAllocate takes windowLock itself: doing the GTK work in here would deadlock.
        WithWindow([&](Window& w) {
            rect = w.ScreenRect();
            visible = w.IsVisible();
            gone = false;
        });
        if (gone) return;
        // Only what the window system does not have yet: a size or place the
        // user gave comes back here too, and must not be asked for again
        // (under a window manager the frame would be pushed back).
        if (rect.x != shown.x || rect.y != shown.y) gtk_window_move(GTK_WINDOW(top), rect.x, rect.y);
        if (rect.width != shown.width || rect.height != shown.height) {
            // The small request lets the user shrink the window later; the size wanted now is set
            // by the resize, which accepts nothing below 1, so a width of 0 is asked for as 1.
            gtk_widget_set_size_request(area, 1, 1);
            gtk_window_resize(GTK_WINDOW(top), std::max(1, rect.width), std::max(1, rect.height));
        }
        // Recorded before the window is shown, so that handlers running during the show compare
        // with the new geometry, not the old.
        shown = rect;
        if (visible) gtk_widget_show_all(top);
        else gtk_widget_hide(top);
    }

    void Draw(cairo_t* cr) {
        WithWindow([&](Window& w) {
            // The surface stays locked until the paint is done. Without a surface nothing is
            // painted.
            auto surface = w.LockSurface();
            if (!surface.Surface()) return;
            cairo_set_source_surface(cr, surface.Surface(), 0, 0);
            // SOURCE replaces the pixels, alpha included, where the default operator would blend
            // them over what is there.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
        });
    }

    static gboolean OnButton(GtkWidget* widget, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        Window::Button button;
        switch (event->button) {
            case 1: button = Window::Button::Left; break;
            case 2: button = Window::Button::Middle; break;
            case 3: button = Window::Button::Right; break;
            default: return FALSE;
        }
        if (event->type == GDK_BUTTON_PRESS) gtk_widget_grab_focus(widget);
        // GTK reports press, press, double-press: the second press is the double click.
        if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) return TRUE;
        const bool down = event->type == GDK_BUTTON_PRESS;
        // The `down` test comes first so that releases never reach the click counter, which would
        // take them for presses.
        const bool doubleClick = down && self->clicks.Press(event->button, event->time, DoubleClickMs());
        const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
        self->WithWindow([&](Window& w) { w.InjectButton(button, down, x, y, doubleClick); });
        return TRUE;
    }

    static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
        const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
        static_cast<GtkPresenter*>(data)->WithWindow([&](Window& w) { w.InjectMouseMove(x, y); });
        return TRUE;
    }

    static gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        // Smooth deltas are positive downwards, so they are negated to match up = positive. Three
        // events with delta_y 0.4 add up to -1.2: the third yields one message of -120 and leaves
        // -0.2 for the next.
        double notches = 0;
        if (event->direction == GDK_SCROLL_UP) notches = 1;
        else if (event->direction == GDK_SCROLL_DOWN) notches = -1;
        else if (event->direction == GDK_SCROLL_SMOOTH) notches = -event->delta_y;
        else return FALSE;
        const int due = self->wheel.Add(notches);
        const int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
        const int delta = due > 0 ? 120 : -120;
        // The lock is taken anew for each notch, so if the window goes halfway the remaining
        // notches are dropped. With nothing due the loop does not run and the sign of delta does
        // not matter.
        for (int n = std::abs(due); n > 0; --n)
            self->WithWindow([&](Window& w) { w.InjectWheel(delta, x, y); });
        return TRUE;
    }

    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        const int code = KeyCodeFromKeyval(event->keyval);
        // A key without a code is left for GTK to handle.
        if (code == 0) return FALSE;
        const bool down = event->type == GDK_KEY_PRESS;
        if (down) self->heldKeys.Press(code);
        else self->heldKeys.Release(code);
        self->WithWindow([&](Window& w) { w.InjectKey(code, down); });
        return TRUE;
    }

    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        // A part of a notch gathered here must not count towards a turn made after the pointer
        // comes back.
        self->wheel.Reset();
        self->WithWindow([](Window& w) { w.InjectMouseLeave(); });
        return FALSE;
    }

    // The release of a key held now goes to another window: release it here.
    static gboolean OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        // TakeAll empties the set before the first release is injected, so a second focus loss
        // releases nothing twice.
        for (const int code : self->heldKeys.TakeAll())
            self->WithWindow([&](Window& w) { w.InjectKey(code, false); });
        return FALSE;
    }

    static void OnAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
        // The user (or a window manager) resized it; allocations before the
        // window is on screen are GTK's own first guesses.
        if (!gtk_widget_get_mapped(widget)) return;
        auto* self = static_cast<GtkPresenter*>(data);
        // Noting the reported size keeps a GeometryChanged that follows from the injection from
        // asking GTK for the same size again.
        self->shown.width = allocation->width;
        self->shown.height = allocation->height;
        self->WithWindow([&](Window& w) { w.InjectSize(allocation->width, allocation->height); });
    }

    // Moved by the user or a window manager: the window's place is where its
    // picture's top left corner now lies on the screen.
    static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
        auto* self = static_cast<GtkPresenter*>(data);
        GdkWindow* onScreen = gtk_widget_get_window(widget);
        if (!onScreen || !gtk_widget_get_mapped(widget)) return FALSE;
        int x = 0, y = 0;
        gdk_window_get_origin(onScreen, &x, &y);
        // Configure events also come for size changes; only a new place is passed on.
        if (x == self->shown.x && y == self->shown.y) return FALSE;
        self->shown.x = x;
        self->shown.y = y;
        self->WithWindow([&](Window& w) { w.InjectMove(x, y); });
        return FALSE;
    }

    std::mutex windowLock;  // guards window
    Window* window;
    const WindowOptions options;
    std::atomic<bool> redrawPending{false};
    std::mutex cursorLock;  // guards cursorName
    std::string cursorName;
    // GTK thread only.
    GtkWidget* top = nullptr;
    GtkWidget* area = nullptr;
    // Where and how large the window system has it, as asked or as reported.
    Rect shown{std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), -1, -1};
    DoubleClicks clicks;
    WheelNotches wheel;
    HeldKeys heldKeys;
};

std::atomic<bool> serveScheduled{false};
guint timerSource = 0;  // GTK thread only

// Handles the waiting messages, then arms one GLib timeout for the next timer. It is entered from
// the wake hook's idle source, from that timeout and once directly at the start.
gboolean ServeOnLoop(gpointer) {
    // Cleared before pumping: a message posted while the pump runs then schedules another round.
    // Cleared afterwards, that wake could be lost and the message left waiting.
    serveScheduled = false;
    PumpMessages();
    // Wake again for the next timer.
    if (timerSource != 0) g_source_remove(timerSource);
    timerSource = 0;
    // Asked after the pump, since handling messages can start or stop timers. With kInfinite no
    // timeout is armed and the loop sleeps until the hook wakes it.
    const uint32_t next = NextTimerDelayMs();
    if (next != kInfinite)
        timerSource = g_timeout_add(next, [](gpointer) -> gboolean {
            // This source ends by returning G_SOURCE_REMOVE, so its id is forgotten first;
            // otherwise ServeOnLoop would remove it too. Clearing it after the call would lose the
            // id of the timeout just armed.
            timerSource = 0;
            ServeOnLoop(nullptr);
            return G_SOURCE_REMOVE;
        }, nullptr);
    return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<WindowPresenter> Present(Window& window) {
    auto presenter = std::make_shared<GtkPresenter>(window);
    window.SetPresenter(presenter);
    // Only queues the creation, so the GTK window does not exist yet when this returns, unless the
    // loop runs on another thread and was quicker.
    presenter->Start();
    return presenter;
}

void PresentEveryWindow(bool on) {
    if (!on) {
        Window::SetPresenterFactory(nullptr);
        return;
    }
    // Called inside the window's constructor: the presenter is attached by it.
    Window::SetPresenterFactory([](Window& window) -> std::shared_ptr<WindowPresenter> {
        auto presenter = std::make_shared<GtkPresenter>(window);
        // The heap copy of the shared_ptr carries ownership through the void pointer and is
        // deleted after Start. This idle source has a lower priority than the jobs of OnGtk, so a
        // redraw or geometry job may run before Create and must cope with null widgets.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* held = static_cast<std::shared_ptr<GtkPresenter>*>(data);
                (*held)->Start();
                delete held;
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<GtkPresenter>(presenter));
        return presenter;
    });
}

void ServeMessagesFromMainLoop() {
    // The hook goes in before the first round: a message posted in between wakes the loop, and
    // those already queued are handled by the direct call. The flag lets many posts share one idle
    // source.
    SetQueueWakeHook([] {
        if (!serveScheduled.exchange(true)) g_idle_add(ServeOnLoop, nullptr);
    });
    ServeOnLoop(nullptr);
}

bool SetCursorName(const std::shared_ptr<WindowPresenter>& presenter, std::string_view name) {
    // A null presenter also ends here with false, as the cast of a null pointer gives null.
    auto* shown = dynamic_cast<GtkPresenter*>(presenter.get());
    if (!shown) return false;
    shown->SetCursorName(name);
    return true;
}

// With a limit of 400, presses of one button at 1000, 1200 and 1300 give false, true, false.
// Across the wrap, 4294967200 followed by 104 measures 200.
bool DoubleClicks::Press(unsigned button, uint32_t timeMs, uint32_t doubleClickMs) {
    // Unsigned: a clock that wrapped between the presses still measures right.
    const bool doubleClick = button == lastButton && timeMs - lastTime <= doubleClickMs;
    // GTK numbers buttons from 1, so 0 matches no press and the one after a double click cannot
    // form another.
    lastButton = doubleClick ? 0 : button;
    lastTime = timeMs;
    return doubleClick;
}

uint32_t DoubleClickMs() {
    // Stays at 400 when there are no settings to ask; a negative setting becomes 0 below instead
    // of a huge unsigned time.
    gint ms = 400;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    return static_cast<uint32_t>(std::max(ms, 0));
}

int WheelNotches::Add(double notches) {
    // A NaN added once would stay in rest for good.
    if (!std::isfinite(notches)) return 0;
    if ((notches > 0 && rest < 0) || (notches < 0 && rest > 0)) rest = 0;
    // A burst beyond this many notches at once is a fault of the device, not a turn.
    constexpr double kLargest = 1000;
    // The clamp also keeps the sum well within int for the cast below.
    rest = std::clamp(rest + notches, -kLargest, kLargest);
    // Pieces such as ten tenths add up to a hair under one in binary.
    constexpr double kSlack = 1e-9;
    // The cast cuts towards zero, so 2.5 gives 2 and keeps 0.5, and -1.2 gives -1 and keeps -0.2.
    // Ten tenths sum to 0.9999999999999999, which the slack lifts to 1.
    const int due = static_cast<int>(rest + (rest > 0 ? kSlack : -kSlack));
    rest -= due;
    // Clears the sliver of the wrong sign that the slack can leave behind.
    if (std::abs(rest) < kSlack) rest = 0;
    return due;
}

void HeldKeys::Press(int code) {
    // Zero means no key, and bitset::set throws for a position past its end.
    if (code > 0 && code < key::kCount) held.set(static_cast<size_t>(code));
}

void HeldKeys::Release(int code) {
    if (code > 0 && code < key::kCount) held.reset(static_cast<size_t>(code));
}

std::vector<int> HeldKeys::TakeAll() {
    std::vector<int> codes;
    for (size_t code = 0; code < held.size(); ++code)
        if (held.test(code)) codes.push_back(static_cast<int>(code));
    held.reset();
    return codes;
}

// Keys with no regular order are looked up in the table; digits, letters and function keys are
// computed from their place in a consecutive run.
int KeyCodeFromKeyval(unsigned keyval) {
    struct Row {
        unsigned keyval;
        int code;
    };
    static constexpr Row rows[] = {
        {GDK_KEY_BackSpace, key::kBack}, {GDK_KEY_Tab, key::kTab},           {GDK_KEY_Return, key::kReturn},
        {GDK_KEY_KP_Enter, key::kReturn}, {GDK_KEY_Shift_L, key::kShift},     {GDK_KEY_Shift_R, key::kShift},
        {GDK_KEY_Control_L, key::kControl}, {GDK_KEY_Control_R, key::kControl}, {GDK_KEY_Alt_L, key::kAlt},
        {GDK_KEY_Alt_R, key::kAlt},       {GDK_KEY_Escape, key::kEscape},     {GDK_KEY_space, key::kSpace},
        {GDK_KEY_Page_Up, key::kPageUp},  {GDK_KEY_Page_Down, key::kPageDown}, {GDK_KEY_End, key::kEnd},
        {GDK_KEY_Home, key::kHome},       {GDK_KEY_Left, key::kLeft},         {GDK_KEY_Up, key::kUp},
        {GDK_KEY_Right, key::kRight},     {GDK_KEY_Down, key::kDown},         {GDK_KEY_Delete, key::kDelete},
        // The keypad with Num Lock off.
        {GDK_KEY_KP_Left, key::kLeft},    {GDK_KEY_KP_Up, key::kUp},          {GDK_KEY_KP_Right, key::kRight},
        {GDK_KEY_KP_Down, key::kDown},    {GDK_KEY_KP_Page_Up, key::kPageUp}, {GDK_KEY_KP_Page_Down, key::kPageDown},
        {GDK_KEY_KP_Home, key::kHome},    {GDK_KEY_KP_End, key::kEnd},        {GDK_KEY_KP_Delete, key::kDelete},
    };
    for (const Row& row : rows)
        if (row.keyval == keyval) return row.code;
    if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return static_cast<int>('0' + (keyval - GDK_KEY_0));
    if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return static_cast<int>('0' + (keyval - GDK_KEY_KP_0));
    // Both cases give the capital's code: g and G are each 'A' + 6 = 71. A letter pressed with
    // Shift and released without it is therefore still the same held key.
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return static_cast<int>('A' + (keyval - GDK_KEY_a));
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return static_cast<int>('A' + (keyval - GDK_KEY_A));
    // F5 gives kF1 + 4; function keys past F12 fall through to 0.
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) return key::kF1 + static_cast<int>(keyval - GDK_KEY_F1);
    return 0;
}

}  // namespace platform::gtk
