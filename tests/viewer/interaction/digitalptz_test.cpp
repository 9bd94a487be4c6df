// Digital PTZ: zoom steps, selections, the picture-in-picture frame, the
// rubber band's aspect, continuous moves on the worker, and the call thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/window/Window.h"
#include "viewer/interaction/DigitalPtz.h"

using namespace viewer;
using namespace std::chrono_literals;

namespace {

// One call to the host as six plain values. The defaulted comparison lets a test match a whole
// call with a single EXPECT_EQ.
struct Applied {
    int x, y, w, h, mode, flag;
    bool operator==(const Applied&) const = default;
};

// The worker thread calls ApplyDigitalZoom while a test waits, so the list is guarded by
// callsLock. Tests that make their steps on their own thread read calls directly.
class Host : public DigitalPtzHost {
public:
    void ApplyDigitalZoom(int x, int y, int w, int h, int mode, int flag) override {
        std::lock_guard lock(callsLock);
        calls.push_back({x, y, w, h, mode, flag});
    }
    // Returns a copy made under the lock, so the caller can walk it while the worker goes on
    // adding calls.
    std::vector<Applied> Calls() {
        std::lock_guard lock(callsLock);
        return calls;
    }
    std::mutex callsLock;
    std::vector<Applied> calls;
};

class DigitalPtz : public ::testing::Test {
protected:
    // ptz is built from host and layout and keeps using them, so both are declared before it: they
    // are constructed first and destroyed last. A later change to layout reaches ptz without
    // another call.
    Host host;
    DigitalPtzLayout layout{{0, 0, 640, 480}, {480, 360, 640, 480}, {}};
    CDigitalPtzImpl ptz{host, layout};
    void SetUp() override {
        ptz.SetPictureSize(640, 480);
        ptz.StartDigitalPtz();
        ptz.ResetDigitalZoom();
        // Starts each test with an empty list, so the counts below hold the test's own calls and
        // none from the set-up.
        host.calls.clear();
    }
};

TEST_F(DigitalPtz, ZoomInStepsStopAtThirtyTwoPixels) {
    using R = CDigitalPtzImpl::RectF;
    // One step takes 8 pixels off the left and right and 6 off the top and bottom, which keeps
    // 640x480 at 4:3.
    EXPECT_EQ(ptz.stepY, 6.0f);
    ptz.ZoomStep(1, 1);
    EXPECT_EQ(ptz.Zoom(), (R{8, 6, 624, 468}));
    EXPECT_EQ(host.calls.back(), (Applied{8, 6, 624, 468, 1, 1}));
    EXPECT_TRUE(ptz.IsZoomed());
    for (int k = 0; k < 60; ++k) ptz.ZoomStep(1, 1);
    // 37 steps of 16 pixels leave 640 - 592 = 48; one more would reach 32, and it is refused. The
    // refused steps make no host call, hence 37 calls for 61 steps.
    EXPECT_EQ(ptz.Zoom(), (R{296, 222, 48, 36}));
    EXPECT_EQ(host.calls.size(), 37u);
    // Zooming out returns to the whole picture and leaves digital-PTZ mode.
    for (int k = 0; k < 60; ++k) ptz.ZoomStep(1, -1);
    EXPECT_EQ(ptz.Zoom(), (R{0, 0, 640, 480}));
    EXPECT_EQ(host.calls.back(), (Applied{0, 0, 640, 480, 0, 0}));
    EXPECT_FALSE(ptz.IsZoomed());
    // A first speed of 0 zooms nothing.
    size_t before = host.calls.size();
    ptz.ZoomStep(0, 1);
    // The step of 0 still reports to the host once, with the rectangle unchanged.
    EXPECT_EQ(host.calls.size(), before + 1);
    EXPECT_EQ(ptz.Zoom(), (R{0, 0, 640, 480}));
}

TEST_F(DigitalPtz, ZoomOutNearAnEdgeKeepsTheRectangleInside) {
    using R = CDigitalPtzImpl::RectF;
    ptz.SetZoom({600, 0, 40, 40});
    ptz.ZoomStep(1, -1);
    // Growing by 16 and 12 gives 56x52 at 592,-6. The right edge would be at 648, so x moves back
    // to 584, and y is raised to 0.
    EXPECT_EQ(ptz.Zoom(), (R{584, 0, 56, 52}));
    EXPECT_EQ(host.calls.back().mode, 1);
    EXPECT_EQ(host.calls.back().flag, 0);
}

TEST_F(DigitalPtz, SpeedsAndNames) {
    // The pan speed is the size of the first number held to 1..5, so -3 gives 3 and 9 gives 5. The
    // zoom step takes the same number without that limit: 9 stays 9. A lower-case name is accepted
    // but sets command 0.
    struct {
        const char* name;
        int p1, p2, pan, tilt, step, command;
    } cases[] = {
        {"PANLEFT", 0, 0, 1, 1, 0, 1},   {"TILTUP", -3, 9, 3, 5, 3, 2}, {"panleft", 9, 9, 5, 5, 9, 0},
        {"ZOOMIN", 2, 0, 2, 1, 2, 9},   {"ZOOMSTOP", 0, 0, 1, 1, 0, 0}, {"MOVEDOWNRIGHT", 1, 1, 1, 1, 1, 8},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ptz.MoveByName(c.name, c.p1, c.p2), 1) << c.name;
        EXPECT_EQ(ptz.PanSpeed(), c.pan) << c.name;
        EXPECT_EQ(ptz.TiltSpeed(), c.tilt) << c.name;
        EXPECT_EQ(ptz.ZoomStepValue(), c.step) << c.name;
        EXPECT_EQ(ptz.Command(), c.command) << c.name;
        // Ends the move before the next case, since the worker would otherwise carry it on.
        ptz.MoveByName("PANTILTSTOP", 0, 0);
    }
    // A name of 32 characters is refused with 0, unlike the unknown short name above, which
    // returns 1.
    EXPECT_EQ(ptz.MoveByName(std::string(32, 'A'), 1, 1), 0);
    layout.blocked = true;
    EXPECT_EQ(ptz.MoveByName("PANLEFT", 1, 1), 0);
}

