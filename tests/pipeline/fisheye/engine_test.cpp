// The dewarping engine: lens presets and the image circle, maps checked
// against values the projection formulas give in closed form, the limits,
// map reuse, sampling of packed (rows padded to four bytes) and planar
// pictures, the point mapping against the maps, and circle detection on a
// synthetic disc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include "pipeline/fisheye/DewarpEngine.h"
#include "pipeline/fisheye/DewarpRecords.h"
#include "tests/pipeline/dib_rows.h"

using namespace pipeline;

namespace {

// A packed picture; rows padded to four bytes.
struct Picture {
    int width, height, bytesPerPixel;
    // Bytes from one row to the next, padding included: 637 pixels of 3 bytes fill 1911 bytes and
    // the row takes 1912. It must stay declared before bits, because members are initialised in
    // declaration order and the size of bits is computed from it.
    size_t row;
    std::vector<uint8_t> bits;
    Picture(int w, int h, int b, uint8_t fill = 0)
        : width(w), height(h), bytesPerPixel(b), row(dibtest::RowBytes(w, b)), bits(row * h, fill) {}
    // The row offset goes through the padded row length, so this works at widths where width *
    // bytesPerPixel is not a multiple of four. There is no bounds check; x and y must lie inside
    // the picture.
    uint8_t* At(int x, int y) { return &bits[y * row + size_t(x) * bytesPerPixel]; }
};

// One transform's pictures, view and result with outline buffers.
struct Job {
    // Source and output share one pixel depth, as Image() derives the bit count for both from the
    // source alone.
    Picture source;
    Picture output;
    DewarpView view{};
    // The value -7 marks an entry nobody has written. Tests read it back to see how many points an
    // outline has, and whether a transform rebuilt its map at all.
    std::vector<int32_t> outlineX = std::vector<int32_t>(256, -7), outlineY = std::vector<int32_t>(256, -7);
    DewarpResult result{};

