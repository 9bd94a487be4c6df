// What the AVI writers stand on: the stream wrapper, the codec
// package, the on-screen text and its burning, the dewarped picture size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/bitstream/ResolutionTable.h"
#include "pipeline/fisheye/FishEyeViews.h"
#include "pipeline/render/TextBurn.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/export/support.h"
#include "utility/export/AviStream.h"
#include "utility/export/AviWriter.h"
#include "utility/export/CodecPackage.h"

namespace {

using namespace exporttest;
using korvane::CMyBaseAVIStream;
using korvane::SampleResult;

// Tries the pieces under the AVI writers one by one. The fixture gives a test its own temporary
// folder, where the stream wrapper writes files that are then measured on disk or read back with
// ffprobe. The codec package is taken full circle, from a JPEG frame to pixels and back to a JPEG.
// The text tests work in memory: FrameAt builds a header whose time FormatOsdText turns into a
// caption, and TextBurner draws captions into a plain pixel buffer. The last test checks picture
// sizes alone.
class ExportPartsTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    std::string At(const std::string& name) const { return folder.path + "/" + name; }
};

TEST_F(ExportPartsTest, StreamWrapperKeepsItsFileAndItsStreams) {
    CMyBaseAVIStream stream;
    ASSERT_TRUE(stream.Open(At("first.avi")));
    EXPECT_FALSE(stream.Open(At("second.avi")));
    EXPECT_FALSE(std::filesystem::exists(At("second.avi")));
    // A rate of 0 is accepted and stands for 30 frames a second, which the file itself must also
    // say once it is closed.
    EXPECT_TRUE(stream.CreateVideoStream(media::kFrameJpeg, 64, 48, 0));
    EXPECT_EQ(stream.FramesPerSecond(), 30);
    EXPECT_FALSE(stream.CreateVideoStream(media::kFrameJpeg, 64, 48, 25));  // one per file
    for (int type : {0, 1, 4, 5, 8, 9, 10}) EXPECT_FALSE(stream.CreateAudioStream(type)) << type;
    EXPECT_TRUE(stream.CreateAudioStream(media::kFramePcm));
    EXPECT_EQ(stream.AudioBytesPerSecond(), 16000);
    EXPECT_EQ(stream.WriteVideoSample(Bytes(100, 1), 0x10), SampleResult::Stored);
    EXPECT_EQ(stream.WriteAudioSample(Bytes(16000, 0)), SampleResult::Stored);
    // Sample bytes alone are counted, 100 of video plus 16000 of sound, without the file's headers
    // or index.
    EXPECT_EQ(stream.BytesWritten(), 16100u);
    EXPECT_TRUE(stream.Close());
    const Probe probe = ProbeFile(At("first.avi"));
    EXPECT_EQ(probe.video.at("r_frame_rate"), "30/1");
    EXPECT_EQ(probe.audio.at("codec_name"), "pcm_s16le");
}

// The size limit's refusal is told apart from a failed write.
TEST_F(ExportPartsTest, StreamWrapperSaysWhenTheFileIsFull) {
    CMyBaseAVIStream stream(64 * 1024);
    ASSERT_TRUE(stream.Open(At("small.avi")));
    ASSERT_TRUE(stream.CreateVideoStream(media::kFrameJpeg, 64, 48, 25));
    SampleResult result = SampleResult::Stored;
    int stored = 0;
    while ((result = stream.WriteVideoSample(Bytes(10000, 7), 0)) == SampleResult::Stored) ++stored;
    // The loop ends on any result but Stored, so a failed write would stop it as well; this tells
    // the two apart.
    EXPECT_EQ(result, SampleResult::FileFull);
    // At most six samples of 10000 bytes could fit in 65536 bytes; the loose bound leaves room for
    // what the container itself takes.
    EXPECT_GT(stored, 2);
    EXPECT_EQ(stream.WriteVideoSample(Bytes(10, 7), 0), SampleResult::Stored);  // a small one still fits
    EXPECT_TRUE(stream.Close());
    EXPECT_LE(std::filesystem::file_size(At("small.avi")), 64u * 1024);
}

TEST_F(ExportPartsTest, CodecPackageOpensOnceAndEncodesWhatItDecoded) {
    const auto clip = Clip(folder.path, "mjpeg", 160, 120, 1);
    korvane::CodecPackage decoder;
    decoder.UseBgra();
    ASSERT_TRUE(decoder.OpenDecoder(3));
    EXPECT_FALSE(decoder.OpenDecoder(3));
    EXPECT_FALSE(decoder.OpenDecoder(2));
    EXPECT_EQ(decoder.Usage(), 3);
    korvane::DecodedPicture picture;
    ASSERT_TRUE(decoder.DecodePicture(clip[0], picture));
    EXPECT_EQ(picture.width, 160);
    EXPECT_EQ(picture.height, 120);
    // A negative height in a bitmap header means the rows run from the top down.
    EXPECT_EQ(picture.header->height, -120);
    EXPECT_EQ(picture.header->bitCount, 32);
    EXPECT_EQ(picture.header->sizeImage, 160u * 120 * 4);

    korvane::CodecPackage encoder;
    encoder.UseBgra();
    encoder.UseBestQuality();
    ASSERT_TRUE(encoder.OpenDecoder(6));
    std::span<const uint8_t> jpeg;
    ASSERT_TRUE(encoder.EncodeJpeg(160, 120, picture.pixels, picture.size, jpeg));
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    decoder.CloseCodec();
    EXPECT_EQ(decoder.Usage(), 0);
    EXPECT_FALSE(decoder.DecodePicture(clip[0], picture));
}

