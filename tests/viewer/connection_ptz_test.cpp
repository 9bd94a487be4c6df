// Camera PTZ through the whole chain the control uses: CPtzControl, the
// connection's PTZ sender, the connection, a live player (streaming from the
// recording-server peer) and the player's device commands, against a Python
// camera that logs every command it is sent and refuses the ones it is told.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Window.h"
#include "tests/pipeline/player_support.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/ConnectionAdapters.h"
#include "viewer/PlayerConnection.h"
#include "viewer/VidornaCtrl.h"
#include "viewer/interaction/PtzControl.h"

namespace viewer {
namespace {

constexpr int kDeviceId = 7;

// The camera peer and the commands it logged, as "ACTION param..." texts.
struct Camera {
    Camera(const httptest::TempDir& dir, const std::string& refuse, const std::string& hold = "")
        : log(dir.File("camera.log")), release(dir.File("release")) {
        const std::string script = std::string(DORIVAN_SOURCE_DIR) + "/tests/viewer/peers/ptz_camera.py";
        started = process.Start({"/usr/bin/python3", script, "--log", log, "--refuse", refuse, "--hold", hold,
                                 "--release", release});
        const std::string line = started ? process.ReadLine() : "";
        if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    }
    static std::string Field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\": ";
        auto at = line.find(key);
        if (at == std::string::npos) return {};
        at += key.size();
        if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
        return line.substr(at, line.find_first_of(",}", at) - at);
    }
    // Every command since the last call.
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        const auto lines = httptest::ReadLines(log);
        for (size_t i = taken; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            EXPECT_EQ(Field(line, "deviceid"), std::to_string(kDeviceId)) << line;
            std::string command = Field(line, "action");
            for (const char* name : {"Param1", "param1", "param2", "param3"})
                if (line.find(std::string("\"") + name + "\"") != std::string::npos) command += " " + Field(line, name);
            if (Field(line, "answer") != "200") command += " (refused)";
            out.push_back(command);
        }
        taken = lines.size();
        return out;
    }
    httptest::PeerProcess process;
    std::string log, release;
    bool started = false;
    int port = 0;
    size_t taken = 0;
};

using Commands = std::vector<std::string>;

class ConnectionPtz : public testing::Test {
protected:
    // A control to own the player's window and callbacks, a connection of
    // our own over it, streaming from the recording server with its device
    // commands going to the camera.
    void Start(const std::string& refuse, const std::string& hold = "") {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        server = std::make_unique<playertest::RecordingServer>(dir);
        ASSERT_TRUE(server->started && server->port > 0);
        camera = std::make_unique<Camera>(dir, refuse, hold);
        ASSERT_TRUE(camera->started && camera->port > 0);
        control = CVidornaCtrl::Create();
        control->GetWindow().SetSize(400, 316);
        conn = std::make_unique<CPlayerConnection>(*control);
        MediaSettings& s = conn->Settings();
        viewer_testing::PointAtRecordingServer(s, server->port, "/stream?script=H,H,H&end=hold");
        s.deviceId = kDeviceId;
        s.commandHost = "127.0.0.1";
        s.commandPort = camera->port;
        s.commandUser = "operator";
        s.commandPassword = "ptz";
        sender = std::make_unique<ConnectionPtzSender>(*conn);
        ptz = std::make_unique<CPtzControl>(*sender, [this] { return now; });
        ASSERT_EQ(conn->ConnectOnce(), kStreaming);
        ASSERT_TRUE(conn->IsOpen());
    }
    void TearDown() override {
        ptz.reset();
        if (conn) conn->Stop();
        conn.reset();
        if (control) {
            platform::PumpMessages();
            control->Release();
        }
    }

    httptest::TempDir dir;
    std::unique_ptr<playertest::RecordingServer> server;
    std::unique_ptr<Camera> camera;
    CVidornaCtrl* control = nullptr;
    std::unique_ptr<CPlayerConnection> conn;
    std::unique_ptr<ConnectionPtzSender> sender;
    std::unique_ptr<CPtzControl> ptz;
    uint32_t now = 1000;
};

