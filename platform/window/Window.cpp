// Windows, their owner threads' message queues, timers, capture and the
// keyboard state; see Window.h.
#include "platform/window/Window.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/window/Monitors.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// The work of one owner thread, shared by its windows and by threads that are sending to them. The
// shared ownership lets a sender finish with the queue after the window or the owner thread has
// gone. ServeOne takes the kinds in a fixed order: sent messages, posted ones, due timers, then
// paints.
struct Window::Queue {
    struct Posted {
        uint64_t window;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    // Held by both the sender and the queue. The owner writes result before it sets done, and the
    // sender reads it only after done; a message dropped unserved keeps the 0.
    struct Sent {
        uint64_t window;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        intptr_t result = 0;
        Event done{true, false};
    };
    struct Timer {
        uint64_t window;
        uintptr_t id;
        Clock::duration period;
        Clock::time_point due;
    };

    // Taken from the constructing thread, so a queue must be made on the thread that will serve
    // it, as CurrentQueue does.
    std::thread::id owner = std::this_thread::get_id();
    Event arrived{false, false};

    std::mutex queueLock;  // guards everything below
    std::deque<std::shared_ptr<Sent>> sent;
    std::deque<Posted> posted;
    std::vector<Timer> timers;
    // Window ids waiting for a paint, each at most once because Invalidate looks before it adds.
    std::vector<uint64_t> paints;
    // Shared so that a poster can copy it under the lock and call it after unlocking, even if the
    // owner replaces the hook meanwhile.
    std::shared_ptr<std::function<void()>> wakeHook;
    bool closed = false;

    // Wakes the owner; the hook runs on the calling thread, outside the lock.
    void Wake(std::shared_ptr<std::function<void()>> hook) {
        arrived.Set();
        if (hook && *hook) (*hook)();
    }

    // False once the owner thread has ended. The hook is copied under the lock and called after
    // it, so the hook may use the queue itself.
    bool Post(const Posted& item) {
        std::shared_ptr<std::function<void()>> hook;
        {
            std::lock_guard guard(queueLock);
            if (closed) return false;
            posted.push_back(item);
            hook = wakeHook;
        }
        Wake(std::move(hook));
        return true;
    }

    bool Enqueue(const std::shared_ptr<Sent>& item) {
        std::shared_ptr<std::function<void()>> hook;
        {
            std::lock_guard guard(queueLock);
            if (closed) return false;
            sent.push_back(item);
            hook = wakeHook;
        }
        Wake(std::move(hook));
        return true;
    }

