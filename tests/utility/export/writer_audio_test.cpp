// Audio through both AVI writers: every kind the engine delivers, read back
// by ffprobe and ffmpeg; big-endian PCM stored little-endian; audio of
// another kind in the middle of an export left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviFrameWriter.h"
#include "utility/export/AviWriter.h"

namespace {

using namespace exporttest;

// The audio stream's bytes as ffmpeg reads them out of the file.
Bytes StoredAudio(const std::string& path) {
    // The stream is copied, not decoded, so a test sees the stored bytes themselves. Error output
    // is dropped, so a failed read shows up only as missing bytes, which the callers' size and
    // count checks catch.
    const std::string data =
        Shell("ffmpeg -v error -nostdin -i '" + path + "' -map 0:a -c copy -f data - 2>/dev/null");
    return Bytes(data.begin(), data.end());
}

// Holds a factory rather than a writer, because each export needs a fresh writer with no state
// left from the one before.
struct WriterKind {
    const char* name;
    std::function<std::unique_ptr<korvane::CExportWriter>()> make;
};
const WriterKind kWriters[] = {
    {"AVI writer", [] { return std::make_unique<korvane::CMyAVIWriter>(); }},
    {"AVI frame writer", [] { return std::make_unique<korvane::CMyAVIFrameWriter>(); }},
};

class ExportAudioTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

// Three seconds of 25 fps Motion JPEG with three seconds of audio in 40 ms frames.
TEST_F(ExportAudioTest, EveryAudioKindIsStoredAndReadBack) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 75);
    ASSERT_EQ(clip.size(), 75u);
    // The first fields describe what is fed, codec and bytesPerSecond what the file must hold. At
    // 8000 samples a second, 40 ms is 320 samples: 320 bytes at 8 bits each, 640 at 16, 160 at 4
    // and 120 at 3. G.726 is expected back as 16-bit PCM, hence 16000 bytes a second for it too.
    const struct {
        const char* what;
        uint8_t type;
        const char* coder;
        const char* muxer;
        size_t frameBytes;  // 40 ms
        const char* codec;
        int bytesPerSecond;
    } kKinds[] = {
        {"A-law", media::kFrameG711A, "pcm_alaw", "alaw", 320, "pcm_alaw", 8000},
        {"mu-law", media::kFrameG711U, "pcm_mulaw", "mulaw", 320, "pcm_mulaw", 8000},
        {"PCM little-endian", media::kFramePcmLE, "pcm_s16le", "s16le", 640, "pcm_s16le", 16000},
        {"PCM big-endian", media::kFramePcm, "pcm_s16be", "s16be", 640, "pcm_s16le", 16000},
        {"G.726 32 kbit/s", media::kFrameG726_32, "g726le -b:a 32k", "g726le", 160, "pcm_s16le", 16000},
        {"G.726 24 kbit/s", media::kFrameG726_24, "g726le -b:a 24k", "g726le", 120, "pcm_s16le", 16000},
    };
    const Bytes littleEndianTone = Tone(folder.path, "pcm_s16le", "s16le", 3);
    std::vector<Bytes> tones;
    // Made once and shared by both writers; the order must stay that of kKinds, since both are
    // indexed by the same number.
    for (const auto& k : kKinds) tones.push_back(Tone(folder.path, k.coder, k.muxer, 3));
    for (const auto& writerKind : kWriters) {
        for (size_t kind = 0; kind < std::size(kKinds); ++kind) {
            const auto& k = kKinds[kind];
            SCOPED_TRACE(std::string(writerKind.name) + ", " + k.what);
            const Bytes& tone = tones[kind];
            // Guards the slicing below, which reads 75 frames: for A-law, 75 * 320 = 24000 bytes.
            ASSERT_GE(tone.size(), k.frameBytes * 75);
            const std::string path = At("audio.avi");
            auto writer = writerKind.make();
            ASSERT_TRUE(writer->Open(path.c_str()));
            for (uint32_t i = 0; i < 75; ++i) {
                ASSERT_EQ(Feed(*writer, Video(media::kFrameJpeg, clip[i], int64_t{i} * 40, 1 + i)), 1);
                const Bytes chunk(tone.begin() + i * k.frameBytes, tone.begin() + (i + 1) * k.frameBytes);
                ASSERT_EQ(Feed(*writer, Audio(k.type, chunk, int64_t{i} * 40)), 1) << i;
            }
            // The file is read back only after closing, which is also when the last second has to
            // be complete.
            writer->Close();

            Probe probe = ProbeFile(path);
            EXPECT_EQ(probe.audio["codec_name"], k.codec);
            EXPECT_EQ(probe.audio["sample_rate"], "8000");
            EXPECT_EQ(probe.audio["channels"], "1");
            // Whole seconds, the last one under way included.
            EXPECT_EQ(probe.audioBytes, int64_t{3} * k.bytesPerSecond);
            EXPECT_EQ(DecodeErrors(path), "");
            EXPECT_TRUE(GstReads(path, true));
            const Bytes stored = StoredAudio(path);
            if (k.type == media::kFramePcm) {
                // Stored as the little-endian samples of the same tone.
                ASSERT_GE(stored.size(), 32000u);
                // Compares the first 32000 bytes, two seconds of 16-bit samples. Unswapped bytes
                // would fail here although the codec name and size looked right.
                EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 32000, littleEndianTone.begin()));
            }
            // G.726 is lossy, so its samples can't be compared byte for byte; a peak well above
            // zero shows that sound, not silence, was stored.
            if (std::string(k.codec) == "pcm_s16le") {
                int peak = 0;
                // Covers at most the first second, 8000 samples. The low byte comes first, and the
                // cast restores the sign: bytes 00 FF give 0xFF00, which is -256.
                for (size_t i = 0; i + 1 < std::min<size_t>(stored.size(), 16000); i += 2)
                    peak = std::max(peak, std::abs(int(int16_t(stored[i] | stored[i + 1] << 8))));
                EXPECT_GT(peak, 1000);
            }
        }
    }
}