    // The output starts as 0x55 in every byte, so bytes that a transform skips, such as the fourth
    // byte of a pixel, row padding or a refused picture, can be recognised afterwards.
    Job(int sw, int sh, int ow, int oh, int bytes = 3) : source(sw, sh, bytes), output(ow, oh, bytes, 0x55) {
        view.wallZoom = view.ceilingZoom = view.groundZoom = 1024;
        view.wallPanoramaWidth = view.wallPanoramaHeight = 1.0;
        view.ceilingPanoramaScale = view.groundPanoramaScale = 1.0;
        view.ceilingDoublePanoramaScale = view.groundDoublePanoramaScale = 1.0;
        view.viewWidth = ow;
        view.viewHeight = oh;
        // These pointers refer to the Job's own vectors. Returning a Job by value keeps them
        // valid, since a moved vector hands over its buffer, but a copied Job would still point
        // into the buffers of the one it was copied from.
        result.outlineX = outlineX.data();
        result.outlineY = outlineY.data();
        result.outlinePoints = 32;
    }
    // Built afresh for each transform, so it picks up the current buffers even after a test has
    // replaced source or output with another Picture.
    DewarpImage Image(int planar = 0) {
        return {source.bits.data(), output.bits.data(), source.width, source.height, output.width, output.height,
                source.bytesPerPixel == 4 ? 32 : 24, planar};
    }
    bool Transform(DewarpEngine& e, int mode) { return e.Transform(mode, Image(), view, &result); }
    // Puts the -7 marks back between two transforms of one Job, so that the second one shows
    // whether it wrote an outline of its own.
    void ResetOutline() {
        std::fill(outlineX.begin(), outlineX.end(), -7);
        std::fill(outlineY.begin(), outlineY.end(), -7);
    }
};

// Also carries the -1, -1 that MapPixel gives for view pixels with no source.
struct Pixel {
    int x, y;
};
// The source pixel a map entry points at (-1, -1 for outside).
Pixel MapPixel(const DewarpEngine& e, int index, int i, int j, int viewWidth, int sourceWidth, int bytes = 3) {
    // A map entry is a byte offset into the source, stored row after row for the view. With 3
    // bytes and width 2048, entry 4494381 is pixel 1498127, which is column 1039 of row 731.
    // Dividing by the plain width assumes source rows without padding, which holds for 2048 * 3 =
    // 6144 bytes.
    const int32_t entry = e.ViewMap(index)[size_t(j) * viewWidth + i];
    if (entry < 0) return {-1, -1};
    return {(entry / bytes) % sourceWidth, (entry / bytes) / sourceWidth};
}

std::unique_ptr<DewarpEngine> Engine(int lens, int autoCircle = 0) {
    auto e = std::make_unique<DewarpEngine>();
    // EXPECT is needed here because the ASSERT macros return without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(e->Initial(lens, autoCircle));
    return e;
}

// Compares field by field, so a failure names each number that is off and not just the first.
void ExpectCircle(const CircleRecord& c, int cx, int cy, int r, int w, int h) {
    EXPECT_EQ(cx, c.centreX);
    EXPECT_EQ(cy, c.centreY);
    EXPECT_EQ(r, c.radius);
    EXPECT_EQ(w, c.imageWidth);
    EXPECT_EQ(h, c.imageHeight);
}

// ---------------------------------------------------------------------------
// Lens presets and the circle

TEST(FisheyeEngine, PresetCircleFollowsThePictureSizeInIntegers) {
    auto e = Engine(8);
    // Before a transform the circle is still given in the picture size the preset was measured
    // for.
    ExpectCircle(e->GetCircle(), 1885, 1299, 1280, 3648, 2736);
    Job run(1824, 1368, 320, 240);
    ASSERT_TRUE(run.Transform(*e, 2));
    // The new picture is half the preset's size in both directions, and the division drops the
    // remainder: 1885 / 2 gives 942 and 1299 / 2 gives 649, while 1280 / 2 is exactly 640.
    ExpectCircle(e->GetCircle(), 942, 649, 640, 1824, 1368);
}

TEST(FisheyeEngine, UnknownLensIsRefusedAndKeepsThePreset) {
    auto e = Engine(4);
    // A refused code must leave the loaded lens as it was, which the circle of code 4 shows after
    // both failed calls.
    EXPECT_FALSE(e->Initial(12, 0));
    EXPECT_FALSE(e->Initial(-1, 0));
    ExpectCircle(e->GetCircle(), 1039, 730, 729, 2048, 1536);
    // 999 starts from the numbers of code 4.
    ASSERT_TRUE(e->Initial(999, 0));
    ExpectCircle(e->GetCircle(), 1039, 730, 729, 2048, 1536);
}

TEST(FisheyeEngine, UserCircleIsClampedAndCanBeDropped) {
    auto e = Engine(4);
    // Together the rows pin the ranges: a centre column runs from 0 to width - 1 (5000 becomes
    // 1919 at width 1920), negative coordinates become 0, and the radius stays within 1 and 2000.
    struct Case {
        int cx, cy, r, w, h;
        CircleRecord expected;
    } cases[] = {
        {5000, -20, 0, 1920, 1080, {1919, 0, 1, 1920, 1080}},
        {100, 100, 5000, 1024, 768, {100, 100, 2000, 1024, 768}},
        {-5, 900, 300, 1280, 960, {0, 900, 300, 1280, 960}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(e->UserSetCircle(c.cx, c.cy, c.r, c.w, c.h));
        const CircleRecord& x = c.expected;
        ExpectCircle(e->GetCircle(), x.centreX, x.centreY, x.radius, x.imageWidth, x.imageHeight);
    }
    // A centre of -1, -1 with zero sizes is the request to drop the user circle, so it succeeds
    // although a zero width is refused with a real centre below.
    ASSERT_TRUE(e->UserSetCircle(-1, -1, 0, 0, 0));
    ExpectCircle(e->GetCircle(), 1039, 730, 729, 2048, 1536);
    // Sizes the rescale would divide by are refused.
    EXPECT_FALSE(e->UserSetCircle(10, 10, 10, 0, 480));
    // A circle can only be set once a lens has been loaded, even when its numbers are in range.
    DewarpEngine unloaded;
    EXPECT_FALSE(unloaded.UserSetCircle(10, 10, 10, 640, 480));
}

// ---------------------------------------------------------------------------
// Maps in closed form

TEST(FisheyeEngine, CentreOfAStraightWallViewLandsOneRowBelowTheCircleCentre) {
    auto e = Engine(4);
    Job run(2048, 1536, 640, 480);
    ASSERT_TRUE(run.Transform(*e, 0));
    // The picture has the preset's own size, so the circle is used unscaled and the expected pixel
    // is centre column 1039 and row 730 + 1.
    const Pixel p = MapPixel(*e, 0, 320, 240, 640, 2048);
    EXPECT_EQ(1039, p.x);
    EXPECT_EQ(731, p.y);
    EXPECT_EQ(0, run.result.pan);
    EXPECT_EQ(0, run.result.tilt);
    EXPECT_EQ(1024, run.result.zoom);
}

TEST(FisheyeEngine, FullZoomMapsTheViewLinearlyOntoThePicture) {
    struct Case {
        // Pan and tilt differ per row although the expected map does not: at zoom 2048 the view
        // covers the whole picture and the direction must have no effect.
        int mode, pan, tilt;
    } cases[] = {{0, 0, 0}, {0, 9000, -4000}, {2, 20000, 9000}, {2, 50000, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new engine per case makes sure that the map is built for it and not carried over from
        // the case before.
        auto e = Engine(4);
        Job run(2048, 1536, 640, 480);
        run.view.wallZoom = run.view.ceilingZoom = run.view.groundZoom = 2048;
        run.view.wallPan = run.view.ceilingPan = run.view.groundPan = c.pan;
        run.view.wallTilt = run.view.ceilingTilt = run.view.groundTilt = c.tilt;
        run.result.outlinePoints = 0;
        ASSERT_TRUE(run.Transform(*e, c.mode));
        const Pixel origin = MapPixel(*e, 0, 0, 0, 640, 2048);
        EXPECT_EQ(0, origin.x);
        EXPECT_EQ(0, origin.y);
        // No outline asked for still gives the four corners: 1024 + 319·1024/320
        // and 768 + 239·768/240, truncated.
        const int cornersX[] = {0, 2044, 2044, 0}, cornersY[] = {0, 0, 1532, 1532};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(cornersX[k], run.outlineX[k]) << k;
            EXPECT_EQ(cornersY[k], run.outlineY[k]) << k;
        }
        // Exactly four points are written when none are asked for, so the buffers must hold at
        // least four entries even then.
        EXPECT_EQ(-7, run.outlineX[4]);
    }
}

TEST(FisheyeEngine, OutlineHasEightPointsPerSideForThirtyTwo) {
    auto e = Engine(4);
    Job run(2048, 1536, 640, 480);
    run.view.wallZoom = 2048;
    ASSERT_TRUE(run.Transform(*e, 0));
    // 32 points use indices 0 to 31, so the next entry must still carry its mark.
    EXPECT_EQ(-7, run.outlineX[32]);
    // Sides start at the corners: points 0, 8, 16 and 24.
    EXPECT_EQ(0, run.outlineX[0]);
    EXPECT_EQ(2044, run.outlineX[8]);
    EXPECT_EQ(0, run.outlineY[8]);
    EXPECT_EQ(1532, run.outlineY[16]);
    EXPECT_EQ(2044, run.outlineX[16]);
    EXPECT_EQ(0, run.outlineX[24]);
    // The top side walks right in steps of (640-2)/8 view pixels.
    for (int k = 1; k < 8; ++k) EXPECT_GT(run.outlineX[k], run.outlineX[k - 1]);
}

// Lets the panorama tests check how far from a centre a sampled pixel lies without fixing its
// direction.
double Distance(Pixel p, double cx, double cy) { return std::hypot(p.x - cx, p.y - cy); }

TEST(FisheyeEngine, CeilingPanoramaRunsFromTheCircleToATenthOfIt) {
    auto e = Engine(4);
    Job run(2048, 1536, 1024, 256);
    ASSERT_TRUE(run.Transform(*e, 3));
    // Radius on the picture: R·(1 + 4/13 - 13/64) - R·(v·13/16 + 128)·(0.5 + 8/13)/256.
    const double top = 729.0, bottom = 729.0 * (1.1045673 - (127 * 0.8125 + 128) * 1.1153846 / 256);
    for (int i : {0, 100, 256, 511, 700, 1023}) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(top, Distance(MapPixel(*e, 0, i, 0, 1024, 2048), 1039, 730), 1.5);
        EXPECT_NEAR(bottom, Distance(MapPixel(*e, 0, i, 255, 1024, 2048), 1039, 730), 1.5);
    }
    // The columns turn once around the circle: a quarter of the width points down.
    const Pixel quarter = MapPixel(*e, 0, 256, 0, 1024, 2048);
    // Column 256 of 1024 is a quarter turn, which lands at 1039, 1459. This fixes the turning
    // sense, which the distances above cannot see.
    EXPECT_NEAR(1039, quarter.x, 1.5);
    EXPECT_NEAR(730 + 729, quarter.y, 1.5);
}

TEST(FisheyeEngine, GroundPanoramaIsTheCeilingPanoramaUpsideDown) {
    auto e = Engine(4);
    Job run(2048, 1536, 1024, 256);
    ASSERT_TRUE(run.Transform(*e, 6));
    // Here row j stands for v = 128 - j, the opposite sign to the ceiling. Row 0 has v = 128 and a
    // radius of about 68, and row 255 has v = -127 and about 726, so the rim is now at the bottom.
    const double nearCentre = 729.0 * (1.1045673 - (128 * 0.8125 + 128) * 1.1153846 / 256);
    const double nearRim = 729.0 * (1.1045673 - (-127 * 0.8125 + 128) * 1.1153846 / 256);
    for (int i : {0, 300, 900}) {
        EXPECT_NEAR(nearCentre, Distance(MapPixel(*e, 0, i, 0, 1024, 2048), 1039, 730), 1.5);
        EXPECT_NEAR(nearRim, Distance(MapPixel(*e, 0, i, 255, 1024, 2048), 1039, 730), 1.5);
    }
}

TEST(FisheyeEngine, DoublePanoramaSpansHalfATurnOnAWiderShiftedCircle) {
    auto e = Engine(4);
    Job run(2048, 1536, 1024, 256);
    run.view.ceilingDoublePanoramaAngle = 90;
    ASSERT_TRUE(run.Transform(*e, 4));
    // Angle 90: the radius grows by 729·90/360 = 182 and the centre moves up by it.
    const double cx = 1039, cy = 730 - 182, r = 729 + 182;
    const Pixel first = MapPixel(*e, 0, 0, 0, 1024, 2048);
    EXPECT_NEAR(cx + r, first.x, 1.5);
    EXPECT_NEAR(cy, first.y, 1.5);
    const Pixel middle = MapPixel(*e, 0, 512, 0, 1024, 2048);
    EXPECT_NEAR(cx, middle.x, 1.5);
    EXPECT_NEAR(cy + r, middle.y, 1.5);
    // The last column is one step short of the half turn, about 911 * 3.14 / 1024 = 2.8 pixels
    // along the circle. That step is almost wholly vertical there, so the row is not compared; the
    // distance to the centre is checked instead.
    const Pixel last = MapPixel(*e, 0, 1023, 0, 1024, 2048);
    EXPECT_NEAR(cx - r, last.x, 2.0);
    EXPECT_NEAR(r, Distance(last, cx, cy), 1.5);
}

TEST(FisheyeEngine, GroundDewarpRowsMirrorTheCeilingView) {
    auto e = Engine(4);
    Job ceiling(2048, 1536, 640, 480), ground(2048, 1536, 640, 480);
    // Both groups are set in both jobs, so the two modes start from equal directions whichever
    // group each one reads.
    for (Job* r : {&ceiling, &ground}) {
        r->view.ceilingPan = r->view.groundPan = 7000;
        r->view.ceilingTilt = r->view.groundTilt = 6000;
        r->view.ceilingZoom = r->view.groundZoom = 256;
    }
    // The views share one engine, and each index keeps a map of its own. With the same index the
    // second transform would replace the map that the comparison needs.
    ground.view.viewIndex = 1;
    ASSERT_TRUE(ceiling.Transform(*e, 2));
    ASSERT_TRUE(ground.Transform(*e, 5));
    // Row j pairs with row 480 - j, so row 240 is its own partner and row 0 has none, which is why
    // the loop starts at 2. Raw entries are compared, so view pixels outside the picture must
    // match as well.
    for (int j = 2; j <= 478; j += 2)
        for (int i = 2; i < 640; i += 46)
            ASSERT_EQ(e->ViewMap(0)[size_t(480 - j) * 640 + i], e->ViewMap(1)[size_t(j) * 640 + i]) << i << "," << j;
}

// ---------------------------------------------------------------------------
// Limits, map reuse and refused transforms

TEST(FisheyeEngine, WallViewLeavingTheLensComesBackWithASmallerTilt) {
    auto e = Engine(4);
    Job run(2048, 1536, 1920, 1080);
    // 16384 is a quarter turn, and at the widest zoom part of such a view would fall outside the
    // lens. The limit must reduce the tilt alone: it stays above zero, and the zoom comes back
    // unchanged.
    run.view.wallTilt = 16384;
    run.view.wallZoom = 2048;
    ASSERT_TRUE(run.Transform(*e, 0));
    EXPECT_LT(run.result.tilt, 16384);
    EXPECT_GT(run.result.tilt, 0);
    EXPECT_EQ(2048, run.result.zoom);
}

// A shift far enough up that the panorama's top edge would leave the lens is
// limited; the same shift downwards is limited by the same amount, so the two
// maps mirror each other about the circle centre.
TEST(FisheyeEngine, WallPanoramaShiftIsLimitedAlikeInBothDirections) {
    auto e = Engine(4);
    Job up(2048, 1536, 960, 480), down(2048, 1536, 960, 480), further(2048, 1536, 960, 480);
    up.view.wallPanoramaShift = 8000;
    down.view.wallPanoramaShift = -8000;
    down.view.viewIndex = 1;
    further.view.wallPanoramaShift = 8192;
    // Three indices keep all three maps in the engine until the comparisons below.
    further.view.viewIndex = 2;
    ASSERT_TRUE(up.Transform(*e, 1));
    ASSERT_TRUE(down.Transform(*e, 1));
    ASSERT_TRUE(further.Transform(*e, 1));
    for (int j = 2; j <= 478; j += 12)
        for (int i = 2; i < 960; i += 62) {
            // Opposite shifts pair row j with row 480 - j. The sampled columns must be equal and
            // the rows must lie evenly about 730, so their sum is 1460, give or take one for
            // rounding.
            const Pixel a = MapPixel(*e, 0, i, j, 960, 2048), b = MapPixel(*e, 1, i, 480 - j, 960, 2048);
            // Pairs with a pixel outside the lens have no position to compare.
            if (a.x < 0 || b.x < 0) continue;
            EXPECT_EQ(a.x, b.x) << i << "," << j;
            EXPECT_NEAR(2 * 730, a.y + b.y, 1) << i << "," << j;
        }
    // The limit engaged: 8000 and 8192 both come down to the same shift.
    EXPECT_EQ(e->ViewMap(0), e->ViewMap(2));
}

TEST(FisheyeEngine, ParametersAreClampedToTheirRanges) {
    auto e = Engine(4);
    Job run(2048, 1536, 640, 480);
    // Zoom and tilt stop at the ends of their ranges, but pan is an angle and wraps around the
    // full turn of 65536: -16384 comes back as 65536 - 16384 = 49152.
    run.view.ceilingZoom = 99999;
    run.view.ceilingTilt = -50;
    run.view.ceilingPan = -16384;
    ASSERT_TRUE(run.Transform(*e, 2));
    EXPECT_EQ(2048, run.result.zoom);
    EXPECT_EQ(0, run.result.tilt);
    EXPECT_EQ(49152, run.result.pan);
}

TEST(FisheyeEngine, OnlyTheChangedViewRebuildsItsMap) {
    auto e = Engine(4);
    Job a(2048, 1536, 640, 480), b(2048, 1536, 640, 480);
    b.view.viewIndex = 1;
    ASSERT_TRUE(a.Transform(*e, 2));
    ASSERT_TRUE(b.Transform(*e, 2));
    // An outline is written only while a map is built. After this reset a surviving -7 proves that
    // the old map was reused, and another value proves a rebuild.
    a.ResetOutline();
    b.ResetOutline();
    b.view.ceilingZoom = 300;
    ASSERT_TRUE(a.Transform(*e, 2));
    ASSERT_TRUE(b.Transform(*e, 2));
    EXPECT_EQ(-7, a.outlineX[0]) << "unchanged view was rebuilt";
    EXPECT_NE(-7, b.outlineX[0]) << "changed view kept its old map";

    // Same pixel count, new shape: arrays kept, map rebuilt.
    const int32_t* before = e->ViewMap(0).data();
    a.ResetOutline();
    // 480 x 640 has the same 307200 entries as 640 x 480, so the map's storage must not move. The
    // rebuild is still needed, since each entry now belongs to another view position.
    a.view.viewWidth = 480;
    a.view.viewHeight = 640;
    // The turned view is 640 rows high and would not fit into the old output of 480 rows.
    a.output = Picture(640, 640, 3);
    ASSERT_TRUE(a.Transform(*e, 2));
    EXPECT_EQ(before, e->ViewMap(0).data());
    EXPECT_NE(-7, a.outlineX[0]);
}

TEST(FisheyeEngine, RefusesPicturesAndViewsOutOfRange) {
    auto e = Engine(4);
    // Each row breaks one rule and keeps the other numbers legal, so a refusal can be traced to
    // that rule. The right edge case starts at column 1 with width 640 in an output of 640
    // columns, one too many.
    struct Case {
        const char* what;
        int sw, sh, ow, oh, index, x, w;
        bool nullOutline;
    } cases[] = {
        {"output too wide", 2048, 1536, 1921, 480, 0, 0, 640, false},
        {"source too narrow", 319, 1536, 640, 480, 0, 0, 640, false},
        {"source too low", 640, 239, 640, 480, 0, 0, 640, false},
        {"view index 64", 2048, 1536, 640, 480, 64, 0, 640, false},
        {"view past the right edge", 2048, 1536, 640, 480, 0, 1, 640, false},
        {"negative column", 2048, 1536, 640, 480, 0, -1, 100, false},
        {"no outline buffer", 2048, 1536, 640, 480, 0, 0, 640, true},
    };
    for (const Case& c : cases) {
        Job run(c.sw, c.sh, c.ow, c.oh);
        run.view.viewIndex = c.index;
        run.view.viewX = c.x;
        run.view.viewWidth = c.w;
        run.view.viewHeight = std::min(480, c.oh);
        if (c.nullOutline) run.result.outlineY = nullptr;
        EXPECT_FALSE(run.Transform(*e, 0)) << c.what;
        // A refusal must come before the output is touched; the first byte still holding its fill
        // stands for the whole picture here.
        EXPECT_EQ(0x55, run.output.bits[0]) << c.what;
    }
    // This job is valid in every other respect, so the two refusals that follow come from the mode
    // and from the engine without a lens.
    Job good(2048, 1536, 640, 480);
    EXPECT_FALSE(good.Transform(*e, 8)) << "unknown mode";
    DewarpEngine unloaded;
    EXPECT_FALSE(good.Transform(unloaded, 0)) << "no lens loaded";
}

// ---------------------------------------------------------------------------
// Sampling

TEST(FisheyeEngine, UniformPictureStaysUniformAndOnlyThreeBytesAreWritten) {
    auto e = Engine(4);
    Job run(2048, 1536, 320, 240, 4);
    for (size_t k = 0; k < run.source.bits.size(); k += 4) {
        // The fourth byte is 1 in the source and 0x55 in the output, so copying it across would be
        // noticed.
        run.source.bits[k] = 10, run.source.bits[k + 1] = 120, run.source.bits[k + 2] = 250, run.source.bits[k + 3] = 1;
    }
    run.view.wallZoom = 256;
    ASSERT_TRUE(run.Transform(*e, 0));
    for (size_t k = 0; k < run.output.bits.size(); k += 4) {
        ASSERT_EQ(10, run.output.bits[k]);
        ASSERT_EQ(120, run.output.bits[k + 1]);
        ASSERT_EQ(250, run.output.bits[k + 2]);
        ASSERT_EQ(0x55, run.output.bits[k + 3]);
    }
}

TEST(FisheyeEngine, BilinearWeightsBlendNeighbours) {
    // A horizontal ramp: every output byte must equal the ramp at the
    // sampled position, within the rounding of the 7-bit weights.
    auto e = Engine(4);
    Job run(2048, 1536, 640, 480);
    // Byte 0 of each pixel rises by one every 8 columns and reaches 255 at column 2047, so it
    // never wraps. Rows are identical, which leaves the vertical weight without influence on the
    // result.
    for (int y = 0; y < 1536; ++y)
        for (int x = 0; x < 2048; ++x) run.source.bits[(size_t(y) * 2048 + x) * 3] = uint8_t((x / 8) & 0xFF);
    run.view.ceilingZoom = 256;
    run.view.ceilingTilt = 3000;
    ASSERT_TRUE(run.Transform(*e, 2));
    const auto& map = e->ViewMap(0);
    const auto& fractions = e->ViewFractions(0);
    // A step of 97 shares no factor with the view width of 640, so the samples spread over all
    // columns instead of running down a few.
    for (size_t k = 0; k < map.size(); k += 97) {
        if (map[k] < 0) continue;
        const int x = (map[k] / 3) % 2048;
        // The low seven bits hold the horizontal weight in 128ths: 64 means halfway to the next
        // column.
        const double fx = (fractions[k] & 127) / 128.0;
        // Neighbours differ only where a step of the ramp lies between them. At x = 15 the values
        // are 1 and 2, so a weight of 64 expects about 1.5; elsewhere both neighbours are equal
        // and the result must be exact.
        if ((x + 1) / 8 != x / 8 || x == 2047) {
            EXPECT_NEAR((x / 8) + fx * ((x + 1) / 8 - x / 8), run.output.bits[k * 3], 1.0);
        } else {
            EXPECT_EQ(x / 8, run.output.bits[k * 3]);
        }
    }
}

TEST(FisheyeEngine, PlanarPicturesSampleLumaAndCarryChroma) {
    auto e = Engine(4);
    const int W = 2048, H = 1536, w = 320, h = 240;
    // A full plane of luma is followed by two chroma planes of a quarter of its size each, hence
    // the factor 3 / 2.
    std::vector<uint8_t> source(size_t(W) * H * 3 / 2);
    std::fill(source.begin(), source.begin() + W * H, 200);
    std::fill(source.begin() + W * H, source.begin() + W * H * 5 / 4, 50);
    std::fill(source.begin() + W * H * 5 / 4, source.end(), 220);
    // The fill value 7 is not an expected result in any plane, so an unwritten byte fails the
    // checks below.
    std::vector<uint8_t> output(size_t(w) * h * 3 / 2, 7);
    std::vector<int32_t> ox(64), oy(64);
    DewarpResult result{0, 0, 0, ox.data(), oy.data(), 32};
    DewarpView view{};
    view.wallZoom = 256;
    view.viewWidth = w;
    view.viewHeight = h;
    // A circle in the picture's corner: half the view falls outside it.
    ASSERT_TRUE(e->UserSetCircle(0, 0, 700, W, H));
    ASSERT_TRUE(e->Transform(0, {source.data(), output.data(), W, H, w, h, 24, 1}, view, &result));
    int inside = 0, outside = 0;
    // The source luma is 200 throughout, so blending cannot change it. A luma value is therefore
    // either 200 from inside or 0 from outside.
    for (int k = 0; k < w * h; ++k) {
        if (output[k] == 200) ++inside;
        else if (output[k] == 0) ++outside;
        else ADD_FAILURE() << "luma " << int(output[k]) << " at " << k;
    }
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
    int neutral = 0;
    for (int k = 0; k < w * h / 4; ++k) {
        // The chroma planes start at w * h = 76800 and w * h * 5 / 4 = 96000. Both must agree on
        // whether a position is inside: 50 with 220, or 128 with 128, which is no colour. A mixed
        // pair would mean the planes had been placed differently.
        const uint8_t u = output[w * h + k], v = output[w * h * 5 / 4 + k];
        ASSERT_TRUE((u == 50 && v == 220) || (u == 128 && v == 128)) << k;
        neutral += u == 128;
    }
    EXPECT_GT(neutral, 0);
    // Odd sizes have no whole chroma planes.
    EXPECT_FALSE(e->Transform(0, {source.data(), output.data(), W - 1, H, w, h, 24, 1}, view, &result));
}

// Both depths of one picture at widths whose 24-bit rows need padding: the
// same colours come out, row by row, and the padding is neither read as
// pixels nor written.
TEST(FisheyeEngine, TwentyFourBitRowsArePaddedLikeEveryPictureOfThePipeline) {
    constexpr int kWidth = 1822, kHeight = 1366, kOutWidth = 637, kOutHeight = 477;  // rows of 5466 and 1911 bytes
    auto paint = [](Job& run) {
        // The whole buffer gets 0xEE first and only pixels are painted over it, so padding that is
        // read as a pixel would bring a foreign colour into the output.
        std::fill(run.source.bits.begin(), run.source.bits.end(), uint8_t(0xEE));
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = run.source.At(x, y);
                // The three bytes follow the column, the row and both together. A row start that
                // is off by the padding shifts the colours and shows up in the comparison.
                p[0] = uint8_t(x * 7), p[1] = uint8_t(y * 5), p[2] = uint8_t((x ^ y) & 0xF0);
            }
    };
    auto dewarp = [&](DewarpEngine& e, int bytes, int mode) {
        auto run = std::make_unique<Job>(kWidth, kHeight, kOutWidth, kOutHeight, bytes);
        paint(*run);
        run->view.ceilingZoom = run->view.wallZoom = 300;
        run->view.ceilingTilt = 2000;
        EXPECT_TRUE(run->Transform(e, mode));
        return run;
    };
    for (int mode : {0, 2, 3}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Separate engines make sure that each depth builds its own map before the engines swap
        // depths further down.
        auto e32 = Engine(4), e24 = Engine(4);
        const auto wide = dewarp(*e32, 4, mode), packed = dewarp(*e24, 3, mode);
        size_t differ = 0, untouchedPadding = 0;
        for (int y = 0; y < kOutHeight; ++y) {
            for (int x = 0; x < kOutWidth; ++x)
                differ += std::memcmp(wide->output.At(x, y), packed->output.At(x, y), 3) != 0;
            // 1911 bytes of pixels in a row of 1912 leave one padding byte per row, so 477 bytes
            // must still hold 0x55.
            for (size_t pad = size_t(kOutWidth) * 3; pad < packed->output.row; ++pad)
                untouchedPadding += packed->output.bits[y * packed->output.row + pad] == 0x55;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_EQ(untouchedPadding, size_t(kOutHeight) * (packed->output.row - kOutWidth * 3));

        // One engine given the other depth next builds its maps anew: they
        // hold byte offsets into the picture.
        const auto packedAfterWide = dewarp(*e32, 3, mode), wideAfterPacked = dewarp(*e24, 4, mode);
        // Whole buffers can be compared, padding included, as both outputs started with the same
        // fill.
        EXPECT_EQ(packedAfterWide->output.bits, packed->output.bits);
        EXPECT_EQ(wideAfterPacked->output.bits, wide->output.bits);
    }
}

TEST(FisheyeEngine, DetectsTheSameDiscInBothDepthsAtAnOddWidth) {
    constexpr int kWidth = 1822, kHeight = 1366;
    CircleRecord found[2];
    for (int bytes : {3, 4}) {
        Job run(kWidth, kHeight, 320, 240, bytes);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                if (std::hypot(x - 940, y - 670) <= 620) {
                    uint8_t* p = run.source.At(x, y);
                    p[0] = 180, p[1] = 200, p[2] = 190;
                }
        auto e = Engine(4, 1);
        ASSERT_TRUE(run.Transform(*e, 2));
        // Index 0 holds the 24-bit result and index 1 the 32-bit one. The first is held against
        // the painted disc with some tolerance, but the two depths must agree exactly.
        found[bytes - 3] = e->DetectedCircle();
    }
    EXPECT_NEAR(940, found[0].centreX, 4);
    EXPECT_NEAR(670, found[0].centreY, 4);
    EXPECT_NEAR(620, found[0].radius, 6);
    EXPECT_EQ(found[0].centreX, found[1].centreX);
    EXPECT_EQ(found[0].centreY, found[1].centreY);
    EXPECT_EQ(found[0].radius, found[1].radius);
}

// ---------------------------------------------------------------------------
// Point mapping

TEST(FisheyeEngine, PolarAndCartesianFormsRoundTrip) {
    // The rows fix the convention: direction 0 is positive tilt, 16384 is positive pan, and the
    // angle goes on in that sense up to 65536 for a full turn. The origin has no direction and
    // must give 0 for both.
    struct Case {
        int pan, tilt, direction, radius;
    } cases[] = {
        {0, 1000, 0, 1000}, {1000, 0, 16384, 1000}, {0, -1000, 32768, 1000}, {-1000, 0, 49152, 1000}, {0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int d, r;
        DewarpEngine::PolarForm(c.pan, c.tilt, &d, &r);
        EXPECT_EQ(c.direction, d) << c.pan << "," << c.tilt;
        EXPECT_EQ(c.radius, r);
    }
    for (int pan = -16000; pan <= 16000; pan += 1777)
        for (int tilt = -16000; tilt <= 16000; tilt += 2333) {
            int d, r, p, t;
            DewarpEngine::PolarForm(pan, tilt, &d, &r);
            DewarpEngine::CartesianForm(d, r, &p, &t);
            // The quarter turns are 1.57 radians apart where the angle scale
            // uses 6.28: up to a thousandth of the radius off.
            const double slack = 2 + std::hypot(pan, tilt) / 1000;
            EXPECT_NEAR(pan, p, slack) << pan << "," << tilt;
            EXPECT_NEAR(tilt, t, slack) << pan << "," << tilt;
        }
}

DewarpView ViewOf(int w, int h) {
    DewarpView v{};
    v.viewWidth = w;
    v.viewHeight = h;
    // The double panorama scales stay zero here, unlike in Job, so a view for mode 4 needs them
    // set first.
    v.wallZoom = v.ceilingZoom = v.groundZoom = 256;
    v.wallPanoramaWidth = v.wallPanoramaHeight = 1.0;
    v.ceilingPanoramaScale = v.groundPanoramaScale = 1.0;
    return v;
}

TEST(FisheyeEngine, PointOnTheCircleCentreHasNoTilt) {
    auto e = Engine(4);
    // Query points are counted from the picture's centre. Placing the circle there makes 0, 0 the
    // circle centre too, and distances from it can be read straight off the query.
    ASSERT_TRUE(e->UserSetCircle(1024, 768, 729, 2048, 1536));
    CoordinateQuery q{};
    ASSERT_TRUE(e->GetCoordinate(3, 2048, 1536, &q, ViewOf(640, 480)));
    EXPECT_EQ(0, q.tilt);
    // The second number counts upwards, so 300 lies above the centre although picture rows grow
    // downwards.
    q = {0, 300, 0, 0, 0, 0};
    ASSERT_TRUE(e->GetCoordinate(3, 2048, 1536, &q, ViewOf(640, 480)));
    EXPECT_EQ(0, q.pan);  // straight up
    EXPECT_GT(q.tilt, 0);
    q = {300, 0, 0, 0, 0, 0};
    ASSERT_TRUE(e->GetCoordinate(3, 2048, 1536, &q, ViewOf(640, 480)));
    EXPECT_NEAR(16384, q.pan, 1);  // to the right
    EXPECT_FALSE(e->GetCoordinate(9, 2048, 1536, &q, ViewOf(640, 480)));
}

// The tilt of a point solves d = g·θ + l·θ³ (θ = tilt·1.57/16384) for the
// nearest whole tilt, also where a linear first guess lies far from the root.
TEST(FisheyeEngine, TiltOfAPointSolvesTheLensPolynomial) {
    // g and l are the numbers of the curve the engine holds for that lens and must be changed
    // together with it.
    struct Case {
        const char* what;
        int lens, width, height, radius, g, l, tilt;
    } cases[] = {
        {"positive cubic term", 8, 3648, 2736, 1280, 791, 11, 12000},
        {"negative cubic term near the rim", 0, 2032, 1936, 976, 631, -19, 17000},
        {"negative cubic term mid-way", 9, 2048, 1536, 767, 499, -15, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = Engine(c.lens);
        ASSERT_TRUE(e->UserSetCircle(c.width / 2, c.height / 2, c.radius, c.width, c.height));
        const double th = c.tilt * 1.57 / 16384;
        // For the first case θ is 12000 * 1.57 / 16384 = 1.15, and 791 * 1.15 + 11 * 1.52 is about
        // 926 pixels. Cutting the fraction off moves the point by less than one pixel, which the
        // tolerance below covers.
        const int d = int(c.g * th + c.l * th * th * th);
        CoordinateQuery q{d, 0, 0, 0, 0, 0};
        ASSERT_TRUE(e->GetCoordinate(3, c.width, c.height, &q, ViewOf(640, 480)));
        // One pixel of distance is worth about 16384/(1.57·slope) tilt units.
        const double slope = c.g + 3.0 * c.l * th * th;
        // In the first case the slope is about 835, so one pixel is worth 12.5 tilt units and the
        // check allows 13.5.
        EXPECT_NEAR(c.tilt, q.tilt, 16384 / (1.57 * slope) + 1);
        EXPECT_NEAR(16384, q.pan, 2);
    }
}

// Kind 3 aims a ceiling view at a point; the view's centre must then show it
// (points near enough to the centre that no limit pulls the view back).
TEST(FisheyeEngine, PointDirectionAimsADewarpViewAtThePoint) {
    auto e = Engine(4);
    ASSERT_TRUE(e->UserSetCircle(1024, 768, 729, 2048, 1536));
    struct Case {
        // Kind and mode must match: kind 3 aims for mode 2, kind 4 for mode 5 and kind 5 for mode
        // 0.
        int kind, mode, x, y;
    } cases[] = {{3, 2, 300, -200}, {3, 2, -150, 250}, {4, 5, 250, 150}, {5, 0, 200, 100}, {5, 0, -300, -250}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.x << "," << c.y);
        CoordinateQuery q{c.x, c.y, 0, 0, 0, 0};
        ASSERT_TRUE(e->GetCoordinate(c.kind, 2048, 1536, &q, ViewOf(640, 480)));
        Job run(2048, 1536, 640, 480);
        run.view = ViewOf(640, 480);
        // Every case gets an index of its own, so the map that is read belongs to the direction
        // just computed.
        run.view.viewIndex = ++index;
        run.view.wallPan = run.view.ceilingPan = run.view.groundPan = q.pan;
        run.view.wallTilt = run.view.ceilingTilt = run.view.groundTilt = q.tilt;
        ASSERT_TRUE(run.Transform(*e, c.mode));
        const Pixel p = MapPixel(*e, index, 320, 240, 640, 2048);
        // The view's middle pixel must show the queried point. The column adds c.x, while the row
        // subtracts c.y because queries count upwards.
        EXPECT_NEAR(1024 + c.x, p.x, 3);
        EXPECT_NEAR(768 - c.y, p.y, 3);
    }
}

// Kinds 6 to 8, 1, 2 and 0 map a view pixel to the fisheye picture as the map does.
TEST(FisheyeEngine, ViewPointsMapWhereTheMapSamples) {
    auto e = Engine(4);
    struct Case {
        // Each kind is paired with the mode whose map it must agree with, for example kind 7 with
        // mode 2 and kind 0 with mode 1.
        int kind, mode, w, h, x, y;
        double tolerance;
    } cases[] = {
        {7, 2, 640, 480, 0, 0, 2},     {7, 2, 640, 480, 100, 50, 2},  {8, 5, 640, 480, -120, 80, 2},
        {6, 0, 640, 480, 0, 0, 2},     {6, 0, 640, 480, 150, -90, 2}, {1, 3, 1024, 256, 200, 60, 2},
        {2, 6, 1024, 256, -300, -40, 2}, {0, 1, 960, 480, 120, 100, 3}, {0, 1, 960, 480, -200, -60, 3},
    };
    int index = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " at " << c.x << "," << c.y);
        DewarpView view = ViewOf(c.w, c.h);
        view.viewIndex = ++index;
        view.ceilingPan = view.groundPan = 5000;
        view.ceilingTilt = view.groundTilt = 7000;
        view.wallPan = 3000;
        view.wallTilt = -2500;
        // Both panorama kinds read the ceiling group's rotation and scale.
        view.ceilingPanoramaRotation = view.groundPanoramaRotation = 4000;
        view.wallPanoramaShift = 1000;
        // This query runs the other way round: the point is given in the view and the answer is
        // read from fisheyeX and fisheyeY.
        CoordinateQuery q{c.x, c.y, 0, 0, 0, 0};
        ASSERT_TRUE(e->GetCoordinate(c.kind, 2048, 1536, &q, view));
        Job run(2048, 1536, c.w, c.h);
        run.view = view;
        ASSERT_TRUE(run.Transform(*e, c.mode));
        const CircleRecord circle = e->GetCircle();
        // The point counts from the view's centre with y upwards. For 150, -90 in a 640 x 480 view
        // that is column 470 and row 330.
        const Pixel p = MapPixel(*e, index, c.w / 2 + c.x, c.h / 2 - c.y, c.w, 2048);
        // The result is relative to the circle's centre and not the picture's, so the map's pixel
        // is converted before the two are compared.
        EXPECT_NEAR(p.x - circle.centreX, q.fisheyeX, c.tolerance);
        EXPECT_NEAR(circle.centreY - p.y, q.fisheyeY, c.tolerance);
    }
}

