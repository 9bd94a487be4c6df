// Windows: the owner thread's queue (post, send, timers, the serving wait),
// injected input with capture and key state, size changes and the surface.
#include "platform/window/Window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Exercises a window's message handling with the test thread usually as the owner and helper
// threads as posters and senders. Most tests build a Recorder, feed its window by posting, sending
// or injecting, then run a pump or a serving wait and compare what the procedure recorded. The
// pumps take no window, so windows made on one thread are served together. Capture and key state
// are likewise asked of the class rather than of one window, so the tests that press keys or take
// the capture also release them before they end.
struct Seen {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    std::thread::id thread;
};

// A window that records what its procedure receives (owner thread only).
struct Recorder {
    explicit Recorder(WindowOptions options = {.width = 64, .height = 48}) : window(options) {
        // The procedure captures this, so a Recorder must stay where it was built. It is installed
        // in the constructor body, when seen already exists although it is declared after window.
        window.SetProcedure([this](Window&, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
            seen.push_back({m, w, l, std::this_thread::get_id()});
            // The offset keeps a real answer apart from the 0 of a send that gave up and from the
            // -1 that tests use for "no answer yet".
            return static_cast<intptr_t>(m) + 1000;
        });
    }
    std::vector<uint32_t> Messages() const {
        std::vector<uint32_t> out;
        for (const auto& s : seen) out.push_back(s.message);
        return out;
    }
    Window window;
    std::vector<Seen> seen;
};