    // The window is gone: its waiting messages go, its senders get 0.
    void DropWindow(uint64_t window) {
        // The removed items are kept here so that their senders are woken only after the lock is
        // released.
        std::vector<std::shared_ptr<Sent>> answered;
        {
            std::lock_guard guard(queueLock);
            std::erase_if(posted, [&](const Posted& p) { return p.window == window; });
            std::erase_if(timers, [&](const Timer& t) { return t.window == window; });
            std::erase(paints, window);
            for (auto it = sent.begin(); it != sent.end();) {
                if ((*it)->window == window) {
                    answered.push_back(*it);
                    it = sent.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& s : answered) s->done.Set();
    }

    // The owner thread ended: nothing will be served any more.
    void Close() {
        std::deque<std::shared_ptr<Sent>> answered;
        {
            std::lock_guard guard(queueLock);
            // Set under the same lock that empties the lists: a sender either got its item in
            // before and is answered below, or is refused by Enqueue. None is left waiting.
            closed = true;
            answered.swap(sent);
            posted.clear();
            timers.clear();
            paints.clear();
            wakeHook.reset();
        }
        for (auto& s : answered) s->done.Set();
    }

    // Time until the earliest timer: zero when one is overdue, the maximum when there is none.
    // With one timer due in 30 ms and another 5 ms late the answer is zero.
    Clock::duration NextTimerDelay() {
        std::lock_guard guard(queueLock);
        if (timers.empty()) return Clock::duration::max();
        const auto now = Clock::now();
        auto next = Clock::duration::max();
        for (const auto& t : timers) next = std::min(next, t.due <= now ? Clock::duration::zero() : t.due - now);
        return next;
    }

    // Timers count even when they are not due yet, so this is an upper limit on what can be served
    // now, not an exact number.
    size_t Waiting() {
        std::lock_guard guard(queueLock);
        return sent.size() + posted.size() + timers.size() + paints.size();
    }
};

namespace {

// Every live window by id, the capture, the mouse buttons and keys as the
// injected input left them, and the presenter factory.
struct Registry {
    std::mutex registryLock;  // guards everything below
    // Plain pointers that own nothing. The window's destructor takes its entry out before it tears
    // anything else down.
    std::unordered_map<uint64_t, Window*> windows;
    // Starts at 1, which leaves 0 free to mean no window, as in capture.
    uint64_t nextId = 1;
    uint64_t capture = 0;
    uintptr_t buttons = 0;
    std::array<bool, key::kCount> keys{};
    std::function<std::shared_ptr<WindowPresenter>(Window&)> presenterFactory;
};

Registry& Windows() {
    static Registry registry;
    return registry;
}

std::atomic<int> headlessWidth{1920};
std::atomic<int> headlessHeight{1080};

// The thread's queue, closed when the thread ends so that senders and posters
// stop waiting on it.
struct QueueHolder {
    std::shared_ptr<Window::Queue> queue;
    ~QueueHolder() {
        if (queue) queue->Close();
    }
};
// Stays empty until the thread first makes a window or pumps. Its destructor runs at thread end
// and closes the queue.
thread_local QueueHolder threadQueue;

std::shared_ptr<Window::Queue> CurrentQueue() {
    if (!threadQueue.queue) threadQueue.queue = std::make_shared<Window::Queue>();
    return threadQueue.queue;
}

// Runs on the owner thread; windows are destroyed there too, so the pointer
// found stays valid for the call.
intptr_t Dispatch(uint64_t id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The id is looked up when the message is served, not when it was queued, so a message for a
    // destroyed window is answered with 0. FromId has released the registry lock by the time the
    // procedure runs.
    Window* window = Window::FromId(id);
    if (!window) return 0;
    return window->Send(message, wParam, lParam);
}

// Serves one item of the queue (only sent messages when `sentOnly`).
bool ServeOne(Window::Queue& q, bool sentOnly) {
    std::shared_ptr<Window::Queue::Sent> sent;
    Window::Queue::Posted item{};
    bool have = false;
    {
        std::lock_guard guard(q.queueLock);
        // Sent messages go first because a thread is blocked on each of them.
        if (!q.sent.empty()) {
            sent = std::move(q.sent.front());
            q.sent.pop_front();
        } else if (sentOnly) {
            return false;
        } else if (!q.posted.empty()) {
            item = q.posted.front();
            q.posted.pop_front();
            have = true;
        } else {
            const auto now = Clock::now();
            // Picks the timer that has been due longest. The pointer is good only while the lock
            // is held, so its values are copied into item.
            Window::Queue::Timer* due = nullptr;
            for (auto& t : q.timers)
                if (t.due <= now && (!due || t.due < due->due)) due = &t;
            if (due) {
                // A late timer fires once, then keeps its period from now.
                due->due = now + due->period;
                item = {due->window, msg::kTimer, due->id, 0};
                have = true;
            } else if (!q.paints.empty()) {
                item = {q.paints.front(), msg::kPaint, 0, 0};
                // Removed before the procedure runs, so an Invalidate made during the paint queues
                // a new one instead of being lost.
                q.paints.erase(q.paints.begin());
                have = true;
            }
        }
    }
    if (sent) {
        // Runs without the queue lock: the procedure may post, set timers or send to other
        // windows.
        sent->result = Dispatch(sent->window, sent->message, sent->wParam, sent->lParam);
        sent->done.Set();
        return true;
    }
    if (!have) return false;
    Dispatch(item.window, item.message, item.wParam, item.lParam);
    return true;
}

// A send to another thread's window: queued, then waited for.
intptr_t SendThrough(const std::shared_ptr<Window::Queue>& q, uint64_t id, uint32_t message, uintptr_t wParam,
                     intptr_t lParam) {
    auto item = std::make_shared<Window::Queue::Sent>();
    item->window = id;
    item->message = message;
    item->wParam = wParam;
    item->lParam = lParam;
    if (!q->Enqueue(item)) return 0;
    // Read directly rather than through CurrentQueue, which would make a queue. A thread without
    // one owns no windows, so it can simply block.
    std::shared_ptr<Window::Queue> mine = threadQueue.queue;
    if (!mine) {
        item->done.Wait();
        return item->result;
    }
    Event* events[] = {&item->done, &mine->arrived};
    // Index 0 is the answer; otherwise something arrived for this thread. Serving sent messages
    // here lets two threads send to each other without both waiting for good. Posted messages,
    // timers and paints stay queued, so the procedure is not entered for them in the middle of a
    // send.
    while (Event::WaitAny(events, kInfinite) != 0) {
        while (ServeOne(*mine, true)) {
        }
    }
    // Messages posted meanwhile wait for the next pump: leave it awake.
    if (mine->Waiting() > 0) mine->arrived.Set();
    return item->result;
}

}  // namespace

uint32_t SurfaceAccess::Pixel(int x, int y) const {
    if (!surface || x < 0 || y < 0 || x >= Width() || y >= Height()) return 0;
    // Cairo may still hold drawing back; the flush brings it into the memory read below.
    cairo_surface_flush(surface);
    uint32_t value;
    // Rows are Stride() bytes apart and pixels 4 bytes: with a stride of 400, pixel (3, 2) starts
    // at byte 2 * 400 + 3 * 4 = 812.
    std::memcpy(&value, Data() + static_cast<size_t>(y) * Stride() + static_cast<size_t>(x) * 4, 4);
    return value;
}

namespace {
uint64_t NewId(Window* window) {
    auto& r = Windows();
    std::lock_guard guard(r.registryLock);
    // Ids only count up, so a stale id finds no window rather than a newer one.
    const uint64_t id = r.nextId++;
    r.windows.emplace(id, window);
    return id;
}
}  // namespace

// The window belongs to the thread that constructs it, through CurrentQueue, and its messages are
// served there. Negative sizes become 0.
Window::Window(const WindowOptions& options)
    : id(NewId(this)),
      options(options),
      queue(CurrentQueue()),
      geometry{options.x, options.y, std::max(0, options.width), std::max(0, options.height)},
      visible(options.visible) {
    surface = cairo_image_surface_create(options.format, geometry.width, geometry.height);
    // Copied out and called without the registry lock, because the factory is given the window and
    // may call methods that take that lock.
    std::function<std::shared_ptr<WindowPresenter>(Window&)> factory;
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        factory = r.presenterFactory;
    }
    if (factory) SetPresenter(factory(*this));
}

// Must run on the owner thread, since Dispatch relies on that for its pointer. The registry entry
// goes first, so that new lookups by id fail; then waiting senders are released, then the
// presenter is told. A capture held here ends without a kCaptureChanged.
Window::~Window() {
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        r.windows.erase(id);
        if (r.capture == id) r.capture = 0;
    }
    queue->DropWindow(id);
    std::shared_ptr<WindowPresenter> gone;
    {
        std::lock_guard guard(presenterLock);
        gone.swap(presenter);
    }
    if (gone) gone->WindowGone();
    // Waits for whoever still holds the surface through LockSurface.
    std::lock_guard guard(surfaceLock);
    cairo_surface_destroy(surface);
}

// The lock ends with this call and does not keep the window alive, so the pointer is dependable
// only on the window's owner thread.
Window* Window::FromId(uint64_t id) {
    auto& r = Windows();
    std::lock_guard guard(r.registryLock);
    const auto it = r.windows.find(id);
    return it == r.windows.end() ? nullptr : it->second;
}

bool Window::IsOwnerThread() const { return queue->owner == std::this_thread::get_id(); }

void Window::SetProcedure(WindowProcedure newProcedure) { procedure = std::move(newProcedure); }

// Used when no procedure is set. A close request only hides the window; destroying it is left to
// its owner.
intptr_t Window::DefaultProcedure(Window& window, uint32_t message, uintptr_t, intptr_t) {
    if (message == msg::kClose) window.Show(false);
    return 0;
}

bool Window::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return queue->Post({id, message, wParam, lParam});
}