TEST_F(DigitalPtz, KeyboardStepsStopTheMovesFirst) {
    using R = CDigitalPtzImpl::RectF;
    ptz.MoveByName("PANLEFT", 1, 1);
    ptz.KeyStep(platform::key::kPageUp, 3, 3, 3);
    // The key step has cleared the running PANLEFT. A move still running on the worker would shift
    // the rectangle between the exact comparisons below.
    EXPECT_EQ(ptz.Command(), 0);
    EXPECT_EQ(ptz.Zoom(), (R{24, 18, 592, 444}));
    ptz.KeyStep(platform::key::kLeft, 2, 1, 3);
    // Speed 2 moves 2 * 8 = 16 pixels, from 24 to 8; the next step would reach -8 and stops at 0.
    EXPECT_EQ(ptz.Zoom().x, 8);
    ptz.KeyStep(platform::key::kLeft, 2, 1, 3);
    EXPECT_EQ(ptz.Zoom().x, 0);
    ptz.KeyStep(platform::key::kDown, 2, 5, 3);
    // Speed 5 asks for 5 * 6 = 30 pixels, from 18 to 48, but a rectangle 444 high can start no
    // lower than 480 - 444 = 36.
    EXPECT_EQ(ptz.Zoom().y, 36);
    ptz.KeyStep(platform::key::kDown, 2, 5, 3);
    EXPECT_EQ(ptz.Zoom().y, 36) << "already at the bottom";
    // A digital zoom already 40 pixels wide does not zoom further.
    ptz.SetZoom({100, 100, 40, 30});
    ptz.KeyStep(platform::key::kPageUp, 3, 3, 3);
    EXPECT_EQ(ptz.Zoom(), (R{100, 100, 40, 30}));
}

TEST_F(DigitalPtz, SpeedsFromAPageNeverTakeTheRectangleOutOfThePicture) {
    // Eight times the two large speeds does not fit an int, so a step worked out in plain int
    // arithmetic would overflow.
    for (int speed : {-2000000000, -1, 2000000000}) {
        ptz.SetZoom({100, 100, 200, 150});
        for (int key : {platform::key::kPageUp, platform::key::kLeft, platform::key::kDown, platform::key::kRight,
                        platform::key::kUp, platform::key::kPageDown}) {
            ptz.KeyStep(key, speed, speed, speed);
            const CDigitalPtzImpl::RectF z = ptz.Zoom();
            EXPECT_GE(z.x, 0) << speed;
            EXPECT_GE(z.y, 0) << speed;
            EXPECT_LE(z.x + z.w, 640) << speed;
            EXPECT_LE(z.y + z.h, 480) << speed;
        }
        for (const Applied& a : host.Calls()) EXPECT_TRUE(a.x >= 0 && a.x + a.w <= 640) << speed;
    }
}

