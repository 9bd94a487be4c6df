// The sound output beyond 8 kHz mono, the microphone, and WAV files, against
// SDL's disk driver (which plays to and captures from files) and ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/audio/AudioCapture.h"
#include "pipeline/audio/WaveOutPlayer.h"
#include "platform/avi/WaveFile.h"
#include "tests/pipeline/audio_support.h"
#include "tests/support/TestFolder.h"

using namespace pipeline::audio;

namespace {

// Each test gets a new fixture and so its own folder. The SDL variables must be set before a test
// opens a player or a capture, which is why SetUp does it; they belong to the process, and the
// next SetUp overwrites them.
class AudioFormats : public ::testing::Test {
protected:
    void SetUp() override {
        played = folder.path + "/played.raw";
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
        // The largest value the argument can hold: the playback test compares samples exactly, so
        // the volume must not scale them.
        SetDeviceVolume(0xFFFFFFFFu);
    }
    // Waits at most 3000 x 10 ms, about 30 seconds, and then returns even if bytes are still
    // queued; the caller's count of played samples has to catch that.
    static void Drain(WaveOutPlayer& player) {
        for (int i = 0; i < 3000 && player.QueuedBytes() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // An empty queue only says that the player handed its bytes on, so the device gets a
        // little longer to write the last of them to the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Appends everything, waiting for room as a file player does.
    static void AppendAll(WaveOutPlayer& player, const std::vector<int16_t>& frames) {
        // Append counts in bytes, not samples, so progress is kept in bytes too: 100 samples are
        // 200 bytes.
        const auto* bytes = reinterpret_cast<const uint8_t*>(frames.data());
        size_t done = 0;
        const size_t total = frames.size() * 2;
        while (done < total) {
            // A full backlog may take 0 bytes, which only means trying again after the sleep; a
            // negative result is a refusal. The assertion leaves this helper alone, and the
            // calling test runs on.
            const long taken = player.Append(bytes + done, total - done);
            ASSERT_GE(taken, 0);
            done += static_cast<size_t>(taken);
            if (done < total) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<int16_t> Played() const {
        auto samples = audiotest::ReadSamples(played);
        size_t first = 0;
        while (first < samples.size() && samples[first] == 0) ++first;
        // Rounds down to an even index so that the result starts with a left sample. If the first
        // sound is at index 7, the left sample at 6 was itself zero and is kept; otherwise all
        // later pairs would be swapped.
        first &= ~size_t{1};
        return {samples.begin() + static_cast<long>(first), samples.end()};
    }

    testing_support::TestFolder folder;
    std::string played;
};

// Every frame arrives, in order and unchanged, at any rate and channel count,
// even when far more is handed over than the backlog holds.
TEST_F(AudioFormats, AppendedFramesPlayWholeAtTheirRateAndChannels) {
    struct Row {
        int rate;
        int channels;
    };
    for (const Row& row : {Row{44100, 2}, Row{22050, 1}, Row{48000, 2}}) {
        const int frames = row.rate / 2;  // half a second; the backlog holds a fifth of it
        std::vector<int16_t> sound(static_cast<size_t>(frames) * row.channels);
        // Values run from 100 to at most 19999 + 100 + 7 = 20106, so they fit 16 bits and are
        // never zero, which the filtering below depends on. Sample 0 is 100 and sample 1 is 31 +
        // 100 + 7 = 138.
        for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<int16_t>((i * 31) % 20000 + 100 + (i & 1) * 7);
        {
            // The inner scope destroys the player before the file it played into is read.
            WaveOutPlayer player(OutputFormat{row.rate, row.channels, 100});
            ASSERT_TRUE(player.Ready());
            EXPECT_EQ(player.Format().rate, row.rate);
            AppendAll(player, sound);
            Drain(player);
        }
        // No sample is silence, so a stall of this busy machine that left
        // the device without sound shows as zeros between them, not a loss.
        std::vector<int16_t> out;
        for (int16_t s : Played())
            if (s != 0) out.push_back(s);
        // The device side is stereo for every row, so the 11025 mono frames of the 22050 Hz row
        // must also give 22050 samples.
        ASSERT_GE(out.size(), static_cast<size_t>(frames) * 2) << row.rate;
        for (int f = 0; f < frames; ++f) {
            const int16_t left = sound[static_cast<size_t>(f) * row.channels];
            // With one channel the added offset is 0, so right equals left and the mono sample is
            // expected on both sides.
            const int16_t right = sound[static_cast<size_t>(f) * row.channels + row.channels - 1];
            ASSERT_EQ(out[2 * f], left) << row.rate << " frame " << f;
            ASSERT_EQ(out[2 * f + 1], right) << row.rate << " frame " << f;
        }
    }
}

TEST_F(AudioFormats, AppendTakesOnlyWhatFitsAndFormatsOutOfReachAreRefused) {
    WaveOutPlayer player(OutputFormat{8000, 2, 100});  // 800 frames
    ASSERT_TRUE(player.Ready());
    // 20000 samples are 10000 stereo frames or 40000 bytes, far above the 3200 bytes that 100 ms
    // at 8000 Hz can hold, so Append has to cut the request short.
    std::vector<int16_t> lots(20000, 5);
    const long first = player.Append(lots.data(), lots.size() * 2);
    EXPECT_GT(first, 0);
    EXPECT_LE(first, 800 * 4);
    EXPECT_EQ(first % 4, 0);  // whole frames only
    EXPECT_LE(player.QueuedBytes(), 800u * 4);
    for (const OutputFormat& bad : {OutputFormat{8000, 3, 100}, OutputFormat{8000, 0, 100}, OutputFormat{10, 1, 100}}) {
        WaveOutPlayer refused(bad);
        EXPECT_FALSE(refused.Ready());
        // A refused player answers -1, which keeps it apart from the 0 of a full backlog.
        EXPECT_EQ(refused.Append(lots.data(), 8), -1);
    }
}

// The microphone is the disk driver's input file: every byte of it comes to
// the callback in order, in blocks of 4096.
TEST_F(AudioFormats, TheMicrophoneDeliversItsSamplesInOrder) {
    const std::string input = folder.path + "/microphone.raw";
    std::string spoken;
    // Three blocks, 12288 bytes. The i / 256 term shifts the pattern every 256 bytes: byte 0 is 0,
    // byte 256 is 1 and byte 4096 is 16, so a lost or swapped block cannot look like the right
    // one.
    for (int i = 0; i < 3 * 4096; ++i) spoken.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // capture opens it.
    std::ofstream(input, std::ios::binary) << spoken;
    ::setenv("SDL_DISKAUDIOFILEIN", input.c_str(), 1);

    std::mutex lock;
    std::string heard;
    std::vector<size_t> blocks;
    // Declared after the mutex and the buffers its callback refers to, so it is destroyed before
    // them, also when an assertion ends the test early.
    AudioCapture capture;
    ASSERT_TRUE(capture.Open([&](const uint8_t* data, size_t length) {
        std::lock_guard guard(lock);
        heard.append(reinterpret_cast<const char*>(data), length);
        blocks.push_back(length);
    }));
    EXPECT_FALSE(capture.Open({}));  // open already
    ASSERT_TRUE(capture.Start());
    // Polls for up to about 30 seconds; the lock is released before each sleep so that the
    // callback can get in.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard guard(lock);
            if (heard.size() >= spoken.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // From here on the buffers are read without the lock, which relies on no callback running once
    // Close has returned.
    capture.Close();
    EXPECT_FALSE(capture.IsOpen());
    // More may have arrived than was spoken, because the capture runs on until the loop notices;
    // only the leading part is compared.
    ASSERT_GE(heard.size(), spoken.size());
    EXPECT_EQ(heard.substr(0, spoken.size()), spoken);
    for (size_t length : blocks) EXPECT_EQ(length, kCaptureBlockBytes);

    ::setenv("SDL_DISKAUDIOFILEIN", (folder.path + "/none.raw").c_str(), 1);
    // With no input file there is no device to open, and Start on a capture that never opened must
    // fail as well.
    AudioCapture none;
    EXPECT_FALSE(none.Open({}));
    EXPECT_FALSE(none.Start());
}

// WAV files of several kinds as ffmpeg writes them: the format, and the
// samples equal to ffmpeg's own decoding of the file.
TEST_F(AudioFormats, WavFilesReadAsFfmpegWritesThem) {
    struct Row {
        const char* codec;
        int rate;
        int channels;
        uint16_t formatTag;  // as stored
        uint16_t bits;
    };
    const Row kRows[] = {
        {"pcm_s16le", 8000, 1, 1, 16},
        {"pcm_u8", 11025, 2, 1, 8},
        {"pcm_s16le", 96000, 2, 0xFFFE, 16},  // above 48 kHz: the extensible record
        {"pcm_s24le", 8000, 1, 0xFFFE, 24},
    };
    for (const Row& row : kRows) {
        const std::string wav = folder.path + "/t.wav", raw = folder.path + "/t.raw";
        const std::string make = "ffmpeg -v error -y -f lavfi -i sine=frequency=500:duration=0.1:sample_rate=" +
                                 std::to_string(row.rate) + " -ac " + std::to_string(row.channels) + " -c:a " +
                                 row.codec + " '" + wav + "'";
        ASSERT_EQ(audiotest::Run(make), 0) << make;
        // Copying the stream into the data format writes the stored bytes without converting them,
        // so 24-bit samples stay three bytes each and the comparison below is byte for byte.
        ASSERT_EQ(audiotest::Run("ffmpeg -v error -y -i '" + wav + "' -map 0:a -c copy -f data '" + raw + "'"), 0);
        const auto wave = platform::avi::ReadWaveFile(wav);
        ASSERT_TRUE(wave) << row.codec;
        EXPECT_EQ(wave->format.formatTag, row.formatTag) << row.codec;
        // The stored tag stays in format, while sampleFormat tells what the samples really are:
        // the extensible rows store 0xFFFE and still must come out as PCM.
        EXPECT_EQ(wave->sampleFormat, platform::avi::kWaveFormatPcm) << row.codec;
        EXPECT_EQ(wave->format.samplesPerSec, static_cast<uint32_t>(row.rate));
        EXPECT_EQ(wave->format.channels, row.channels);
        EXPECT_EQ(wave->format.bitsPerSample, row.bits);
        EXPECT_EQ(wave->samples, audiotest::ReadFile(raw)) << row.codec;
    }
}

TEST_F(AudioFormats, BrokenWavFilesAreRefused) {
    const std::string wav = folder.path + "/t.wav";
    ASSERT_EQ(audiotest::Run("ffmpeg -v error -y -f lavfi -i sine=duration=0.1:sample_rate=8000 -c:a pcm_s16le '" +
                             wav + "'"),
              0);
    // The intact file is the base of the damaged copies, each with one thing wrong, so a refusal
    // can be traced to that one change.
    const std::vector<uint8_t> whole = audiotest::ReadFile(wav);
    ASSERT_GT(whole.size(), 100u);
    auto written = [&](const std::string& name, std::vector<uint8_t> bytes) {
        const std::string path = folder.path + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    std::vector<uint8_t> notWave = whole;
    notWave[8] = 'A';  // RIFF form "AAVE"
    std::vector<uint8_t> noData = whole;
    // The search starts at 12, past the RIFF tag, the size and the form name. Changing the first
    // letter leaves a well-formed chunk under an unknown name.
    for (size_t i = 12; i + 4 <= noData.size(); ++i)
        if (std::equal(noData.begin() + static_cast<long>(i), noData.begin() + static_cast<long>(i) + 4, "data"))
            noData[i] = 'x';
    std::vector<uint8_t> huge = whole;  // a data size beyond the file
    for (size_t i = 12; i + 8 <= huge.size(); ++i)
        if (std::equal(huge.begin() + static_cast<long>(i), huge.begin() + static_cast<long>(i) + 4, "data")) {
            // The size follows the four-letter name, lowest byte first, so these bytes read
            // 0x7FFFFFFF, the largest value that is still positive as a signed 32-bit number.
            huge[i + 4] = huge[i + 5] = huge[i + 6] = 0xFF;
            huge[i + 7] = 0x7F;
        }
    // The cut copy loses 40 of its 1600 sample bytes (800 samples of 16 bits), so its header
    // promises more than the file holds.
    const std::string cases[] = {
        written("cut.wav", {whole.begin(), whole.end() - 40}),
        written("notwave.wav", notWave),
        written("nodata.wav", noData),
        written("huge.wav", huge),
        written("empty.wav", {}),
        folder.path + "/missing.wav",
        folder.path,  // a folder
    };
    for (const std::string& path : cases) EXPECT_FALSE(platform::avi::ReadWaveFile(path)) << path;
    // The same intact file: its 1600 bytes of samples exceed the limit of 100, so the limit alone
    // causes the refusal.
    EXPECT_FALSE(platform::avi::ReadWaveFile(wav, 100));  // more data than allowed
}

}  // namespace
