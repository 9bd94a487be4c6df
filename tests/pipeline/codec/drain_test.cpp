// A decoder's pictures held back at a stream's end: ffmpeg encodes clips
// with and without B-frames, the codec context decodes every packet and is
// then drained, and every picture, the held-back ones included, matches
// ffmpeg's own decode in display order. A drained decoder takes the next
// stream from its start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/PixelConvert.h"
#include "tests/pipeline/codec/clips.h"

namespace {

using codectest::Ffmpeg;
using codectest::Packets;
using codectest::Psnr;
using codectest::ReadAll;
using pipeline::CodecContext;
using pipeline::DecodeInfo;

struct DrainCase {
    const char* name;
    const char* encoder;
    const char* extension;
    int usage;
    int heldBack;  // pictures still in the decoder after the last packet
};

const DrainCase kCases[] = {
    {"h264", "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -f h264", "h264", 2, 0},
    {"h264_bframes", "-c:v libx264 -preset veryfast -bf 2 -g 10 -pix_fmt yuv420p -f h264", "h264", 2, 2},
    {"mpeg4_bframes", "-c:v mpeg4 -q:v 2 -bf 2 -f m4v", "m4v", 1, 1},
};

constexpr int kWidth = 320, kHeight = 240, kFrames = 20;
constexpr size_t kPictureBytes = size_t(kWidth) * kHeight * 4;

class CodecDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(CodecDrain, TheHeldBackPicturesComeOutAtTheEndInDisplayOrder) {
    const DrainCase& c = GetParam();
    codectest::ScratchFolder folder;
    const std::string clip = folder / (std::string("clip.") + c.extension);
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(kFrames) + " " +
                       c.encoder + " " + clip));
    ASSERT_TRUE(Ffmpeg("-i " + clip + " -pix_fmt bgra -f rawvideo " + (folder / "ref.bgra")));
    const auto packets = Packets(clip);
    const auto reference = ReadAll(folder / "ref.bgra");
    ASSERT_EQ(reference.size(), kFrames * kPictureBytes);

    CodecContext context;
    ASSERT_TRUE(context.SetUsage(c.usage));
    // Twice: a drained decoder starts the next stream afresh.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int pictures = 0;
        auto check = [&](const uint8_t* picture, const DecodeInfo& info, int length) {
            ASSERT_EQ(info.width, kWidth);
            ASSERT_EQ(info.height, kHeight);
            ASSERT_EQ(static_cast<size_t>(length), kPictureBytes);
            ASSERT_LT(pictures, kFrames);
            EXPECT_GT(Psnr(picture, reference.data() + pictures * kPictureBytes, kWidth, kHeight, 4), 35.0)
                << "picture " << pictures;
            ++pictures;
        };
        for (const auto& packet : packets) {
            DecodeInfo info{};
            info.format = 2;  // BGRA
            int length = -1;
            const uint8_t* picture =
                context.DecodeExtra(packet.data(), static_cast<int>(packet.size()), &length, &info);
            if (picture) check(picture, info, length);
            else EXPECT_TRUE(context.NeedsMoreInput());
        }
        EXPECT_EQ(pictures, kFrames - c.heldBack);
        for (int i = 0; i < kFrames; ++i) {
            DecodeInfo info{};
            info.format = 2;
            int length = -1;
            const uint8_t* picture = context.DrainExtra(&length, &info);
            if (!picture) {
                EXPECT_EQ(length, 0);
                EXPECT_EQ(info.width, 0);
                break;
            }
            check(picture, info, length);
        }
        EXPECT_EQ(pictures, kFrames);
    }
    // Drained again with nothing given: nothing comes.
    DecodeInfo info{};
    int length = -1;
    EXPECT_EQ(context.DrainExtra(&length, &info), nullptr);
    // Nor from a context without a decoder.
    CodecContext none;
    EXPECT_EQ(none.DrainExtra(&length, &info), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Clips, CodecDrain, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
