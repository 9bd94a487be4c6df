// The windows of the viewer side: the control's window, the full-screen
// popup, the rubber-band overlay. A window owns a picture surface that the
// renderer draws into and belongs to the thread that created it: messages
// posted to it from any thread (the player's callbacks, injected input, timers)
// are dispatched to its procedure only while that thread serves its queue.
// Windows run headless (tests read the surface back) and are shown on screen
// only when a presenter (platform/window/WindowGtk.h) is attached.
//
// Threads: Post, Send, SetTimer/KillTimer, Invalidate, the Inject* calls,
// LockSurface, Present and the geometry readers may be called from any thread.
// SetProcedure, SetSize, Move, Show, capture and the destructor belong to the
// owner thread (or to any thread once the owner no longer serves messages).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/Event.h"

namespace platform {

// Message numbers keep the values the window messages have always had, so the
// viewer's own messages stay kUser + n.
namespace msg {
constexpr uint32_t kSize = 0x0005;
constexpr uint32_t kPaint = 0x000F;
constexpr uint32_t kClose = 0x0010;
constexpr uint32_t kKeyDown = 0x0100;
constexpr uint32_t kKeyUp = 0x0101;
constexpr uint32_t kTimer = 0x0113;
constexpr uint32_t kMouseMove = 0x0200;
constexpr uint32_t kLButtonDown = 0x0201;
constexpr uint32_t kLButtonUp = 0x0202;
constexpr uint32_t kLButtonDblClk = 0x0203;
constexpr uint32_t kRButtonDown = 0x0204;
constexpr uint32_t kRButtonUp = 0x0205;
constexpr uint32_t kRButtonDblClk = 0x0206;
constexpr uint32_t kMButtonDown = 0x0207;
constexpr uint32_t kMButtonUp = 0x0208;
constexpr uint32_t kMButtonDblClk = 0x0209;
constexpr uint32_t kMouseWheel = 0x020A;
constexpr uint32_t kCaptureChanged = 0x0215;
constexpr uint32_t kMouseLeave = 0x02A3;
constexpr uint32_t kUser = 0x0400;
}  // namespace msg

// Bits of a mouse message's wParam: the buttons and modifiers held.
namespace mk {
constexpr uintptr_t kLButton = 0x0001;
constexpr uintptr_t kRButton = 0x0002;
constexpr uintptr_t kShift = 0x0004;
constexpr uintptr_t kControl = 0x0008;
constexpr uintptr_t kMButton = 0x0010;
}  // namespace mk

// Key codes of kKeyDown/kKeyUp and IsKeyDown; digits and letters are their
// upper-case characters ('1', 'A').
namespace key {
constexpr int kBack = 0x08;
constexpr int kTab = 0x09;
constexpr int kReturn = 0x0D;
constexpr int kShift = 0x10;
constexpr int kControl = 0x11;
constexpr int kAlt = 0x12;
constexpr int kEscape = 0x1B;
constexpr int kSpace = 0x20;
constexpr int kPageUp = 0x21;
constexpr int kPageDown = 0x22;
constexpr int kEnd = 0x23;
constexpr int kHome = 0x24;
constexpr int kLeft = 0x25;
constexpr int kUp = 0x26;
constexpr int kRight = 0x27;
constexpr int kDown = 0x28;
constexpr int kDelete = 0x2E;
constexpr int kF1 = 0x70;
constexpr int kCount = 256;
}  // namespace key

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
    bool operator==(const Rect&) const = default;
};

// A point in a message's lParam: x in the low 16 bits, y in the next 16, both signed.
constexpr intptr_t MakePointParam(int x, int y) {
    return static_cast<intptr_t>(static_cast<uint32_t>(static_cast<uint16_t>(x)) |
                                 (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16));
}
constexpr Point PointFromParam(intptr_t lParam) {
    return {static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF)};
}
// The wheel turn of a kMouseWheel's wParam (120 per notch, positive away from the user).
constexpr int WheelDeltaFromParam(uintptr_t wParam) { return static_cast<int16_t>((wParam >> 16) & 0xFFFF); }
// kSize: lParam holds the new client width and height.
constexpr intptr_t MakeSizeParam(int width, int height) { return MakePointParam(width, height); }

class Window;

