// The player's settings and the NK* functions as a host loads them from
// libvidorna.so.
#include <gtest/gtest.h>

#include "pipeline/player/PlayerExports.h"
#include "tests/engine/xapi_test_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// Checks which settings the player accepts, ignores or resets, first on CNVRSDK directly and then
// through the exported functions looked up by name. The direct tests need no server: they set
// values and read them back. The exported ones go through a fixture that loads the library, and
// the last of them streams from a recording server with callbacks in place.
TEST(PlayerSettings, ModesOutsideTwoToFiveMakeNoAdapter) {
    for (int mode : {0, 1, 6}) {
        CNVRSDK player;
        player.SetNVRMediaConfig(ServerSource(mode, 80, "/stream"));
        EXPECT_FALSE(player.HasAdapter()) << mode;
        EXPECT_EQ(player.Connect(), 0) << mode;
        EXPECT_EQ(player.StartStream(), 0) << mode;
    }
}

// Follows one source into the engine's record, then shows that only Disconnect makes room for
// another.
TEST(PlayerSettings, SourceIsCopiedIntoTheEngineRecordOnce) {
    CNVRSDK player;
    auto source = ServerSource(pipeline::player::kModeServerLive, 8080, "/stream?x=1");
    source.streamId = 3;
    source.rtspPort = 554;
    // Fills the field to its last byte, so a copy that looked for a terminator would run past it.
    // The engine's copy must end after 15 characters.
    std::memset(source.multicastGroup, '9', sizeof source.multicastGroup);  // unterminated
    player.SetNVRMediaConfig(source);
    ASSERT_TRUE(player.HasAdapter());
    const auto& engine = player.EngineConfig();
    EXPECT_EQ(engine.mediaType, 23);
    EXPECT_STREQ(engine.host, "127.0.0.1");
    EXPECT_STREQ(engine.path, "/stream?x=1");
    EXPECT_EQ(engine.httpPort, 8080);
    EXPECT_EQ(engine.rtspPort, 554);
    EXPECT_EQ(engine.streamNumber, 3);
    // The one stream id 3 lands in both the stream number and the video track.
    EXPECT_EQ(engine.videoTrack, 3);
    EXPECT_EQ(engine.audioTrack, 0);
    EXPECT_EQ(engine.channel, 0);
    EXPECT_EQ(std::string(engine.multicastGroup), std::string(15, '9'));

    // While an adapter exists a new source changes nothing.
    player.SetNVRMediaConfig(ServerSource(pipeline::player::kModeRtsp, 9, "/other"));
    EXPECT_STREQ(player.EngineConfig().path, "/stream?x=1");
    EXPECT_EQ(player.NvrConfig().playerMode, pipeline::player::kModeServerLive);
    // Dropping the adapter also clears the stored source, so the mode reads 0 again.
    player.Disconnect();
    EXPECT_FALSE(player.HasAdapter());
    EXPECT_EQ(player.NvrConfig().playerMode, 0);
}

// These settings depend on each other, so the order of the calls is part of the test.
TEST(PlayerSettings, RenderDecoderAndZoomRules) {
    CNVRSDK player;
    player.EnableDecoder(0);
    player.EnableRender(1);
    EXPECT_EQ(player.DecoderEnabled(), 1);  // drawing needs decoding
    player.EnableRender(0);
    // Turning drawing off does not bring back the earlier decoder setting of 0.
    EXPECT_EQ(player.DecoderEnabled(), 1);
    player.EnableStretchMode(0);
    EXPECT_EQ(player.Stretch(), 1);  // ignored while not drawing

    player.SetCodecFmt(3);
    player.SetCodecFmt(0);
    player.SetCodecFmt(4);
    // 0 and 4 are refused and leave the accepted 3 in place.
    EXPECT_EQ(player.CodecFormat(), 3);

    player.SetSourceSizeForTesting(1920, 1080);
    player.DigitalPTZTo(0, 0, 960, 540);
    EXPECT_EQ(player.ZoomY(), 0);  // zoom is off
    player.EnableDigitalPTZMode(1);
    player.DigitalPTZTo(0, 0, 960, 540);
    // 1080 - (0 + 540) = 540: the rectangle's top edge of 0 becomes its distance from the bottom.
    EXPECT_EQ(player.ZoomY(), 540);  // counted from the bottom edge

    player.EnableDecoder(0);
    // Both were off at this point; stopping puts them back to 1 for the next stream.
    player.StopStream();
    EXPECT_EQ(player.DecoderEnabled(), 1);
    EXPECT_EQ(player.RenderEnabled(), 1);
}

