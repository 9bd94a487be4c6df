// The AVI recorder through the exported F* functions, fed real coded frames;
// its files are checked by ffprobe (streams and packets), GStreamer's
// avidemux and the AVI playback adapter: frames land at the time they were
// taken in every coding (fillers in gaps), one-second audio chunks with
// silence where none came, and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/adapters/file/AVIADP.h"
#include "pipeline/recorder/BasFADP.h"
#include "platform/avi/AviFile.h"
#include "tests/pipeline/recorder/support.h"
#include "tests/support/TestFolder.h"

using namespace rectest;
using namespace media;

namespace {

// One run of the parameterized tests: the codec name given to MakeClip, the type put into the
// frame headers, the tag ffprobe must report for the stream, and the value expected in the
// summary's keyOrMarker.
struct Coding {
    const char* codec;
    uint8_t type;
    const char* tag;
    int32_t marker;  // -2: not checked
};

const Coding kCodings[] = {
    {"mpeg4", kFrameMpeg4, "DX50", -2},
    {"h264", kFrameH264, "H264", 0},
    {"mjpeg", kFrameJpeg, "MJPG", 1},
};

// Gives each test its own recorder and folder. Members are destroyed in reverse order, so the
// library goes before the folder that holds its files.
class AviRecorderTest : public ::testing::TestWithParam<Coding> {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.Loaded());
        recorder_ = lib_.api.FCreate(1);
        ASSERT_NE(nullptr, recorder_);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so there may be no
        // recorder to release.
        if (recorder_) lib_.api.FExit(recorder_);
    }
    // Hands back the recorder's own answer, which the tests tell apart: header plus payload size
    // for a stored frame, 1 for one taken but not stored, 0 for one refused and -1 when no file is
    // open.
    int Write(const std::vector<uint8_t>& frame) {
        return lib_.api.FWriteData(recorder_, frame.data(), static_cast<int>(frame.size()));
    }
    // The shell appends the exit status to the output, so a caller looks for rc=0 in the text.
    static std::string Gst(const std::string& path) {
        return Shell("gst-launch-1.0 -q filesrc location='" + path + "' ! avidemux ! fakesink 2>&1; echo rc=$?");
    }
    // The video buffers GStreamer's demuxer pushes, in order: size and the
    // decoding time in milliseconds.
    static std::vector<std::pair<int, int>> GstVideoBuffers(const std::string& path) {
        std::vector<std::pair<int, int>> buffers;
        const std::string out = Shell("gst-launch-1.0 -v filesrc location='" + path +
                                      "' ! avidemux ! fakesink silent=false 2>&1");
        for (const auto& line : Lines(out)) {
            static const std::string kMarker = "chain   ******* (fakesink0:sink) (";
            const auto chain = line.find(kMarker);
            if (chain == std::string::npos) continue;
            const auto dts = line.find("dts: 0:00:");
            if (dts == std::string::npos) continue;
            // The marker is ten characters long and already covers hours and minutes, so this only
            // works for clips under a minute. The twelve characters after it are seconds with nine
            // decimals: "00.600000000" becomes 600. Adding 0.5 rounds, so that a value just below
            // a whole millisecond is not cut down.
            const double seconds = std::stod(line.substr(dts + 10, 12));
            buffers.emplace_back(std::stoi(line.substr(chain + kMarker.size())),
                                 static_cast<int>(seconds * 1000 + 0.5));
        }
        return buffers;
    }

    testing_support::TestFolder folder_;
    Library lib_;
    void* recorder_ = nullptr;
};