intptr_t Window::Send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // On another thread this blocks until the owner has served the message, so the owner must be
    // pumping, waiting or sending itself.
    if (!IsOwnerThread()) return SendThrough(queue, id, message, wParam, lParam);
    // Copied: the procedure may replace itself while it runs.
    const WindowProcedure run = procedure;
    return run ? run(*this, message, wParam, lParam) : DefaultProcedure(*this, message, wParam, lParam);
}

bool Window::PostTo(uint64_t id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The queue is held by shared pointer, so posting after the registry lock is released works
    // even if the window is destroyed in between.
    std::shared_ptr<Queue> q;
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        const auto it = r.windows.find(id);
        if (it == r.windows.end()) return false;
        q = it->second->queue;
    }
    // Should the window go meanwhile, the message is dropped when served.
    return q->Post({id, message, wParam, lParam});
}

intptr_t Window::SendTo(uint64_t id, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Queue> q;
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        const auto it = r.windows.find(id);
        if (it == r.windows.end()) return 0;
        q = it->second->queue;
    }
    // Goes by id again, not by the pointer found above, which was only looked at under the lock.
    if (q->owner == std::this_thread::get_id()) return Dispatch(id, message, wParam, lParam);
    return SendThrough(q, id, message, wParam, lParam);
}

bool Window::SetTimer(uintptr_t timerId, uint32_t periodMs) {
    // A period of 0 becomes 1 ms; with 0 the timer would be due again at every look.
    const auto period = std::chrono::milliseconds(std::max<uint32_t>(1, periodMs));
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard guard(queue->queueLock);
        if (queue->closed) return false;
        // Setting an id that is already in use replaces that timer and starts its period afresh.
        std::erase_if(queue->timers, [&](const Queue::Timer& t) { return t.window == id && t.id == timerId; });
        queue->timers.push_back({id, timerId, period, Clock::now() + period});
        hook = queue->wakeHook;
    }
    // A waiting loop recomputes its sleep with the new timer.
    queue->Wake(std::move(hook));
    return true;
}

