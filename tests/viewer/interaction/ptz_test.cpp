// Camera PTZ: names, throttled direction commands with their fallbacks,
// mouse directions and speeds, keys and the wheel worker.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Window.h"
#include "viewer/interaction/PtzControl.h"

using namespace viewer;
using namespace std::chrono_literals;

namespace {

// A camera that logs what reaches it and refuses what a test asks it to.
class Camera : public PtzSender {
public:
    // Set to false, it stands for a control without a player; the PTZ code must then send nothing.
    bool player = true;
    // Entries hold the kind and the code but no speed, so "move 6" refuses that code at any speed.
    std::set<std::string> refused;  // "move 5", "zoom 0", ...
    std::vector<std::string> Log() {
        // The wheel worker logs from its own thread, so the log is copied out under the lock and
        // the caller compares a stable copy.
        std::lock_guard lock(logLock);
        return log;
    }
    void Clear() {
        std::lock_guard lock(logLock);
        log.clear();
    }
    bool HasPlayer() override { return player; }
    int PTZMove(int code, int speed) override { return Take("move", code, speed); }
    int PTZZoom(int code, int speed) override { return Take("zoom", code, speed); }
    int PTZFocus(int code, int p) override { return Take("focus", code, p); }
    int PTZIris(int code, int p) override { return Take("iris", code, p); }
    int PTZPreset(int code, int index) override { return Take("preset", code, index); }
    int EPTZMove(int code, int x, int y, int) override {
        return Take("eptz", code, x, std::to_string(y));
    }

private:
    // The call is logged before the refusal is looked up. Refused commands therefore appear in the
    // expected logs too, followed by whatever fallback they caused.
    int Take(const std::string& kind, int code, int value, std::string extra = {}) {
        std::string entry = kind + " " + std::to_string(code) + " " + std::to_string(value);
        if (!extra.empty()) entry += " " + extra;
        std::lock_guard lock(logLock);
        log.push_back(entry);
        return refused.count(kind + " " + std::to_string(code)) ? 0 : 1;
    }
    std::mutex logLock;
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;

class Ptz : public ::testing::Test {
protected:
    Camera camera;
    // A clock in milliseconds moved by hand: the lambda below reads it at each call, so throttling
    // can be checked to the millisecond without sleeping.
    uint32_t now = 1000;
    CPtzControl ptz{camera, [this] { return now; }};
};

TEST_F(Ptz, NamesAreExactAndLongOnesIgnored) {
    ptz.PTZMove("PANLEFT", 2, 5);
    ptz.PTZMove("panleft", 2, 5);
    ptz.PTZMove(std::string(32, 'P'), 2, 5);
    ptz.PTZMove("PANTILTHOME", 1, 0);
    // Four calls leave three entries. The lower-case name matches nothing and goes out as code 0,
    // while the name of 32 characters is dropped without a command.
    EXPECT_EQ(camera.Log(), (Log{"move 2 5", "move 0 5", "move 9 1"}));
    camera.Clear();
    ptz.PTZZoom("ZOOMIN", 4, 0);
    ptz.PTZZoom("ZOOMIN", 4, 0);
    ptz.PTZZoom("ZOOMSTOP", 0, 0);
    // The first ZOOMIN sends code 3 before code 1; the second, with the same speed, sends code 1
    // alone.
    EXPECT_EQ(camera.Log(), (Log{"zoom 3 4", "zoom 1 4", "zoom 1 4", "zoom 0 0"}));
    camera.Clear();
    EXPECT_TRUE(ptz.PTZPreset("PRESETGOTO", 7));
    camera.refused = {"preset 1"};
    EXPECT_FALSE(ptz.PTZPreset("PRESETSET", 7));
    EXPECT_EQ(camera.Log(), (Log{"preset 2 7", "preset 1 7"}));
}

TEST_F(Ptz, FocusAndIrisSendTheirCodeOnlyAfterAnAcceptedStop) {
    ptz.PTZFocus("FOCUSIN");
    ptz.PTZIris("IRISAUTO");
    // With the stop refused, FOCUSOUT must not send its own code, so the log ends on the refused
    // "focus 0 0".
    camera.refused = {"focus 0"};
    ptz.PTZFocus("FOCUSOUT");
    EXPECT_EQ(camera.Log(), (Log{"focus 0 0", "focus 1 0", "iris 0 0", "iris 3 0", "focus 0 0"}));
}

TEST_F(Ptz, DirectionsThrottleAndFallBack) {
    // A held key: one command per 400 ms of the same type.
    ptz.KeyPress(platform::key::kLeft);
    // 399 ms after the first command the repeat is swallowed; one more millisecond makes 400 and
    // it passes. The up key then goes out at the same instant, because the limit counts per
    // command type.
    now += 399;
    ptz.KeyPress(platform::key::kLeft);
    now += 1;
    ptz.KeyPress(platform::key::kLeft);
    ptz.KeyPress(platform::key::kUp);
    ptz.KeyRelease(platform::key::kUp);
    EXPECT_EQ(camera.Log(), (Log{"move 2 3", "move 2 3", "move 4 3", "move 0 0"}));
    EXPECT_EQ(ptz.LastCommand(), 0);

    camera.Clear();
    camera.refused = {"move 6"};
    ptz.DirectionCommand(direction::kUpRight, 2, 4, 5, 0);
    // The refused diagonal goes out once at its own speed 5 and is then split into its two axes:
    // code 1 at speed 4 and code 4 at speed 2.
    EXPECT_EQ(camera.Log(), (Log{"move 6 5", "move 1 4", "move 4 2"}));

    // A refused stop falls back to speed 0 on the axes.
    camera.Clear();
    camera.refused = {"move 0"};
    ptz.StopLastCommand();
    // The last command was the up-right diagonal, so the fallback sends speed 0 to its axes, codes
    // 1 and 4.
    EXPECT_EQ(camera.Log(), (Log{"move 0 0", "move 1 0", "move 4 0"}));
    camera.Clear();
    now += 1000;
    camera.refused = {"move 0", "zoom 0"};
    ptz.KeyPress(platform::key::kPageUp);
    ptz.KeyRelease(platform::key::kPageUp);
    // With both stops refused, the release works through its fallbacks in order: zoom stop, move
    // stop, zoom stop again, and at last the running zoom code at speed 0.
    EXPECT_EQ(camera.Log(), (Log{"zoom 1 3", "zoom 0 0", "move 0 0", "zoom 0 0", "zoom 1 0"}));

    camera.Clear();
    camera.player = false;
    ptz.KeyPress(platform::key::kDown);
    ptz.KeyRelease(platform::key::kDown);
    EXPECT_TRUE(camera.Log().empty());
}

TEST(MouseDirection, AngleTypeAndSpeeds) {
    // Centre (160, 128), dead zone 32 x 24.
    struct {
        // Angles run counter-clockwise from the right, although y grows downwards in the window.
        // Speeds end at 5, even for x = 448, well right of the window, and in each row the
        // diagonal speed is the larger of pan and tilt. The last row is 1 right and 128 up, 89.55
        // degrees, cut to 89; that is already up-right, not up.
        int x, y, angle, type, pan, tilt, diagonal;
    } cases[] = {
        {160, 50, 90, direction::kUp, 0, 4, 4},       {240, 128, 0, direction::kRight, 3, 0, 3},
        {448, 128, 0, direction::kRight, 5, 0, 5},    {80, 128, 180, direction::kLeft, 3, 0, 3},
        {160, 200, 270, direction::kDown, 0, 3, 3},   {200, 88, 45, direction::kUpRight, 2, 2, 2},
        {120, 88, 135, direction::kUpLeft, 2, 2, 2},  {120, 168, 225, direction::kDownLeft, 2, 2, 2},
        {200, 168, 315, direction::kDownRight, 2, 2, 2}, {161, 0, 89, direction::kUpRight, 1, 5, 5},
    };
    for (auto& c : cases) {
        MouseDirection d = DirectionAt(c.x, c.y, 160, 128, 32, 24);
        EXPECT_EQ(d.angle, c.angle) << c.x << "," << c.y;
        EXPECT_EQ(d.type, c.type) << c.x << "," << c.y;
        EXPECT_EQ(d.pan, c.pan) << c.x << "," << c.y;
        EXPECT_EQ(d.tilt, c.tilt) << c.x << "," << c.y;
        EXPECT_EQ(d.diagonal, c.diagonal) << c.x << "," << c.y;
    }
}

TEST_F(Ptz, MousePressesSteerTheCamera) {
    ptz.MousePress(160, 50, 160, 128, 32, 24);
    camera.refused = {"move 6"};
    // Moves the clock past the 400 ms limit, so that the second press is sent. It lies at 45
    // degrees with speed 2 and, once refused, splits into codes 1 and 4 at that speed.
    now += 500;
    ptz.MousePress(200, 88, 160, 128, 32, 24);
    // In EPTZ a click 100 pixels right of the centre of a 320-wide window
    // showing a 640-wide picture moves 200 picture pixels.
    ptz.MoveToPoint(260, 138, 160, 128, 640, 480, 320, 240);
    // In the last entry y scales like x: 10 below the centre, at 480 picture lines on 240 window
    // lines, gives 20.
    EXPECT_EQ(camera.Log(), (Log{"move 4 4", "move 6 2", "move 1 2", "move 4 2", "eptz 10 200 20"}));
}

TEST_F(Ptz, WheelNotchesZoomForTwoHundredMillisecondsEach) {
    CPtzControl real(camera);  // the real clock: the worker's timing is the behaviour
    real.StartMouseWorker([] { return true; }, [] { return false; });
    // Taken before the first notch, so the measured time covers the worker's whole zoom.
    auto started = std::chrono::steady_clock::now();
    // Three notches of 120 add up to 3 x 200 = 600 ms of one zoom. The log must show a single
    // start and a single stop, not three pairs.
    real.WheelNotch(120);
    real.WheelNotch(120);
    real.WheelNotch(120);
    // Waits for the stop entry, with a 60 second limit so that a worker that never stops zooming
    // fails the test instead of hanging it.
    while (camera.Log().size() < 2 && std::chrono::steady_clock::now() - started < 60s)
        std::this_thread::sleep_for(10ms);
    auto took = std::chrono::steady_clock::now() - started;
    real.StopMouseWorker();
    EXPECT_EQ(camera.Log(), (Log{"zoom 1 3", "zoom 0 0"}));
    // Only a lower bound is checked, since a loaded machine can make the zoom last longer but must
    // not make it shorter.
    EXPECT_GE(took, 600ms);
}

}  // namespace