TEST_F(ConnectionPtz, NamesAndSpeedsReachTheCameraAsItsCommands) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    struct Row {
        const char* what;
        std::function<void(CPtzControl&)> call;
        Commands expected;
    };
    const Row rows[] = {
        {"move with the larger speed", [](CPtzControl& p) { p.PTZMove("PANLEFT", 2, 5); }, {"PANLEFT 5"}},
        {"names compare exactly", [](CPtzControl& p) { p.PTZMove("panleft", 2, 5); }, {"PANTILTSTOP 0"}},
        {"diagonal", [](CPtzControl& p) { p.PTZMove("MOVEDOWNRIGHT", 3, 1); }, {"MOVEDOWNRIGHT 3"}},
        {"home sends no speed", [](CPtzControl& p) { p.PTZMove("PANTILTHOME", 4, 0); }, {"PANTILTHOME 0"}},
        {"a long name is ignored", [](CPtzControl& p) { p.PTZMove(std::string(32, 'P'), 1, 1); }, {}},
        {"a new zoom speed goes first", [](CPtzControl& p) { p.PTZZoom("ZOOMIN", 4, 0); },
         {"ZOOMSPEED 4", "ZOOMIN 4"}},
        {"the same speed is not sent again", [](CPtzControl& p) { p.PTZZoom("ZOOMOUT", 4, 0); }, {"ZOOMOUT 4"}},
        {"zoom stop", [](CPtzControl& p) { p.PTZZoom("ZOOMSTOP", 0, 0); }, {"ZOOMSTOP 0"}},
        {"focus stops first", [](CPtzControl& p) { p.PTZFocus("FOCUSIN"); }, {"FOCUSSTOP 0", "FOCUSIN 1"}},
        {"auto focus off", [](CPtzControl& p) { p.PTZFocus("FOCUSAUTO_OFF"); }, {"FOCUSSTOP 0", "FOCUSAUTO 0"}},
        {"auto focus on", [](CPtzControl& p) { p.PTZFocus("FOCUSAUTO_ON"); }, {"FOCUSSTOP 0", "FOCUSAUTO 1"}},
        {"iris", [](CPtzControl& p) { p.PTZIris("IRISCLOSE"); }, {"IRISSTOP 0", "IRISCLOSE 1"}},
        // 100 pixels right and 50 up of the centre of a 400 x 300 rendering
        // of a 704 x 480 picture.
        {"click to point", [](CPtzControl& p) { p.MoveToPoint(300, 100, 200, 150, 704, 480, 400, 300); },
         {"SETRELATIVE 176 -80 0"}},
    };
    for (const Row& row : rows) {
        row.call(*ptz);
        EXPECT_EQ(camera->Take(), row.expected) << row.what;
    }
    // Command values the server has no name for are refused unsent.
    EXPECT_EQ(conn->PTZMove(10, 1), 0);
    EXPECT_EQ(conn->EPTZMove(9, 1, 2, 3), 0);
    EXPECT_EQ(conn->PTZZoom(3, 2), 1);
    EXPECT_EQ(camera->Take(), (Commands{"ZOOMSPEED 2"}));
}

TEST_F(ConnectionPtz, DirectionCommandsAreThrottledByTheInjectedClock) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    ptz->KeyPress(platform::key::kLeft);
    EXPECT_EQ(camera->Take(), (Commands{"PANLEFT 3"}));
    // Auto-repeat of the same key within 400 ms sends nothing.
    ptz->KeyPress(platform::key::kLeft);
    now += 399;
    ptz->KeyPress(platform::key::kLeft);
    EXPECT_EQ(camera->Take(), Commands{});
    now += 1;
    ptz->KeyPress(platform::key::kLeft);
    EXPECT_EQ(camera->Take(), (Commands{"PANLEFT 3"}));
    // Another direction is not held back.
    ptz->KeyPress(platform::key::kUp);
    ptz->KeyRelease(platform::key::kUp);
    EXPECT_EQ(camera->Take(), (Commands{"TILTUP 3", "PANTILTSTOP 0"}));

    ptz->SetPTZSpeed(5, 2, 4);
    ptz->KeyPress(platform::key::kPageUp);
    ptz->KeyRelease(platform::key::kPageUp);
    EXPECT_EQ(camera->Take(), (Commands{"ZOOMIN 4", "ZOOMSTOP 0"}));

    // A press 40 pixels right of and above the centre, dead zone 20: the
    // diagonal at speed 2.
    ptz->MousePress(240, 110, 200, 150, 20, 20);
    EXPECT_EQ(camera->Take(), (Commands{"MOVEUPRIGHT 2"}));
    ptz->MousePress(240, 110, 200, 150, 20, 20);
    EXPECT_EQ(camera->Take(), Commands{});
    now += 400;
    ptz->MousePress(240, 110, 200, 150, 20, 20);
    ptz->StopLastCommand();
    EXPECT_EQ(camera->Take(), (Commands{"MOVEUPRIGHT 2", "PANTILTSTOP 0"}));
}

