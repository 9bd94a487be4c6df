// Snapshot pictures and the JPEG encoder, read back by ffprobe and ffmpeg:
// each format is what it says it is, holds the picture (line ends included,
// 24-bit rows padded to four bytes), and the encoder's quality mapping clamps
// at both ends. Pictures of a few pixels are encoded from buffers that end at
// an inaccessible page, so nothing reads past what the caller gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/CodecExports.h"
#include "pipeline/codec/PictureFile.h"
#include "platform/system/System.h"
#include "tests/engine/xapi_test_support.h"
#include "tests/pipeline/codec/clips.h"
#include "tests/pipeline/dib_rows.h"
#include "tests/pipeline/codec/guarded_bytes.h"

namespace {

using codectest::Ffmpeg;
using codectest::Psnr;
using codectest::ReadAll;
using codectest::RunCommand;
using pipeline::codec::PictureFileFormat;

// 358 pixels: 24-bit rows of 1074 bytes, padded to 1076.
constexpr int kWidth = 358, kHeight = 240;
constexpr size_t kBgrRow = dibtest::RowBytes(kWidth, 3);

// Gives each test the same 358 x 240 source in two layouts: bgra, packed tightly at 1432 bytes a
// row, and bgr, the same colours in rows of 1076 bytes. Whatever a test writes from either one can
// be decoded and measured against bgra.
class PictureFiles : public ::testing::Test {
protected:
    // A failed assertion here ends the setup and the test body is not run, so the tests can take
    // both buffers as filled.
    void SetUp() override {
        ASSERT_TRUE(Ffmpeg("-f lavfi -i gradients=s=358x240:speed=0.05 -frames:v 1 -pix_fmt bgra -f rawvideo " +
                           (folder / "source.bgra")));
        bgra = ReadAll(folder / "source.bgra");
        ASSERT_EQ(bgra.size(), size_t(kWidth) * kHeight * 4);
        bgr.assign(kBgrRow * kHeight, 0xEE);  // the padding must not show anywhere
        // Only the first three bytes of each pixel are copied, which drops the alpha. Bytes 1074
        // and 1075 of each row keep the 0xEE, so a writer that took them for pixels would show up
        // in the comparison with bgra.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) std::memcpy(&bgr[y * kBgrRow + x * 3], &bgra[(size_t(y) * kWidth + x) * 4], 3);
    }

    // ffprobe's view of the first stream: "codec,width,height,pix_fmt".
    std::string Probe(const std::string& path) {
        // The fields come back as one bare CSV line. The loop below takes off the line end and any
        // trailing comma, so callers can compare the result whole or by its beginning.
        std::string out = RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                     "stream=codec_name,width,height,pix_fmt -of csv=p=0 '" + path + "'");
        while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
        return out;
    }

    // ffmpeg's decode of a picture file to BGRA.
    std::vector<uint8_t> DecodeWithFfmpeg(const std::string& path) {
        const std::string raw = path + ".raw";
        // A failed decode gives an empty vector, which the callers catch when they compare its
        // size with that of bgra.
        if (!Ffmpeg("-i '" + path + "' -frames:v 1 -pix_fmt bgra -f rawvideo '" + raw + "'")) return {};
        return ReadAll(raw);
    }

    // The picture shrunk by four each way, each pixel the mean of its block.
    static std::vector<uint8_t> BlockMeans(const std::vector<uint8_t>& picture) {
        // 358 / 4 is 89 and 240 / 4 is 60, so the result is 89 x 60 and the last two columns,
        // which fill no whole block, are left out.
        std::vector<uint8_t> out(size_t(kWidth / 4) * (kHeight / 4) * 4);
        for (int by = 0; by < kHeight / 4; ++by)
            for (int bx = 0; bx < kWidth / 4; ++bx)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (int y = 0; y < 4; ++y)
                        for (int x = 0; x < 4; ++x) sum += picture[(size_t(by * 4 + y) * kWidth + bx * 4 + x) * 4 + c];
                    // Adding 8, half of the 16 samples, rounds to nearest: a sum of 24 gives 2,
                    // not 1. The largest sum, 16 * 255 = 4080, gives 255 and still fits a byte.
                    out[(size_t(by) * (kWidth / 4) + bx) * 4 + c] = uint8_t((sum + 8) / 16);
                }
        return out;
    }

    codectest::ScratchFolder folder;
    std::vector<uint8_t> bgra, bgr;
};