TEST(FisheyeEngine, TinyViewsNeverDivideByZero) {
    auto e = Engine(4);
    for (int kind = 0; kind <= 8; ++kind)
        for (int size : {1, 2, 3}) {
            // Half of a size of 1 is 0 in integers, and sizes 2 and 3 both give 1, so these views
            // reach the smallest half sizes a formula can meet.
            CoordinateQuery q{5, 5, 0, 0, 0, 0};
            EXPECT_TRUE(e->GetCoordinate(kind, 2048, 1536, &q, ViewOf(size, size))) << kind << " " << size;
        }
    CoordinateQuery q{};
    EXPECT_FALSE(e->GetCoordinate(0, 2048, 1536, &q, ViewOf(0, 10)));
    DewarpView far = ViewOf(10, 10);
    // The index limit holds for point queries too, although no map is read back here.
    far.viewIndex = 64;
    EXPECT_FALSE(e->GetCoordinate(3, 2048, 1536, &q, far));
    // A 1 x 1 and a 3 x 3 view transform too.
    for (int size : {1, 3}) {
        Job run(2048, 1536, 32, 24);
        run.view = ViewOf(size, size);
        EXPECT_TRUE(run.Transform(*e, 2));
        EXPECT_TRUE(run.Transform(*e, 3));
    }
}

