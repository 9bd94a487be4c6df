// The decoders' own picture buffers against ffmpeg: one context fed streams
// whose size and chroma layout change from picture to picture hands out,
// for every picture, exactly the BGRA that converting ffmpeg's decode of it
// gives (so the buffers, laid out anew at each change, hold what
// libavcodec's own would; the large pictures also take the stores that go
// around the caches).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/PixelConvert.h"
#include "tests/pipeline/codec/clips.h"

namespace {

using codectest::Ffmpeg;
using codectest::Packets;
using codectest::ReadAll;
using pipeline::codec::PictureBytes;
using pipeline::codec::PixelFormat;

struct Segment {
    int width, height, frames;
    const char* pixelFormat;  // as encoded, and as ffmpeg decodes it
    int shiftX, shiftY;
    bool fullRange;
};

struct StreamCase {
    const char* name;
    const char* encoder;  // ffmpeg output options, less the pixel format
    const char* extension;
    int usage;
    std::vector<Segment> segments;
};

const StreamCase kStreams[] = {
    {"h264", "-c:v libx264 -preset ultrafast -bf 0 -f h264", "h264", 2,
     {{356, 240, 3, "yuv420p", 1, 1, false}, {1918, 1080, 2, "yuv420p", 1, 1, false},
      {356, 240, 2, "yuv420p", 1, 1, false}}},
    {"mjpeg", "-c:v mjpeg -q:v 3 -f mjpeg", "mjpeg", 3,
     {{1918, 1080, 2, "yuvj420p", 1, 1, true}, {357, 241, 2, "yuvj422p", 1, 0, true},
      {98, 62, 2, "yuvj444p", 0, 0, true}, {2592, 1944, 1, "yuvj420p", 1, 1, true}}},
};

class FramePoolAgainstFfmpeg : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FramePoolAgainstFfmpeg, EveryPictureIsTheConversionOfFfmpegsDecode) {
    const StreamCase& s = GetParam();
    codectest::ScratchFolder folder;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<const Segment*> segmentOf;  // per packet
    std::vector<uint8_t> planes;            // ffmpeg's decodes, planes packed tightly, picture after picture
    for (size_t i = 0; i < s.segments.size(); ++i) {
        const Segment& g = s.segments[i];
        const std::string clip = folder / ("part" + std::to_string(i) + "." + s.extension);
        const std::string raw = folder / ("part" + std::to_string(i) + ".yuv");
        ASSERT_TRUE(Ffmpeg("-f lavfi -i gradients=s=" + std::to_string(g.width) + "x" + std::to_string(g.height) +
                           ":r=25:speed=0.05:seed=1 -frames:v " + std::to_string(g.frames) + " " + s.encoder +
                           " -pix_fmt " + g.pixelFormat + " " + clip));
        ASSERT_TRUE(Ffmpeg("-i " + clip + " -f rawvideo -pix_fmt " + g.pixelFormat + " " + raw));
        const auto part = Packets(clip);
        ASSERT_EQ(part.size(), size_t(g.frames));
        for (const auto& p : part) {
            packets.push_back(p);
            segmentOf.push_back(&g);
        }
        const auto decoded = ReadAll(raw);
        planes.insert(planes.end(), decoded.begin(), decoded.end());
    }

    pipeline::CodecContext codec;
    ASSERT_TRUE(codec.SetUsage(s.usage));
    size_t at = 0;  // into planes
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Segment& g = *segmentOf[i];
        SCOPED_TRACE("picture " + std::to_string(i) + ", " + std::to_string(g.width) + "x" +
                     std::to_string(g.height) + " " + g.pixelFormat);
        const int chromaWidth = g.shiftX ? (g.width + 1) / 2 : g.width;
        const int chromaHeight = g.shiftY ? (g.height + 1) / 2 : g.height;
        const size_t luma = size_t(g.width) * g.height, chroma = size_t(chromaWidth) * chromaHeight;
        ASSERT_LE(at + luma + 2 * chroma, planes.size());
        const pipeline::codec::YuvPicture reference{
            {planes.data() + at, planes.data() + at + luma, planes.data() + at + luma + chroma},
            {g.width, chromaWidth, chromaWidth},
            g.width,
            g.height,
            g.shiftX,
            g.shiftY,
            g.fullRange};
        at += luma + 2 * chroma;
        const size_t bytes = PictureBytes(PixelFormat::Bgra, g.width, g.height);
        expected.resize(bytes);
        pipeline::codec::ConvertYuv(reference, PixelFormat::Bgra, expected.data());

        pipeline::DecodeInfo info{};
        info.format = 2;
        int length = 0;
        const uint8_t* picture = codec.DecodeExtra(packets[i].data(), int(packets[i].size()), &length, &info);
        ASSERT_NE(picture, nullptr);
        ASSERT_EQ(info.width, g.width);
        ASSERT_EQ(info.height, g.height);
        ASSERT_EQ(size_t(length), bytes);
        ASSERT_EQ(std::memcmp(picture, expected.data(), bytes), 0);
    }
    EXPECT_EQ(at, planes.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, FramePoolAgainstFfmpeg, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