struct FormatRow {
    const char* name;
    int code;
    const char* extension;
    // Compared only as a beginning: the gif row stops after the height, so its pixel format is
    // left open, and "bgr" accepts any longer name that starts so.
    const char* probe;
    double minimumPsnr;       // 99 = identical
    double minimumBlockPsnr;  // of 4 x 4 block means, where dithering evens out
};

// The lossless formats must come back identical. A GIF has at most 256 colours to a palette, so
// single pixels may be well off (20 dB) while the 4 x 4 means must still be close (32 dB).
const FormatRow kFormats[] = {
    {"bmp", 0, ".bmp", "bmp,358,240,bgr", 99, 99},     {"jpeg", 1, ".jpg", "mjpeg,358,240,yuvj420p", 36, 36},
    {"gif", 2, ".gif", "gif,358,240,", 20, 32},        {"tiff", 3, ".tiff", "tiff,358,240,rgb24", 99, 99},
    {"png", 4, ".png", "png,358,240,rgb24", 99, 99},
};

class PictureFormats : public PictureFiles, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(PictureFormats, IsReadBackByFfmpegAsThatFormat) {
    const FormatRow& row = GetParam();
    // Both source layouts must give a file that passes the same checks, the padded 24-bit rows as
    // well as the tight 32-bit ones. The file name carries the pixel size so that the second pass
    // does not overwrite the first.
    for (int bytesPerPixel : {3, 4}) {
        SCOPED_TRACE(std::string(row.extension) + " from " + std::to_string(bytesPerPixel * 8) + " bits");
        const auto format = pipeline::codec::PictureFileFormatFromCode(row.code);
        EXPECT_STREQ(pipeline::codec::PictureFileExtension(format), row.extension);
        const std::string path = folder / ("shot" + std::to_string(bytesPerPixel) + row.extension);
        ASSERT_TRUE(pipeline::codec::WritePictureFile(path, format, bytesPerPixel == 3 ? bgr.data() : bgra.data(),
                                                      kWidth, kHeight, bytesPerPixel));
        const std::string probed = Probe(path);
        const std::string wantedStart(row.probe);
        EXPECT_EQ(probed.substr(0, wantedStart.size()), wantedStart) << probed;
        const auto decoded = DecodeWithFfmpeg(path);
        ASSERT_EQ(decoded.size(), bgra.size());
        EXPECT_GE(Psnr(decoded.data(), bgra.data(), kWidth, kHeight, 4), row.minimumPsnr);
        // Damage confined to the last eight columns touches about 2% of the picture and could
        // vanish in the overall figure, so the line ends have to reach the same minimum by
        // themselves.
        EXPECT_GE(Psnr(decoded.data(), bgra.data(), kWidth, kHeight, 4, kWidth - 8), row.minimumPsnr) << "line ends";
        const auto a = BlockMeans(decoded), b = BlockMeans(bgra);
        EXPECT_GE(Psnr(a.data(), b.data(), kWidth / 4, kHeight / 4, 4), row.minimumBlockPsnr);
    }
}

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, PictureFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureFileCodes, UnknownCodesAreBmp) {
    using pipeline::codec::PictureFileFormatFromCode;
    EXPECT_EQ(PictureFileFormatFromCode(0), PictureFileFormat::Bmp);
    EXPECT_EQ(PictureFileFormatFromCode(5), PictureFileFormat::Bmp);
    EXPECT_EQ(PictureFileFormatFromCode(-1), PictureFileFormat::Bmp);
    EXPECT_EQ(PictureFileFormatFromCode(4), PictureFileFormat::Png);
    EXPECT_STREQ(pipeline::codec::PictureFileExtension(PictureFileFormatFromCode(9)), ".bmp");
}

// Two rows of 355 pixels make the sums easy to follow: 355 * 3 = 1065, padded to 1068, twice is
// 2136 bytes of pixels, and 54 bytes of headers bring the file to 2190. The height of -2 is how a
// BMP marks rows stored from the top down.
TEST_F(PictureFiles, BmpHeaderDescribesTopDownRowsPaddedToFourBytes) {
    // 355 wide: 24-bit rows of 1065 bytes need three bytes of padding.
    std::vector<uint8_t> odd(dibtest::RowBytes(355, 3) * 2, 0x40);
    const std::string path = folder / "odd.bmp";
    ASSERT_TRUE(pipeline::codec::WritePictureFile(path, PictureFileFormat::Bmp, odd.data(), 355, 2, 3));
    const std::string fields = RunCommand(
        "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
        "print(d[:2].decode(), *struct.unpack('<IHHIIiiHHIIiiII', d[2:54]), len(d))\" '" + path + "'");
    // type, file size, reserved, offset, header size, width, height, planes,
    // bits, compression, image size, ..., the file's length.
    EXPECT_EQ(fields, "BM 2190 0 0 54 40 355 -2 1 24 0 2136 0 0 0 0 2190\n");
}