// The window's own handling of its messages; its result answers a Send.
using WindowProcedure = std::function<intptr_t(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

// What shows a window somewhere (a GTK window); told about changes from any thread.
class WindowPresenter {
public:
    virtual ~WindowPresenter() = default;
    virtual void SurfaceChanged() = 0;      // a picture was presented
    virtual void GeometryChanged() = 0;     // moved, resized, shown or hidden
    virtual void WindowGone() = 0;          // the window is being destroyed: stop touching it
};

struct WindowOptions {
    // Screen position and client size.
    int x = 0, y = 0, width = 0, height = 0;
    cairo_format_t format = CAIRO_FORMAT_RGB24;  // or CAIRO_FORMAT_ARGB32
    bool visible = true;
    bool popup = false;             // no frame or title bar
    bool topmost = false;
    bool mouseTransparent = false;  // never takes the mouse (overlays)
    uint8_t opacity = 255;          // whole-window opacity
    std::string title = {};
};

// Exclusive access to a window's surface: the drawer holds it while it
// writes, the presenter while it reads, a resize while it replaces it.
class SurfaceAccess {
public:
    SurfaceAccess(std::unique_lock<std::mutex> lock, cairo_surface_t* surface)
        : lock(std::move(lock)), surface(surface) {}
    cairo_surface_t* Surface() const { return surface; }
    int Width() const { return surface ? cairo_image_surface_get_width(surface) : 0; }
    int Height() const { return surface ? cairo_image_surface_get_height(surface) : 0; }
    int Stride() const { return surface ? cairo_image_surface_get_stride(surface) : 0; }
    uint8_t* Data() const { return surface ? cairo_image_surface_get_data(surface) : nullptr; }
    // 0xAARRGGBB at (x, y) (B, G, R, A in memory); 0 outside the surface.
    uint32_t Pixel(int x, int y) const;

private:
    std::unique_lock<std::mutex> lock;
    cairo_surface_t* surface;
};

class Window {
public:
    explicit Window(const WindowOptions& options = {});
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Never reused within a process; PostTo/SendTo with the id of a window
    // that is gone do nothing.
    uint64_t Id() const { return id; }
    static Window* FromId(uint64_t id);  // owner thread only: the window or null
    bool IsOwnerThread() const;

    // Messages without a procedure get the default handling.
    void SetProcedure(WindowProcedure procedure);
    // kClose hides the window; every other message answers 0.
    static intptr_t DefaultProcedure(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    // Queued for the owner thread; false when the window or its thread is gone.
    bool Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    // Runs the procedure and returns its answer: at once on the owner thread,
    // else once the owner serves it (the caller keeps serving messages sent to
    // its own windows meanwhile, so two threads sending to each other do not
    // lock up). 0 when the window or its thread is gone.
    intptr_t Send(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    static bool PostTo(uint64_t id, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
    static intptr_t SendTo(uint64_t id, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

    // kTimer with wParam = timerId every `periodMs` (at least 1) while the
    // owner serves messages; a timer set again restarts. Late timers fire once.
    bool SetTimer(uintptr_t timerId, uint32_t periodMs);
    bool KillTimer(uintptr_t timerId);
    // One kPaint, delivered when nothing else waits.
    void Invalidate();

    // Geometry: screen position and client size.
    Rect ScreenRect() const;
    int Width() const;
    int Height() const;
    Point ClientToScreen(Point p) const;
    Point ScreenToClient(Point p) const;
    void Move(int x, int y);
    // Replaces the surface (black) and sends kSize when the size changed.
    void SetSize(int width, int height);
    void SetScreenRect(const Rect& rect);
    void Show(bool visible);
    bool IsVisible() const;
    const WindowOptions& Options() const { return options; }

    // Mouse capture: while a window holds it, every injected mouse message
    // goes to it, in its own client coordinates. Taking it from another window
    // sends that one kCaptureChanged.
    void SetCapture();
    void ReleaseCapture();
    bool HasCapture() const;
    static uint64_t CaptureId();  // 0 when no window holds it
    // The keyboard state as the injected input left it (any window).
    static bool IsKeyDown(int keyCode);
    // The next mouse leave (InjectMouseLeave) is delivered once as kMouseLeave.
    void TrackMouseLeave();

    SurfaceAccess LockSurface() const;
    // The drawer has finished a picture: the presenter shows it.
    void Present();

    // Input as a user gives it (from the presenter, or from tests); client
    // coordinates; queued for the owner thread like real input.
    enum class Button { Left, Middle, Right };
    void InjectMouseMove(int x, int y);
    void InjectButton(Button button, bool down, int x, int y, bool doubleClick = false);
    void InjectWheel(int delta, int x, int y);  // the message carries screen coordinates
    void InjectKey(int keyCode, bool down);
    void InjectMouseLeave();
    // The user resized the window: the surface follows at once, kSize is queued.
    void InjectSize(int width, int height);
    // The user (or a window manager) moved the window: the geometry follows.
    void InjectMove(int x, int y);
    void InjectClose();

    void SetPresenter(std::shared_ptr<WindowPresenter> presenter);
    // Attached to every window created afterwards (null: none).
    static void SetPresenterFactory(std::function<std::shared_ptr<WindowPresenter>(Window&)> factory);

    struct Queue;  // the owner thread's message queue

private:
    bool Resize(int width, int height);
    void NotifyGeometry();
    void DeliverMouse(uint32_t message, uintptr_t extraFlags, int x, int y);

    const uint64_t id;
    const WindowOptions options;
    std::shared_ptr<Queue> queue;
    WindowProcedure procedure;  // owner thread only

    mutable std::mutex geometryLock;  // guards geometry, visible, trackLeave
    Rect geometry;
    bool visible;
    bool trackLeave = false;

    mutable std::mutex surfaceLock;  // guards surface
    cairo_surface_t* surface = nullptr;

    mutable std::mutex presenterLock;  // guards presenter
    std::shared_ptr<WindowPresenter> presenter;
};

// The calling thread's message loop, in three forms. Each serves sent
// messages first, then posted ones in order, then due timers, then paints.
// Serves everything waiting, never blocks; the number dispatched.
int PumpMessages();
// Serves at most one waiting message; false when none waited.
bool PumpOneMessage();
// Waits for the event while serving the thread's messages; true when it was
// set in time (an auto-reset event is consumed).
bool WaitServingMessages(Event& event, uint32_t timeoutMs);
// Milliseconds until the calling thread's next timer is due (kInfinite: none).
uint32_t NextTimerDelayMs();
// Called from the posting thread whenever the calling thread's queue gets a
// message, so a foreign main loop can serve it; null removes it.
void SetQueueWakeHook(std::function<void()> hook);

// The primary screen: the primary monitor of the X display, or, without one,
// the headless screen (1920 x 1080 unless set).
Rect PrimaryScreenRect();
void SetHeadlessScreenSize(int width, int height);

}  // namespace platform
