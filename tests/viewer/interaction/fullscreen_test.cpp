// The full-screen video window on headless windows: its monitor, its black
// picture, and what closes it.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "viewer/interaction/CtrlVideoWindow.h"

using namespace viewer;

namespace {

// MonitorInfo takes left, top, right and bottom edges, while platform::Rect in the expectations
// takes x, y, width and height. The second monitor's edges 1920, 0, 3200, 1024 therefore read as a
// rectangle 1280 wide and 1024 high.
platform::CMonitors TwoMonitors() {
    return platform::CMonitors({{"\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080}, {"\\\\.\\DISPLAY2", false, 1920, 0, 3200, 1024}});
}

TEST(FullScreen, ChoosesItsMonitor) {
    platform::SetHeadlessScreenSize(1920, 1080);
    EXPECT_EQ(FullScreenRect(true, TwoMonitors()), (platform::Rect{1920, 0, 1280, 1024}));
    EXPECT_EQ(FullScreenRect(false, TwoMonitors()), (platform::Rect{0, 0, 1920, 1080}));
    platform::CMonitors one({{"\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080}});
    EXPECT_EQ(FullScreenRect(true, one), (platform::Rect{0, 0, 1920, 1080})) << "one monitor: the primary screen";
}

class FullScreenWindow : public ::testing::Test {
protected:
    platform::Window owner{{0, 0, 320, 240}};
    std::vector<uint32_t> ownerMessages;
    // Starts at 1 because the tests begin with full screen on. The window gets its address and
    // sets it to 0 when it closes.
    std::atomic<int> fullScreenOn{1};
    int redraws = 0;
    void SetUp() override {
        platform::SetHeadlessScreenSize(1920, 1080);
        owner.SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wp, intptr_t lp) -> intptr_t {
            // Messages from kUser up are stored as their offset from kUser and answered with 7, so
            // a test can tell that a reply came from the owner and not from default handling.
            if (message >= platform::msg::kUser) {
                ownerMessages.push_back(message - platform::msg::kUser);
                return 7;
            }
            return platform::Window::DefaultProcedure(w, message, wp, lp);
        });
    }
};

TEST_F(FullScreenWindow, PaintsBlackAndRedrawsTheLastPictureWhileStopped) {
    // With an empty monitor list the window takes the headless screen size from SetUp, 1920 by
    // 1080.
    CCtrlVideoWindow video(&owner, &fullScreenOn, false, platform::CMonitors(std::vector<platform::MonitorInfo>{}),
                           [this] { ++redraws; });
    // The pump must run before the checks: the black picture and the single redraw call are both
    // expected once the queued messages are handled.
    platform::PumpMessages();
    ASSERT_NE(video.Window(), nullptr);
    EXPECT_EQ(video.Window()->ScreenRect(), (platform::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(video.Window()->LockSurface().Pixel(100, 100) & 0xFFFFFF, 0u);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(video.Window()->Send(platform::msg::kUser + 104), 7) << "forwarded to the control";
    // Keys other than Escape and a single click do nothing.
    video.Window()->InjectKey('A', true);
    video.Window()->InjectButton(platform::Window::Button::Left, true, 10, 10);
    video.Window()->InjectButton(platform::Window::Button::Left, false, 10, 10);
    platform::PumpMessages();
    EXPECT_EQ(fullScreenOn, 1);
    EXPECT_TRUE(video.Window()->IsVisible());
}

TEST_F(FullScreenWindow, EscapeOrADoubleClickCloses) {
    for (bool escape : {true, false}) {
        // Both ways of closing share one fixture, so the flag and the recorded messages have to be
        // reset before each turn.
        fullScreenOn = 1;
        ownerMessages.clear();
        auto video = std::make_unique<CCtrlVideoWindow>(&owner, &fullScreenOn, true, TwoMonitors());
        platform::PumpMessages();
        // The last argument of the button call marks a double click; the same press without it, in
        // the test above, leaves the window open.
        if (escape) video->Window()->InjectKey(platform::key::kEscape, true);
        else video->Window()->InjectButton(platform::Window::Button::Left, true, 5, 5, true);
        platform::PumpMessages();
        platform::PumpMessages();  // the notice the close posted to the control
        EXPECT_EQ(fullScreenOn, 0);
        EXPECT_FALSE(video->Window()->IsVisible());
        EXPECT_EQ(ownerMessages, (std::vector<uint32_t>{104 + 1}));
        video.reset();  // the control deletes it on kUser+105
        EXPECT_EQ(ownerMessages.size(), 1u) << "closed once";
    }
}

}  // namespace