TEST_F(PictureFiles, RefusesEmptyOrOversizedPictures) {
    const std::string path = folder / "none.png";
    EXPECT_FALSE(pipeline::codec::WritePictureFile(path, PictureFileFormat::Png, nullptr, 10, 10, 4));
    EXPECT_FALSE(pipeline::codec::WritePictureFile(path, PictureFileFormat::Png, bgra.data(), 0, 10, 4));
    EXPECT_FALSE(pipeline::codec::WritePictureFile(path, PictureFileFormat::Png, bgra.data(), 10, 10, 2));
    // JPEG holds its width in 16 bits, so 100000 cannot be expressed. The refusal has to come
    // before any pixel is read: such a row would take 400000 bytes and bgra has 343680.
    EXPECT_FALSE(pipeline::codec::WritePictureFile(path, PictureFileFormat::Jpeg, bgra.data(), 100000, 1, 4));
    EXPECT_FALSE(pipeline::codec::WritePictureFile("/nonexistent-folder/x.bmp", PictureFileFormat::Bmp, bgra.data(), 10,
                                                   10, 4));
    // The four refused calls that were given this path must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Goes through the library's exported functions, with pointer types taken from the header's
// declarations. A first JPEG is decoded to YUYV and planar to obtain those inputs, then all four
// layouts are encoded and checked with ffprobe and ffmpeg.
TEST_F(PictureFiles, JpegEncoderTakesEveryInputFormatAndClampsQuality) {
    xapitest::Library lib;
    ASSERT_TRUE(lib.Loaded()) << xapitest::Library::Error();
    auto create = lib.Get<decltype(&CDECCreate)>("CDECCreate");
    auto setUsage = lib.Get<decltype(&CDECSetCodecUseage)>("CDECSetCodecUseage");
    auto setFormat = lib.Get<decltype(&CDECSetFormat)>("CDECSetFormat");
    auto encode = lib.Get<decltype(&CDECEncode)>("CDECEncode");
    auto release = lib.Get<decltype(&CDECRelease)>("CDECRelease");
    auto decodeExtra = lib.Get<decltype(&CDECDecodeExtra)>("CDECDecodeExtra");

    // The same picture as YUYV and planar, from the decoder's own outputs.
    CDECHandle decoder = create();
    ASSERT_EQ(setUsage(decoder, 3), 1);
    CDECHandle encoder = create();
    ASSERT_EQ(setUsage(encoder, 6), 1);
    void* jpeg = nullptr;
    int length = 0;
    ASSERT_EQ(setFormat(encoder, 2), 1);
    ASSERT_TRUE(encode(encoder, kWidth, kHeight, bgra.data(), 0, 99, 3000000, &jpeg, &length));
    // Copied at once, so that what the decoder is fed does not hinge on how long the encoder keeps
    // its buffer.
    const std::string reference(static_cast<char*>(jpeg), size_t(length));
    std::vector<uint8_t> yuyv, planar;
    // Format 3 gives YUYV, two bytes a pixel, and format 0 gives the planar layout. Each result is
    // copied before the next decode.
    for (int format : {3, 0}) {
        pipeline::DecodeInfo info{};
        info.format = format;
        int outLength = 0;
        auto* picture = static_cast<uint8_t*>(decodeExtra(decoder, reference.data(), int(reference.size()), &outLength, &info));
        ASSERT_NE(picture, nullptr);
        (format == 3 ? yuyv : planar).assign(picture, picture + outLength);
    }

    struct Row {
        int format;
        const std::vector<uint8_t>* picture;
        double minimumPsnr;
    };
    // The YUYV and planar inputs have already been through one JPEG encode and decode, so they
    // start further from bgra and are allowed 3 dB less.
    const Row rows[] = {{1, &bgr, 36}, {2, &bgra, 36}, {3, &yuyv, 33}, {0, &planar, 33}};
    for (const Row& row : rows) {
        SCOPED_TRACE("input format " + std::to_string(row.format));
        ASSERT_EQ(setFormat(encoder, row.format), 1);
        ASSERT_TRUE(encode(encoder, kWidth, kHeight, row.picture->data(), 0, 90, 3000000, &jpeg, &length));
        const std::string path = folder / ("in" + std::to_string(row.format) + ".jpg");
        ASSERT_TRUE(platform::WriteFileAtomic(path, std::string_view(static_cast<char*>(jpeg), size_t(length))));
        EXPECT_EQ(Probe(path), "mjpeg,358,240,yuvj420p");
        // "pc" is ffprobe's name for full range. The file must be marked so for each input, YUYV
        // included, or players would stretch the levels.
        EXPECT_NE(RunCommand("ffprobe -v error -show_entries stream=color_range -of csv=p=0 '" + path + "'").find("pc"),
                  std::string::npos);
        const auto decoded = DecodeWithFfmpeg(path);
        ASSERT_EQ(decoded.size(), bgra.size());
        EXPECT_GE(Psnr(decoded.data(), bgra.data(), kWidth, kHeight, 4), row.minimumPsnr);
        EXPECT_GE(Psnr(decoded.data(), bgra.data(), kWidth, kHeight, 4, kWidth - 8), row.minimumPsnr) << "line ends";
    }

    // Quality 0 is taken as 1, 100 as 99; a higher quality costs bytes (the
    // encoder's coarsest quantiser, 31, is reached at quality 69 and below).
    ASSERT_EQ(setFormat(encoder, 2), 1);
    // Returns a copy, since two results are compared and each call sets jpeg and length anew. It
    // uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    auto encodeAt = [&](int quality) {
        EXPECT_TRUE(encode(encoder, kWidth, kHeight, bgra.data(), 0, quality, 3000000, &jpeg, &length));
        return std::string(static_cast<char*>(jpeg), size_t(length));
    };
    EXPECT_EQ(encodeAt(0), encodeAt(1));
    EXPECT_EQ(encodeAt(100), encodeAt(99));
    // Only the step from 99 to 80 must shrink the file strictly. Below that equality is accepted,
    // as 60 and 1 both lie where the quantiser is already at its coarsest.
    EXPECT_GT(encodeAt(99).size(), encodeAt(80).size());
    EXPECT_GE(encodeAt(80).size(), encodeAt(60).size());
    EXPECT_GE(encodeAt(60).size(), encodeAt(1).size());

    // A failed encode clears the caller's results.
    jpeg = reinterpret_cast<void*>(1);
    // Like the pointer value 1 above, this is a mark that must be gone afterwards. The width of 0
    // in the next call is what makes the encode fail.
    length = 5;
    EXPECT_FALSE(encode(encoder, 0, kHeight, bgra.data(), 0, 80, 0, &jpeg, &length));
    EXPECT_EQ(jpeg, nullptr);
    EXPECT_EQ(length, 0);
    release(encoder);
    release(decoder);
}