// Timer messages are made only when served, never queued, so on the owner thread no kTimer of this
// timer follows a kill. False when there was no such timer.
bool Window::KillTimer(uintptr_t timerId) {
    std::lock_guard guard(queue->queueLock);
    return std::erase_if(queue->timers, [&](const Queue::Timer& t) { return t.window == id && t.id == timerId; }) > 0;
}

void Window::Invalidate() {
    std::shared_ptr<std::function<void()>> hook;
    {
        std::lock_guard guard(queue->queueLock);
        // Calls made before the paint is served merge: three in a row give one kPaint.
        if (queue->closed || std::find(queue->paints.begin(), queue->paints.end(), id) != queue->paints.end()) return;
        queue->paints.push_back(id);
        hook = queue->wakeHook;
    }
    queue->Wake(std::move(hook));
}

Rect Window::ScreenRect() const {
    std::lock_guard guard(geometryLock);
    return geometry;
}
int Window::Width() const { return ScreenRect().width; }
int Window::Height() const { return ScreenRect().height; }

// For a window at (100, 50) the client point (10, 5) is (110, 55) on the screen.
Point Window::ClientToScreen(Point p) const {
    const Rect r = ScreenRect();
    return {p.x + r.x, p.y + r.y};
}
Point Window::ScreenToClient(Point p) const {
    const Rect r = ScreenRect();
    return {p.x - r.x, p.y - r.y};
}

// Tells the presenter but sends the procedure no message, and does so even when the position is
// unchanged.
void Window::Move(int x, int y) {
    {
        std::lock_guard guard(geometryLock);
        geometry.x = x;
        geometry.y = y;
    }
    NotifyGeometry();
}

bool Window::Resize(int width, int height) {
    width = std::max(0, width);
    height = std::max(0, height);
    {
        std::lock_guard guard(geometryLock);
        // Compared after clamping, so -5 on a window already 0 wide is no change. Callers use the
        // false to skip their notifications.
        if (geometry.width == width && geometry.height == height) return false;
        geometry.width = width;
        geometry.height = height;
    }
    // The geometry lock is already released, so the two locks are not nested. The new surface
    // starts blank; nothing is copied from the old one.
    std::lock_guard guard(surfaceLock);
    cairo_surface_destroy(surface);
    surface = cairo_image_surface_create(options.format, width, height);
    return true;
}