// An A-law export that meets a mu-law frame keeps only A-law in its stream.
TEST_F(ExportAudioTest, AudioOfAnotherKindMidExportIsLeftOut) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 75);
    for (const auto& writerKind : kWriters) {
        SCOPED_TRACE(writerKind.name);
        const std::string path = At("mixed.avi");
        auto writer = writerKind.make();
        ASSERT_TRUE(writer->Open(path.c_str()));
        for (uint32_t i = 0; i < 75; ++i) {
            ASSERT_EQ(Feed(*writer, Video(media::kFrameJpeg, clip[i], int64_t{i} * 40, 1 + i)), 1);
            // One frame, at 1200 ms, differs in both kind and fill byte, so any of it that reached
            // the file could be found by value.
            const bool other = i == 30;
            const Bytes chunk(320, other ? 0x77 : 0x11);
            // The frame left out still returns 1: a change of audio kind is not an error to the
            // caller.
            ASSERT_EQ(Feed(*writer, Audio(other ? media::kFrameG711U : media::kFrameG711A, chunk, int64_t{i} * 40)),
                      1);
        }
        writer->Close();
        Probe probe = ProbeFile(path);
        EXPECT_EQ(probe.audio["codec_name"], "pcm_alaw");
        const Bytes stored = StoredAudio(path);
        EXPECT_EQ(std::count(stored.begin(), stored.end(), 0x77), 0);
        // The 74 A-law frames carry 23680 such bytes; the bound is loose and only proves that
        // audio went on being stored.
        EXPECT_GT(std::count(stored.begin(), stored.end(), 0x11), 8000);
    }
}

// Audio that starts after 50 samples at 25 fps begins with two silent seconds.
TEST_F(ExportAudioTest, LateAudioStartsWithSilence) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 75);
    const std::string path = At("late.avi");
    korvane::CMyAVIWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    for (uint32_t i = 0; i < 75; ++i) {
        // Frame 50 is at 2000 ms, so 25 audio frames follow, 8000 bytes or one second.
        if (i >= 50) {
            ASSERT_EQ(Feed(writer, Audio(media::kFrameG711A, Bytes(320, 0x11), int64_t{i} * 40)), 1);
        }
        ASSERT_EQ(Feed(writer, Video(media::kFrameJpeg, clip[i], int64_t{i} * 40, 1 + i)), 1);
    }
    writer.Close();
    const Bytes stored = StoredAudio(path);
    // Two seconds of silence plus one of audio, 24000 bytes; stopping here on a mismatch keeps the
    // reads below in range.
    ASSERT_EQ(stored.size(), 3u * 8000);
    EXPECT_TRUE(std::all_of(stored.begin(), stored.begin() + 16000, [](uint8_t b) { return b == 0; }));
    // The first byte fed must directly follow the silence, or sound and picture would be out of
    // step.
    EXPECT_EQ(stored[16000], 0x11);
}

}  // namespace