// Six frames are spread over one second with holes between them, and four readers must agree on
// the result: the summary, ffprobe, GStreamer and the playback adapter. At 100 ms a sample the
// frames belong in slots 0, 1, 2, 6, 7 and 10, which leaves 3, 4, 5, 8 and 9 to fillers.
TEST_P(AviRecorderTest, FramesLandAtTheirTimeWithFillersInGaps) {
    const Coding& coding = GetParam();
    const auto clip = MakeClip(folder_.path, coding.codec, 320, 240, 6);
    ASSERT_EQ(6u, clip.size());
    const std::string path = folder_.path + "/gaps.avi";
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr));
    EXPECT_EQ(0, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr)) << "already recording";
    // 9 frames per second: the stream runs at 10, one sample per 100 ms.
    const int64_t times[] = {0, 100, 200, 600, 700, 1000};
    // Each call returns the 44 bytes of frame header plus the payload, although only the payload
    // becomes a sample in the file.
    for (size_t i = 0; i < clip.size(); ++i)
        EXPECT_EQ(static_cast<int>(44 + clip[i].size()), Write(Frame(coding.type, clip[i], times[i], 70, 9)));
    recorder::RecordSummary summary;
    // Filled with a pattern first, so that the fields FStopRecord does not write can be recognized
    // afterwards.
    std::memset(&summary, 0xEE, sizeof summary);
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, &summary));

    EXPECT_EQ(kT0, summary.firstTime);
    // Summary times are in whole seconds: the last frame was taken 1000 ms after the first.
    EXPECT_EQ(kT0 + 1, summary.lastTime);
    EXPECT_EQ(20, summary.zoneIndex);
    EXPECT_EQ(0xEE, summary.zone9[0]) << "left as the caller had it";
    EXPECT_EQ(0xEEEEEEEEu, summary.reserved20);
    EXPECT_EQ(7u, summary.videoFrames);
    if (coding.marker != -2) {
        EXPECT_EQ(coding.marker, summary.keyOrMarker);
    }
    EXPECT_EQ(std::filesystem::file_size(path), summary.bytes);

    const auto streams = Lines(
        Shell("ffprobe -v error -show_entries stream=codec_tag_string,width,height,r_frame_rate -of csv=p=0 '" +
              path + "'"));
    // A single line, as no audio was written and so no audio stream may appear.
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(std::string(coding.tag) + ",320,240,10/1", streams[0]);
    // Sample by sample: each frame at the slot of its time, fillers between
    // (a repeat VOP, an empty sample, or the JPEG before again).
    std::vector<int> expected;
    // Index of the next frame not yet placed. For H.264 sizes a to f the list becomes a, b, c, 0,
    // 0, 0, d, e, 0, 0, f. The JPEG branch can read the last entry because slot 0 always holds a
    // frame.
    size_t next = 0;
    for (int slot = 0; slot <= 10; ++slot) {
        if (next < clip.size() && times[next] / 100 == slot) {
            expected.push_back(static_cast<int>(clip[next++].size()));
        } else if (coding.type == kFrameMpeg4) {
            expected.push_back(7);
        } else if (coding.type == kFrameJpeg) {
            expected.push_back(expected.back());
        } else {
            expected.push_back(0);
        }
    }
    // Starts at zero, so a slot for which ffprobe lists no packet counts as an empty sample.
    std::vector<int> fromProbe(11, 0);
    const std::string probe = Shell("ffprobe -v error -show_entries packet=dts,size -of csv=p=0 '" + path + "'");
    for (const auto& line : Lines(probe)) {
        const auto comma = line.find(',');
        // Text such as "N/A" would make stoi throw; this fails the test with ffprobe's output
        // instead. The stream's time base is one sample, so the dts is the slot number itself.
        ASSERT_TRUE(line[0] >= '0' && line[0] <= '9') << probe;
        const int dts = std::stoi(line.substr(0, comma));
        ASSERT_TRUE(dts >= 0 && dts <= 10) << line;
        fromProbe[dts] = std::stoi(line.substr(comma + 1));
    }
    EXPECT_EQ(expected, fromProbe);
    // GStreamer pushes every sample with a picture at the time of its slot.
    std::vector<int> pictures;
    // The same samples twice: with their times for GStreamer, and as sizes alone for the playback
    // adapter, which is asked for order only. Empty samples are left out of both.
    std::vector<std::pair<int, int>> timed;
    for (int slot = 0; slot <= 10; ++slot) {
        if (expected[slot] == 0) continue;
        pictures.push_back(expected[slot]);
        timed.emplace_back(expected[slot], slot * 100);
    }
    EXPECT_EQ(timed, GstVideoBuffers(path));

    // The playback adapter hands out every sample with a picture, in order.
    engine::CAVIADP player;
    MediaConfig config{};
    std::snprintf(config.path, sizeof config.path, "%s", path.c_str());
    player.XSetMediaConfig4(&config);
    ASSERT_TRUE(player.XConnect());
    std::vector<int> sizes;
    int type;
    FrameHeader* frame;
    int capacity;
    // A result of 0 or less ends the loop. The length includes the 44-byte frame header, which is
    // taken off to compare with the sample sizes.
    for (int n; (n = player.XGetNextFrame2(&type, &frame, &capacity)) > 0;) {
        EXPECT_EQ(coding.type, type);
        sizes.push_back(n - 44);
    }
    EXPECT_EQ(pictures, sizes);
}