void Window::SetSize(int width, int height) {
    if (!Resize(width, height)) return;
    NotifyGeometry();
    // Sent, not posted: the procedure has handled the new size by the time this returns.
    Send(msg::kSize, 0, MakeSizeParam(Width(), Height()));
}

void Window::SetScreenRect(const Rect& rect) {
    {
        std::lock_guard guard(geometryLock);
        geometry.x = rect.x;
        geometry.y = rect.y;
    }
    // The position is already stored, so a pure move still needs one notification. A resize gives
    // one too, covering both changes, and then kSize.
    if (!Resize(rect.width, rect.height)) {
        NotifyGeometry();
        return;
    }
    NotifyGeometry();
    Send(msg::kSize, 0, MakeSizeParam(Width(), Height()));
}

void Window::Show(bool show) {
    {
        std::lock_guard guard(geometryLock);
        if (visible == show) return;
        visible = show;
    }
    NotifyGeometry();
}

bool Window::IsVisible() const {
    std::lock_guard guard(geometryLock);
    return visible;
}

void Window::NotifyGeometry() {
    // The copy keeps the presenter alive during the call if another thread replaces it. No window
    // lock is held, so the presenter may read the geometry.
    std::shared_ptr<WindowPresenter> p;
    {
        std::lock_guard guard(presenterLock);
        p = presenter;
    }
    if (p) p->GeometryChanged();
}

void Window::SetCapture() {
    uint64_t previous;
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        previous = r.capture;
        r.capture = id;
    }
    // Sent after the registry lock is released, because SendTo takes it again. Capturing a second
    // time from the same window sends nothing.
    if (previous != 0 && previous != id) SendTo(previous, msg::kCaptureChanged, 0, 0);
}

void Window::ReleaseCapture() {
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        // Only the holder can release, so a late call cannot take the capture from another window.
        if (r.capture != id) return;
        r.capture = 0;
    }
    Send(msg::kCaptureChanged, 0, 0);
}

bool Window::HasCapture() const { return CaptureId() == id; }

uint64_t Window::CaptureId() {
    auto& r = Windows();
    std::lock_guard guard(r.registryLock);
    return r.capture;
}

bool Window::IsKeyDown(int keyCode) {
    if (keyCode < 0 || keyCode >= key::kCount) return false;
    auto& r = Windows();
    std::lock_guard guard(r.registryLock);
    return r.keys[keyCode];
}

void Window::TrackMouseLeave() {
    std::lock_guard guard(geometryLock);
    // A request for one notice: InjectMouseLeave clears it, and the next leave needs a new call.
    trackLeave = true;
}

SurfaceAccess Window::LockSurface() const {
    // The lock is taken before the surface is read: a resize replaces it.
    std::unique_lock guard(surfaceLock);
    cairo_surface_t* current = surface;
    // The returned object carries the lock, so a resize on another thread waits until it is
    // destroyed and the surface cannot be replaced under it.
    return SurfaceAccess(std::move(guard), current);
}

void Window::Present() {
    std::shared_ptr<WindowPresenter> p;
    {
        std::lock_guard guard(presenterLock);
        p = presenter;
    }
    if (p) p->SurfaceChanged();
}

