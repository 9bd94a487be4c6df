// The player's fisheye views: layouts and their defaults, zoom limits, moves,
// the circle before and after the engine opens, output sizes, dewarping a
// picture into a layout, and the FishEye_* exports as a host loads them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/fisheye/FishEyeViews.h"

using namespace pipeline;

namespace {

// Layout 20 has two views with different roles. View 0 is checked for untouched zoom and a
// transform mode of its own; view 1 starts at zoom 512, twice the 256 that layout 0 allows, with
// tilt and panorama shift both at -8500.
TEST(FisheyeViews, LayoutTwentyKeepsItsPanoramaZoomAndWidensTheWallView) {
    CFishEye f;
    f.SetMode(20);
    EXPECT_EQ(0, f.View(0).wallZoom);
    EXPECT_EQ(1, f.ViewMode(0).transformMode);
    EXPECT_EQ(0, f.ViewMode(0).coordinateKind);
    EXPECT_EQ(512, f.View(1).wallZoom);
    EXPECT_EQ(-8500, f.View(1).wallTilt);
    EXPECT_EQ(-8500, f.View(1).wallPanoramaShift);
    EXPECT_EQ(0, f.ViewMode(1).transformMode);
    EXPECT_DOUBLE_EQ(1.0, f.View(1).wallPanoramaWidth);
}

TEST(FisheyeViews, PanTiltZoomLimits) {
    struct Case {
        // Expected values per request. Layout 0 holds wall zoom within 32 to 256, so 1000 becomes
        // 256 and 10 becomes 32. Layout 20 lets view 1's wall zoom reach 512 and go down to 10,
        // while its ceiling zoom keeps the 32 to 256 range. The double panorama rotation wraps by
        // 131072: pan 70000 gives -61072 and -70000 gives 61072.
        int layout, pan, zoom, wallZoom, ceilingZoom, doubleRotation;
    } cases[] = {
        {0, 0, 1000, 256, 256, 0},      {20, 0, 1000, 512, 256, 0},   {0, 0, 10, 32, 32, 0},
        {20, 0, 10, 10, 32, 0},         {0, 70000, 256, 256, 256, 70000 - 131072},
        {4, -70000, 100, 100, 100, -70000 + 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << c.layout << " pan " << c.pan << " zoom " << c.zoom);
        CFishEye f;
        f.SetMode(c.layout);
        // View 1 serves for every row because in layout 20 it is the view with the wider wall zoom
        // range. The tilt argument 123 must arrive as the wall panorama shift.
        f.SetPanTiltZoom(1, c.pan, 123, c.zoom);
        const DewarpView v = f.View(1);
        EXPECT_EQ(c.wallZoom, v.wallZoom);
        EXPECT_EQ(c.ceilingZoom, v.ceilingZoom);
        EXPECT_EQ(c.ceilingZoom, v.groundZoom);
        // Plain pans keep the requested value even beyond 65536; the wrapped value belongs to the
        // double panorama rotations below.
        EXPECT_EQ(c.pan, v.wallPan);
        EXPECT_EQ(c.pan, v.groundPan);
        EXPECT_EQ(c.doubleRotation, v.ceilingDoublePanoramaRotation);
        EXPECT_EQ(c.doubleRotation, v.groundDoublePanoramaRotation);
        EXPECT_EQ(123, v.wallPanoramaShift);
        EXPECT_EQ(c.zoom, f.Ratio(1).zoom) << "ratio zoom is stored before limiting";
    }
}

TEST(FisheyeViews, ReadBackFollowsTheViewMode) {
    CFishEye f;
    f.SetMode(4);
    f.SetPanTiltZoom(0, 5000, 77, 100);
    f.SetRotationAngle(0, 0.4, 0.7);
    // Starting at -1 shows that the getter really writes the zeros expected below, rather than
    // leaving the variables alone.
    int pan = -1, tilt = -1, zoom = -1;
    f.GetPanTiltZoom(0, &pan, &tilt, &zoom);
    EXPECT_EQ(5000, pan);
    EXPECT_EQ(0, tilt);
    EXPECT_EQ(0, zoom);
    double x = 0, y = 0;
    f.GetRotationAngle(0, &x, &y);
    // In layout 4 the x angle reads back as 1.0 although 0.4 was set, while y comes back as given.
    // Layout 1 below returns the 0.4.
    EXPECT_DOUBLE_EQ(1.0, x);
    EXPECT_DOUBLE_EQ(0.7, y);
    f.SetMode(1);
    f.SetPanTiltZoom(0, 5000, 77, 100);
    f.SetRotationAngle(0, 0.4, 0.7);
    f.GetPanTiltZoom(0, &pan, &tilt, &zoom);
    EXPECT_EQ(0, pan);
    EXPECT_EQ(77, tilt);
    f.GetRotationAngle(0, &x, &y);
    EXPECT_DOUBLE_EQ(0.4, x);
    // Layout 5 reports all three values, whereas layout 4 gave back the pan with zeros and layout
    // 1 gave the tilt with a zero pan. A caller therefore can't treat a zero here as the stored
    // value.
    f.SetMode(5);
    f.SetPanTiltZoom(0, 5000, 77, 100);
    f.GetPanTiltZoom(0, &pan, &tilt, &zoom);
    EXPECT_EQ(5000, pan);
    EXPECT_EQ(77, tilt);
    EXPECT_EQ(100, zoom);
}

TEST(FisheyeViews, RelativeMoveStepsByHalfAnAngleUnitMoreThanSixteen) {
    CFishEye f;
    f.SetMode(2);
    f.RelativeMove(0, 1, 1, 0);
    EXPECT_EQ(0, f.View(0).ceilingPan) << "no move before the source size is known";
    f.SetSourceSize(2048, 1536);
    // One step is 16.5 units cut toward zero, so 1 gives 16. Wall and ceiling pan move together.
    f.RelativeMove(0, 1, 0, 0);
    EXPECT_EQ(16, f.View(0).ceilingPan);
    EXPECT_EQ(16, f.View(0).wallPan);
    // Three steps down make -49.5, cut to -49. The wall tilt accepts it, but the ceiling tilt
    // stops at 0. The zoom step of 10 has no effect because the zoom is held at 256.
    f.RelativeMove(0, 0, -3, 10);
    EXPECT_EQ(0, f.View(0).ceilingTilt) << "ceiling tilt stays at or above 0";
    EXPECT_EQ(-49, f.View(0).wallTilt);
    EXPECT_EQ(256, f.View(0).ceilingZoom) << "zoom limited to 256";
    // 256 - 300 would be -44, so the lower limit of 32 applies.
    f.RelativeMove(0, 0, 0, -300);
    EXPECT_EQ(32, f.View(0).ceilingZoom);
    f.SetMode(1);
    // In layout 1 a vertical move goes to the wall panorama shift. A thousand steps would be about
    // 16500, and the shift stops at 8192.
    f.RelativeMove(0, 0, 1000, 0);
    EXPECT_EQ(8192, f.View(0).wallPanoramaShift);
}

TEST(FisheyeViews, CircleWaitsForTheEngine) {
    CFishEye f;
    f.SetModule(4, 0);
    int v[5] = {};
    EXPECT_FALSE(f.GetCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
    // False here means not applied yet, not lost: the circle is kept as pending, and opening the
    // engine applies it, which is why 1000, 700, 600 come back below.
    EXPECT_FALSE(f.SetCircle(1000, 700, 600, 2048, 1536));
    EXPECT_TRUE(f.IsCirclePending());
    ASSERT_TRUE(f.OpenEngine());
    EXPECT_FALSE(f.OpenEngine()) << "already open";
    EXPECT_FALSE(f.IsCirclePending());
    ASSERT_TRUE(f.GetCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(1000, v[0]);
    EXPECT_EQ(700, v[1]);
    EXPECT_EQ(600, v[2]);
    // With the engine open the circle takes effect at once, so the call now succeeds.
    EXPECT_TRUE(f.SetCircle(900, 700, 600, 2048, 1536));
    // The default circle comes from a second engine and leaves this one alone.
    f.SetModule(8, 0);
    ASSERT_TRUE(f.GetDefaultCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(1885, v[0]);
    EXPECT_EQ(1299, v[1]);
    EXPECT_EQ(1280, v[2]);
    EXPECT_EQ(3648, v[3]);
    EXPECT_EQ(2736, v[4]);
    // Still 900 from the open engine, although the module was switched to 8 and its default
    // circle, centred at 1885, was fetched in between.
    ASSERT_TRUE(f.GetCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(900, v[0]);
    // Module 12 has no default circle, so the call must fail. The export test expects the library
    // to refuse the same number.
    f.SetModule(12, 0);
    EXPECT_FALSE(f.GetDefaultCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
}

TEST(FisheyeViews, OutputSizeFitsTheLimitAndTheTarget) {
    struct Case {
        // Source size, target size, whether to fit the target, and the expected result. Without
        // fitting, 2592x1944 is bounded by 1920x1080: height 1080 gives width 2592 * 1080 / 1944 =
        // 1440. A zero target leaves just that bound, pictures are not enlarged (1280x960 stays),
        // the tighter side decides (800x1000 gives 800x600), and a zero source side yields 0x0.
        int sw, sh, tw, th;
        bool fit;
        int w, h;
    } cases[] = {
        {2592, 1944, 640, 480, true, 640, 480},    {1280, 960, 1920, 1080, true, 1280, 960},
        {2592, 1944, 640, 480, false, 1440, 1080}, {3840, 1080, 0, 0, true, 1920, 540},
        {2048, 1536, 800, 1000, true, 800, 600},   {0, 480, 640, 480, true, 0, 0},
    };
    for (const Case& c : cases) {
        const PictureSize s = DewarpOutputSize(c.sw, c.sh, c.tw, c.th, c.fit);
        EXPECT_EQ(c.w, s.width) << c.sw << "x" << c.sh << " in " << c.tw << "x" << c.th;
        EXPECT_EQ(c.h, s.height) << c.sw << "x" << c.sh << " in " << c.tw << "x" << c.th;
    }
}

TEST(FisheyeViews, LayoutRectanglesSplitTheOutput) {
    struct Case {
        // The output is 641x481, odd on purpose of the split: halves are cut down to 320 and 240,
        // and the right column and lower row take the extra pixel (321 and 241), so no gap or
        // overlap appears. Layout 4 puts view 0 in the lower half, layout 20 in the upper. The
        // unknown layout 9 gives an empty rectangle.
        int layout, view;
        ViewRect rect;
    } cases[] = {
        {0, 0, {0, 0, 641, 481}},      {4, 0, {0, 240, 641, 241}},   {4, 1, {0, 0, 641, 240}},
        {20, 0, {0, 0, 641, 240}},     {20, 1, {0, 240, 641, 241}},  {21, 1, {0, 240, 320, 241}},
        {21, 2, {320, 240, 321, 241}}, {26, 3, {320, 240, 321, 241}}, {22, 1, {320, 0, 321, 240}},
        {9, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const ViewRect r = FishEyeLayoutRect(c.layout, c.view, 641, 481);
        EXPECT_EQ(c.rect.x, r.x) << c.layout << "/" << c.view;
        EXPECT_EQ(c.rect.y, r.y) << c.layout << "/" << c.view;
        EXPECT_EQ(c.rect.width, r.width) << c.layout << "/" << c.view;
        EXPECT_EQ(c.rect.height, r.height) << c.layout << "/" << c.view;
    }
    EXPECT_EQ(3, FishEyeLayoutViews(25));
    EXPECT_EQ(0, FishEyeLayoutViews(8));
}

// Draws a disc of radius 0.45 * h about the middle on black. Disc values run from 60 to 209, never
// 0, so a nonzero sum in a dewarped picture proves that disc pixels reached it. With 4 bytes per
// pixel the fourth stays 0.
std::vector<uint8_t> GreyDisc(int w, int h, int bytes) {
    // The cast comes first so that the whole product is computed in size_t rather than int.
    std::vector<uint8_t> bits(size_t(w) * h * bytes, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (std::hypot(x - w / 2, y - h / 2) < h * 0.45)
                for (int c = 0; c < 3; ++c) bits[(size_t(y) * w + x) * bytes + c] = uint8_t(60 + (x + y) % 150);
    return bits;
}

TEST(FisheyeViews, DewarpsEveryViewOfALayout) {
    CFishEye f;
    f.SetModule(4, 0);
    f.Enable(1);
    f.SetMode(24);
    const std::vector<uint8_t> picture = GreyDisc(2048, 1536, 4);
    EXPECT_EQ(nullptr, f.Dewarp(picture.data(), 2048, 1536, 640, 480, 32)) << "no engine yet";
    f.SetSourceSize(2048, 1536);
    ASSERT_TRUE(f.OpenEngine());
    f.SetImageSize(2048, 1536);
    // Pans of 0, 16384, 32768 and 49152 give each view its own direction, which the outline checks
    // below rely on.
    for (int v = 0; v < 4; ++v) f.SetPanTiltZoom(v, v * 16384, 8000, 128);
    const uint8_t* out = f.Dewarp(picture.data(), 2048, 1536, 640, 480, 32);
    ASSERT_NE(nullptr, out);
    // Each quarter shows something of the disc.
    for (int q = 0; q < 4; ++q) {
        // Bit 0 of q picks the column and bit 1 the row. Since q & 2 is 0 or 2, the factor 120
        // gives 0 or 240; q = 3 starts at (320, 240).
        const int x0 = (q & 1) * 320, y0 = (q & 2) * 120;
        long sum = 0;
        for (int y = y0; y < y0 + 240; y += 7)
            for (int x = x0; x < x0 + 320; x += 7) sum += out[(size_t(y) * 640 + x) * 4];
        EXPECT_GT(sum, 0) << "quarter " << q;
    }
    // Every view has its own footprint: four views looking four ways.
    FishEyeCoordinateRecord outline[4];
    for (int v = 0; v < 4; ++v) {
        f.GetViewOutline(v, &outline[v]);
        EXPECT_EQ(32, outline[v].count);
        EXPECT_EQ(v * 16384, outline[v].pan);
        EXPECT_EQ(128, outline[v].zoom);
    }
    EXPECT_NE(outline[0].points[0][0], outline[1].points[0][0]);
    EXPECT_NE(outline[2].points[0][1], outline[3].points[0][1]);
    int x = 0, y = 0, w = 2048, h = 1536;
    // Maps a rectangle on the source picture to the last output, so the full 2048x1536 becomes
    // 640x480.
    f.ScaleRect(&x, &y, &w, &h);
    EXPECT_EQ(640, w);
    EXPECT_EQ(480, h);
}

TEST(FisheyeViews, RefusedDewarpLeavesAZeroedPictureAndFails) {
    CFishEye f;
    f.SetModule(4, 0);
    f.SetMode(0);
    const std::vector<uint8_t> picture = GreyDisc(2048, 1536, 3);
    ASSERT_TRUE(f.OpenEngine());
    const uint8_t* out = f.Dewarp(picture.data(), 2048, 1536, 320, 240, 24);
    ASSERT_NE(nullptr, out);
    long before = 0;
    for (size_t k = 0; k < size_t(320) * 240 * 3; ++k) before += out[k];
    // The first picture must be nonblack, or the zero sum after the refused call would prove
    // nothing.
    ASSERT_GT(before, 0);
    // Too small a picture for the engine: same output size, so the same buffer.
    const std::vector<uint8_t> small = GreyDisc(300, 200, 3);
    EXPECT_EQ(nullptr, f.Dewarp(small.data(), 300, 200, 320, 240, 24));
    long after = 0;
    // Reads through the pointer from the first call, since the refused one returned null. This
    // holds as long as the object keeps that buffer, hence the equal output size.
    for (size_t k = 0; k < size_t(320) * 240 * 3; ++k) after += out[k];
    EXPECT_EQ(0, after);
}

TEST(FisheyeViews, PlacingByPointAndRatio) {
    CFishEye f;
    f.SetModule(4, 0);
    f.SetMode(2);
    // Before the first picture a ratio waits for it.
    f.SetImageWithPercent(0, 0.1f, 0.05f, 200);
    EXPECT_TRUE(f.IsViewRefreshPending());
    float rx = 0, ry = 0;
    int rz = 0;
    ASSERT_TRUE(f.GetImageWithPercent(0, &rx, &ry, &rz));
    EXPECT_FLOAT_EQ(0.1f, rx);
    EXPECT_EQ(200, rz);
    // View indexes run from 0 to 3, so 4 is refused.
    EXPECT_FALSE(f.GetImageWithPercent(4, &rx, &ry, &rz));

    const std::vector<uint8_t> picture = GreyDisc(2048, 1536, 3);
    f.SetSourceSize(2048, 1536);
    ASSERT_TRUE(f.OpenEngine());
    f.SetImageSize(2048, 1536);
    ASSERT_NE(nullptr, f.Dewarp(picture.data(), 2048, 1536, 640, 480, 24));
    f.RefreshViews();
    EXPECT_FALSE(f.IsViewRefreshPending());
    EXPECT_EQ(205, f.Point(0).x);  // trunc(2048·0.1 + 0.5)
    EXPECT_EQ(77, f.Point(0).y);   // trunc(1536·0.05 + 0.5)
    // Points count from the circle centre, so (205, 77) lies off centre and needs a tilt above 0.
    EXPECT_GT(f.View(0).ceilingTilt, 0);
    EXPECT_EQ(200, f.View(0).ceilingZoom);

    // A point straight at the circle centre looks straight down.
    ASSERT_TRUE(f.SetCircle(1024, 768, 729, 2048, 1536));
    f.SetMoveTo(0, 0, 0, 100);
    EXPECT_EQ(0, f.View(0).ceilingTilt);
    EXPECT_EQ(100, f.View(0).ceilingZoom);
    int x = -1, y = -1, z = -1;
    f.GetMoveTo(0, &x, &y, &z);
    EXPECT_EQ(0, x);
    EXPECT_EQ(100, z);

    // Moving the view by window pixels moves its point on the picture.
    f.WindowRelativeMove(0, 100, 0);
    EXPECT_GT(f.Point(0).x, 0);
    EXPECT_EQ(0, f.Point(0).windowX);
    EXPECT_EQ(7, f.ViewMode(0).coordinateKind);
}

// The decode thread's order on a new picture size: reopen, mark, place the
// views again, then take the new size. The view keeps looking the same way.
TEST(FisheyeViews, ViewsKeepTheirDirectionAcrossAPictureSizeChange) {
    CFishEye f;
    f.SetModule(4, 0);
    f.UsePanTilt(0);
    f.SetMode(2);
    const std::vector<uint8_t> big = GreyDisc(2048, 1536, 3), small = GreyDisc(1024, 768, 3);
    f.SetSourceSize(2048, 1536);
    ASSERT_TRUE(f.OpenEngine());
    f.SetImageSize(2048, 1536);
    ASSERT_NE(nullptr, f.Dewarp(big.data(), 2048, 1536, 640, 480, 24));
    f.SetMoveTo(0, 400, 200, 100);
    // A copy by value, so the later moves can't change what is compared.
    const DewarpView before = f.View(0);
    ASSERT_GT(before.ceilingTilt, 0);

    // Opening fails while an engine is open, so it has to be closed first.
    f.CloseEngine();
    ASSERT_TRUE(f.OpenEngine());
    f.MarkViewsPending();
    f.SetImageSize(1024, 768);
    f.RefreshViews();
    f.SetSourceSize(1024, 768);
    ASSERT_NE(nullptr, f.Dewarp(small.data(), 1024, 768, 640, 480, 24));
    EXPECT_FALSE(f.IsViewRefreshPending());
    EXPECT_EQ(before.ceilingPan, f.View(0).ceilingPan);
    EXPECT_EQ(before.ceilingTilt, f.View(0).ceilingTilt);
    EXPECT_EQ(100, f.View(0).ceilingZoom);
    // The ratio is what survives the size change: 400 / 2048 = 0.1953125, which on the 1024 wide
    // picture means 200 pixels.
    EXPECT_NEAR(400.0 / 2048, f.Ratio(0).x, 1e-6);
}

TEST(FisheyeViews, ResetReturnsToLayoutZeroAndKeepsTheLens) {
    CFishEye f;
    f.SetModule(8, 0);
    f.Enable(1);
    f.UsePanTilt(0);
    f.SetMode(24);
    ASSERT_TRUE(f.OpenEngine());
    f.Reset();
    EXPECT_FALSE(f.IsEngineOpen());
    EXPECT_EQ(0, f.LayoutMode());
    EXPECT_EQ(256, f.View(0).wallZoom);
    EXPECT_EQ(2048, f.View(1).wallZoom);
    EXPECT_EQ(0, f.ViewMode(1).transformMode);
    EXPECT_TRUE(f.IsEnabled());
    int v[5] = {};
    // Radius 1280 is the module 8 default, so the module number outlived the reset, and no open
    // engine is needed to ask for it.
    ASSERT_TRUE(f.GetDefaultCircle(&v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(1280, v[2]);
}

// --- the exports, loaded as a host loads them --------------------------------

class FisheyeExports : public testing::Test {
protected:
    void SetUp() override {
        const std::string path = std::string(DORIVAN_BINARY_DIR) + "/lib/libvidorna.so";
        // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
        // keeps the library's symbols out of the lookup for libraries loaded afterwards.
        library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, library_) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, so the handle may be null. Pointers from Get are
        // invalid after this.
        if (library_) dlclose(library_);
    }
    template <class F>
    F Get(const char* name) {
        // The cast is unchecked: F must match the export's real signature, including the structs
        // passed by value. A missing name gives null, which the test checks before its first call.
        return reinterpret_cast<F>(dlsym(library_, name));
    }
    void* library_ = nullptr;
};

TEST_F(FisheyeExports, FishEyeFamilyWorksThroughTheLibrary) {
    using Open = void* (*)();
    using Initial = uint8_t (*)(void*, int, int);
    using SetCircle = uint8_t (*)(void*, int, int, int, int, int);
    using GetCircle = uint8_t (*)(void*, int*, int*, int*, int*, int*);
    using Transform = uint8_t (*)(void*, int, DewarpImage, DewarpView, DewarpResult*);
    using Coordinate = uint8_t (*)(void*, int, int, int, int*, DewarpView);
    using Handle = uint8_t (*)(void*);
    auto open = Get<Open>("FishEye_OpenInterface");
    auto initial = Get<Initial>("FishEye_Initial");
    auto setCircle = Get<SetCircle>("FishEye_UserSetCircle");
    auto getCircle = Get<GetCircle>("FishEye_GetCircle");
    auto transform = Get<Transform>("FishEye_Transform");
    auto coordinate = Get<Coordinate>("FishEye_GetCoordinate");
    auto release = Get<Handle>("FishEye_Release");
    auto close = Get<Handle>("FishEye_CloseInterface");
    ASSERT_TRUE(open && initial && setCircle && getCircle && transform && coordinate && release && close);

    int v[6] = {};
    DewarpView view{};
    view.viewWidth = 320;
    view.viewHeight = 240;
    view.wallZoom = 1024;
    EXPECT_EQ(0, initial(nullptr, 4, 0));
    EXPECT_EQ(0, setCircle(nullptr, 1, 1, 1, 1, 1));
    EXPECT_EQ(0, getCircle(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(0, coordinate(nullptr, 3, 640, 480, v, view));
    EXPECT_EQ(0, release(nullptr));
    EXPECT_EQ(0, close(nullptr));

    void* engine = open();
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(0, initial(engine, 12, 0));
    // A refused module number leaves the handle usable, so the same engine can still be
    // initialised with 4.
    ASSERT_EQ(1, initial(engine, 4, 0));
    ASSERT_EQ(1, getCircle(engine, &v[0], &v[1], &v[2], &v[3], &v[4]));
    EXPECT_EQ(729, v[2]);
    // The source is 90 throughout, so any sampled pixel gives 90 wherever the view looks. The
    // output starts at 1, so the 90 at its centre must have been written by the transform.
    std::vector<uint8_t> source(size_t(2048) * 1536 * 3, 90), output(size_t(320) * 240 * 3, 1);
    std::vector<int32_t> ox(64), oy(64);
    // The result holds raw pointers into ox and oy, so both vectors must outlive the call.
    DewarpResult result{0, 0, 0, ox.data(), oy.data(), 32};
    ASSERT_EQ(1, transform(engine, 0, {source.data(), output.data(), 2048, 1536, 320, 240, 24, 0}, view, &result));
    EXPECT_EQ(90, output[(120 * 320 + 160) * 3]);
    EXPECT_EQ(1024, result.zoom);
    int query[6] = {0, 0, -1, -1, 0, 0};
    EXPECT_EQ(1, coordinate(engine, 3, 2048, 1536, query, view));
    EXPECT_EQ(0, coordinate(engine, 9, 2048, 1536, query, view));
    // Release comes before close, because both take the handle and close gives it up.
    EXPECT_EQ(1, release(engine));
    EXPECT_EQ(1, close(engine));
}

}  // namespace
