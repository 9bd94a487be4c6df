// The sound output against SDL's disk driver, which writes what the device
// played to a file: the samples, both channels, the volume, and the backlog,
// which keeps the newest few seconds when sound comes faster than it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/WaveOutPlayer.h"
#include "tests/pipeline/audio_support.h"
#include "tests/support/TestFolder.h"

using namespace pipeline::audio;

namespace {

class AudioOutput : public ::testing::Test {
protected:
    void SetUp() override {
        capture = folder.path + "/played.raw";
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        SetDeviceVolume(0xFFFFFFFFu);
    }

    static void Drain(WaveOutPlayer& player) {
        for (int i = 0; i < 1000 && player.QueuedBytes() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The device holds one buffer of its own after the queue ran dry.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    // The stereo frames from the first one that is not silence.
    std::vector<int16_t> Played() const {
        auto samples = audiotest::ReadSamples(capture);
        size_t first = 0;
        while (first < samples.size() && samples[first] == 0) ++first;
        first &= ~size_t{1};
        return {samples.begin() + static_cast<long>(first), samples.end()};
    }

    testing_support::TestFolder folder;
    std::string capture;
};

std::vector<int16_t> Ramp(int count) {
    std::vector<int16_t> ramp(count);
    for (int i = 0; i < count; ++i) ramp[i] = static_cast<int16_t>((i * 37) % 20000 + 100);
    return ramp;
}

TEST_F(AudioOutput, PlaysBlocksOnBothChannelsInOrder) {
    const auto ramp = Ramp(6000);  // 12000 bytes: more than one block
    {
        WaveOutPlayer player;
        ASSERT_TRUE(player.Ready());
        player.Write(3000 * 2, ramp.data());
        player.Write(3000 * 2, ramp.data() + 3000);
        Drain(player);
    }
    const auto played = Played();
    ASSERT_GE(played.size(), ramp.size() * 2);
    for (size_t i = 0; i < ramp.size(); ++i) {
        ASSERT_EQ(played[2 * i], ramp[i]) << "left, sample " << i;
        ASSERT_EQ(played[2 * i + 1], ramp[i]) << "right, sample " << i;
    }
}

TEST_F(AudioOutput, VolumeScalesEachChannel) {
    const auto ramp = Ramp(2000);
    {
        WaveOutPlayer player;
        ASSERT_TRUE(player.Ready());
        ASSERT_EQ(player.SetVolume(50, 25), 1);
        EXPECT_EQ(player.VolumePercent(), 50);
        EXPECT_EQ(DeviceVolume(), (0xFFFFu * 25 / 100) << 16 | (0xFFFFu * 50 / 100));
        player.Write(static_cast<int>(ramp.size()) * 2, ramp.data());
        Drain(player);
    }
    const auto played = Played();
    ASSERT_GE(played.size(), ramp.size() * 2);
    for (size_t i = 0; i < ramp.size(); ++i) {
        EXPECT_NEAR(played[2 * i], ramp[i] * 0.50, 1.5) << i;
        EXPECT_NEAR(played[2 * i + 1], ramp[i] * 0.25, 1.5) << i;
    }
}

TEST_F(AudioOutput, VolumeReadsBackAsSetAcrossPlayers) {
    {
        WaveOutPlayer first;
        ASSERT_EQ(first.SetVolume(50, 50), 1);
        EXPECT_EQ(first.VolumePercent(), 50);
    }
    WaveOutPlayer second;  // derives its level from the device
    EXPECT_EQ(second.VolumePercent(), 50);
    EXPECT_EQ(second.SetVolume(130, -5), 1);  // limited to 0..100
    EXPECT_EQ(DeviceVolume(), 0xFFFFu);
    second.Close();
    SetDeviceVolume(0);
    WaveOutPlayer third;  // a silenced device is brought back to about half
    EXPECT_EQ(DeviceVolume(), 0x85858585u);
    EXPECT_EQ(third.VolumePercent(), 52);
}

TEST_F(AudioOutput, BacklogStaysFullButBoundedWhenWritesOutrunTheDevice) {
    WaveOutPlayer player;
    ASSERT_TRUE(player.Ready());
    std::vector<int16_t> block(4096, 1000);
    constexpr uint32_t kBound = kBacklogSamples * 2;
    uint32_t most = 0;
    for (int i = 0; i < 200; ++i) {  // about 100 s of sound at once
        player.Write(int(block.size()) * 2, block.data());
        most = std::max(most, player.QueuedBytes());
    }
    EXPECT_LE(most, kBound);
    // The oldest sound made room: the backlog is not emptied to start afresh.
    EXPECT_GE(player.QueuedBytes(), kBound - 4 * 2048u);
    // A block longer than the whole backlog keeps its newest part.
    std::vector<int16_t> huge(kBacklogSamples * 3, 7);
    player.Write(int(huge.size()) * 2, huge.data());
    EXPECT_LE(player.QueuedBytes(), kBound);
}

// Sound held back by a network stall arrives in a burst, here 30 s in 20 ms
// frames; what is played afterwards is the newest few seconds, so the sound
// is close to the picture again instead of lagging by the stall.
TEST_F(AudioOutput, ABurstAfterAStallPlaysOnlyItsNewestSeconds) {
    constexpr int kFrame = 160, kFrames = 30 * 50;
    // Every sample tells its place; none is silence.
    std::vector<int16_t> burst(size_t(kFrame) * kFrames);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<int16_t>(i % 30000 + 1);
    {
        WaveOutPlayer player;
        ASSERT_TRUE(player.Ready());
        for (int f = 0; f < kFrames; ++f) player.Write(kFrame * 2, burst.data() + size_t(f) * kFrame);
        ASSERT_LE(player.QueuedBytes(), uint32_t(kBacklogSamples) * 2);
        Drain(player);
    }
    auto played = Played();
    while (!played.empty() && played.back() == 0) played.pop_back();
    ASSERT_FALSE(played.empty());
    const size_t frames = played.size() / 2;
    // The device may have taken a buffer or two of the oldest sound before
    // the backlog filled; everything after that is the burst's end, in order.
    constexpr size_t kSlack = 2048;
    EXPECT_LE(frames, size_t(kBacklogSamples) + kSlack) << "seconds of lag: " << double(frames) / kSampleRate;
    ASSERT_GE(frames, size_t(kBacklogSamples) - kSlack);
    const size_t tail = size_t(kBacklogSamples) - kSlack;
    for (size_t k = 1; k <= tail; ++k) {
        ASSERT_EQ(played[(frames - k) * 2], burst[burst.size() - k]) << "sample " << k << " from the end";
        ASSERT_EQ(played[(frames - k) * 2 + 1], burst[burst.size() - k]) << "sample " << k << " from the end";
    }
}

TEST_F(AudioOutput, WithoutADeviceWritesAreIgnored) {
    ::setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
    WaveOutPlayer player;
    EXPECT_FALSE(player.Ready());
    const int16_t samples[4] = {1, 2, 3, 4};
    EXPECT_EQ(player.Write(8, samples), 0);
    EXPECT_EQ(player.SetVolume(10, 10), 0);
    EXPECT_EQ(player.VolumePercent(), 0);
}

}  // namespace