// A picture of rows in four grey levels (so rows read at the wrong stride
// show), in the encoder's input format, ending at an inaccessible page.
struct NarrowPicture {
    // Rows go 30, 90, 150, 210 and start again at row 4. Neighbouring rows thus differ by at least
    // 60, far more than the coding error the encoder test allows.
    static uint8_t Level(int y) { return uint8_t(30 + (y % 4) * 60); }

    NarrowPicture(int format, int width, int height)
        : bytes(pipeline::codec::PictureBytes(pipeline::codec::PixelFormatFromCode(format), width, height)) {
        // When the mapping failed, data stays null and nothing is filled in. The tests assert on
        // data before they use the picture.
        if (!bytes.data) return;
        std::memset(bytes.data, 0xEE, bytes.size);  // padding, never to be seen
        const int chromaWidth = (width + 1) / 2;
        for (int y = 0; y < height; ++y) {
            switch (format) {
            case 1:
            case 2: {
                const int bpp = format == 1 ? 3 : 4;
                uint8_t* row = bytes.data + y * dibtest::RowBytes(width, bpp);
                // Equal blue, green and red make a grey. In the 32-bit layout the fourth byte
                // keeps 0xEE, so it too must not affect the result.
                for (int x = 0; x < width; ++x) std::memset(row + x * bpp, Level(y), 3);
                break;
            }
            case 3:  // studio range: Y 16..235
                for (int x = 0; x < width; ++x) {
                    // Squeezes the grey into studio range: level 30 becomes 16 + 25 = 41 and level
                    // 210 becomes 16 + 180 = 196. The encoder has to widen it again for the
                    // decoded picture to match Level.
                    bytes.data[(size_t(y) * width + x) * 2] = uint8_t(16 + Level(y) * 219 / 255);
                    // 128 is neutral chroma. With an odd width the last pixel has only one chroma
                    // byte: a 1 x 1 picture is two bytes long, and reading the other half of the
                    // pair would run into the inaccessible page.
                    bytes.data[(size_t(y) * width + x) * 2 + 1] = 128;
                }
                break;
            default:  // full range planar, chroma after the luma plane
                std::memset(bytes.data + size_t(y) * width, Level(y), width);
                break;
            }
        }
        // Both chroma planes are neutral and lie one after the other, so one fill covers them. Odd
        // sizes round up: 5 x 5 has 25 luma bytes and 2 * 3 * 3 = 18 of chroma.
        if (format == 0) std::memset(bytes.data + size_t(width) * height, 128, 2 * size_t(chromaWidth) * ((height + 1) / 2));
    }
    // Sized to exactly PictureBytes, so the byte after the last row, padding included, is already
    // out of bounds. The mapping goes with this object, which must therefore outlive each use of
    // the picture.
    guardtest::GuardedBytes bytes;
};