TEST(Window, PostedMessagesWaitForTheOwnerAndKeepTheirOrder) {
    Recorder r;
    std::thread poster([&] {
        // The negative lParam, 0 down to -49, shows that the sign survives the queue.
        for (uint32_t i = 0; i < 50; ++i) EXPECT_TRUE(r.window.Post(msg::kUser + i, i, -static_cast<intptr_t>(i)));
    });
    // Joining first means all 50 posts are done, so an empty record shows that they are held in
    // the queue and not merely late.
    poster.join();
    EXPECT_TRUE(r.seen.empty()) << "nothing is dispatched until the owner serves its queue";
    EXPECT_EQ(PumpMessages(), 50);
    ASSERT_EQ(r.seen.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(r.seen[i].message, msg::kUser + i);
        EXPECT_EQ(r.seen[i].wParam, i);
        EXPECT_EQ(r.seen[i].lParam, -static_cast<intptr_t>(i));
        EXPECT_EQ(r.seen[i].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(PumpMessages(), 0);
}

TEST(Window, SendRunsInlineOnTheOwnerAndWaitsForTheOwnerElsewhere) {
    Recorder r;
    EXPECT_EQ(r.window.Send(msg::kUser + 104), msg::kUser + 104 + 1000);
    ASSERT_EQ(r.seen.size(), 1u) << "a send on the owner thread is not queued";

    std::atomic<intptr_t> answer{-1};
    std::thread sender([&] { answer = r.window.Send(msg::kUser + 7, 1, 2); });
    // Gives the sender time to reach its wait. If it starts later than this the check still holds,
    // because answer stays -1 until the owner serves.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(answer.load(), -1) << "the sender waits while the owner does not serve";
    // Manual-reset and not set by anyone, so each wait on it ends by its timeout, and the loop can
    // look at answer every 10 ms or so.
    Event never(true, false);
    while (answer.load() == -1) WaitServingMessages(never, 10);
    sender.join();
    EXPECT_EQ(answer.load(), msg::kUser + 7 + 1000);
    EXPECT_EQ(r.seen.back().thread, std::this_thread::get_id());
}

TEST(Window, SendersOnTwoThreadsThatSendToEachOtherDoNotLockUp) {
    // Window a belongs to this thread, window b to a helper; each procedure
    // sends to the other window before answering.
    std::unique_ptr<Window> b;
    Event bReady(true, false), stop(true, false);
    Window a(WindowOptions{.width = 8, .height = 8});
    // Read before the helper starts, so b's procedure can address a by id without touching the
    // object from another thread.
    uint64_t aId = a.Id();
    std::thread helper([&] {
        // Built on the helper thread to make that thread its owner. The procedure is in place
        // before bReady is set, so no send can reach b without it.
        b = std::make_unique<Window>(WindowOptions{.width = 8, .height = 8});
        b->SetProcedure([&](Window&, uint32_t m, uintptr_t, intptr_t) -> intptr_t {
            return m == msg::kUser + 1 ? Window::SendTo(aId, msg::kUser + 2) + 1 : 0;
        });
        bReady.Set();
        WaitServingMessages(stop, kInfinite);
        // Destroyed on its owner thread, and only after stop is set. The test sets stop after
        // third has been joined, so b outlives the send made through it.
        b.reset();
    });
    ASSERT_TRUE(bReady.Wait(5000));
    a.SetProcedure([&](Window&, uint32_t m, uintptr_t, intptr_t) -> intptr_t { return m == msg::kUser + 2 ? 40 : 0; });
    std::atomic<intptr_t> answer{0};
    // The chain is third to b with kUser + 1, then b's procedure to a with kUser + 2. a answers
    // 40, b adds 1, and third receives 41.
    std::thread third([&] { answer = b->Send(msg::kUser + 1); });
    // This thread serves a while the helper waits on it inside b's procedure.
    Event never(true, false);
    for (int i = 0; i < 500 && answer.load() == 0; ++i) WaitServingMessages(never, 10);
    third.join();
    EXPECT_EQ(answer.load(), 41);
    stop.Set();
    helper.join();
}

TEST(Window, SendAndPostToAGoneWindowOrThreadGiveUp) {
    Event made(true, false), release(true, false);
    std::unique_ptr<Window> orphan;
    std::thread owner([&] {
        orphan = std::make_unique<Window>(WindowOptions{.width = 4, .height = 4});
        made.Set();
        // Blocks without serving any messages, so the send below stays pending until this thread
        // ends.
        release.Wait();
    });
    ASSERT_TRUE(made.Wait(5000));
    std::atomic<intptr_t> answer{-1};
    std::thread sender([&] { answer = orphan->Send(msg::kUser); });
    std::this_thread::sleep_for(20ms);
    release.Set();
    owner.join();  // the owner ends without serving: the waiting sender is answered
    sender.join();
    EXPECT_EQ(answer.load(), 0);
    // The Window object still exists here; its owner thread having ended is enough to make the
    // post fail.
    EXPECT_FALSE(orphan->Post(msg::kUser));
    // The id is taken while the object lives, since the static calls below are tried after it is
    // destroyed.
    const uint64_t id = orphan->Id();
    orphan.reset();
    EXPECT_FALSE(Window::PostTo(id, msg::kUser));
    EXPECT_EQ(Window::SendTo(id, msg::kUser), 0);

    // Messages still queued for a window when it goes are not delivered to anyone.
    auto gone = std::make_unique<Recorder>();
    const uint64_t goneId = gone->window.Id();
    EXPECT_TRUE(Window::PostTo(goneId, msg::kUser + 3));
    gone.reset();
    Recorder other;
    // The new window belongs to the same thread, so a count of 0 shows that the old message was
    // dropped and not handed to the next window.
    EXPECT_EQ(PumpMessages(), 0);
    EXPECT_TRUE(other.seen.empty());
}

TEST(Window, TimersFireWhileTheOwnerWaitsAndStopWhenKilled) {
    Recorder r;
    ASSERT_TRUE(r.window.SetTimer(1000, 20));
    Event never(true, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitServingMessages(never, 130));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 130ms);
    size_t fired = 0;
    for (const auto& s : r.seen) {
        EXPECT_EQ(s.message, msg::kTimer);
        EXPECT_EQ(s.wParam, 1000u);
        ++fired;
    }
    // A 20 ms timer could fire about six times in 130 ms; asking for two leaves room for a slow
    // machine.
    EXPECT_GE(fired, 2u);
    EXPECT_TRUE(r.window.KillTimer(1000));
    EXPECT_FALSE(r.window.KillTimer(1000));
    // Clears the earlier ticks so that anything recorded during the next 60 ms, three periods of
    // the old timer, would have come after the kill.
    r.seen.clear();
    WaitServingMessages(never, 60);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(NextTimerDelayMs(), kInfinite);
}

TEST(Window, ServingWaitEndsWhenTheEventIsSetAndServesMeanwhile) {
    Recorder r;
    Event done(false, false);
    std::thread worker([&] {
        r.window.Post(msg::kUser + 1);
        std::this_thread::sleep_for(20ms);
        r.window.Post(msg::kUser + 2);
        done.Set();
    });
    EXPECT_TRUE(WaitServingMessages(done, 5000));
    worker.join();
    // The wait may end on the event before the second message is dispatched. That message was
    // posted before done was set, so this pump is sure to find it.
    PumpMessages();
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{msg::kUser + 1, msg::kUser + 2}));
    EXPECT_FALSE(done.IsSet()) << "an auto-reset event is consumed by the wait";
}