// The same second goes into Time and TS.seconds. The zone is given in minutes but stored as a
// table index.
media::FrameHeader FrameAt(int64_t utc, int microseconds, int zoneMinutes, int8_t daylight, uint32_t sequence) {
    media::FrameHeader header;
    media::InitFrameHeader(header, media::kFrameJpeg, 0);
    header.Time = static_cast<uint32_t>(utc);
    header.TS.seconds = static_cast<int32_t>(utc);
    header.TS.microseconds = microseconds;
    header.zone = engine::ZoneIndexFromOffset(zoneMinutes);
    header.daylight = daylight;
    header.sequence = sequence;
    return header;
}

TEST(OsdText, TemplatesExpandForTheFramesLocalTime) {
    // Taking off the remainder gives midnight, 1700006400, and 15 minutes add 900 seconds.
    constexpr int64_t k0015 = 1700007300 - 1700007300 % 86400 + 15 * 60;  // 00:15:00 UTC of a day
    const std::string longText(300, 'x');
    // These 256 characters take 258 bytes. The expected text keeps 255 characters in 256 bytes, so
    // the limit counts characters; a limit of 255 bytes would cut the first accented letter in
    // half.
    const std::string accents = std::string(254, 'a') + "\xC3\xA9\xC3\xA9";  // 256 characters
    // With a zone of 480 minutes 00:15 becomes 08:15, and 60 daylight minutes make it 09:15 while
    // the zone text stays at +08:00. At -300 minutes, 01:00 on 1 January 2024 becomes 20:00 on the
    // last day of 2023.
    const struct {
        const char* what;
        std::string pattern;
        media::FrameHeader header;
        std::string expected;
    } kCases[] = {
        {"clock, milliseconds and zone", "%hh:%mm:%ss.%ms %TZ", FrameAt(k0015, 250000, 480, 0, 1),
         "08:15:00.250 GMT+08:00"},
        {"daylight minutes move the clock, not the zone", "%hh:%mm %TZ", FrameAt(k0015, 0, 480, 60, 1),
         "09:15 GMT+08:00"},
        {"west of UTC crosses the day", "%YY-%MM-%DD %hh %TZ", FrameAt(1704067200 + 3600, 0, -300, 0, 1),
         "2023-12-31 20 GMT-05:00"},
        {"sequence number", "#%ff", FrameAt(k0015, 0, 0, 0, 4000000000u), "#4000000000"},
        {"unknown tokens and a lone percent stay", "%XX %", FrameAt(k0015, 0, 0, 0, 1), "%XX %"},
        {"at most 255 characters", longText, FrameAt(k0015, 0, 0, 0, 1), std::string(255, 'x')},
        {"a character is never cut", accents, FrameAt(k0015, 0, 0, 0, 1), std::string(254, 'a') + "\xC3\xA9"},
    };
    // One string serves all cases, so text left from the case before would show in the comparison.
    std::string out;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        korvane::FormatOsdText(c.pattern, c.header, out);
        EXPECT_EQ(out, c.expected);
    }
}

// White text with a black outline from (5, 5), cut at the picture's edge.
TEST(OsdText, BurntTextIsWhiteOutlinedInBlackAtTheTopLeft) {
    for (int width : {320, 1920}) {
        SCOPED_TRACE(width);
        const int height = width == 320 ? 240 : 1080;
        // Mid grey counts as neither white nor black below, so the untouched background adds to
        // neither total.
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0x80);
        pipeline::render::TextBurner burner;
        ASSERT_TRUE(burner.Burn(pixels.data(), width, height, "08:15:00.250 GMT+08:00 and a long caption to cut"));
        int white = 0, black = 0, lowest = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
                if (p[0] > 0xF0 && p[1] > 0xF0 && p[2] > 0xF0) ++white, lowest = std::max(lowest, y);
                if (p[0] < 0x10 && p[1] < 0x10 && p[2] < 0x10) ++black, lowest = std::max(lowest, y);
            }
        EXPECT_GT(white, 50);
        EXPECT_GT(black, 200);  // the outline round the white strokes
        // Starting at row 5, a line of 17 pixels ends near row 22 and one of 32 near row 37; a
        // caption wrapped onto a second line would pass the bound.
        EXPECT_LT(lowest, width < 1920 ? 30 : 50);  // one line of 17 or 32 pixels
        // Drawing again on the same picture reuses the drawing objects.
        EXPECT_TRUE(burner.Burn(pixels.data(), width, height, "again"));
    }
}

TEST(DewarpSize, PicturesFitFullHdKeepingTheirShape) {
    // The expected sizes follow the smaller of 1920/width and 1080/height, not raised above 1:
    // 2560x1920 scales by 0.5625 to 1440x1080, while 800x600 stays as it is.
    const struct {
        int width, height, outWidth, outHeight;
    } kCases[] = {
        {2560, 1920, 1440, 1080}, {1920, 1080, 1920, 1080}, {3840, 2160, 1920, 1080},
        {4000, 3000, 1440, 1080}, {800, 600, 800, 600},     {2048, 1536, 1440, 1080},
    };
    for (const auto& c : kCases) {
        const auto size = pipeline::DewarpOutputSize(c.width, c.height, 0, 0, false);
        EXPECT_EQ(size.width, c.outWidth) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.outHeight) << c.width << "x" << c.height;
    }
}

}  // namespace