TEST_F(ConnectionPtz, RefusedCommandsFallBackToTheirAxes) {
    ASSERT_NO_FATAL_FAILURE(Start("MOVEUPRIGHT,PANTILTSTOP,ZOOMSTOP,FOCUSSTOP,PRESETTOUR"));
    ptz->MousePress(240, 110, 200, 150, 20, 20);
    EXPECT_EQ(camera->Take(), (Commands{"MOVEUPRIGHT 2 (refused)", "PANRIGHT 2", "TILTUP 2"}));
    ptz->StopLastCommand();
    EXPECT_EQ(camera->Take(), (Commands{"PANTILTSTOP 0 (refused)", "PANRIGHT 0", "TILTUP 0"}));

    // An accepted diagonal needs no fallback.
    ptz->MousePress(160, 110, 200, 150, 20, 20);
    EXPECT_EQ(camera->Take(), (Commands{"MOVEUPLEFT 2"}));

    ptz->KeyPress(platform::key::kPageDown);
    ptz->KeyRelease(platform::key::kPageDown);
    EXPECT_EQ(camera->Take(), (Commands{"ZOOMOUT 3", "ZOOMSTOP 0 (refused)", "PANTILTSTOP 0 (refused)",
                                        "ZOOMSTOP 0 (refused)", "ZOOMOUT 0"}));

    // A refused focus stop ends the command.
    ptz->PTZFocus("FOCUSIN");
    EXPECT_EQ(camera->Take(), (Commands{"FOCUSSTOP 0 (refused)"}));
}

TEST_F(ConnectionPtz, PresetsReportWhetherTheCameraTookThem) {
    ASSERT_NO_FATAL_FAILURE(Start("PRESETTOUR"));
    EXPECT_TRUE(ptz->PTZPreset("PRESETGOTO", 3));
    EXPECT_TRUE(ptz->PTZPreset("PRESETSET", 12));
    EXPECT_TRUE(ptz->PTZPreset("anything else", 4));
    EXPECT_FALSE(ptz->PTZPreset("PRESETTOUR", 1));
    EXPECT_FALSE(ptz->PTZPreset(std::string(40, 'X'), 1));
    EXPECT_EQ(camera->Take(), (Commands{"PRESETGOTO 3", "PRESETSET 12", "PRESETCLEAR 4", "PRESETTOUR 1 (refused)"}));

    // Without a player nothing is sent and nothing is accepted.
    ASSERT_EQ(conn->Stop(), 1);
    EXPECT_FALSE(sender->HasPlayer());
    EXPECT_FALSE(ptz->PTZPreset("PRESETGOTO", 3));
    now += 1000;
    EXPECT_EQ(ptz->DirectionCommand(direction::kLeft, 1, 1, 1, 1), 0);
    EXPECT_EQ(conn->PTZMove(1, 1), 0);
    EXPECT_EQ(conn->PTZFocus(1), 0);
    EXPECT_EQ(conn->PTZIris(1), 0);
    EXPECT_EQ(conn->EPTZMove(10, 1, 2, 3), 0);
    EXPECT_EQ(camera->Take(), Commands{});
}

TEST_F(ConnectionPtz, ACommandInFlightOutlivesAStopOfThePlayer) {
    // The camera holds its answer to PANRIGHT while the player is stopped
    // on this thread; the command still completes on the player it started on.
    ASSERT_NO_FATAL_FAILURE(Start("", "PANRIGHT"));
    int result = -1;
    std::thread command([&] { result = conn->PTZMove(1, 2); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    Commands seen;
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
        seen = camera->Take();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool arrived = seen == Commands{"PANRIGHT 2"};
    const int stopped = arrived ? conn->Stop() : -1;
    const bool openAfterStop = conn->IsOpen();
    std::ofstream(camera->release).put('1');
    command.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(openAfterStop);
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace viewer
