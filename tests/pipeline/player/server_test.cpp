// The player against a recording server's multipart stream of frames: where a
// stream starts, resync after a gap, the event callbacks, link loss, and the
// sound that reaches the output.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pipeline/audio/G711.h"
#include "pipeline/audio/WaveOutPlayer.h"
#include "tests/pipeline/audio_support.h"
#include "tests/pipeline/player_support.h"

using namespace playertest;

namespace {

// Members are destroyed in reverse order, so the player goes first, while the log, the recorder
// and the server it works with still exist. The directory comes before the server that is built on
// it.
class PlayerServer : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_TRUE(server.started);
        ASSERT_GT(server.port, 0);
        player.SetVideoStage(std::make_unique<FakeStage>(stageLog));
        recorder.Attach(player);
    }
    // Also runs after tests that have already disconnected, so a repeated Disconnect has to be
    // harmless.
    void TearDown() override { player.Disconnect(); }

    // The source must be set before Connect, and StartStream is not tried when Connect fails.
    // Callbacks and options that have to see the first frame are set before calling this.
    bool Start(const std::string& path, int mode = pipeline::player::kModeServerLive) {
        player.SetNVRMediaConfig(ServerSource(mode, server.port, path));
        return player.Connect() == 1 && player.StartStream() == 1;
    }
    // Takes the log's lock itself, so a test must not call it while holding that lock; the mutex
    // is not recursive.
    size_t Decoded() {
        std::lock_guard<std::mutex> g(stageLog.lock);
        return stageLog.decodedLengths.size();
    }

    httptest::TempDir dir;
    RecordingServer server{dir};
    FakeStage::Log stageLog;
    Recorder recorder;
    CNVRSDK player;
};

// The script numbers its frames from 1: the P frames 1 and 2 have no key frame to build on and are
// dropped, so decoding begins with 3.
TEST_F(PlayerServer, StreamStartsAtTheFirstKeyFrame) {
    ASSERT_TRUE(Start("/stream?script=P,P,I,P,P&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 3; }));
    EXPECT_EQ(recorder.Sequences(), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_TRUE(WaitFor([&] { return recorder.images == 3; }));
    // Locked only after the waits, whose condition needs the same lock.
    std::lock_guard<std::mutex> g(stageLog.lock);
    EXPECT_EQ(stageLog.draws, 3);
    EXPECT_EQ(stageLog.decodedFormats, (std::vector<int>{2, 2, 2}));
}

TEST_F(PlayerServer, SequenceGapDropsFramesUntilTheNextKeyFrame) {
    // Sequence 3 never comes: 4 and 5 are dropped, 6 is a key frame again.
    ASSERT_TRUE(Start("/stream?script=I,P,gap,P,P,I,P&end=hold"));
    // Two frames before the gap and two from the key frame on: 1, 2, 6 and 7.
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 4; }));
    EXPECT_EQ(recorder.Sequences(), (std::vector<uint32_t>{1, 2, 6, 7}));
    // Leaves time for a wrongly decoded frame to turn up before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Decoded(), 4u);
}

