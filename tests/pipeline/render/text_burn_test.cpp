// The text stamped on a YUV picture's planes against the same text stamped
// on the picture's BGR form: converted alike, the two agree in every pixel's
// luma and in each chroma sample's block, so the glyphs, their place and
// their greys are the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/codec/PixelConvert.h"
#include "pipeline/render/TextBurn.h"

namespace {

using pipeline::codec::PixelFormat;
using pipeline::codec::YuvPicture;
using pipeline::render::TextBurner;
using pipeline::render::YuvPlanes;

// A planar picture with structure under the text: a luma ramp and chroma
// that changes across and down, all within the colours BGR can hold.
struct Planes {
    int width, height, shiftX, shiftY;
    bool fullRange;
    std::vector<uint8_t> data[3];

    // Rounds up, so an odd last column still has a chroma sample: width 641 with a shift of 1
    // gives 321.
    int ChromaWidth() const { return (width + (1 << shiftX) - 1) >> shiftX; }
    int ChromaHeight() const { return (height + (1 << shiftY) - 1) >> shiftY; }

    Planes(int w, int h, int sx, int sy, bool full) : width(w), height(h), shiftX(sx), shiftY(sy), fullRange(full) {
        data[0].resize(static_cast<size_t>(w) * h);
        // Luma runs from 60 to 189, away from black and white. The chroma planes below stay
        // between 108 and 148, close to the neutral 128.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) data[0][static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(60 + (x * 3 + y) % 130);
        for (int p = 1; p <= 2; ++p) {
            data[p].resize(static_cast<size_t>(ChromaWidth()) * ChromaHeight());
            for (int y = 0; y < ChromaHeight(); ++y)
                for (int x = 0; x < ChromaWidth(); ++x)
                    data[p][static_cast<size_t>(y) * ChromaWidth() + x] =
                        static_cast<uint8_t>(p == 1 ? 108 + (x * 5) % 40 : 148 - (y * 7 + x) % 40);
        }
    }
    // Picture and Canvas point straight into data, so neither may outlive this object. Canvas is
    // the writable one: a stamp on it changes these planes.
    YuvPicture Picture() const {
        return {{data[0].data(), data[1].data(), data[2].data()}, {width, ChromaWidth(), ChromaWidth()},
                width, height, shiftX, shiftY, fullRange};
    }
    YuvPlanes Canvas() {
        return {{data[0].data(), data[1].data(), data[2].data()}, {width, ChromaWidth(), ChromaWidth()},
                width, height, shiftX, shiftY, fullRange};
    }
    // Luma in full range, as a JPEG holds it.
    double Luma(int x, int y) const {
        const double v = data[0][static_cast<size_t>(y) * width + x];
        // Studio luma spans 16 to 235 and is stretched to 0 to 255, so a stored 60 becomes about
        // 51.2. It stays a double, which adds no rounding of its own to the comparison.
        return fullRange ? v : (v - 16) * 255 / 219;
    }
    double Chroma(int p, int cx, int cy) const {
        const double v = data[p][static_cast<size_t>(cy) * ChromaWidth() + cx];
        // Studio chroma spans 224 steps around 128, so the distance from 128 is scaled and the
        // neutral value stays put: 108 becomes about 105.2.
        return fullRange ? v : 128 + (v - 128) * 255 / 224;
    }
};

// One pixel converted to full-range luma and chroma, kept unrounded.
struct Bgr {
    double y, cb, cr;
};

// BT.601 full range, as the JPEG encoder converts BGR pixels.
Bgr ToYuv(const uint8_t* p) {
    // The weights in each chroma row add up to zero, so a grey pixel gives 128 for both cb and cr.
    const double b = p[0], g = p[1], r = p[2];
    return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
            128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
}

TEST(TextBurnYuv, LandsWhereAndAsTheBgrStampDoes) {
    // Between them the cases cover both ranges, both font sizes, chroma shared across and down,
    // across only or not at all, and a width that leaves a half-filled chroma block.
    const struct {
        const char* what;
        int width, height, shiftX, shiftY;
        bool fullRange;
    } kCases[] = {
        {"4:2:0 full range, small font", 320, 240, 1, 1, true},
        {"4:2:0 studio range, large font", 1920, 1080, 1, 1, false},
        {"4:2:2 full range, odd width", 641, 360, 1, 0, true},
        {"4:4:4 studio range", 400, 120, 0, 0, false},
    };
    // The second text is shorter: nothing of the first may be left in the layer.
    const std::string kTexts[] = {"2023-11-14 22:13:20.250 GMT+08:00  Camera 1  #12 and a long caption to cut at the edge",
                                  "08:15 #3"};
    for (const auto& c : kCases) {
        // The burners live through both texts of a case, so the second stamp runs on whatever
        // state the first one left.
        TextBurner bgrBurner, yuvBurner;
        for (const std::string& text : kTexts) {
            SCOPED_TRACE(std::string(c.what) + ": " + text);
            const Planes original(c.width, c.height, c.shiftX, c.shiftY, c.fullRange);
            std::vector<uint8_t> bgr(pipeline::codec::PictureBytes(PixelFormat::Bgra, c.width, c.height));
            pipeline::codec::ConvertYuv(original.Picture(), PixelFormat::Bgra, bgr.data());
            ASSERT_TRUE(bgrBurner.Burn(bgr.data(), c.width, c.height, text));
            // Copying Planes copies the vectors, so the stamp leaves original untouched for the
            // comparison below.
            Planes stamped = original;
            ASSERT_TRUE(yuvBurner.Burn(stamped.Canvas(), text));

            int textPixels = 0, lumaOff = 0, chromaOff = 0;
            double worstLuma = 0, worstChroma = 0;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    // The expected luma comes from the stamped BGR picture, converted back pixel
                    // by pixel.
                    const double expected = ToYuv(&bgr[(static_cast<size_t>(y) * c.width + x) * 4]).y;
                    const double got = stamped.Luma(x, y);
                    // A change of more than 40 levels counts as a pixel of the text. Without this
                    // count the test would also pass if neither burner drew anything.
                    if (std::abs(got - original.Luma(x, y)) > 40) ++textPixels;
                    const double off = std::abs(got - expected);
                    worstLuma = std::max(worstLuma, off);
                    // The allowance covers rounding to whole bytes on the way to BGR and in the
                    // planes, where one studio step is already about 1.16 full-range levels.
                    if (off > 2.5) ++lumaOff;
                }
            const int bw = 1 << c.shiftX, bh = 1 << c.shiftY;
            for (int cy = 0; cy < stamped.ChromaHeight(); ++cy)
                for (int cx = 0; cx < stamped.ChromaWidth(); ++cx) {
                    double cb = 0, cr = 0;
                    int n = 0;
                    // The block is cut at the picture's edge. With width 641, sample 320 covers
                    // only column 640, and n counts the pixels really added, so the average stays
                    // right.
                    for (int y = cy * bh; y < std::min((cy + 1) * bh, c.height); ++y)
                        for (int x = cx * bw; x < std::min((cx + 1) * bw, c.width); ++x, ++n) {
                            const Bgr v = ToYuv(&bgr[(static_cast<size_t>(y) * c.width + x) * 4]);
                            cb += v.cb;
                            cr += v.cr;
                        }
                    // The worse of the two chroma planes decides for the sample.
                    const double off = std::max(std::abs(stamped.Chroma(1, cx, cy) - cb / n),
                                                std::abs(stamped.Chroma(2, cx, cy) - cr / n));
                    worstChroma = std::max(worstChroma, off);
                    if (off > 3.5) ++chromaOff;
                }
            // At least 20 changed pixels per character are asked for on average: more than 160 for
            // the eight characters of the short text.
            EXPECT_GT(textPixels, static_cast<int>(text.size()) * 20);
            EXPECT_EQ(lumaOff, 0) << "worst luma difference " << worstLuma;
            EXPECT_EQ(chromaOff, 0) << "worst chroma difference " << worstChroma;
        }
    }
}

TEST(TextBurnYuv, RefusesPlanesItCannotDrawOn) {
    Planes planes(64, 48, 1, 1, true);
    TextBurner burner;
    YuvPlanes canvas = planes.Canvas();
    // An empty text counts as success, with nothing to draw.
    EXPECT_TRUE(burner.Burn(canvas, ""));
    // A shift of 2, four pixels to a chroma sample, is refused.
    canvas.chromaShiftX = 2;
    EXPECT_FALSE(burner.Burn(canvas, "x"));
    // Each case starts again from a valid canvas, so that only the one field changed next can
    // cause the refusal.
    canvas = planes.Canvas();
    canvas.planes[2] = nullptr;
    EXPECT_FALSE(burner.Burn(canvas, "x"));
    canvas = planes.Canvas();
    canvas.width = 0;
    EXPECT_FALSE(burner.Burn(canvas, "x"));
}

}  // namespace
