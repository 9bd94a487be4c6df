// The YUV conversions on their own: a line converts the same whatever its
// width (so the pixels done one by one at a line's end match those done
// sixteen at a time), strides are honoured, and the colours follow BT.601 in
// studio or full range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "pipeline/codec/PixelConvert.h"
#include "tests/pipeline/dib_rows.h"

namespace {

using pipeline::codec::ConvertYuv;
using pipeline::codec::PictureBytes;
using pipeline::codec::PixelFormat;
using pipeline::codec::YuvPicture;

struct Layout {
    const char* name;
    int shiftX, shiftY;
    bool fullRange;
};

const Layout kLayouts[] = {
    {"420 studio", 1, 1, false}, {"420 full", 1, 1, true},   {"422 studio", 1, 0, false},
    {"422 full", 1, 0, true},    {"444 studio", 0, 0, false}, {"444 full", 0, 0, true},
};

// A random picture with strides wider than its lines, the slack filled
// with bytes that must never reach the output.
struct Source {
    static constexpr int kWidth = 48, kHeight = 6, kStride = 80;
    std::vector<uint8_t> planes[3];
    YuvPicture picture{};

    explicit Source(const Layout& layout, unsigned seed) {
        std::mt19937 random(seed);
        for (int p = 0; p < 3; ++p) {
            planes[p].assign(size_t(kStride) * kHeight, 0);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kStride; ++x) planes[p][size_t(y) * kStride + x] = x < kWidth ? uint8_t(random()) : 0xEE;
            picture.planes[p] = planes[p].data();
            picture.strides[p] = kStride;
        }
        picture.width = kWidth;
        picture.height = kHeight;
        picture.chromaShiftX = layout.shiftX;
        picture.chromaShiftY = layout.shiftY;
        picture.fullRange = layout.fullRange;
    }
};

int BytesPerPixel(PixelFormat f) { return f == PixelFormat::Bgra ? 4 : f == PixelFormat::Bgr24 ? 3 : 2; }

// Bytes from one row to the next: BGR rows are padded to four bytes.
size_t RowBytes(PixelFormat f, int width) {
    return f == PixelFormat::Yuyv ? size_t(width) * 2 : dibtest::RowBytes(width, BytesPerPixel(f));
}

TEST(PixelConvert, EveryLineWidthConvertsItsPixelsAlike) {
    for (const Layout& layout : kLayouts) {
        for (PixelFormat format : {PixelFormat::Bgra, PixelFormat::Bgr24, PixelFormat::Yuyv}) {
            SCOPED_TRACE(std::string(layout.name) + " format " + std::to_string(int(format)));
            Source source(layout, 7);
            const int bpp = BytesPerPixel(format);
            std::vector<uint8_t> whole(PictureBytes(format, Source::kWidth, Source::kHeight));
            ConvertYuv(source.picture, format, whole.data());
            for (int width = 1; width < Source::kWidth; ++width) {
                // YUYV pairs pixels; an odd width ends on a half pair.
                const int compared = format == PixelFormat::Yuyv ? width & ~1 : width;
                const size_t row = RowBytes(format, width);
                YuvPicture narrow = source.picture;
                narrow.width = width;
                ASSERT_EQ(PictureBytes(format, width, Source::kHeight), row * Source::kHeight);
                std::vector<uint8_t> out(PictureBytes(format, width, Source::kHeight) + 64, 0xAB);
                ConvertYuv(narrow, format, out.data());
                for (int y = 0; y < Source::kHeight; ++y) {
                    ASSERT_EQ(0, std::memcmp(out.data() + y * row, whole.data() + y * RowBytes(format, Source::kWidth),
                                             size_t(compared) * bpp))
                        << "width " << width << " row " << y;
                    // A BGR row's padding is zeroed, never left as it was.
                    if (format != PixelFormat::Yuyv) {
                        for (size_t pad = size_t(width) * bpp; pad < row; ++pad)
                            ASSERT_EQ(out[y * row + pad], 0) << "width " << width << " row " << y;
                    }
                }
                // Nothing is written past the picture.
                EXPECT_EQ(out[PictureBytes(format, width, Source::kHeight)], 0xAB) << "width " << width;
            }
        }
    }
}