// The values are hexadecimal: 0E arrives as 14 and 0F as 15. The second 0F and the second 57:81
// repeat what is already known and add no callback.
TEST_F(PlayerServer, EventFramesBecomeCallbacksOnChangesOnly) {
    ASSERT_TRUE(Start("/stream?script=E56:0E,E56:0F,E56:0F,E57:01,E57:81,E57:81,E51:01,E52:01,E51:03&end=hold"));
    const std::vector<std::string> expected = {"loss 1",     "recovery 14", "recovery 15", "motion 1 0",
                                               "motion 1 1", "di 1 0",      "di 1 1"};
    // Waits for at least the expected number, so that a surplus callback ends the wait too and
    // then fails the exact comparison below.
    ASSERT_TRUE(WaitFor([&] { return recorder.Events().size() >= expected.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.Events(), expected);
    // Every event frame is handed on, also those that changed nothing.
    std::lock_guard<std::mutex> g(recorder.lock);
    EXPECT_EQ(recorder.rawTypes.size(), 9u);
}

// Waits for the first report and for the player to stop running, then 200 ms more, since a second
// report could only show up later.
TEST_F(PlayerServer, ServerClosingTheStreamIsReportedOnce) {
    ASSERT_TRUE(Start("/stream?script=I,P&end=close"));
    ASSERT_TRUE(WaitFor([&] { return recorder.networkLosses > 0; }));
    EXPECT_TRUE(WaitFor([&] { return player.Running() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.networkLosses, 1);
}

// The absence of a report can't be waited for, so the first half sleeps 300 ms before it checks
// for zero. The second half proves that the earlier stop doesn't silence a real loss.
TEST_F(PlayerServer, StopIsNotALinkLossButALaterLossOnANewStreamIs) {
    ASSERT_TRUE(Start("/stream?script=I,P&end=holdonce"));
    ASSERT_TRUE(WaitFor([&] { return recorder.Sequences().size() == 2; }));
    player.StopStream();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.networkLosses, 0);
    EXPECT_EQ(player.Running(), 0);

    // The same player on a new connection: the server closes this one.
    player.Disconnect();
    // Disconnect clears the callbacks, so without this the loss on the second connection would go
    // uncounted.
    recorder.Attach(player);
    ASSERT_TRUE(Start("/stream?script=I,P&end=holdonce"));
    EXPECT_TRUE(WaitFor([&] { return recorder.networkLosses == 1; }));
}

// The pace keeps frames coming while the second StartStream is made. All four must still be
// decoded, which shows that the refused call left the running stream untouched.
TEST_F(PlayerServer, SecondStartWhileStreamingIsRefusedAndTheStreamGoesOn) {
    ASSERT_TRUE(Start("/stream?script=I,P,P,P&pace=100&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() >= 1; }));
    EXPECT_EQ(player.StartStream(), 0);
    EXPECT_EQ(player.Running(), 1);
    EXPECT_TRUE(WaitFor([&] { return Decoded() == 4; }));
}

TEST_F(PlayerServer, PlaybackModeStreamsTheServersOwnTimes) {
    int seconds = 0;
    player.SetTimeCodeCallBack(&seconds, [](void* u, int64_t s, int, int, int) {
        *static_cast<int*>(u) = static_cast<int>(s);
        return 0;
    });
    ASSERT_TRUE(Start("/stream?script=I,P,P&end=hold", pipeline::player::kModeServerPlayback));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 3; }));
    // The third frame carries the base time plus its sequence number, 3.
    EXPECT_EQ(seconds, 1700000000 + 3);  // live modes restamp with the clock instead
}

TEST_F(PlayerServer, LiveModeRestampsFramesWithTheLocalClock) {
    int seconds = 0;
    player.SetTimeCodeCallBack(&seconds, [](void* u, int64_t s, int, int, int) {
        *static_cast<int*>(u) = static_cast<int>(s);
        return 0;
    });
    // Read before the stream starts, so the stamp of the last frame must lie between this moment
    // and the check below.
    const auto before = std::time(nullptr);
    ASSERT_TRUE(Start("/stream?script=I,P&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 2; }));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, std::time(nullptr));
}

// Of the two header-only frames between the key frames, one clears the window and the marked one
// leaves it alone: one empty draw, and two pictures plus one clearing make three image callbacks.
TEST_F(PlayerServer, HeaderOnlyFramesClearTheWindowUnlessMarkedNoPicture) {
    ASSERT_TRUE(Start("/stream?script=I,H,M,I&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(stageLog.lock);
    EXPECT_EQ(stageLog.emptyDraws, 1);
    EXPECT_EQ(recorder.images, 3);  // two pictures and the cleared window
}

TEST_F(PlayerServer, DecodeKeyFramesOnlyTakesOnePerSecond) {
    player.SetDecodeIOnly(1);
    player.EnableLocalTime(0);  // keep the server's seconds
    // Both key frames in one second: only the first is decoded, and no P frame.
    ASSERT_TRUE(Start("/stream?script=I,P,P,I,P&fixed=1&end=hold"));
    // All five frames are still reported, so a reported sequence doesn't imply a decoded frame.
    // That makes it the sign that the whole script has arrived.
    ASSERT_TRUE(WaitFor([&] { return recorder.Sequences().size() == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Decoded(), 1u);
}

TEST_F(PlayerServer, SoundOfTheStreamIsPlayed) {
    // SDL's disk driver writes the samples to this file instead of a device. The variables replace
    // the dummy driver from SetUp and must be set before the stream opens the output.
    const std::string capture = dir.File("played.raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    pipeline::audio::SetDeviceVolume(0xFFFFFFFFu);
    // Sound before the first key frame is dropped; A-law after it is played.
    ASSERT_TRUE(Start("/stream?script=A,I,A,P&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    player.Disconnect();

    std::vector<int16_t> expected(160);
    std::vector<uint8_t> codes(160);
    // The codes wrap at 256: i = 127 gives 0xFF, i = 128 gives 0x00 and i = 159 gives 0x1F.
    for (int i = 0; i < 160; ++i) codes[i] = static_cast<uint8_t>(0x80 + i);
    pipeline::audio::G711ExpandALaw(codes.data(), expected.data(), 160);
    auto played = audiotest::ReadSamples(capture);
    // Skips the silence ahead of the sound. A-law has no code that expands to zero, so the first
    // non-zero sample is the frame's first.
    size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    // The output is interleaved stereo, so 160 samples fill 320 values; as many again must follow
    // for the silence check to mean something.
    ASSERT_GE(played.size(), first + 2 * 160 * 2);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(played[first + 2 * i], expected[i]) << i;
    // One frame only: the one before the key frame never played.
    for (size_t i = first + 320; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << i;
}

TEST_F(PlayerServer, FirstPcmFrameOpensTheOutputAndTheNextIsPlayed) {
    const std::string capture = dir.File("played.raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    pipeline::audio::SetDeviceVolume(0xFFFFFFFFu);
    ASSERT_TRUE(Start("/stream?script=I,C,C,P&end=hold"));
    ASSERT_TRUE(WaitFor([&] { return Decoded() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    player.Disconnect();

    // Each PCM frame carries the samples -80 .. 79 after its 28-byte header.
    const auto played = audiotest::ReadSamples(capture);
    size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    std::vector<int16_t> left;
    // Rounds down to an even index, the left channel of a stereo pair, then takes every second
    // value: first = 7 would start at 6.
    for (size_t i = first & ~size_t{1}; i < played.size(); i += 2) left.push_back(played[i]);
    ASSERT_GE(left.size(), 159u);
    EXPECT_EQ(left[0], -80);
    EXPECT_EQ(left[79], -1);
    EXPECT_EQ(left[81], 1);
    EXPECT_EQ(left[159], 79);
    // Played once: nothing but silence after the one frame.
    for (size_t i = 160; i < left.size(); ++i) ASSERT_EQ(left[i], 0) << i;
}

}  // namespace