TEST(Window, PaintsAreCoalescedAndComeAfterPostedMessages) {
    Recorder r;
    r.window.Invalidate();
    r.window.Invalidate();
    r.window.Post(msg::kUser);
    r.window.Post(msg::kUser + 1);
    // One at a time, as a join that dispatches one waiting message takes them.
    EXPECT_TRUE(PumpOneMessage());
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{msg::kUser}));
    PumpMessages();
    // The paint was requested first and twice, yet it arrives once and last.
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{msg::kUser, msg::kUser + 1, msg::kPaint}));
    EXPECT_FALSE(PumpOneMessage());
}

TEST(Window, AProcedureThatPostsToItselfDoesNotHoldThePumpForever) {
    Window w(WindowOptions{.width = 4, .height = 4});
    int calls = 0;
    w.SetProcedure([&](Window& self, uint32_t, uintptr_t, intptr_t) -> intptr_t {
        ++calls;
        self.Post(msg::kUser);
        return 0;
    });
    w.Post(msg::kUser);
    // The procedure queues a new message on each call, but a pump returns after the one that was
    // waiting when it began. The new one is left for the next pump.
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_EQ(PumpMessages(), 1);
    EXPECT_EQ(calls, 2);
}

TEST(Window, MouseMessagesCarryPointButtonsAndModifiers) {
    Recorder r(WindowOptions{.x = 100, .y = 50, .width = 320, .height = 240});
    r.window.InjectKey(key::kControl, true);
    r.window.InjectButton(Window::Button::Left, true, 10, 20);
    r.window.InjectMouseMove(-5, 300);  // outside the client area: negative and beyond
    r.window.InjectButton(Window::Button::Left, false, 11, 21);
    // The last argument makes this press a double click; no earlier right press is needed.
    r.window.InjectButton(Window::Button::Right, true, 1, 2, true);
    r.window.InjectButton(Window::Button::Right, false, 1, 2);
    r.window.InjectWheel(-120, 30, 40);
    r.window.InjectKey(key::kControl, false);
    PumpMessages();
    struct Row {
        uint32_t message;
        uintptr_t flags;
        Point point;
    };
    // A press already counts its own button among the flags and a release no longer does, so the
    // left release carries only kControl.
    const Row expected[] = {
        {msg::kLButtonDown, mk::kLButton | mk::kControl, {10, 20}},
        {msg::kMouseMove, mk::kLButton | mk::kControl, {-5, 300}},
        {msg::kLButtonUp, mk::kControl, {11, 21}},
        {msg::kRButtonDblClk, mk::kRButton | mk::kControl, {1, 2}},
        {msg::kRButtonUp, mk::kControl, {1, 2}},
    };
    // The two Control key messages reach the same procedure, so only the mouse range is kept: five
    // rows above plus the wheel.
    std::vector<Seen> mouse;
    for (const auto& s : r.seen)
        if (s.message >= msg::kMouseMove && s.message <= msg::kMouseWheel) mouse.push_back(s);
    ASSERT_EQ(mouse.size(), 6u);
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mouse[i].message, expected[i].message);
        EXPECT_EQ(mouse[i].wParam, expected[i].flags);
        EXPECT_EQ(PointFromParam(mouse[i].lParam), expected[i].point);
    }
    // The wheel: delta in the high word, the point on the screen.
    EXPECT_EQ(mouse[5].message, msg::kMouseWheel);
    EXPECT_EQ(WheelDeltaFromParam(mouse[5].wParam), -120);
    EXPECT_EQ(mouse[5].wParam & 0xFFFF, mk::kControl);
    // The window's origin (100, 50) plus the injected (30, 40).
    EXPECT_EQ(PointFromParam(mouse[5].lParam), (Point{130, 90}));
}

