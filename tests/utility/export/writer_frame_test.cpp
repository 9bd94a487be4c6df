// The AVI frame writer: compressed frames stored in their own coding, with
// fillers for missing frames; files read back by ffprobe, ffmpeg and avidemux.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "platform/avi/AviFile.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviFrameWriter.h"

namespace {

using namespace exporttest;
using korvane::CMyAVIFrameWriter;

// The picture size the file's own stream format gives (ffprobe reports the
// decoded size instead).
std::pair<int, int> HeaderSize(const std::string& path) {
    platform::avi::AviReader reader;
    if (!reader.Open(path)) return {-1, -1};
    const int video = reader.FindStream(platform::avi::kStreamVideo);
    platform::avi::BitmapInfoHeader format;
    const auto bytes = reader.Format(video);
    if (video < 0 || bytes.size() < sizeof format) return {-1, -1};
    std::memcpy(&format, bytes.data(), sizeof format);
    return {format.width, format.height};
}

class FrameWriterTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

// Each coding in its own stream. The size comes from the resolution code
// when it has one, else from the bitstream itself.
TEST_F(FrameWriterTest, EveryCodingIsStoredUnchanged) {
    const struct {
        const char* coding;
        uint8_t type;
        const char* codec;
        int width, height;
        uint8_t resolution;
    } kCases[] = {
        {"mjpeg", media::kFrameJpeg, "mjpeg", 320, 240, kUnknownResolution},
        {"mpeg4", media::kFrameMpeg4, "mpeg4", 320, 240, kUnknownResolution},
        {"h264", media::kFrameH264, "h264", 320, 240, kUnknownResolution},
        {"h264b", media::kFrameH264, "h264", 320, 240, kUnknownResolution},
        {"h264", media::kFrameH264, "h264", 640, 480, 64},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.coding) + " " + std::to_string(c.width));
        const auto clip = Clip(folder.path, c.coding, c.width, c.height, 50);
        ASSERT_EQ(clip.size(), 50u);
        const std::string path = At("frames.avi");
        CMyAVIFrameWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < 50; ++i) {
            ASSERT_EQ(Feed(writer, Video(c.type, clip[i], int64_t{i} * 40, 1 + i, c.resolution)), 1) << i;
            bytes += clip[i].size();
        }
        EXPECT_EQ(writer.GetTotalFrameSize(), bytes);
        writer.Close();
        const Probe probe = ProbeFile(path);
        EXPECT_EQ(probe.video.at("codec_name"), c.codec);
        EXPECT_EQ(probe.video.at("width"), std::to_string(c.width));
        EXPECT_EQ(probe.video.at("height"), std::to_string(c.height));
        EXPECT_EQ(probe.video.at("r_frame_rate"), "25/1");
        EXPECT_EQ(HeaderSize(path), std::make_pair(c.width, c.height));
        const auto samples = rectest::ClipFrames(path);
        ASSERT_EQ(samples.size(), 50u);
        for (size_t i = 0; i < 50; ++i) EXPECT_EQ(samples[i], clip[i]) << i;
        if (c.type == media::kFrameH264) {
            // Key flags on the frames that start with their parameter sets.
            ASSERT_EQ(probe.videoKeys.size(), 50u);
            for (size_t i = 0; i < 50; ++i) {
                const bool startsWithSps = clip[i].size() > 4 && (clip[i][4] & 0x1F) == 7;
                EXPECT_EQ(probe.videoKeys[i], startsWithSps) << i;
            }
        }
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_TRUE(GstReads(path));
        std::filesystem::remove(path);
    }
}

// Missing frames: filler VOPs for MPEG-4, the picture before repeated for
// Motion JPEG, nothing for H.264; a first frame that is not a key frame is
// dropped.
TEST_F(FrameWriterTest, MissingFramesAreFilledByCoding) {
    const struct {
        const char* what;
        const char* coding;
        uint8_t type;
        uint8_t fps;
        std::vector<int> frames;   // clip frame numbers fed
        std::vector<int64_t> ms;   // their times
        std::vector<int> samples;  // clip frame number of each stored sample, -1 a filler VOP
    } kCases[] = {
        {"MPEG-4 at 0, 40, 160 ms", "mpeg4", media::kFrameMpeg4, 25, {0, 1, 2}, {0, 40, 160}, {0, 1, -1, -1, 2}},
        {"Motion JPEG at 0, 100, 450 ms", "mjpeg", media::kFrameJpeg, 10, {0, 1, 2}, {0, 100, 450},
         {0, 1, 1, 1, 1, 2}},
        {"H.264 with a 2 s gap", "h264", media::kFrameH264, 25, {0, 1, 2}, {0, 40, 2040}, {0, 1, 2}},
        {"MPEG-4 starting at a P-VOP", "mpeg4", media::kFrameMpeg4, 25, {1, 2, 10, 11}, {0, 40, 80, 120}, {10, 11}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const auto clip = Clip(folder.path, c.coding, 160, 120, 12);
        const std::string path = At("fill.avi");
        CMyAVIFrameWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        for (size_t i = 0; i < c.frames.size(); ++i)
            ASSERT_EQ(Feed(writer, Video(c.type, clip[c.frames[i]], c.ms[i], 1 + i, kUnknownResolution, c.fps)), 1);
        writer.Close();
        const auto samples = rectest::ClipFrames(path);
        ASSERT_EQ(samples.size(), c.samples.size());
        const Bytes filler = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x00, 0x13};
        for (size_t i = 0; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], c.samples[i] < 0 ? filler : clip[c.samples[i]]) << i;
        EXPECT_EQ(DecodeErrors(path), "");
        std::filesystem::remove(path);
    }
}

// The file stops at its size limit; the writer says so with code 100.
TEST_F(FrameWriterTest, FullFileReportsSizeOverLimit) {
    const auto clip = Clip(folder.path, "mjpeg", 320, 240, 25);
    const std::string path = At("full.avi");
    CMyAVIFrameWriter writer(200 * 1024);
    ASSERT_TRUE(writer.Open(path.c_str()));
    int result = 1;
    uint32_t i = 0;
    for (; result == 1 && i < 2000; ++i)
        result = Feed(writer, Video(media::kFrameJpeg, clip[i % 25], int64_t{i} * 40, 1 + i));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(writer.GetLastErrorCode(), korvane::AVI_ERROR_CODE_FILESIZE_OVER_LIMIT);
    writer.Close();
    EXPECT_LE(std::filesystem::file_size(path), 200u * 1024);
    EXPECT_EQ(rectest::ClipFrames(path).size(), i - 1);
    EXPECT_EQ(DecodeErrors(path), "");
}

TEST_F(FrameWriterTest, OpenTwiceFailsAndShortFramesAreRefused) {
    const std::string path = At("once.avi");
    CMyAVIFrameWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()));
    EXPECT_FALSE(writer.Open(At("twice.avi").c_str()));
    EXPECT_FALSE(std::filesystem::exists(At("twice.avi")));
    for (int length : {0, 11, 43}) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length + 1]());
        EXPECT_EQ(writer.WriteData(media::kFrameH264, exact.get(), length), 0);
    }
    std::unique_ptr<uint8_t[]> audio(new uint8_t[27]());
    EXPECT_EQ(writer.WriteData(media::kFrameG711A, audio.get(), 27), 0);
    EXPECT_EQ(writer.WriteData(0, audio.get(), 27), 0);
    writer.Close();
}

}  // namespace