// ---------------------------------------------------------------------------
// A synthetic lens picture: a camera above a chequered floor, drawn through
// the lens polynomial of code 4. A straight-down view is a pinhole camera of
// focal length R, so its rows must cross the squares at even steps.

Job FloorPicture(double square) {
    Job run(2048, 1536, 640, 480);
    const double K = 477.4, k3 = -3.1;
    for (int y = 0; y < 1536; ++y)
        for (int x = 0; x < 2048; ++x) {
            // The half moves the sample to the middle of the pixel, so the distance r is never
            // zero.
            const double dx = x + 0.5 - 1039, dy = y + 0.5 - 730, r = std::hypot(dx, dy);
            double th = r / K;
            // Newton steps solve K * th + k3 * th³ = r for the angle, starting from the solution
            // without the cubic term. For r = 477.4 the start is 1.0 and the first step moves it
            // to about 1.0066.
            for (int k = 0; k < 6; ++k) th -= (K * th + k3 * th * th * th - r) / (K + 3 * k3 * th * th);
            // Near a quarter turn the tangent grows without bound and the squares shrink below a
            // pixel, so the outermost ring and everything beyond it stay black.
            if (th > 1.5) continue;
            const double reach = std::tan(th) / std::max(r, 1e-9);
            // Floor positions are measured in camera heights from the point straight below.
            // Rounding down, not towards zero, keeps the squares next to the origin the same size
            // as the others.
            const long cx = long(std::floor(dx * reach / square)), cy = long(std::floor(dy * reach / square));
            const uint8_t value = ((cx + cy) & 1) ? 230 : 30;
            uint8_t* p = &run.source.bits[(size_t(y) * 2048 + x) * 3];
            p[0] = p[1] = p[2] = value;
        }
    return run;
}