TEST(Window, CaptureTakesTheMouseOfOtherWindowsInItsOwnCoordinates) {
    Recorder holder(WindowOptions{.x = 100, .y = 100, .width = 50, .height = 50});
    Recorder other(WindowOptions{.x = 300, .y = 120, .width = 50, .height = 50});
    holder.window.SetCapture();
    EXPECT_TRUE(holder.window.HasCapture());
    other.window.InjectMouseMove(5, 6);
    PumpMessages();
    EXPECT_TRUE(other.seen.empty());
    ASSERT_EQ(holder.seen.size(), 1u);
    // Point (5, 6) in other is (305, 126) on the screen; less the holder's origin (100, 100), that
    // is (205, 26).
    EXPECT_EQ(PointFromParam(holder.seen[0].lParam), (Point{205, 26}));

    // Taking the capture tells the window that loses it; releasing tells the holder.
    other.window.SetCapture();
    PumpMessages();
    EXPECT_EQ(holder.seen.back().message, msg::kCaptureChanged);
    other.window.ReleaseCapture();
    // Checked without a pump: the release tells the holder before it returns.
    EXPECT_EQ(other.seen.back().message, msg::kCaptureChanged);
    EXPECT_EQ(Window::CaptureId(), 0u);
    holder.seen.clear();
    other.window.InjectMouseMove(5, 6);
    PumpMessages();
    EXPECT_TRUE(holder.seen.empty());
    EXPECT_EQ(PointFromParam(other.seen.back().lParam), (Point{5, 6}));
}

TEST(Window, KeyStateFollowsInjectedKeysAcrossWindows) {
    Recorder r;
    Recorder elsewhere;
    r.window.InjectKey(key::kControl, true);
    r.window.InjectKey('1', true);
    r.window.InjectKey('1', true);  // auto-repeat
    // The state is the keyboard's, not the message's: another window sees it.
    EXPECT_TRUE(Window::IsKeyDown(key::kControl));
    EXPECT_TRUE(Window::IsKeyDown('1'));
    r.window.InjectKey('1', false);
    r.window.InjectKey(key::kControl, false);
    EXPECT_FALSE(Window::IsKeyDown('1'));
    // Codes outside the table, below zero or at kCount, read as not down.
    EXPECT_FALSE(Window::IsKeyDown(-1));
    EXPECT_FALSE(Window::IsKeyDown(key::kCount));
    PumpMessages();
    // Control down, '1' down twice, '1' up, Control up.
    ASSERT_EQ(r.seen.size(), 5u);
    EXPECT_TRUE(elsewhere.seen.empty());
    EXPECT_EQ(r.seen[1].message, msg::kKeyDown);
    EXPECT_EQ(r.seen[1].wParam, static_cast<uintptr_t>('1'));
    // Bit 30 of lParam holds the key's previous state, as in the Windows key messages.
    EXPECT_EQ(r.seen[1].lParam & (intptr_t{1} << 30), 0) << "first press";
    EXPECT_NE(r.seen[2].lParam & (intptr_t{1} << 30), 0) << "repeat: the key was down before";
    EXPECT_EQ(r.seen[3].message, msg::kKeyUp);
}