TEST(PlayerSettings, VolumeReadsBackAsSetAndLeavesTheSoundOpen) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The device level is set apart from any player, so the test starts from a known one, full on
    // both channels.
    pipeline::audio::SetDeviceVolume(0xFFFFFFFFu);
    CNVRSDK player;
    player.SetVolume(50, 50);
    int left = 0, right = 0;
    player.GetVolume(&left, &right);
    EXPECT_EQ(left, 50);
    EXPECT_EQ(right, 50);
    player.GetVolume(&left, &right);  // the same output, the same level
    EXPECT_EQ(left, 50);
    player.SetVolume(30, 0);  // one channel silent is not mute
    player.GetVolume(&left, &right);
    EXPECT_EQ(left, 30);
    // The negative level counts as silent, so the device itself must read 0.
    player.SetVolume(-4, 0);  // both silent: mute
    EXPECT_EQ(pipeline::audio::DeviceVolume(), 0u);
}

class PlayerExports : public ::testing::Test {
protected:
    // A failed load ends the test here, before any name is looked up.
    void SetUp() override { ASSERT_TRUE(library.Loaded()) << xapitest::Library::Error(); }
    template <class F>
    F Get(const char* name) {
        // F must match the exported function's real signature: a lookup by name cannot check it.
        auto f = library.Get<F>(name);
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    xapitest::Library library;
};

// Calls with an answer must return 0 or false, and the others must simply return.
TEST_F(PlayerExports, NullHandleIsHarmless) {
    EXPECT_EQ(Get<int (*)(void*)>("NKConnect")(nullptr), 0);
    EXPECT_EQ(Get<int (*)(void*)>("NKStartStream")(nullptr), 0);
    EXPECT_EQ(Get<int (*)(void*)>("NKGetXSession")(nullptr), 0);
    EXPECT_EQ(Get<int (*)(void*, int, int)>("NKPTZMove")(nullptr, 1, 1), 0);
    EXPECT_FALSE(Get<bool (*)(void*, int)>("NKShowLastFrame")(nullptr, 1));
    EXPECT_EQ(Get<int (*)(void*, void*, int)>("NKSnapshot")(nullptr, nullptr, 0), 0);
    // Starts non-empty so that the check below can tell a cleared name from an untouched one.
    char name[16] = "x";
    EXPECT_EQ(Get<int (*)(void*, int, const char*, int, const char*, char*, int)>("NKSnapshot2")(
                  nullptr, 0, "", 0, "/tmp", name, sizeof name),
              0);
    EXPECT_STREQ(name, "");
    Get<void (*)(void*)>("NKStopStream")(nullptr);
    Get<void (*)(void*)>("NKDisconnect")(nullptr);
    Get<void (*)(void*)>("NKCloseInterface")(nullptr);
    // Both outputs point at the same 7, which must survive the call.
    int left = 7;
    Get<void (*)(void*, int*, int*)>("NKGetVolume")(nullptr, &left, &left);
    EXPECT_EQ(left, 7);
}

// Goes through a host's whole sequence: open, set callbacks, configure, connect, start, stop,
// close.
TEST_F(PlayerExports, AHostStreamsFromARecordingServer) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    RecordingServer server(dir);
    ASSERT_TRUE(server.started);
    auto open = Get<void* (*)()>("NKOpenInterface");
    auto configure = Get<void (*)(void*, const NvrMediaConfig*)>("NKSetNVRMediaConfig");
    auto connect = Get<int (*)(void*)>("NKConnect");
    auto start = Get<int (*)(void*)>("NKStartStream");
    auto stop = Get<void (*)(void*)>("NKStopStream");
    auto close = Get<void (*)(void*)>("NKCloseInterface");
    auto setRaw = Get<void (*)(void*, void*, pipeline::player::RawDataCallBack)>("NKSetRawDataCallBack");
    auto setTime = Get<void (*)(void*, void*, pipeline::player::TimeCodeCallBack)>("NKSetTimeCodeCallBack");

    void* player = open();
    ASSERT_NE(player, nullptr);
    // Atomic, so that callbacks may write while the test polls, whichever thread they run on.
    std::atomic<int> frames{0};
    // -1 stands for "no time code yet".
    std::atomic<int> zone{-1};
    // A lambda without captures converts to a plain function pointer; the counter travels as the
    // user pointer. Setting it before connecting means no early frame goes uncounted.
    setRaw(player, &frames, [](void* u, int, const media::FrameHeader*, int) { ++*static_cast<std::atomic<int>*>(u); });
    setTime(player, &zone, [](void* u, int64_t, int, int zoneMinutes, int) {
        *static_cast<std::atomic<int>*>(u) = zoneMinutes;
        return 0;
    });
    // The script sends three pictures and then holds the stream open, so the count settles at 3.
    const auto source = ServerSource(pipeline::player::kModeServerLive, server.port, "/stream?script=I,P,P&end=hold");
    configure(player, &source);
    EXPECT_EQ(connect(player), 1);
    EXPECT_EQ(start(player), 1);
    EXPECT_TRUE(WaitFor([&] { return frames == 3; }));
    EXPECT_NE(zone, -1);
    // Stopped and closed while the counters the callbacks write to still exist.
    stop(player);
    close(player);
}

}  // namespace
