// The CDEC* decoders as a host reaches them in libvidorna.so, against
// ffmpeg: clips that ffmpeg encodes from a smooth `gradients` source, decoded
// here and compared by PSNR with ffmpeg's own decode to BGRA (smooth content,
// so only a wrong range, coefficient, stride, plane order or line end pulls
// the figure down). The last columns are compared on their own, as that is
// where a converter working in blocks goes wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/codec/CodecExports.h"
#include "pipeline/codec/PixelConvert.h"
#include "tests/engine/xapi_test_support.h"
#include "tests/pipeline/codec/clips.h"
#include "tests/pipeline/dib_rows.h"

namespace {

using codectest::Ffmpeg;
using codectest::Packets;
using codectest::Psnr;
using codectest::ReadAll;
using pipeline::DecodeInfo;

struct Cdec {
    xapitest::Library lib;
    decltype(&CDECCreate) create = lib.Get<decltype(&CDECCreate)>("CDECCreate");
    decltype(&CDECSetCodecUseage) setUsage = lib.Get<decltype(&CDECSetCodecUseage)>("CDECSetCodecUseage");
    decltype(&CDECRelease) release = lib.Get<decltype(&CDECRelease)>("CDECRelease");
    decltype(&CDECDecodeExtra) decodeExtra = lib.Get<decltype(&CDECDecodeExtra)>("CDECDecodeExtra");
    decltype(&CDECDecodeEX) decodeEx = lib.Get<decltype(&CDECDecodeEX)>("CDECDecodeEX");
    decltype(&CDECDecode) decode = lib.Get<decltype(&CDECDecode)>("CDECDecode");
    decltype(&CDECStart) start = lib.Get<decltype(&CDECStart)>("CDECStart");
    decltype(&CDECSetFormat) setFormat = lib.Get<decltype(&CDECSetFormat)>("CDECSetFormat");
    decltype(&CDECSetResolution) setResolution = lib.Get<decltype(&CDECSetResolution)>("CDECSetResolution");
    decltype(&CDECGetResolution) getResolution = lib.Get<decltype(&CDECGetResolution)>("CDECGetResolution");
    decltype(&CDECGetFrameRate) getFrameRate = lib.Get<decltype(&CDECGetFrameRate)>("CDECGetFrameRate");
    decltype(&CDECSetDeblock) setDeblock = lib.Get<decltype(&CDECSetDeblock)>("CDECSetDeblock");
    decltype(&CDECSetQuality) setQuality = lib.Get<decltype(&CDECSetQuality)>("CDECSetQuality");
    decltype(&CDECEncode) encode = lib.Get<decltype(&CDECEncode)>("CDECEncode");
    decltype(&CDECEncodeExtra) encodeExtra = lib.Get<decltype(&CDECEncodeExtra)>("CDECEncodeExtra");
};

struct ClipCase {
    const char* name;
    const char* encoder;  // ffmpeg output options
    const char* extension;
    int width;
    int height;
    int frames;
    int usage;
    const char* planarReference;  // ffmpeg pixel format for the planar comparison
    bool planarExact;             // the decoder's own 4:2:0 planes, byte for byte
    int maxDelay;                 // pictures the decoder may hold back (B-frames)
};

const ClipCase kClips[] = {
    {"h264_356", "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -f h264", "h264", 356, 240, 12, 2,
     "yuv420p", true, 0},
    {"h264_bframes_356", "-c:v libx264 -preset veryfast -bf 2 -g 6 -pix_fmt yuv420p -f h264", "h264", 356, 240, 12, 2,
     "yuv420p", true, 2},
    {"h264_1918", "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -f h264", "h264", 1918, 1080, 4, 2,
     "yuv420p", true, 0},
    {"h264_bframes_1918", "-c:v libx264 -preset veryfast -bf 3 -pix_fmt yuv420p -f h264", "h264", 1918, 1080, 6, 2,
     "yuv420p", true, 3},
    {"mpeg4_356", "-c:v mpeg4 -q:v 2 -bf 0 -f m4v", "m4v", 356, 240, 12, 1, "yuv420p", true, 0},
    {"mpeg4_1918", "-c:v mpeg4 -q:v 2 -bf 0 -f m4v", "m4v", 1918, 1080, 4, 1, "yuv420p", true, 0},
    // Pictures come out in display order, one behind.
    {"mpeg4_bframes_356", "-c:v mpeg4 -q:v 2 -bf 2 -f m4v", "m4v", 356, 240, 12, 1, "yuv420p", true, 1},
    {"mjpeg420_356", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p -f mjpeg", "mjpeg", 356, 240, 6, 3, "yuvj420p", true, 0},
    {"mjpeg422_356", "-c:v mjpeg -q:v 2 -pix_fmt yuvj422p -f mjpeg", "mjpeg", 356, 240, 6, 3, "yuvj420p", false, 0},
    {"mjpeg420_1918", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p -f mjpeg", "mjpeg", 1918, 1080, 3, 3, "yuvj420p", true, 0},
    {"mjpeg422_1918", "-c:v mjpeg -q:v 2 -pix_fmt yuvj422p -f mjpeg", "mjpeg", 1918, 1080, 3, 3, "yuvj420p", false, 0},
};

// A clip and ffmpeg's decodes of it, made once per case.
struct Clip {
    codectest::ScratchFolder folder;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> bgra;    // ffmpeg's decode, all frames
    std::vector<uint8_t> planar;  // ffmpeg's decode in the planar reference format

    explicit Clip(const ClipCase& c) {
        const std::string clip = folder / (std::string("clip.") + c.extension);
        // A fixed seed: about one random gradient in 300 makes a raw MJPEG
        // stream that ffmpeg's format probe does not recognise.
        const std::string source = "-f lavfi -i gradients=s=" + std::to_string(c.width) + "x" +
                                   std::to_string(c.height) + ":r=25:speed=0.05:seed=1 -frames:v " +
                                   std::to_string(c.frames);
        if (!Ffmpeg(source + " " + c.encoder + " " + clip)) return;
        if (!Ffmpeg("-i " + clip + " -pix_fmt bgra -f rawvideo " + (folder / "ref.bgra"))) return;
        if (!Ffmpeg("-i " + clip + " -pix_fmt " + c.planarReference + " -f rawvideo " + (folder / "ref.yuv"))) return;
        packets = Packets(clip);
        bgra = ReadAll(folder / "ref.bgra");
        planar = ReadAll(folder / "ref.yuv");
    }
};

class DecodeAgainstFfmpeg : public ::testing::TestWithParam<ClipCase> {};

// Decodes every packet of the clip in one output format; each picture that
// comes out is handed to `check` with its index in display order.
template <typename Check>
void DecodeAll(Cdec& cdec, const ClipCase& c, const Clip& clip, int format, Check&& check) {
    CDECHandle ctx = cdec.create();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(cdec.setUsage(ctx, c.usage), 1);
    int pictures = 0;
    for (size_t i = 0; i < clip.packets.size(); ++i) {
        DecodeInfo info{};
        info.format = format;
        int length = -1;
        const auto* picture = static_cast<const uint8_t*>(cdec.decodeExtra(
            ctx, clip.packets[i].data(), static_cast<int>(clip.packets[i].size()), &length, &info));
        if (!picture) {
            // Only a reordering decoder may hold pictures back, and only at the start.
            EXPECT_LT(static_cast<int>(i), c.maxDelay) << "packet " << i << " gave no picture";
            EXPECT_EQ(length, 0);
            EXPECT_EQ(info.width, 0);
            continue;
        }
        ASSERT_EQ(info.width, c.width);
        ASSERT_EQ(info.height, c.height);
        ASSERT_EQ(static_cast<size_t>(length),
                  pipeline::codec::PictureBytes(pipeline::codec::PixelFormatFromCode(format), c.width, c.height));
        check(pictures++, picture);
    }
    EXPECT_GE(pictures, c.frames - c.maxDelay);
    cdec.release(ctx);
}

TEST_P(DecodeAgainstFfmpeg, EveryOutputFormatMatchesFfmpegsDecode) {
    const ClipCase& c = GetParam();
    Clip clip(c);
    const size_t frameBytes = size_t(c.width) * c.height * 4;
    ASSERT_EQ(clip.packets.size(), size_t(c.frames));
    ASSERT_EQ(clip.bgra.size(), frameBytes * c.frames);
    Cdec cdec;
    ASSERT_TRUE(cdec.lib.Loaded()) << xapitest::Library::Error();

    // Whole-picture and line-end figures: a wrong range or coefficient costs
    // ~15 dB overall, a wrong stride or line end far more at the ends.
    constexpr double kWhole = 40.0, kLineEnd = 38.0;
    const int endColumn = c.width - 8;

    DecodeAll(cdec, c, clip, 2, [&](int i, const uint8_t* picture) {
        const uint8_t* ref = clip.bgra.data() + frameBytes * i;
        EXPECT_GE(Psnr(picture, ref, c.width, c.height, 4), kWhole) << "BGRA picture " << i;
        EXPECT_GE(Psnr(picture, ref, c.width, c.height, 4, endColumn), kLineEnd) << "BGRA line ends, picture " << i;
        for (size_t p = 3; p < frameBytes; p += 4) ASSERT_EQ(picture[p], 0xFF) << "alpha at " << p;
    });

    std::vector<uint8_t> asBgra(frameBytes);
    DecodeAll(cdec, c, clip, 1, [&](int i, const uint8_t* picture) {
        const size_t row = dibtest::RowBytes(c.width, 3);
        for (size_t p = 0; p < size_t(c.width) * c.height; ++p) {
            std::memcpy(&asBgra[p * 4], picture + (p / c.width) * row + (p % c.width) * 3, 3);
            asBgra[p * 4 + 3] = 0xFF;
        }
        const uint8_t* ref = clip.bgra.data() + frameBytes * i;
        EXPECT_GE(Psnr(asBgra.data(), ref, c.width, c.height, 4), kWhole) << "BGR24 picture " << i;
        EXPECT_GE(Psnr(asBgra.data(), ref, c.width, c.height, 4, endColumn), kLineEnd) << "BGR24 line ends " << i;
    });

    // YUYV is what hosts may ask for; it is drawn after conversion to BGRA.
    DecodeAll(cdec, c, clip, 3, [&](int i, const uint8_t* picture) {
        pipeline::codec::ConvertYuyvToBgr(picture, c.width, c.height, asBgra.data(), 4);
        const uint8_t* ref = clip.bgra.data() + frameBytes * i;
        EXPECT_GE(Psnr(asBgra.data(), ref, c.width, c.height, 4), kWhole - 3) << "YUYV picture " << i;
        EXPECT_GE(Psnr(asBgra.data(), ref, c.width, c.height, 4, endColumn), kLineEnd - 3) << "YUYV line ends " << i;
    });

    const size_t planarBytes = pipeline::codec::PictureBytes(pipeline::codec::PixelFormat::Planar420, c.width, c.height);
    ASSERT_EQ(clip.planar.size(), planarBytes * c.frames);
    DecodeAll(cdec, c, clip, 0, [&](int i, const uint8_t* picture) {
        const uint8_t* ref = clip.planar.data() + planarBytes * i;
        if (c.planarExact) {
            // Y, then Cb, then Cr, each row through the decoder's stride.
            EXPECT_EQ(std::memcmp(picture, ref, planarBytes), 0) << "planar picture " << i;
        } else {
            // 4:2:2 chroma is taken from every other row, where ffmpeg averages.
            size_t differ = 0;
            for (size_t p = 0; p < planarBytes; ++p) differ += std::abs(int(picture[p]) - int(ref[p])) > 6;
            EXPECT_LT(differ, planarBytes / 100) << "planar picture " << i;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Clips, DecodeAgainstFfmpeg, ::testing::ValuesIn(kClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
