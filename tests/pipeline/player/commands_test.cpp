// Playback and device commands as the recording server receives them.
#include <gtest/gtest.h>

#include <functional>

#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// Sends player commands to a local recording server and compares what arrives with the expected
// request paths. The fixture points both the playback commands and the device commands at that one
// server, so a single request list covers both groups. Each test then reads the return value
// together with that list: a command may succeed, be refused before sending, or be sent and
// answered with an error.
class PlayerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is a member and has started, or failed to, before SetUp runs; its port is
        // needed below.
        ASSERT_TRUE(server.started);
        auto source = ServerSource(pipeline::player::kModeServerPlayback, server.port, "/stream");
        // Appears as deviceid=7 in the device paths.
        source.deviceId = 7;
        std::snprintf(source.commandHost, sizeof source.commandHost, "127.0.0.1");
        source.commandPort = server.port;
        player.SetNVRMediaConfig(source);
    }
    // Gives an empty string when nothing arrived, so a comparison fails with a message instead of
    // reading the back of an empty list.
    std::string LastRequest() {
        const auto requests = server.Requests();
        return requests.empty() ? std::string() : requests.back();
    }

    // The order matters: the server is built on the directory, and destruction runs backwards, so
    // the player goes first and the directory last.
    httptest::TempDir dir;
    RecordingServer server{dir};
    CNVRSDK player;
};

// One row of a command table. The path is null in the table of refused commands, where nothing
// should arrive.
struct CommandCase {
    const char* name;
    std::function<int(CNVRSDK&)> send;
    const char* path;
};

// Times are joined into milliseconds: 1700000000 s and 5 ms give 1700000000005, and 0 s and 250 ms
// give 250. The direction looks at the low byte only, so 0x100 counts as 0 and sends B. Text
// values are percent-encoded byte by byte, which turns é into two groups.
TEST_F(PlayerCommands, EachCommandSendsItsPath) {
    const CommandCase cases[] = {
        {"set time", [](CNVRSDK& p) { return p.SetCurrentTime("s1", 0, 250); },
         "/Media/SyncPlayback/SetCurrentTime?syncsession=s1&currenttime=250"},
        {"sync time", [](CNVRSDK& p) { return p.SyncCurrentTime("s1", 1700000000, 5); },
         "/Media/SyncPlayback/SyncCurrentTime?syncsession=s1&currenttime=1700000000005"},
        {"play", [](CNVRSDK& p) { return p.Play("s1"); }, "/Media/SyncPlayback/Play?syncsession=s1"},
        {"pause", [](CNVRSDK& p) { return p.Pause("s1"); }, "/Media/SyncPlayback/Pause?syncsession=s1"},
        {"step back", [](CNVRSDK& p) { return p.StepPrevious("s1"); },
         "/Media/SyncPlayback/StepPrevious?syncsession=s1"},
        {"step", [](CNVRSDK& p) { return p.StepNext("s1"); }, "/Media/SyncPlayback/StepNext?syncsession=s1"},
        {"forward", [](CNVRSDK& p) { return p.SetPlayMode("s1", 1, 1.5f); },
         "/Media/SyncPlayback/SetPlayMode?syncsession=s1&action=F&playrate=1.500000"},
        {"low byte 0 is backward", [](CNVRSDK& p) { return p.SetPlayMode("s1", 0x100, 2.0f); },
         "/Media/SyncPlayback/SetPlayMode?syncsession=s1&action=B&playrate=2.000000"},
        {"session encoded", [](CNVRSDK& p) { return p.Play("a b&c=d/é"); },
         "/Media/SyncPlayback/Play?syncsession=a%20b%26c%3Dd%2F%C3%A9"},
        {"stop ignores param", [](CNVRSDK& p) { return p.PTZMove(0, 33); },
         "/Media/Device/PTZ?deviceid=7&Action=PANTILTSTOP&Param1=0"},
        {"pan right", [](CNVRSDK& p) { return p.PTZMove(1, 33); },
         "/Media/Device/PTZ?deviceid=7&Action=PANRIGHT&Param1=33"},
        {"home ignores param", [](CNVRSDK& p) { return p.PTZMove(9, 33); },
         "/Media/Device/PTZ?deviceid=7&Action=PANTILTHOME&Param1=0"},
        {"zoom speed", [](CNVRSDK& p) { return p.PTZZoom(3, 4); },
         "/Media/Device/PTZ?deviceid=7&Action=ZOOMSPEED&Param1=4"},
        {"focus auto off", [](CNVRSDK& p) { return p.PTZFocus(3); },
         "/Media/Device/PTZ?deviceid=7&Action=FOCUSAUTO&Param1=0"},
        {"focus auto on", [](CNVRSDK& p) { return p.PTZFocus(4); },
         "/Media/Device/PTZ?deviceid=7&Action=FOCUSAUTO&Param1=1"},
        {"iris open", [](CNVRSDK& p) { return p.PTZIris(1); },
         "/Media/Device/PTZ?deviceid=7&Action=IRISOPEN&Param1=1"},
        {"preset goto", [](CNVRSDK& p) { return p.PTZPreset(2, 12); },
         "/Media/Device/PTZ?deviceid=7&Action=PRESETGOTO&Param1=12"},
        {"relative move", [](CNVRSDK& p) { return p.EPTZMove(10, 1, -2, 3); },
         "/Media/Device/PTZ?deviceid=7&Action=SETRELATIVE&param1=1&param2=-2&param3=3"},
        {"digital output", [](CNVRSDK& p) { return p.SetDO(2, "on 1"); },
         "/Media/Device/setDigitalOutput?deviceid=7&Output=2,on%201"},
    };
    // All rows share one player and server, so each is compared with the newest request; the name
    // tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(player), 1) << c.name;
        EXPECT_EQ(LastRequest(), c.path) << c.name;
    }
}