// Combines the recorded buttons and modifier keys with the event, picks the window that should get
// it and posts it there.
void Window::DeliverMouse(uint32_t message, uintptr_t extraFlags, int x, int y) {
    auto& r = Windows();
    std::shared_ptr<Queue> target = queue;
    uint64_t targetId = id;
    Point at{x, y};
    // Worked out before the registry lock is taken. With this window at (100, 100) and a capturing
    // one at (50, 60), the point (10, 10) is (110, 110) on the screen and reaches the capturing
    // window as (60, 50).
    const Point screen = ClientToScreen(at);
    uintptr_t flags;
    {
        std::lock_guard guard(r.registryLock);
        flags = r.buttons | extraFlags;
        if (r.keys[key::kShift]) flags |= mk::kShift;
        if (r.keys[key::kControl]) flags |= mk::kControl;
        // The capturing window sees the pointer in its own coordinates.
        if (r.capture != 0 && r.capture != id) {
            const auto it = r.windows.find(r.capture);
            if (it != r.windows.end()) {
                // This takes the other window's geometry lock while the registry lock is held, so
                // code holding a geometry lock must not ask for the registry lock.
                at = it->second->ScreenToClient(screen);
                target = it->second->queue;
                targetId = r.capture;
            }
        }
    }
    // The wheel's point is on the screen.
    if (message == msg::kMouseWheel) at = screen;
    target->Post({targetId, message, flags, MakePointParam(at.x, at.y)});
}

void Window::InjectMouseMove(int x, int y) { DeliverMouse(msg::kMouseMove, 0, x, y); }

void Window::InjectButton(Button button, bool down, int x, int y, bool doubleClick) {
    struct Row {
        uintptr_t bit;
        uint32_t down, up, dblclk;
    };
    // Indexed by the value of Button, so the rows must stay in the order of its values.
    static constexpr Row rows[] = {
        {mk::kLButton, msg::kLButtonDown, msg::kLButtonUp, msg::kLButtonDblClk},
        {mk::kMButton, msg::kMButtonDown, msg::kMButtonUp, msg::kMButtonDblClk},
        {mk::kRButton, msg::kRButtonDown, msg::kRButtonUp, msg::kRButtonDblClk},
    };
    const Row& row = rows[static_cast<int>(button)];
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        // Changed before delivery: a press carries its own button in the flags, and a release no
        // longer does.
        if (down) r.buttons |= row.bit;
        else r.buttons &= ~row.bit;
    }
    DeliverMouse(down ? (doubleClick ? row.dblclk : row.down) : row.up, 0, x, y);
}

void Window::InjectWheel(int delta, int x, int y) {
    // The delta goes into the upper 16 bits as two's complement, above the button flags: -120
    // becomes 0xFF88, so the flags gain 0xFF880000.
    DeliverMouse(msg::kMouseWheel, static_cast<uintptr_t>(static_cast<uint16_t>(delta)) << 16, x, y);
}

void Window::InjectKey(int keyCode, bool down) {
    if (keyCode < 0 || keyCode >= key::kCount) return;
    bool wasDown;
    {
        auto& r = Windows();
        std::lock_guard guard(r.registryLock);
        // The old state is read and replaced under one lock, so a repeated press can be told from
        // a first one.
        wasDown = r.keys[keyCode];
        r.keys[keyCode] = down;
    }
    // Repeat count 1; bit 30 the previous state, bit 31 set for a release.
    intptr_t lParam = 1 | (wasDown ? (intptr_t{1} << 30) : 0);
    // A first press gives 1, a repeat 0x40000001, and the release of a held key 0xC0000001.
    if (!down) lParam |= intptr_t{1} << 31;
    // Goes to this window whoever holds the capture, which redirects only the mouse.
    Post(down ? msg::kKeyDown : msg::kKeyUp, static_cast<uintptr_t>(keyCode), lParam);
}

void Window::InjectMouseLeave() {
    {
        std::lock_guard guard(geometryLock);
        if (!trackLeave) return;
        trackLeave = false;
    }
    Post(msg::kMouseLeave);
}

void Window::InjectSize(int width, int height) {
    if (!Resize(width, height)) return;
    NotifyGeometry();
    // Posted, so the injecting thread does not wait for the procedure as SetSize does. The surface
    // is already replaced by then. The size is clamped as in Resize, to match what was stored.
    Post(msg::kSize, 0, MakeSizeParam(std::max(0, width), std::max(0, height)));
}

void Window::InjectMove(int x, int y) {
    {
        std::lock_guard guard(geometryLock);
        // Unlike Move, an unchanged position ends here without telling the presenter.
        if (geometry.x == x && geometry.y == y) return;
        geometry.x = x;
        geometry.y = y;
    }
    NotifyGeometry();
}

void Window::InjectClose() { Post(msg::kClose); }