void WritePpm(const std::string& name, const Picture& picture) {
    const std::string folder = std::string(DORIVAN_BINARY_DIR) + "/fisheye";
    std::filesystem::create_directories(folder);
    std::ofstream out(folder + "/" + name, std::ios::binary);
    out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
    // Steps through the buffer pixel by pixel and does not skip padding, so the picture's rows
    // must need none: 2048, 1280 and 640 pixels of 3 bytes all fit that.
    for (size_t k = 0; k < picture.bits.size(); k += picture.bytesPerPixel)
        out.write(reinterpret_cast<const char*>(&picture.bits[k]), 3);
}

TEST(FisheyeEngine, StraightDownViewSeesTheFloorWithoutDistortion) {
    // Horizontal step: zoom 256 and a 640-wide view give 6 sensor pixels per
    // view pixel, so a square of 40·6/729 floor units spans 40 view pixels.
    Job run = FloorPicture(40.0 * 6 / 729);
    auto e = Engine(4);
    run.view.ceilingZoom = 256;
    ASSERT_TRUE(run.Transform(*e, 2));
    WritePpm("floor_fisheye.ppm", run.source);
    WritePpm("floor_ceiling_view.ppm", run.output);
    // Row 250 lies inside one row of squares; its edges sit at 320 ± 40k
    // (a lens step without the cubic term would be 10 pixels off at the sides).
    std::vector<int> edges;
    const uint8_t* row = &run.output.bits[size_t(250) * 640 * 3];
    // 130 is the middle of the two greys 30 and 230, so an edge is counted where the blended
    // transition crosses over.
    for (int i = 1; i < 640; ++i)
        if ((row[(i - 1) * 3] < 130) != (row[i * 3] < 130)) edges.push_back(i);
    ASSERT_GE(edges.size(), 15u) << testing::PrintToString(edges);
    // The edges from 40 to 600 make 15. A sixteenth may appear at the right border, where the next
    // edge at 640 can fall just inside the view.
    ASSERT_LE(edges.size(), 16u) << testing::PrintToString(edges);
    for (size_t k = 0; k < edges.size(); ++k) EXPECT_NEAR(40.0 + 40.0 * k, edges[k], 2.5) << k;

    // The other layouts of the same picture, for a person to look at.
    struct Extra {
        const char* name;
        int mode, w, h;
    } extras[] = {{"floor_ceiling_panorama.ppm", 3, 1280, 320},
                  {"floor_double_panorama.ppm", 4, 1280, 320},
                  {"floor_wall_panorama.ppm", 1, 1280, 480}};
    int index = 1;
    for (const Extra& x : extras) {
        Job other(2048, 1536, x.w, x.h);
        // Reuses the painted floor, since solving the polynomial for each pixel again would give
        // the same picture.
        other.source = run.source;
        other.view.viewIndex = index++;
        ASSERT_TRUE(other.Transform(*e, x.mode)) << x.name;
        WritePpm(x.name, other.output);
    }
}

