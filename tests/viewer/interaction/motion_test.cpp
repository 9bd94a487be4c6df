// Motion regions: counts by device, round trips through the window in
// reference pixels and in 1/10000 of the picture, reads before the first
// layout, setup rules and the motion notices.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "viewer/interaction/MotionRegions.h"

using namespace viewer;

namespace {

using Report = std::array<int, 5>;

// Collects the reported regions in callback order as number, x, y, width, height. A region that is
// not reported leaves no entry, so comparing the whole vector also checks that nothing extra came
// out.
std::vector<Report> Read(CMotionRegions& regions) {
    std::vector<Report> out;
    regions.GetMotionSetting([&](int n, int x, int y, int w, int h) { out.push_back({n, x, y, w, h}); });
    return out;
}

TEST(MotionRegions, CountByDevice) {
    // The count depends on the pair, not on the device alone: device 1 has one region with quad 1
    // but four with quad 0, and device 0 has one with quad 6 but three with quad 1.
    struct {
        int device, quad, count;
    } cases[] = {{1, 1, 1}, {0, 6, 1}, {1, 0, 4}, {2, 1, 4}, {4, 1, 4}, {0, 1, 3}, {5, 1, 3}, {3, 0, 3}};
    MotionLayout layout;
    for (auto& c : cases) {
        CMotionRegions regions(layout);
        regions.SetDevice(c.device, c.quad);
        EXPECT_EQ(regions.RegionCount(), c.count) << c.device << "/" << c.quad;
    }
}

TEST(MotionRegions, RoundTripsThroughTheWindow) {
    struct {
        const char* what;
        int device;
        AreaRect area;
        bool stretch;
        // Given as two corners but read back as a corner and a size, so 2500,2500 to 7500,5000
        // returns as 5000 wide and 2500 high.
        std::array<int, 4> given;  // start x, y, end x, y
        Report read;
    } cases[] = {
        {"axis, whole picture", 4, {0, 0, 640, 480}, false, {0, 0, 10000, 10000}, {1, 0, 0, 10000, 10000}},
        {"axis, a quarter", 4, {0, 0, 320, 240}, false, {2500, 2500, 7500, 5000}, {1, 2500, 2500, 5000, 2500}},
        {"pixels, same size", 0, {0, 0, 640, 480}, false, {64, 48, 192, 144}, {1, 64, 48, 128, 96}},
        {"pixels, half size", 0, {0, 0, 320, 240}, false, {64, 48, 192, 144}, {1, 64, 48, 128, 96}},
        {"pixels, letterboxed", 0, {0, 0, 640, 360}, false, {160, 120, 480, 360}, {1, 160, 120, 320, 240}},
        {"pixels, stretched", 0, {0, 0, 640, 360}, true, {160, 120, 480, 360}, {1, 160, 120, 320, 240}},
    };
    for (auto& c : cases) {
        MotionLayout layout{c.area, c.stretch, false, {}};
        CMotionRegions regions(layout);
        // The device decides the unit of the numbers, ten-thousandths of the picture for device 4
        // and reference pixels for device 0, so it is set before the rectangle.
        regions.SetDevice(c.device, 1);
        regions.SetPictureSize(640, 480);
        regions.SetMotionSetting(1, c.given[0], c.given[1], c.given[2], c.given[3], 1);
        EXPECT_EQ(Read(regions), std::vector<Report>{c.read}) << c.what;
        // Reading converts from window pixels back to the reference. A second read must give the
        // same numbers, or rounding would make a region creep each time it is asked for.
        EXPECT_EQ(Read(regions), std::vector<Report>{c.read}) << c.what << ", read twice";
    }
}

TEST(MotionRegions, WindowRectangleAndItsBoxes) {
    MotionLayout layout{{0, 0, 320, 240}, false, false, {}};
    CMotionRegions regions(layout);
    regions.SetPictureSize(640, 480);
    regions.SetMotionSetting(2, 64, 48, 192, 144, 1);
    const MotionRegion& r = regions.Region(2);
    // The 640 by 480 picture is shown at half size, so 64,48 to 192,144 becomes 32,24 to 96,72 in
    // the window.
    EXPECT_EQ(r.rect, (AreaRect{32, 24, 96, 72}));
    // The band and the boxes are measured in window pixels and do not scale: the band is 10 high
    // (24 to 34) and each box 10 by 10 in a right-hand corner (86 to 96).
    EXPECT_EQ(r.topBand, (AreaRect{32, 24, 96, 34}));
    EXPECT_EQ(r.topRightBox, (AreaRect{86, 24, 96, 34}));
    EXPECT_EQ(r.bottomRightBox, (AreaRect{86, 62, 96, 72}));
    // A resize by the mouse reads back in picture pixels.
    regions.EditRegion(2).editRect = {32, 24, 128, 72};
    // The edited window rectangle is 96 by 48 and starts at 32,24; doubled to picture pixels it
    // reads 64,48 with size 192 by 96.
    EXPECT_EQ(Read(regions), (std::vector<Report>{{2, 64, 48, 192, 96}}));
}

TEST(MotionRegions, BeforeTheFirstLayoutTheStoredRectanglesAreReported) {
    MotionLayout layout;  // no video area yet
    CMotionRegions regions(layout);
    regions.SetPictureSize(640, 480);
    regions.SetMotionSetting(1, 10, 20, 110, 220, 1);
    // The last argument 0 leaves this region out of the report, so only region 1 is expected
    // below.
    regions.SetMotionSetting(3, 0, 0, 50, 50, 0);
    EXPECT_EQ(Read(regions), (std::vector<Report>{{1, 10, 20, 100, 200}}));
    // The regions refer to this layout object instead of copying it, so the change is seen by
    // Relayout. The layout has to outlive them.
    layout.videoArea = {0, 0, 640, 480};
    // From here on reads come from the window rectangle. The conversion may cost a pixel: x given
    // as 10 comes back as 9, while y and the size stay as they were.
    regions.Relayout();
    // Laid out, the rectangle passes through thousandths of the picture.
    EXPECT_EQ(Read(regions), (std::vector<Report>{{1, 9, 20, 100, 200}}));
}

TEST(MotionRegions, NumbersAndLimits) {
    MotionLayout layout{{0, 0, 640, 480}, false, false, {}};
    CMotionRegions regions(layout);
    regions.SetDevice(devicetype::kQuadA, quadmode::kSingle);
    regions.SetPictureSize(640, 480);
    regions.SetMotionSetting(2, 0, 0, 100, 100, 1);  // above the count of one: nothing
    // Region 1 must still be empty: a number above the count is dropped, not moved to the nearest
    // region.
    EXPECT_EQ(regions.Region(1).width, 0);
    regions.SetDevice(devicetype::kQuadA, quadmode::kSingle);
    CMotionRegions quadB(layout);
    quadB.SetDevice(devicetype::kQuadB, quadmode::kSingle);
    quadB.SetPictureSize(640, 480);
    quadB.SetMotionSetting(2, 0, 0, 100, 100, 1);  // in single mode, region 2 is region 1
    EXPECT_EQ(quadB.Region(1).width, 100);
    EXPECT_EQ(quadB.Region(2).width, 0);
}

TEST(MotionRegions, SetupAndDetectionRules) {
    MotionLayout layout;
    CMotionRegions regions(layout);
    regions.SetDevice(devicetype::kQuadA, quadmode::kSequential);
    // Quad A in sequential mode refuses both setup and detection; the two calls report that with
    // 0.
    EXPECT_EQ(regions.StartMDSetup(true, 7), 0);
    EXPECT_EQ(regions.EnableMotionDetection(), 0);
    regions.SetDevice(devicetype::kSingleChannel, quadmode::kSingle);
    // The same device refuses setup with 3 and accepts it with 12 below. After the refusal
    // EnableMotionSetting also gives 0, because it works only once setup has started.
    EXPECT_EQ(regions.StartMDSetup(true, 3), 0);
    EXPECT_EQ(regions.EnableMotionSetting(true), 0u);
    EXPECT_EQ(regions.StartMDSetup(true, 12), 1);
    EXPECT_EQ(regions.EnableMotionSetting(true), 1u);
    EXPECT_EQ(regions.EnableMotionDetection(), 1);
    // Leaving setup must not switch off the motion events that EnableMotionDetection turned on.
    regions.StopMDSetup();
    EXPECT_FALSE(regions.SetupMode());
    EXPECT_TRUE(regions.MotionEventsOn());
}

TEST(MotionRegions, NoticesOfTheMotionCallback) {
    MotionLayout layout;
    CMotionRegions regions(layout);
    regions.EnableMotionDetection();
    // The second number of a notice holds the first argument in its low 16 bits and the motion
    // bits above them: 3 with bits 0x01 gives 3 + 65536 = 65539.
    EXPECT_EQ(regions.OnMotion(3, 0x01, 0, false, false), (std::vector<MotionNotice>{{4, 3 + 65536}}));
    // The fourth argument adds a notice ahead of the motion one: 20 when the third argument is
    // set, 21 when it is 0. Motion bits 6 travel as 6 << 16.
    EXPECT_EQ(regions.OnMotion(3, 0x06, 1, true, false),
              (std::vector<MotionNotice>{{20, 3 | 0x10000}, {4, 3 | (6 << 16)}}));
    EXPECT_EQ(regions.OnMotion(3, 0, 0, true, false), (std::vector<MotionNotice>{{21, 3}, {5, 3}}));
    regions.DisableMotionDetection();
    EXPECT_EQ(regions.OnMotion(3, 0x01, 0, false, false), (std::vector<MotionNotice>{}));
    // Disabling detection holds back only notice 4. Notice 5, for motion bits of 0, still goes
    // out, so a listener is not left with motion that never ends.
    EXPECT_EQ(regions.OnMotion(3, 0, 0, false, false), (std::vector<MotionNotice>{{5, 3}}));
    EXPECT_TRUE(regions.OnMotion(3, 1, 1, true, true).empty()) << "ignored while disconnecting";
}

}  // namespace