void Window::SetPresenter(std::shared_ptr<WindowPresenter> newPresenter) {
    std::shared_ptr<WindowPresenter> old;
    {
        std::lock_guard guard(presenterLock);
        // Swapped under the lock but told outside it, so WindowGone may call back into the window.
        // A null presenter just removes the old one.
        old = std::exchange(presenter, std::move(newPresenter));
    }
    if (old) old->WindowGone();
}

void Window::SetPresenterFactory(std::function<std::shared_ptr<WindowPresenter>(Window&)> factory) {
    auto& r = Windows();
    std::lock_guard guard(r.registryLock);
    // Applies to windows made from now on; existing ones keep their presenter.
    r.presenterFactory = std::move(factory);
}

int PumpMessages() {
    auto q = CurrentQueue();
    // Only what waits now: a procedure that posts to itself cannot keep this busy forever.
    size_t budget = q->Waiting();
    // The budget may include timers not due yet; the loop then ends early, when ServeOne finds
    // nothing to serve.
    int served = 0;
    while (budget-- > 0 && ServeOne(*q, false)) ++served;
    return served;
}

bool PumpOneMessage() { return ServeOne(*CurrentQueue(), false); }

bool WaitServingMessages(Event& event, uint32_t timeoutMs) {
    auto q = CurrentQueue();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Checked before each round of messages, so an event that is already set returns true at
        // once, even with a time-out of 0.
        if (event.Wait(0)) return true;
        PumpMessages();
        // Sleeps until the next timer or the deadline, whichever is nearer. It is computed after
        // pumping, because the procedures may have set or killed timers.
        auto wait = q->NextTimerDelay();
        if (timeoutMs != kInfinite) {
            const auto now = Clock::now();
            wait = std::min(wait, deadline > now ? deadline - now : Clock::duration::zero());
        }
        // Rounded up, since 0.4 ms cut to 0 would spin until the timer is due. The cap keeps a
        // very long finite wait from reading as kInfinite.
        uint32_t waitMs = kInfinite;
        if (wait != Clock::duration::max())
            waitMs = static_cast<uint32_t>(
                std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), kInfinite - 1));
        Event* events[] = {&event, &q->arrived};
        const int which = Event::WaitAny(events, waitMs);
        if (which == 0) return true;
        // A negative result is a time-out, which may only mean that a timer is due; then the loop
        // goes on. At the deadline one last look catches an event set at that moment.
        if (which < 0 && timeoutMs != kInfinite && Clock::now() >= deadline) return event.Wait(0);
    }
}

// For a loop that sleeps by its own means: how long it may do so before a timer of this thread is
// due, or kInfinite without timers.
uint32_t NextTimerDelayMs() {
    const auto wait = CurrentQueue()->NextTimerDelay();
    if (wait == Clock::duration::max()) return kInfinite;
    return static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wait).count(), kInfinite - 1));
}

void SetQueueWakeHook(std::function<void()> hook) {
    auto q = CurrentQueue();
    std::lock_guard guard(q->queueLock);
    // Belongs to the calling thread's queue, yet runs on whichever thread posts or sends. An empty
    // function removes the hook.
    q->wakeHook = hook ? std::make_shared<std::function<void()>>(std::move(hook)) : nullptr;
}

Rect PrimaryScreenRect() {
    CMonitors monitors;
    // The primary monitor, else the first one.
    for (bool wantPrimary : {true, false}) {
        // The first pass accepts only a primary monitor, the second whichever comes first. Edges
        // become a size: left 1920 and right 3840 give a width of 1920.
        for (int i = 0; i < monitors.GetCount(); ++i) {
            MonitorInfo info;
            if (monitors.GetMonitor(i).GetMonitorInfo(info) && (info.primary || !wantPrimary))
                return {info.left, info.top, info.right - info.left, info.bottom - info.top};
        }
    }
    // Reached when the snapshot has no readable monitor, as without a display.
    return {0, 0, headlessWidth.load(), headlessHeight.load()};
}

void SetHeadlessScreenSize(int width, int height) {
    // At least 1 each way, so the screen rectangle is never empty.
    headlessWidth = std::max(1, width);
    headlessHeight = std::max(1, height);
}

}  // namespace platform