// Covers codes just outside the accepted ranges, control characters in text, and a session of 1100
// characters that makes the path too long.
TEST_F(PlayerCommands, RefusedCommandsSendNothing) {
    const CommandCase cases[] = {
        {"move 10", [](CNVRSDK& p) { return p.PTZMove(10, 1); }, nullptr},
        {"move -1", [](CNVRSDK& p) { return p.PTZMove(-1, 1); }, nullptr},
        {"zoom 4", [](CNVRSDK& p) { return p.PTZZoom(4, 1); }, nullptr},
        {"relative move 9", [](CNVRSDK& p) { return p.EPTZMove(9, 1, 2, 3); }, nullptr},
        {"line break in session", [](CNVRSDK& p) { return p.SetCurrentTime("s\r\nX-Injected: 1", 0, 0); }, nullptr},
        {"tab in output value", [](CNVRSDK& p) { return p.SetDO(1, "a\tb"); }, nullptr},
        {"session too long for a path", [](CNVRSDK& p) { return p.Play(std::string(1100, 'x').c_str()); }, nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(c.send(player), 0) << c.name;
    // Checked once after all rows: a single request from any of them would fail it.
    EXPECT_TRUE(server.Requests().empty());
}

// The request does reach the server, which the count of 1 proves, yet the caller gets 0 because of
// the answer.
TEST_F(PlayerCommands, AnErrorAnswerIsAFailure) {
    EXPECT_EQ(player.SetCurrentTime("refuse", 1, 0), 0);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(PlayerCommands, APortOfZeroDisablesItsGroupOnly) {
    // The fixture has already configured a source, and a new one is ignored while an adapter
    // exists.
    player.Disconnect();
    auto source = ServerSource(pipeline::player::kModeServerPlayback, server.port, "/stream");
    // Only the device commands use this port. PTZMove fails without sending, while the playback
    // command still goes out through the port given to ServerSource.
    source.commandPort = 0;
    std::snprintf(source.commandHost, sizeof source.commandHost, "127.0.0.1");
    player.SetNVRMediaConfig(source);
    EXPECT_EQ(player.PTZMove(1, 1), 0);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(player.SyncCurrentTime("s", 0, 1), 1);
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