TEST_P(AviRecorderTest, RecordingWaitsForAKeyFrameAndKnownSize) {
    const Coding& coding = GetParam();
    const auto clip = MakeClip(folder_.path, coding.codec, 320, 240, 12);
    const std::string path = folder_.path + "/wait.avi";
    EXPECT_EQ(-1, Write(Frame(coding.type, clip[0], 0))) << "no file";
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr));
    EXPECT_EQ(1, Write(AudioFrame(kFrameG711A, 160, 0))) << "audio before video";
    EXPECT_EQ(0, Write(Frame(coding.type, clip[0], 0, 200))) << "unknown resolution code";
    // One changed header byte is enough for the frame to be refused. The same buffer then serves
    // for the length check, where only 30 bytes are offered, less than the header alone.
    auto bad = Frame(coding.type, clip[0], 0);
    bad[4] = 12;
    EXPECT_EQ(0, Write(bad));
    EXPECT_EQ(0, lib_.api.FWriteData(recorder_, bad.data(), 30)) << "shorter than the frame says";
    const size_t from = coding.type == kFrameJpeg ? 0 : 1;  // every JPEG is a key frame
    for (size_t i = from; i < clip.size(); ++i) {
        const int result = Write(Frame(coding.type, clip[i], static_cast<int64_t>(i) * 40));
        // Frames 1 to 9 depend on a key frame that was not recorded, so they are answered with 1
        // and dropped; 10 and 11 are stored. With JPEG all twelve are stored.
        const bool skipped = coding.type != kFrameJpeg && i < 10;
        EXPECT_EQ(skipped ? 1 : static_cast<int>(44 + clip[i].size()), result) << i;
    }
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));
    platform::avi::AviReader reader;
    ASSERT_TRUE(reader.Open(path));
    // Sample 0 of stream 0 is the first frame stored, so this proves that the frames before it
    // left nothing behind.
    EXPECT_TRUE(reader.IsKeySample(0, 0));
    EXPECT_EQ(26000u, reader.Info(0).rate) << "25 frames per second run at 26";
    EXPECT_EQ(1000u, reader.Info(0).scale);
    // The audio frame sent before any video was answered with 1 but created no stream.
    EXPECT_EQ(-1, reader.FindStream(platform::avi::kStreamAudio));
}

// Names each run after its codec, which works because GoogleTest allows only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Codings, AviRecorderTest, ::testing::ValuesIn(kCodings),
                         [](const auto& info) { return std::string(info.param.codec); });

// A suite of its own, since GoogleTest does not let TEST_F and TEST_P share one. No parameter is
// set here, so these tests must not call GetParam.
class AviRecorderAudioTest : public AviRecorderTest {};

