// A window shown by the GTK presenter on an X server of the test's own
// (Xvfb): its pictures reach the screen, and input made with xdotool comes
// back as the window's messages.
#include "platform/window/WindowGtk.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/GtkScreen.h"
#include "tests/support/XServer.h"

namespace {

using namespace platform;

struct Seen {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

using tests::ScreenPixel;
using tests::Spin;

void Paint(Window& window, double r, double g, double b) {
    {
        auto s = window.LockSurface();
        cairo_t* cr = cairo_create(s.Surface());
        cairo_set_source_rgb(cr, r, g, b);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    window.Present();
}

bool Xdotool(const std::string& display, const std::string& arguments) {
    return std::system(("DISPLAY=" + display + " xdotool " + arguments).c_str()) == 0;
}

TEST(WindowGtk, PicturesReachTheScreenAndInputComesBack) {
    testing_support::XServer server("window-gtk");
    if (!server.Start("Xvfb -screen 0 800x600x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtk::ServeMessagesFromMainLoop();

    Window window(WindowOptions{.x = 100, .y = 80, .width = 200, .height = 120, .popup = true, .title = "test"});
    std::vector<Seen> seen;
    window.SetProcedure([&](Window&, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        seen.push_back({m, w, l});
        return 0;
    });
    auto presenter = gtk::Present(window);
    Paint(window, 1, 0, 0);
    ASSERT_TRUE(Spin([] { return ScreenPixel(100, 80) == 0xFF0000 && ScreenPixel(299, 199) == 0xFF0000; }))
        << std::hex << ScreenPixel(100, 80) << " " << ScreenPixel(299, 199);
    EXPECT_NE(ScreenPixel(300, 200), 0xFF0000u) << "nothing beyond the window";

    // A new picture replaces the old one on screen.
    Paint(window, 0, 0, 1);
    EXPECT_TRUE(Spin([] { return ScreenPixel(150, 100) == 0x0000FF; }));

    // The pointer: moves and a click in the window's own coordinates, then the wheel.
    ASSERT_TRUE(Xdotool(server.Display(), "mousemove 130 90 click 1 click 4"));
    auto has = [&](uint32_t m) {
        for (const auto& s : seen)
            if (s.message == m) return true;
        return false;
    };
    ASSERT_TRUE(Spin([&] { return has(msg::kLButtonUp) && has(msg::kMouseWheel); }));
    for (const auto& s : seen) {
        if (s.message == msg::kLButtonDown) {
            EXPECT_EQ(PointFromParam(s.lParam), (Point{30, 10}));
        }
        if (s.message == msg::kMouseWheel) {
            EXPECT_EQ(WheelDeltaFromParam(s.wParam), 120);
            EXPECT_EQ(PointFromParam(s.lParam), (Point{130, 90})) << "the wheel's point is on the screen";
        }
    }

    // Keys go to the window under the pointer (no window manager here).
    ASSERT_TRUE(Xdotool(server.Display(), "key Escape"));
    ASSERT_TRUE(Spin([&] { return has(msg::kKeyDown) && has(msg::kKeyUp); }));
    for (const auto& s : seen) {
        if (s.message == msg::kKeyDown) {
            EXPECT_EQ(s.wParam, static_cast<uintptr_t>(key::kEscape));
        }
    }

    // The owner chooses the pointer's shape by name; an unknown name gives the default.
    auto shownCursor = [] {
        GdkCursor* cursor = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t; t = t->next)
            if (gtk_widget_get_mapped(GTK_WIDGET(t->data)))
                cursor = gdk_window_get_cursor(gtk_widget_get_window(GTK_WIDGET(t->data)));
        g_list_free(tops);
        return cursor;
    };
    GdkDisplay* display = gdk_display_get_default();
    for (const char* name : {"move", "ne-resize", "no-such-cursor"}) {
        ASSERT_TRUE(gtk::SetCursorName(presenter, name));
        // The display keeps one cursor per name, so the same name gives the same one.
        GdkCursor* expected = gdk_cursor_new_from_name(display, name);
        if (!expected) expected = gdk_cursor_new_from_name(display, "default");
        EXPECT_TRUE(Spin([&] { return shownCursor() == expected; })) << name;
        g_object_unref(expected);
    }
    EXPECT_FALSE(gtk::SetCursorName(nullptr, "move"));

    // The owner resizes: the shown window follows.
    window.SetSize(300, 150);
    Paint(window, 0, 1, 0);
    EXPECT_TRUE(Spin([] { return ScreenPixel(399, 229) == 0x00FF00; })) << std::hex << ScreenPixel(399, 229);

    // Hidden, it leaves the screen.
    window.Show(false);
    EXPECT_TRUE(Spin([] { return ScreenPixel(150, 100) != 0x00FF00; }));

    // Timers run from the GTK main loop too.
    seen.clear();
    window.SetTimer(7, 10);
    EXPECT_TRUE(Spin([&] { return has(msg::kTimer); }, 5000));
    window.KillTimer(7);

    // Once every window is presented, a popup made and served by another
    // thread (as the renderer's full-screen window is) shows and hears its keys.
    gtk::PresentEveryWindow();
    Event ready(true, false), stop(true, false);
    std::atomic<bool> escaped{false};
    std::thread owner([&] {
        Window popup(WindowOptions{.x = 500, .y = 300, .width = 100, .height = 100, .popup = true, .topmost = true});
        popup.SetProcedure([&](Window&, uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
            if (m == msg::kKeyDown && w == static_cast<uintptr_t>(key::kEscape)) escaped = true;
            return 0;
        });
        Paint(popup, 1, 1, 0);
        ready.Set();
        WaitServingMessages(stop, 30000);
    });
    ASSERT_TRUE(ready.Wait(10000));
    EXPECT_TRUE(Spin([] { return ScreenPixel(550, 350) == 0xFFFF00; })) << std::hex << ScreenPixel(550, 350);
    EXPECT_TRUE(Xdotool(server.Display(), "mousemove 550 350 key Escape"));
    EXPECT_TRUE(Spin([&] { return escaped.load(); }));
    stop.Set();
    owner.join();
    EXPECT_TRUE(Spin([] { return ScreenPixel(550, 350) != 0xFFFF00; })) << "gone with its window";
    gtk::PresentEveryWindow(false);
}

// Ends the test program with a message when the calling test does not
// finish in time: a lock-up of the GTK thread would otherwise only show as
// the runner's time-out.
class HangGuard {
public:
    HangGuard(std::string what, int seconds) {
        watcher = std::thread([this, what = std::move(what), seconds] {
            if (!finished.Wait(static_cast<uint32_t>(seconds) * 1000)) {
                std::fprintf(stderr, "locked up: %s\n", what.c_str());
                std::_Exit(1);
            }
        });
    }
    ~HangGuard() {
        finished.Set();
        watcher.join();
    }

private:
    Event finished{true, false};
    std::thread watcher;
};

// The size and place a window system gives a shown window (a window
// manager's, or xdotool's as no manager runs here) come back to the window:
// the GTK thread goes on serving, the surface takes the new size, the
// procedure hears kSize, the geometry follows a move, and the owner's
// pictures show at the new size and place.
TEST(WindowGtk, AResizeOrMoveFromOutsideReachesTheWindow) {
    testing_support::XServer server("window-gtk-resize");
    if (!server.Start("Xvfb -screen 0 800x600x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    gtk::ServeMessagesFromMainLoop();

    Window window(WindowOptions{.x = 60, .y = 50, .width = 200, .height = 120, .title = "resize-me"});
    std::vector<Seen> seen;
    window.SetProcedure([&](Window&, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        seen.push_back({m, w, l});
        return 0;
    });
    auto presenter = gtk::Present(window);
    Paint(window, 1, 0, 0);
    ASSERT_TRUE(Spin([] { return ScreenPixel(60, 50) == 0xFF0000 && ScreenPixel(259, 169) == 0xFF0000; }));

    HangGuard guard("the GTK thread after a resize from outside", 60);
    const std::string find = "search --sync --onlyvisible --name '^resize-me$' ";
    ASSERT_TRUE(Xdotool(server.Display(), find + "windowsize 320 240"));
    auto sizeHeard = [&](int width, int height) {
        for (const auto& s : seen)
            if (s.message == msg::kSize && PointFromParam(s.lParam) == (Point{width, height})) return true;
        return false;
    };
    ASSERT_TRUE(Spin([&] { return sizeHeard(320, 240); }));
    {
        auto surface = window.LockSurface();
        EXPECT_EQ(surface.Width(), 320);
        EXPECT_EQ(surface.Height(), 240);
    }
    EXPECT_EQ(window.ScreenRect(), (Rect{60, 50, 320, 240}));
    Paint(window, 0, 1, 0);
    EXPECT_TRUE(Spin([] { return ScreenPixel(60, 50) == 0x00FF00 && ScreenPixel(379, 289) == 0x00FF00; }))
        << std::hex << ScreenPixel(379, 289);

    // Moved from outside: the window knows where it is and stays there.
    ASSERT_TRUE(Xdotool(server.Display(), find + "windowmove 150 120"));
    EXPECT_TRUE(Spin([&] { return window.ScreenRect() == Rect{150, 120, 320, 240}; }))
        << window.ScreenRect().x << "," << window.ScreenRect().y;
    Paint(window, 0, 0, 1);
    EXPECT_TRUE(Spin([] { return ScreenPixel(150, 120) == 0x0000FF && ScreenPixel(469, 359) == 0x0000FF; }))
        << std::hex << ScreenPixel(150, 120);
    EXPECT_NE(ScreenPixel(60, 50), 0x0000FFu) << "not back at the old place";

    // Shrunk again, and the owner's own resize after it is still followed.
    ASSERT_TRUE(Xdotool(server.Display(), find + "windowsize 100 80"));
    ASSERT_TRUE(Spin([&] { return sizeHeard(100, 80); }));
    window.SetSize(260, 200);
    Paint(window, 1, 1, 0);
    EXPECT_TRUE(Spin([] { return ScreenPixel(409, 319) == 0xFFFF00; })) << std::hex << ScreenPixel(409, 319);
}

TEST(WindowGtk, KeyValuesMapToWindowKeyCodes) {
    struct Row {
        unsigned keyval;
        int code;
    };
    for (const Row row : {Row{GDK_KEY_Escape, key::kEscape}, Row{GDK_KEY_Page_Up, key::kPageUp},
                          Row{GDK_KEY_Left, key::kLeft}, Row{GDK_KEY_Control_R, key::kControl}, Row{GDK_KEY_1, '1'},
                          Row{GDK_KEY_a, 'A'}, Row{GDK_KEY_Z, 'Z'}, Row{GDK_KEY_F5, key::kF1 + 4},
                          Row{GDK_KEY_dead_acute, 0},
                          // The keypad (Num Lock off, then on) gives the main keys' codes.
                          Row{GDK_KEY_KP_Left, key::kLeft}, Row{GDK_KEY_KP_Up, key::kUp},
                          Row{GDK_KEY_KP_Right, key::kRight}, Row{GDK_KEY_KP_Down, key::kDown},
                          Row{GDK_KEY_KP_Page_Up, key::kPageUp}, Row{GDK_KEY_KP_Page_Down, key::kPageDown},
                          Row{GDK_KEY_KP_Home, key::kHome}, Row{GDK_KEY_KP_End, key::kEnd},
                          Row{GDK_KEY_KP_Delete, key::kDelete}, Row{GDK_KEY_KP_Enter, key::kReturn},
                          Row{GDK_KEY_KP_0, '0'}, Row{GDK_KEY_KP_5, '5'}, Row{GDK_KEY_KP_9, '9'},
                          Row{GDK_KEY_KP_Begin, 0}})
        EXPECT_EQ(gtk::KeyCodeFromKeyval(row.keyval), row.code) << row.keyval;
}

TEST(WindowGtk, SmoothScrollPiecesAddUpToWholeNotches) {
    struct Case {
        const char* what;
        std::vector<double> pieces;
        std::vector<int> due;  // after each piece
    };
    const Case cases[] = {
        {"wheel clicks pass as they are", {1, -1, 1, 3}, {1, -1, 1, 3}},
        {"ten tenths make one notch", {.1, .1, .1, .1, .1, .1, .1, .1, .1, .1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"pieces under 1/120 are kept", std::vector<double>(480, 1.0 / 240), [] {
             std::vector<int> due(480, 0);
             due[239] = due[479] = 1;
             return due;
         }()},
        {"the rest carries over", {.75, .75, .25, .75}, {0, 1, 0, 1}},
        {"a turn the other way drops the rest", {.9, -.5, -.5}, {0, 0, -1}},
        {"away and toward alike", {-.4, -.4, -.4}, {0, 0, -1}},
        {"a burst gives every notch", {2.5, .5}, {2, 1}},
        {"nothing from nothing or no number", {0, std::nan(""), HUGE_VAL}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        gtk::WheelNotches wheel;
        std::vector<int> due;
        for (const double piece : c.pieces) due.push_back(wheel.Add(piece));
        EXPECT_EQ(due, c.due) << c.what;
    }
    gtk::WheelNotches wheel;
    EXPECT_EQ(wheel.Add(.9), 0);
    wheel.Reset();
    EXPECT_EQ(wheel.Add(.2), 0) << "the pointer left: the rest is gone";
}

TEST(WindowGtk, DoubleClicksAreTheSecondPressOfAButtonInTime) {
    struct Press {
        unsigned button;
        uint32_t time;
        bool doubleClick;
    };
    struct Case {
        const char* what;
        std::vector<Press> presses;
    };
    const Case cases[] = {
        {"two in time", {{1, 1000, false}, {1, 1400, true}}},
        {"a third starts anew", {{1, 1000, false}, {1, 1100, true}, {1, 1200, false}, {1, 1300, true}}},
        {"too slow", {{1, 1000, false}, {1, 1401, false}, {1, 1500, true}}},
        {"another button between", {{1, 1000, false}, {3, 1100, false}, {1, 1200, false}}},
        {"across the clock's wrap", {{2, 0xFFFFFF80u, false}, {2, 0x100, true}}},
    };
    for (const Case& c : cases) {
        gtk::DoubleClicks clicks;
        for (const Press& press : c.presses)
            EXPECT_EQ(clicks.Press(press.button, press.time, 400), press.doubleClick) << c.what << " at " << press.time;
    }
}

TEST(WindowGtk, HeldKeysAreAllTakenOnce) {
    gtk::HeldKeys held;
    held.Press(key::kLeft);
    held.Press('A');
    held.Press(key::kLeft);  // auto-repeat
    held.Press(key::kShift);
    held.Release('A');
    held.Press(0);  // no such codes: ignored
    held.Press(key::kCount);
    held.Press(-3);
    EXPECT_EQ(held.TakeAll(), (std::vector<int>{key::kShift, key::kLeft}));
    EXPECT_TRUE(held.TakeAll().empty());
}

}  // namespace
