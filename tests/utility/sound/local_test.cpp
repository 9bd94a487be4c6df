// Local sound against SDL's disk driver, which writes what the device played
// to a file: beeps are counted and their pitch measured from the samples,
// and WAV and MP3 files made by ffmpeg are heard as many times as asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/WaveOutPlayer.h"
#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "utility/sound/LocalSound.h"

namespace {

using korvane::sound::CLocalSound;

// Plays sounds through CLocalSound with the device's output diverted to a file, then judges that
// file. A test starts a sound and polls the running flags until they clear; where sound is
// expected, a block then destroys the player before Channels reads the file. Bursts turns a
// channel into separate tones with length and pitch, while NonZero drops silence so that plays can
// be compared sample by sample. ReadSamples, the base of both, joins bytes in little-endian pairs;
// an odd last byte is dropped and a missing file gives no samples.
std::vector<int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<int16_t> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return samples;
}

// One stretch of sound between silences, in frames of the device.
struct Burst {
    size_t first = 0;
    size_t frames = 0;
    double hertz = 0;
};

// Sounds in a channel at `rate`, apart where at least 40 ms are quiet.
std::vector<Burst> Bursts(const std::vector<int16_t>& channel, int rate) {
    constexpr int kQuiet = 300;
    // A sine passes through quiet samples twice in each cycle, so only a run this long ends a
    // burst: 320 samples at 8000 Hz.
    const size_t gap = static_cast<size_t>(rate) * 40 / 1000;
    std::vector<Burst> bursts;
    size_t i = 0;
    while (i < channel.size()) {
        while (i < channel.size() && std::abs(channel[i]) <= kQuiet) ++i;
        if (i == channel.size()) break;
        Burst burst;
        burst.first = i;
        size_t last = i, quiet = 0;
        for (; i < channel.size() && quiet < gap; ++i) {
            if (std::abs(channel[i]) > kQuiet) {
                last = i;
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        // Counts both ends and leaves out the quiet run that ended the loop: first 100 and last
        // 1059 make 960 frames.
        burst.frames = last - burst.first + 1;
        int rising = 0;
        for (size_t k = burst.first + 1; k <= last; ++k)
            if (channel[k - 1] < 0 && channel[k] >= 0) ++rising;
        // Upward zero crossings per second: 90 of them in 960 frames at 8000 Hz give 750.
        burst.hertz = rising * static_cast<double>(rate) / static_cast<double>(burst.frames);
        bursts.push_back(burst);
    }
    return bursts;
}

class LocalSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL takes its driver and this file's name from the environment, so both are set before a
        // test makes a player.
        played = folder.path + "/played.raw";
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
        // Full level, because the WAV test compares the played samples with the source exactly.
        pipeline::audio::SetDeviceVolume(0xFFFFFFFFu);
    }

    // An ffmpeg-made tone; its path.
    std::string Tone(const std::string& name, int hertz, double seconds, int rate, const std::string& codec) {
        const std::string path = folder.path + "/" + name;
        const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(hertz) +
                                    ":duration=" + std::to_string(seconds) + ":sample_rate=" + std::to_string(rate) +
                                    " -ac 1 -c:a " + codec + " '" + path + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    // The left and right channels the device played.
    void Channels(std::vector<int16_t>& left, std::vector<int16_t>& right) const {
        const std::vector<int16_t> samples = ReadSamples(played);
        // Samples alternate left and right. Both vectors are appended to, not cleared, so callers
        // pass empty ones.
        for (size_t i = 0; i + 1 < samples.size(); i += 2) {
            left.push_back(samples[i]);
            right.push_back(samples[i + 1]);
        }
    }

    template <class Busy>
    static bool WaitWhile(Busy busy) {
        // At most 6000 waits of 10 ms, about a minute. The flag is asked once more afterwards, so
        // false means still busy.
        for (int i = 0; i < 6000 && busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !busy();
    }

    // Also drops zeros inside a tone, so both sides of a comparison must pass through it.
    static std::vector<int16_t> NonZero(const std::vector<int16_t>& samples) {
        std::vector<int16_t> kept;
        for (int16_t s : samples)
            if (s != 0) kept.push_back(s);
        return kept;
    }

    testing_support::TestFolder folder;
    std::string played;
    korvane_test::EventRecorder events;
};

TEST_F(LocalSoundTest, BeepsAreCountedTonesOf750Hertz) {
    {
        CLocalSound sound(events);
        sound.PlaySystemSound("3", "120", "250");
        sound.PlaySystemSound("9", "500", "500");  // a series runs: nothing changes
        ASSERT_TRUE(WaitWhile([&] { return sound.BeepsRunning(); }));
    }
    std::vector<int16_t> left, right;
    Channels(left, right);
    EXPECT_EQ(left, right);
    const std::vector<Burst> bursts = Bursts(left, korvane::sound::kBeepRate);
    // Three, not twelve: the second call neither added its nine beeps nor replaced the first
    // series.
    ASSERT_EQ(bursts.size(), 3u);
    for (const Burst& burst : bursts) {
        EXPECT_NEAR(burst.hertz, 750.0, 10.0);
        // 120 ms of tone, less the quiet edges of its first and last cycles.
        EXPECT_NEAR(static_cast<double>(burst.frames), 0.120 * korvane::sound::kBeepRate, 60.0);
    }
}

TEST_F(LocalSoundTest, NumbersThatAreNoNumbersSoundNothing) {
    CLocalSound sound(events);
    sound.PlaySystemSound("many", "200", "100");
    sound.PlayLocalSound(Tone("a.wav", 440, 0.2, 8000, "pcm_s16le"), "twice");
    ASSERT_TRUE(WaitWhile([&] { return sound.BeepsRunning() || sound.LocalSoundRunning(); }));
    std::vector<int16_t> left, right;
    Channels(left, right);
    // A file that was never written passes as well, since ReadSamples then gives nothing.
    EXPECT_TRUE(NonZero(left).empty());
}

// The WAV file's own samples come out of the device, once per play, on both
// channels at the full level.
TEST_F(LocalSoundTest, AWavFilePlaysItsSamplesAsOftenAsAsked) {
    const std::string wav = Tone("tone.wav", 440, 0.25, 8000, "pcm_s16le");
    const std::string raw = folder.path + "/tone.raw";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i '" + wav + "' -f s16le -c:a pcm_s16le '" + raw + "'").c_str()), 0);
    const std::vector<int16_t> tone = NonZero(ReadSamples(raw));
    // A quarter second at 8000 Hz is 2000 samples, some of them zero. The bound keeps two empty
    // lists from passing as equal.
    ASSERT_GT(tone.size(), 1500u);
    struct Row {
        const char* how;
        int plays;
    };
    for (const Row& row : {Row{"PlayAudioFile", 2}, Row{"PlayLocalSound", 3}}) {
        {
            CLocalSound sound(events);
            if (std::string(row.how) == "PlayAudioFile") {
                ASSERT_TRUE(sound.PlayAudioFile(wav, row.plays, 99999, 150));
            } else {
                sound.PlayLocalSound(wav, std::to_string(row.plays));
            }
            ASSERT_TRUE(WaitWhile([&] { return sound.FilePlaying() || sound.LocalSoundRunning(); }));
        }
        std::vector<int16_t> left, right;
        Channels(left, right);
        EXPECT_EQ(left, right) << row.how;
        std::vector<int16_t> expected;
        // Silence is gone from both sides, so the plays must follow one another directly. The file
        // has to hold this row's plays only: three for the second row, not five.
        for (int i = 0; i < row.plays; ++i) expected.insert(expected.end(), tone.begin(), tone.end());
        EXPECT_EQ(NonZero(left), expected) << row.how;
    }
}

TEST_F(LocalSoundTest, AnMp3FilePlaysAtMostTenTimesWithItsPauses) {
    const std::string mp3 = Tone("tone.mp3", 1000, 0.12, 44100, "libmp3lame");
    {
        CLocalSound sound(events);
        ASSERT_TRUE(sound.PlayAudioFile(mp3, 25, 0, 150));
        ASSERT_TRUE(WaitWhile([&] { return sound.FilePlaying(); }));
    }
    std::vector<int16_t> left, right;
    Channels(left, right);
    const std::vector<Burst> bursts = Bursts(left, 44100);
    // Twenty-five plays were asked for and ten are heard. Each pause must outlast the 40 ms of
    // Bursts, or two plays would count as one.
    ASSERT_EQ(bursts.size(), 10u);
    for (const Burst& burst : bursts) EXPECT_NEAR(burst.hertz, 1000.0, 15.0);
}

TEST_F(LocalSoundTest, FilesThatCannotPlayAreRefusedAndOnePlayAtATime) {
    // Long enough to be still playing when the last test step asks for it a second time.
    const std::string wav = Tone("long.wav", 440, 1.5, 8000, "pcm_s16le");
    const std::string wav24 = Tone("deep.wav", 440, 0.2, 8000, "pcm_s24le");
    const std::string upper = folder.path + "/tone.MP3";
    std::system(("cp '" + Tone("t.mp3", 440, 0.2, 44100, "libmp3lame") + "' '" + upper + "'").c_str());
    struct Row {
        std::string path;
        bool accepted;
    };
    const Row kRows[] = {
        {upper, false},                          // the extension is compared as written
        {folder.path + "/none.wav", false},      // a WAV file is read at once
        {folder.path + "/none.mp3", true},       // an MP3 file only when it plays
        {wav24, false},                          // a format the output cannot play
        {folder.path + "/tone.ogg", false},
        {"a", false},
    };
    CLocalSound sound(events);
    for (const Row& row : kRows) {
        EXPECT_EQ(sound.PlayAudioFile(row.path, 1, 0, 0), row.accepted) << row.path;
        // Without this wait, an accepted row still playing could make the next one be refused for
        // the wrong reason.
        ASSERT_TRUE(WaitWhile([&] { return sound.FilePlaying(); }));
    }
    ASSERT_TRUE(sound.PlayAudioFile(wav, 1, 0, 0));
    EXPECT_FALSE(sound.PlayAudioFile(wav, 1, 0, 0));  // the first goes on
    EXPECT_TRUE(sound.FilePlaying());
}

}  // namespace