TEST(DigitalPtzOff, ResetBeforeEverStartedDoesNothing) {
    Host host;
    DigitalPtzLayout layout{{0, 0, 640, 480}, {}, {}};
    CDigitalPtzImpl ptz(host, layout);
    ptz.SetPictureSize(640, 480);
    ptz.MoveByName("RESET", 1, 1);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(DigitalPtz, ContinuousMovesRunOnTheWorkerUntilStopped) {
    ptz.SetZoom({320, 240, 160, 120});
    ptz.MoveByName("PANLEFT", 5, 1);
    // The deadline only keeps a broken worker from hanging the test; the loop ends as soon as two
    // moves have arrived.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (host.Calls().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ptz.MoveByName("PANTILTSTOP", 0, 0);
    const size_t atStop = host.Calls().size();
    std::this_thread::sleep_for(250ms);  // moves a stop that failed would go on making
    // Ending the worker lets a move under way when the stop came land, so
    // what is read next holds still however slow the machine.
    ptz.StopDigitalPtz();
    auto calls = host.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_LE(calls.size(), atStop + 1) << "stopped: no more than the move under way";
    float x = ptz.Zoom().x;
    // Speed 5 moves 5 * 8 = 40 pixels at a time, so after two moves x is at most 240, and it stays
    // a multiple of 40 down to 0.
    EXPECT_LT(x, 320 - 40 * 2 + 1);
    EXPECT_EQ(int(x) % 40, 0);
    ptz.StartDigitalPtz();
    ptz.MoveByName("MOVEUPLEFT", 5, 5);
    deadline = std::chrono::steady_clock::now() + 60s;
    while ((ptz.Zoom().x > 0 || ptz.Zoom().y > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ptz.StopDigitalPtz();
    EXPECT_EQ(ptz.Zoom().x, 0);
    EXPECT_EQ(ptz.Zoom().y, 0);
}

TEST_F(DigitalPtz, ADraggedSelectionZoomsThroughThePictureSize) {
    platform::Window control({100, 50, 320, 240});
    layout.videoArea = {0, 0, 320, 240};
    ptz.SetPictureSize(640, 480);
    EXPECT_EQ(ptz.DisplayedPicture(), (AreaRect{0, 0, 320, 240}));
    ASSERT_TRUE(ptz.BeginSelection(40, 40));
    layout.dragMoved = true;
    EXPECT_EQ(ptz.TrackSelection(200, 120, &control), 1);  // slope 0.5: 16:9
    ASSERT_NE(ptz.OverlayObject()->Overlay(), nullptr);
    // The drag is 160 wide, so 16:9 makes it 90 high. The window's origin of 100,50 is added to
    // the start point 40,40 to give screen coordinates.
    EXPECT_EQ(ptz.OverlayObject()->Overlay()->ScreenRect(), (platform::Rect{140, 90, 160, 90}));
    EXPECT_EQ(ptz.EndSelection(200, 120), 1);
    // The picture is shown at half size, so the band's 40,40,160,90 doubles to 80,80,320,180.
    EXPECT_EQ(host.calls.back(), (Applied{80, 80, 320, 180, 1, 1}));
    EXPECT_EQ(ptz.OverlayObject()->Overlay(), nullptr);
    // The frame area is a quarter of the picture's size: the left edge is 480 + 80 / 4 = 500 and
    // the right 480 + 400 / 4 = 580. The left and top edges then sit one pixel further in.
    EXPECT_EQ(ptz.PipFrame(), (AreaRect{501, 381, 580, 425}));

    // A small band on the whole picture changes nothing but closes the band.
    ptz.ResetDigitalZoom();
    host.calls.clear();
    ASSERT_TRUE(ptz.BeginSelection(40, 40));
    ptz.TrackSelection(50, 45, &control);
    EXPECT_EQ(ptz.EndSelection(50, 45), 0);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(ptz.OverlayObject()->Overlay(), nullptr);
}

// The slope of the drag picks the aspect, and the band grows from the start corner. A 200x100 drag
// becomes 200x112, while 150x150 becomes 200x150. Where the picture ends first, the other side
// shrinks to match: 90 pixels of height allow a width of 160.
TEST(RubberBand, SnapsToItsAspectInsideThePicture) {
    const AreaRect picture{0, 0, 640, 480};
    struct {
        const char* what;
        PointF start, point;
        std::optional<AreaRect> band;
    } cases[] = {
        {"vertical drag", {100, 100}, {100, 300}, std::nullopt},
        {"slope 0.5 is 16:9", {100, 100}, {300, 200}, AreaRect{100, 100, 300, 212}},
        {"slope 1 is 4:3", {100, 100}, {250, 250}, AreaRect{100, 100, 300, 250}},
        {"slope 2 is square", {100, 100}, {200, 300}, AreaRect{100, 100, 300, 300}},
        {"leftward and upward keep the start corner", {400, 300}, {200, 200}, AreaRect{200, 188, 400, 300}},
        {"beyond the top stops at the top", {300, 90}, {0, 0}, AreaRect{140, 0, 300, 90}},
        {"beyond the right edge", {600, 100}, {700, 120}, AreaRect{600, 100, 640, 122}},
    };
    for (auto& c : cases) EXPECT_EQ(SnapSelection(c.start, c.point, picture), c.band) << c.what;
}

// The part is scaled to the largest size that fits and then centred: 320x180 in 640x480 becomes
// 640x360, with 60 pixels free above and below.
TEST(FitRule, LetterboxesThePart) {
    struct {
        AreaRect area;
        float w, h;
        AreaRect shown;
    } cases[] = {
        {{0, 0, 640, 480}, 320, 180, {0, 60, 640, 420}},
        {{10, 20, 330, 260}, 300, 300, {50, 20, 290, 260}},
        {{0, 0, 640, 360}, 640, 480, {80, 0, 560, 360}},
    };
    for (auto& c : cases) EXPECT_EQ(FitRule(c.area, c.w, c.h), c.shown);
}

}  // namespace