// ---------------------------------------------------------------------------
// Circle detection

Job DiscPicture(int cx, int cy, int r) {
    Job run(2048, 1536, 320, 240);
    for (int y = 0; y < 1536; ++y)
        for (int x = 0; x < 2048; ++x)
            if (std::hypot(x - cx, y - cy) <= r) {
                uint8_t* p = &run.source.bits[(size_t(y) * 2048 + x) * 3];
                p[0] = 180, p[1] = 200, p[2] = 190;
            }
    return run;
}

TEST(FisheyeEngine, DetectsABrightDiscAndUsesItWhenAskedTo) {
    // The disc lies close to the preset circle of 1039, 730 and 729, near enough for the engine to
    // accept what it detects.
    Job run = DiscPicture(1060, 750, 700);
    auto e = Engine(4, 1);
    ASSERT_TRUE(run.Transform(*e, 2));
    const CircleRecord c = e->GetCircle();
    EXPECT_NEAR(1060, c.centreX, 4);
    EXPECT_NEAR(750, c.centreY, 4);
    EXPECT_NEAR(700, c.radius, 6);

    // Without autoCircle the detection runs but the preset stays in use.
    auto plain = Engine(4, 0);
    ASSERT_TRUE(run.Transform(*plain, 2));
    ExpectCircle(plain->GetCircle(), 1039, 730, 729, 2048, 1536);
    // The detected circle can be read separately from the one in use, so it is available here even
    // though the preset still drives the maps.
    EXPECT_NEAR(700, plain->DetectedCircle().radius, 6);
}