TEST_F(AviRecorderAudioTest, AudioComesInOneSecondChunksWithSilenceForGaps) {
    const auto clip = MakeClip(folder_.path, "mjpeg", 320, 240, 1);
    const std::string path = folder_.path + "/audio.avi";
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr));
    EXPECT_EQ(1, Write(AudioFrame(kFrameG726_32, 80, 0))) << "G.726 makes no stream";
    // Three seconds of time: video every 40 ms, audio every 20 ms except in the middle second. An
    // audio frame of 320 bytes is 160 samples, so fifty of them make one second at 8 kHz.
    for (int64_t ms = 0; ms < 3000; ms += 20) {
        if (ms % 40 == 0) Write(Frame(kFrameJpeg, clip[0], ms));
        if (ms < 1000 || ms >= 2000) Write(AudioFrame(kFramePcmLE, 320, ms, 0x11));
    }
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));

    platform::avi::AviReader reader;
    ASSERT_TRUE(reader.Open(path));
    const int audio = reader.FindStream(platform::avi::kStreamAudio);
    ASSERT_GE(audio, 0);
    // Counted in samples, not bytes; the second without audio is included.
    EXPECT_EQ(3 * 8000, reader.Length(audio)) << "three seconds of 8 kHz samples";

    const auto streams = Lines(Shell("ffprobe -v error -select_streams a -show_entries "
                                     "stream=codec_name,sample_rate -of csv=p=0 '" + path + "'"));
    EXPECT_EQ((std::vector<std::string>{"pcm_s16le,8000"}), streams);
    // Counted in two-byte samples, the audio ends at three seconds.
    EXPECT_EQ("2.896000,0.104000\n", Shell("ffprobe -v error -select_streams a -show_entries "
                                            "packet=pts_time,duration_time -of csv=p=0 '" + path + "' | tail -1"));
    EXPECT_NE(std::string::npos, Gst(path).find("rc=0"));

    // The second without audio is silence; the others hold what came.
    const auto bytes = Shell("ffmpeg -v error -i '" + path + "' -map 0:a -f s16le -c:a copy - | od -An -tx1 -v | tr -d ' \\n'");
    // Each byte is printed as two hex digits, so a second of 16000 bytes is 32000 characters. The
    // payload byte 0x11 shows as a run of ones, and silence in signed PCM as zeros.
    ASSERT_EQ(3u * 16000 * 2, bytes.size());
    EXPECT_EQ(std::string(32000, '1'), bytes.substr(0, 32000));
    EXPECT_EQ(std::string(32000, '0'), bytes.substr(32000, 32000));
    EXPECT_EQ(std::string(32000, '1'), bytes.substr(64000, 32000));
}

// The first audio coding the recorder can store decides the stream, and a reset joins two clocks
// without a gap. For video, the frame at 1000 ms lands in slot 26, which makes 27 samples with
// slot 0, and the frame after the reset is the 28th.
TEST_F(AviRecorderAudioTest, ALawAfterG726AndResetStartsANewTimeline) {
    const auto clip = MakeClip(folder_.path, "mjpeg", 320, 240, 1);
    const std::string path = folder_.path + "/alaw.avi";
    ASSERT_EQ(1, lib_.api.FStartRecord(recorder_, path.c_str(), nullptr));
    Write(Frame(kFrameJpeg, clip[0], 0));
    EXPECT_EQ(1, Write(AudioFrame(kFrameG726_24, 60, 0)));
    // Twenty-five frames of 160 samples, half a second of A-law.
    for (int64_t ms = 0; ms < 500; ms += 20) Write(AudioFrame(kFrameG711A, 160, ms));
    Write(AudioFrame(kFrameG711U, 160, 500));  // not into the A-law stream
    Write(Frame(kFrameJpeg, clip[0], 1000));
    // The camera's clock jumps back an hour; the recording goes on from here.
    lib_.api.FResetFrameTime(recorder_);
    // Two seconds past the point an hour back. The reset has to come first, as it makes this frame
    // continue the recording instead of being placed by its distance from the old clock.
    Write(Frame(kFrameJpeg, clip[0], -3600 * 1000 + 2000));
    Write(AudioFrame(kFrameG711A, 160, 0));
    ASSERT_EQ(1, lib_.api.FStopRecord(recorder_, nullptr));
    const auto streams = Lines(
        Shell("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + path + "'"));
    // The order matters below: the video is stream 0 and the audio stream 1.
    EXPECT_EQ((std::vector<std::string>{"mjpeg,video", "pcm_alaw,audio"}), streams);
    platform::avi::AviReader reader;
    ASSERT_TRUE(reader.Open(path));
    // The second between the first two frames is filled (26 samples a
    // second); the hour back across the reset is not.
    EXPECT_EQ(28, reader.Length(0));
    // The 25 A-law frames before the reset and the one after it, 4160 samples in all. The G.711
    // u-law frame adds nothing, and neither does the jump in time.
    EXPECT_EQ(25 * 160 + 160, reader.Length(1));
}

}  // namespace