// A picture of random samples in `planes`, its rows `lumaSlack` and
// `chromaSlack` bytes longer than its samples.
YuvPicture RandomPicture(const Layout& layout, int width, int height, int lumaSlack, int chromaSlack,
                         std::mt19937& random, std::vector<uint8_t> (&planes)[3]) {
    const int chromaWidth = layout.shiftX ? (width + 1) / 2 : width;
    const int chromaHeight = layout.shiftY ? (height + 1) / 2 : height;
    const int strides[3] = {width + lumaSlack, chromaWidth + chromaSlack, chromaWidth + chromaSlack};
    const int rows[3] = {height, chromaHeight, chromaHeight};
    YuvPicture picture{};
    for (int p = 0; p < 3; ++p) {
        planes[p].resize(size_t(strides[p]) * rows[p]);
        for (auto& b : planes[p]) b = uint8_t(random());
        picture.planes[p] = planes[p].data();
        picture.strides[p] = strides[p];
    }
    picture.width = width;
    picture.height = height;
    picture.chromaShiftX = layout.shiftX;
    picture.chromaShiftY = layout.shiftY;
    picture.fullRange = layout.fullRange;
    return picture;
}

// Every vector set gives the bytes of the pixel-by-pixel form: at each width
// around the vector lengths (whole vectors, then the rest), odd heights (the
// last line of a 4:2:0 picture converted alone), planes packed tightly (so
// a read past a line's end is past the plane's) or with wide strides, and
// output that starts anywhere.
TEST(PixelConvert, EveryVectorSetGivesThePixelByPixelBytes) {
    using pipeline::codec::VectorSet;
    const VectorSet widest = pipeline::codec::WidestVectorSet();
    if (widest < VectorSet::Avx512) std::printf("no AVX-512 here: only the narrower sets are compared\n");
    std::mt19937 random(23);
    for (const Layout& layout : kLayouts) {
        for (PixelFormat format : {PixelFormat::Bgra, PixelFormat::Bgr24}) {
            for (int width = 1; width <= 100; ++width) {
                for (int height : {1, 2, 5}) {
                    for (int slack : {0, 13}) {
                        SCOPED_TRACE(std::string(layout.name) + " format " + std::to_string(int(format)) + " " +
                                     std::to_string(width) + "x" + std::to_string(height) + " slack " +
                                     std::to_string(slack));
                        std::vector<uint8_t> planes[3];
                        const YuvPicture picture = RandomPicture(layout, width, height, slack, slack, random, planes);
                        const size_t bytes = PictureBytes(format, width, height);
                        std::vector<uint8_t> expected(bytes);
                        ConvertYuv(picture, format, expected.data(), VectorSet::Scalar);
                        for (VectorSet set : {VectorSet::Sse2, VectorSet::Avx2, VectorSet::Avx512}) {
                            if (set > widest) continue;
                            // From a cache line's start, from its middle, and from an odd byte.
                            for (size_t offset : {0, 16, 1}) {
                                std::vector<uint8_t> buffer(bytes + 64 + offset + 64, 0xAB);
                                uint8_t* out = buffer.data() + (-reinterpret_cast<uintptr_t>(buffer.data()) & 63) + offset;
                                ConvertYuv(picture, format, out, set);
                                ASSERT_EQ(0, std::memcmp(out, expected.data(), bytes))
                                    << "set " << int(set) << " offset " << offset;
                                ASSERT_EQ(out[bytes], 0xAB) << "set " << int(set) << " wrote past the picture";
                                if (out > buffer.data()) {
                                    ASSERT_EQ(out[-1], 0xAB) << "set " << int(set) << " wrote before the picture";
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Pictures large enough to be stored around the caches give the same bytes
// as the pixel-by-pixel form on every set, whether their rows are aligned for
// the widest stores, only for the AVX2 ones, or not at all, and write nothing
// outside the picture.
TEST(PixelConvert, LargePicturesGiveThePixelByPixelBytes) {
    using pipeline::codec::VectorSet;
    const VectorSet widest = pipeline::codec::WidestVectorSet();
    // Width, height, format: rows of 64-byte multiples, of 32-byte ones, of
    // neither; an odd height leaves the last 4:2:0 line alone.
    const struct {
        int width, height;
        PixelFormat format;
    } cases[] = {
        {1344, 801, PixelFormat::Bgra},  {1288, 815, PixelFormat::Bgra},  {1301, 807, PixelFormat::Bgra},
        {1344, 1041, PixelFormat::Bgr24}, {1301, 1075, PixelFormat::Bgr24},
    };
    std::mt19937 random(41);
    for (const auto& c : cases) {
        ASSERT_GE(PictureBytes(c.format, c.width, c.height), pipeline::codec::kStreamedBytes);
        for (const Layout& layout : {kLayouts[0], kLayouts[3], kLayouts[4]}) {
            SCOPED_TRACE(std::string(layout.name) + " format " + std::to_string(int(c.format)) + " " +
                         std::to_string(c.width) + "x" + std::to_string(c.height));
            std::vector<uint8_t> planes[3];
            const YuvPicture picture = RandomPicture(layout, c.width, c.height, 40, 24, random, planes);
            const size_t bytes = PictureBytes(c.format, c.width, c.height);
            std::vector<uint8_t> expected(bytes);
            ConvertYuv(picture, c.format, expected.data(), VectorSet::Scalar);
            std::vector<uint8_t> buffer(64 + 63 + 32 + bytes + 64);
            for (VectorSet set : {VectorSet::Sse2, VectorSet::Avx2, VectorSet::Avx512}) {
                if (set > widest) continue;
                // From a 64-byte boundary, from the middle of one, and from an odd byte.
                for (size_t offset : {0, 32, 1}) {
                    std::fill(buffer.begin(), buffer.end(), uint8_t(0xAB));
                    uint8_t* out = buffer.data() + 64 + (-reinterpret_cast<uintptr_t>(buffer.data()) & 63) + offset;
                    ConvertYuv(picture, c.format, out, set);
                    ASSERT_EQ(0, std::memcmp(out, expected.data(), bytes)) << "set " << int(set) << " offset " << offset;
                    ASSERT_EQ(out[bytes], 0xAB) << "set " << int(set) << " wrote past the picture";
                    ASSERT_EQ(out[-1], 0xAB) << "set " << int(set) << " wrote before the picture";
                }
            }
        }
    }
}

TEST(PixelConvert, BgrRowsArePaddedToFourBytes) {
    // Width, bytes per pixel, bytes a row.
    const struct {
        int width, bytesPerPixel;
        size_t row;
    } rows[] = {{1, 3, 4}, {2, 3, 8}, {3, 3, 12}, {4, 3, 12}, {5, 3, 16}, {358, 3, 1076}, {854, 3, 2564},
                {1918, 3, 5756}, {1920, 3, 5760}, {1, 4, 4}, {358, 4, 1432}, {1918, 4, 7672}};
    for (const auto& r : rows) {
        EXPECT_EQ(pipeline::codec::BgrRowBytes(r.width, r.bytesPerPixel), r.row) << r.width << " x " << r.bytesPerPixel;
        const auto format = r.bytesPerPixel == 3 ? PixelFormat::Bgr24 : PixelFormat::Bgra;
        EXPECT_EQ(PictureBytes(format, r.width, 3), r.row * 3) << r.width << " x " << r.bytesPerPixel;
    }
}

TEST(PixelConvert, ColoursFollowBt601InEachRange) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Source source(layout, 11);
        std::vector<uint8_t> bgra(PictureBytes(PixelFormat::Bgra, Source::kWidth, Source::kHeight));
        ConvertYuv(source.picture, PixelFormat::Bgra, bgra.data());
        int worst = 0;
        for (int y = 0; y < Source::kHeight; ++y) {
            for (int x = 0; x < Source::kWidth; ++x) {
                const double Y = source.planes[0][size_t(y) * Source::kStride + x];
                const size_t c = size_t(y >> layout.shiftY) * Source::kStride + (x >> layout.shiftX);
                const double cb = source.planes[1][c] - 128.0, cr = source.planes[2][c] - 128.0;
                const double gain = layout.fullRange ? 1.0 : 255.0 / 219.0;
                const double luma = (Y - (layout.fullRange ? 0 : 16)) * gain;
                const double chroma = layout.fullRange ? 1.0 : 255.0 / 224.0;
                const double rgb[3] = {luma + 1.772 * chroma * cb,  // blue first, as stored
                                       luma - (0.344136 * cb + 0.714136 * cr) * chroma, luma + 1.402 * chroma * cr};
                for (int k = 0; k < 3; ++k) {
                    const int expected = int(std::lround(std::clamp(rgb[k], 0.0, 255.0)));
                    worst = std::max(worst, std::abs(expected - int(bgra[(size_t(y) * Source::kWidth + x) * 4 + k])));
                }
                EXPECT_EQ(bgra[(size_t(y) * Source::kWidth + x) * 4 + 3], 0xFF);
            }
        }
        // The studio coefficients are the wrapper's long-standing fixed-point set,
        // a little off the exact ones near the extremes.
        EXPECT_LE(worst, layout.fullRange ? 2 : 5);
    }
}

TEST(PixelConvert, YuyvComesBackToTheSameColours) {
    // Studio and full-range sources both give studio-range YUYV; its BGR
    // conversion lands where the direct one does.
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        Source source(layout, 13);
        const int w = Source::kWidth, h = Source::kHeight;
        std::vector<uint8_t> direct(PictureBytes(PixelFormat::Bgra, w, h)), yuyv(PictureBytes(PixelFormat::Yuyv, w, h)),
            back(direct.size());
        ConvertYuv(source.picture, PixelFormat::Bgra, direct.data());
        ConvertYuv(source.picture, PixelFormat::Yuyv, yuyv.data());
        pipeline::codec::ConvertYuyvToBgr(yuyv.data(), w, h, back.data(), 4);
        // The 24-bit form holds the same colours in padded rows.
        std::vector<uint8_t> back24(PictureBytes(PixelFormat::Bgr24, w - 1, h) + 1, 0xAB);
        std::vector<uint8_t> narrowYuyv(PictureBytes(PixelFormat::Yuyv, w - 1, h));
        YuvPicture narrow = source.picture;
        narrow.width = w - 1;
        ConvertYuv(narrow, PixelFormat::Yuyv, narrowYuyv.data());
        pipeline::codec::ConvertYuyvToBgr(narrowYuyv.data(), w - 1, h, back24.data(), 3);
        EXPECT_EQ(back24.back(), 0xAB) << "nothing past the last padded row";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w - 2; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(back24[y * RowBytes(PixelFormat::Bgr24, w - 1) + x * 3 + c], back[(size_t(y) * w + x) * 4 + c])
                        << x << "," << y;
        int worst = 0;
        for (size_t i = 0; i < direct.size(); ++i) {
            if (i % 4 == 3) continue;
            // 4:4:4 loses every other chroma sample on the way through YUYV.
            if (layout.shiftX == 0) continue;
            worst = std::max(worst, std::abs(int(direct[i]) - int(back[i])));
        }
        EXPECT_LE(worst, 6);
    }
}

TEST(PixelConvert, PlanarOutputIsYThenCbThenCrWithOddSizesRoundedUp) {
    const Layout layout{"420", 1, 1, false};
    Source source(layout, 17);
    YuvPicture odd = source.picture;
    odd.width = 47;
    odd.height = 5;
    const size_t bytes = PictureBytes(PixelFormat::Planar420, 47, 5);
    ASSERT_EQ(bytes, size_t(47 * 5 + 2 * 24 * 3));
    std::vector<uint8_t> out(bytes);
    ConvertYuv(odd, PixelFormat::Planar420, out.data());
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 47; ++x) ASSERT_EQ(out[size_t(y) * 47 + x], source.planes[0][size_t(y) * Source::kStride + x]);
    const uint8_t* cb = out.data() + 47 * 5;
    const uint8_t* cr = cb + 24 * 3;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 24; ++x) {
            ASSERT_EQ(cb[y * 24 + x], source.planes[1][size_t(y) * Source::kStride + x]);
            ASSERT_EQ(cr[y * 24 + x], source.planes[2][size_t(y) * Source::kStride + x]);
        }
}

}  // namespace