TEST(JpegEncoder, StaysInsideTheCallersPictureAndItsOwnBuffersAtNarrowWidths) {
    pipeline::CodecContext decoder;
    ASSERT_TRUE(decoder.SetUsage(3));
    for (int format : {1, 2, 3, 0}) {
        // One encoder per input format, as the snapshot path has: the size
        // changes from call to call.
        pipeline::CodecContext encoder;
        ASSERT_TRUE(encoder.SetUsage(6));
        // The widths lie on both sides of 8, 16 and 32, where block or vector loops hand over to
        // the remainder. For 24-bit rows they also cover each amount of padding: one byte at width
        // 1, two at 2, three at 3, none at 16.
        for (int width : {1, 2, 3, 5, 6, 7, 9, 13, 14, 15, 16, 17, 33, 358}) {
            for (int height : {1, 2, 5, 16}) {
                SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(width) + " x " +
                             std::to_string(height));
                NarrowPicture picture(format, width, height);
                ASSERT_NE(picture.bytes.data, nullptr);
                pipeline::DecodeInfo info{};
                info.format = format;
                info.width = width;
                info.height = height;
                // Near the top of the quality range, so that coding loss stays small enough for
                // the tight limit below.
                info.quality = 99;
                info.bitRate = 3000000;
                int length = 0;
                const uint8_t* jpeg = encoder.EncodeExtra(picture.bytes.data, &length, &info);
                ASSERT_NE(jpeg, nullptr);
                ASSERT_GT(length, 0);

                pipeline::DecodeInfo out{};
                out.format = 2;
                int decodedLength = 0;
                const std::vector<uint8_t> copy(jpeg, jpeg + length);
                const uint8_t* bgra = decoder.DecodeExtra(copy.data(), length, &decodedLength, &out);
                ASSERT_NE(bgra, nullptr);
                ASSERT_EQ(out.width, width);
                ASSERT_EQ(out.height, height);
                int worst = 0;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x)
                        for (int c = 0; c < 3; ++c)
                            worst = std::max(worst, std::abs(int(bgra[(size_t(y) * width + x) * 4 + c]) -
                                                             int(NarrowPicture::Level(y))));
                // A row taken from its neighbour would be off by 60 or more, and 0xEE padding
                // (238) read as a pixel by at least 28, so 12 leaves room for coding loss but not
                // for either mistake.
                EXPECT_LE(worst, 12);
            }
        }
    }
}

// Encodes in memory for each file format. Pixels are not compared here: the check is that no read
// crosses into the page behind the picture, which would stop the test with a fault.
TEST(PictureFileFormats, StayInsideTheCallersPictureAtNarrowWidths) {
    for (int code = 0; code <= 4; ++code) {
        for (int bytesPerPixel : {3, 4}) {
            for (int width : {1, 2, 3, 5, 7, 14, 15, 17, 358}) {
                for (int height : {1, 3}) {
                    SCOPED_TRACE("code " + std::to_string(code) + ", " + std::to_string(bytesPerPixel * 8) + " bits, " +
                                 std::to_string(width) + " x " + std::to_string(height));
                    // Translates the pixel size into NarrowPicture's input formats: 1 for 24-bit
                    // rows with padding, 2 for 32-bit ones.
                    NarrowPicture picture(bytesPerPixel == 3 ? 1 : 2, width, height);
                    ASSERT_NE(picture.bytes.data, nullptr);
                    const auto file = pipeline::codec::EncodePicture(pipeline::codec::PictureFileFormatFromCode(code),
                                                                     picture.bytes.data, width, height, bytesPerPixel);
                    ASSERT_TRUE(file.has_value());
                    EXPECT_FALSE(file->empty());
                }
            }
        }
    }
}

}  // namespace