TEST(FisheyeEngine, DetectedCircleFarFromThePresetIsRejected) {
    // A radius of 300 against the preset's 729 is too far off to be believed. The transform still
    // succeeds, but the engine turns autoCircle off and goes on with the preset.
    Job run = DiscPicture(1024, 768, 300);
    auto e = Engine(4, 1);
    ASSERT_TRUE(run.Transform(*e, 2));
    EXPECT_FALSE(e->AutoCircle());
    ExpectCircle(e->GetCircle(), 1039, 730, 729, 2048, 1536);
    // Dropping a user circle returns to the preset too.
    ASSERT_TRUE(e->UserSetCircle(500, 500, 400, 2048, 1536));
    ASSERT_TRUE(e->UserSetCircle(-1, -1, 0, 0, 0));
    ExpectCircle(e->GetCircle(), 1039, 730, 729, 2048, 1536);
}

TEST(FisheyeEngine, AutomaticLensFitsTheDetectedDisc) {
    Job run = DiscPicture(1060, 750, 700);
    auto fitted = Engine(999, 1);
    auto preset = Engine(4, 1);
    // The transforms must come before the point queries: the circle is detected during a
    // transform, and the fit for 999 depends on it.
    ASSERT_TRUE(run.Transform(*fitted, 2));
    ASSERT_TRUE(run.Transform(*preset, 2));
    // Both use the detected circle; only 999 changes the lens curve, so a
    // point at the same distance gets another tilt.
    EXPECT_EQ(fitted->GetCircle().radius, preset->GetCircle().radius);
    // Both engines get the same query, so with equal circles a difference in tilt can come only
    // from the lens curve.
    CoordinateQuery a{0, 400, 0, 0, 0, 0}, b = a;
    ASSERT_TRUE(fitted->GetCoordinate(3, 2048, 1536, &a, ViewOf(640, 480)));
    ASSERT_TRUE(preset->GetCoordinate(3, 2048, 1536, &b, ViewOf(640, 480)));
    EXPECT_NE(a.tilt, b.tilt);
}

}  // namespace