TEST(Window, MouseLeaveComesOnceAfterTracking) {
    Recorder r;
    // Not tracked yet, so this leave is ignored. The first one after tracking uses the request up,
    // and the one after that is ignored too.
    r.window.InjectMouseLeave();
    r.window.TrackMouseLeave();
    r.window.InjectMouseLeave();
    r.window.InjectMouseLeave();
    PumpMessages();
    EXPECT_EQ(r.Messages(), (std::vector<uint32_t>{msg::kMouseLeave}));
}

TEST(Window, SizeChangesReplaceTheSurfaceAndTellTheProcedure) {
    Recorder r(WindowOptions{.x = 3, .y = 4, .width = 64, .height = 48, .format = CAIRO_FORMAT_ARGB32});
    {
        // The block ends this hold on the surface before InjectSize replaces it.
        auto s = r.window.LockSurface();
        EXPECT_EQ(s.Width(), 64);
        EXPECT_EQ(s.Height(), 48);
        EXPECT_EQ(cairo_image_surface_get_format(s.Surface()), CAIRO_FORMAT_ARGB32);
        cairo_t* cr = cairo_create(s.Surface());
        cairo_set_source_rgba(cr, 1, 0.5, 0, 1);
        cairo_paint(cr);
        cairo_destroy(cr);
        // The last pixel of the 64x48 surface: alpha FF, red FF, green 80 from 0.5, blue 00.
        EXPECT_EQ(s.Pixel(63, 47), 0xFFFF8000u);  // B, G, R, A in memory
        // Column 64 is one past the edge, and reading there gives 0.
        EXPECT_EQ(s.Pixel(64, 0), 0u);
    }
    // The user drags the frame: the surface follows at once, the procedure hears of it when served.
    r.window.InjectSize(100, 30);
    EXPECT_EQ(r.window.LockSurface().Width(), 100);
    EXPECT_EQ(r.window.LockSurface().Pixel(0, 0), 0u) << "a new surface starts black";
    EXPECT_TRUE(r.seen.empty());
    PumpMessages();
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].message, msg::kSize);
    // A size message packs width and height into lParam the way a mouse message packs x and y.
    EXPECT_EQ(PointFromParam(r.seen[0].lParam), (Point{100, 30}));
    // The owner's own resize is told inline; the same size again says nothing.
    r.window.SetSize(20, 10);
    // No pump ran in between, so SetSize called the procedure itself, unlike InjectSize, which
    // queued its message.
    EXPECT_EQ(r.seen.size(), 2u);
    r.window.SetSize(20, 10);
    EXPECT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.window.ScreenRect(), (Rect{3, 4, 20, 10}));
    EXPECT_EQ(r.window.ClientToScreen({1, 1}), (Point{4, 5}));
    EXPECT_EQ(r.window.LockSurface().Stride() % 4, 0);
}

TEST(Window, CloseHidesByDefault) {
    Window w(WindowOptions{.width = 4, .height = 4});
    EXPECT_TRUE(w.IsVisible());
    // No procedure is set, so the default handling hides the window once the close is pumped; the
    // object itself stays usable.
    w.InjectClose();
    PumpMessages();
    EXPECT_FALSE(w.IsVisible());
}

TEST(Window, HeadlessScreenSizeServesWithoutADisplay) {
    if (std::getenv("DISPLAY") != nullptr) GTEST_SKIP() << "an X display gives its own primary monitor";
    SetHeadlessScreenSize(1280, 720);
    EXPECT_EQ(PrimaryScreenRect(), (Rect{0, 0, 1280, 720}));
}

}  // namespace
