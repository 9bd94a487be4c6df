// The control's window geometry: title bar, video area, picture rectangle.
#include <gtest/gtest.h>

#include "viewer/VideoLayout.h"

namespace viewer {
namespace {

// Brings a layout to the state after its first complete pass. The picture size comes first because
// Lay refuses to work without one, and the window size comes before the space below the title bar
// is worked out from it.
VideoLayout LaidOut(int width, int height, int pictureWidth, int pictureHeight, bool title = true,
                    bool stretch = false) {
    VideoLayout layout;
    layout.titleBarShown = title;
    layout.stretchToFit = stretch;
    layout.SetPictureSize(pictureWidth, pictureHeight);
    EXPECT_TRUE(layout.Resize(width, height));
    layout.Lay(0, layout.TitleHeight(), width, height - layout.TitleHeight(), false);
    // Marked by hand, as the tests call the steps one by one and then continue with later passes
    // such as LayRenderRect.
    layout.laidOut = true;
    return layout;
}

// The 300 high area leaves 300 - 272 = 28 rows free, 14 above and 14 below the picture. It
// therefore starts at 16 + 14 = 30 and ends at 302.
TEST(VideoLayout, LetterboxesA704x480PictureIn400x316WithTitleBar) {
    VideoLayout layout = LaidOut(400, 316, 704, 480);
    EXPECT_EQ(layout.titleBarRect, (Rect{0, 0, 400, 16}));
    EXPECT_EQ(layout.renderRect, (Rect{0, 16, 400, 316}));
    // A Box holds position and size, a Rect its four edges: 300 high here and a bottom edge of 316
    // above are the same area.
    EXPECT_EQ(layout.videoArea, (Box{0, 16, 400, 300}));
    // 400 * 480 / 704 = 272.7: the height is truncated and centred.
    EXPECT_EQ(layout.pictureRect, (Rect{0, 30, 400, 302}));
    // The state icon sits 17 left of the title bar's right edge, 400 - 17 = 383, and the record
    // icon 15 further left.
    EXPECT_EQ(layout.stateIconPos, (Point{383, 2}));
    EXPECT_EQ(layout.recordIconPos, (Point{368, 2}));
    EXPECT_DOUBLE_EQ(layout.scaleX, 400.0 / 704);
}

TEST(VideoLayout, HidingTheTitleBarMovesTheAreaUpAndMakesItTaller) {
    VideoLayout layout = LaidOut(400, 316, 704, 480);
    layout.ShowTitleBar(false);
    layout.LayRenderRect(false);
    EXPECT_TRUE(layout.titleBarRect.IsEmpty());
    EXPECT_EQ(layout.renderRect, (Rect{0, 0, 400, 316}));
    EXPECT_EQ(layout.videoArea.y, 0);
    EXPECT_EQ(layout.videoArea.height, 316);
    // With the title bar's rectangle empty its right edge is 0, so the same offset of 17 gives
    // -17, left of the window.
    EXPECT_EQ(layout.stateIconPos, (Point{-17, 2}));
}

TEST(VideoLayout, StretchFollowsTheWholeVideoArea) {
    VideoLayout layout = LaidOut(400, 316, 704, 480, true, true);
    EXPECT_EQ(layout.pictureRect, (Rect{0, 16, 400, 316}));
    layout.stretchToFit = false;
    // PlacePicture alone is enough after the flag changes; the video area itself is not laid out
    // again.
    layout.PlacePicture();
    EXPECT_EQ(layout.pictureRect, (Rect{0, 30, 400, 302}));
}

// In each of these cases the fitted area ends up as the whole space given, whatever its shape
// against the picture.
TEST(VideoLayout, VideoAreaTable) {
    struct Case {
        int width, height, pictureWidth, pictureHeight;
        Box area;
    };
    const Case cases[] = {
        {800, 600, 704, 480, {0, 0, 800, 600}},    // larger than the picture: the whole space
        {704, 480, 704, 480, {0, 0, 704, 480}},    // exactly the picture
        {352, 240, 704, 480, {0, 0, 352, 240}},    // half: even differences stay
        {351, 241, 704, 480, {0, 0, 351, 241}},    // odd space: 350/240 rounded to the space's parity
        {1000, 200, 704, 480, {0, 0, 1000, 200}},  // too low only: both scales apply, parity brings the space back
        {300, 600, 704, 480, {0, 0, 300, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_EQ(FitVideoArea(0, 0, c.width, c.height, c.pictureWidth, c.pictureHeight), c.area);
    }
}

// Each refusal is checked with the other conditions already met where possible, so the order of
// the calls matters: the picture size is set only after Lay has failed for want of it.
TEST(VideoLayout, NothingIsLaidOutWithoutAPictureSizeOrSpace) {
    VideoLayout layout;
    EXPECT_FALSE(layout.Resize(0, 100));
    EXPECT_TRUE(layout.Resize(400, 316));
    EXPECT_FALSE(layout.Lay(0, 16, 400, 300, false));  // no picture size yet
    layout.SetPictureSize(704, 480);
    EXPECT_FALSE(layout.Lay(0, 16, 0, 300, false));
    layout.layoutBusy = true;
    EXPECT_FALSE(layout.Lay(0, 16, 400, 300, true));  // torn down while another layout runs
}

TEST(VideoLayout, APictureSizeChangeKeepsTheSamePartZoomed) {
    VideoLayout layout = LaidOut(400, 316, 704, 480);
    // This is the middle of the picture, half as wide and half as high.
    layout.SetZoom({176, 120, 352, 240});
    layout.LayRenderRect(false);  // same size: the zoom stays
    EXPECT_EQ(layout.zoom, (ZoomRect{176, 120, 352, 240}));
    // The rectangle follows the shape of the zoomed part, not that of the whole picture.
    EXPECT_EQ(layout.pictureRect, CentrePicture(layout.videoArea, 352, 240));

    layout.SetPictureSize(352, 240);
    layout.LayRenderRect(false);
    EXPECT_TRUE(layout.ZoomChangedSize());
    // The new picture has half the size, so position and size are halved too and the same part
    // stays in view.
    EXPECT_EQ(layout.zoom, (ZoomRect{88, 60, 176, 120}));
    EXPECT_EQ(layout.wholePicture, (ZoomRect{0, 0, 352, 240}));
}

TEST(VideoLayout, TheFirstPictureIsShownWhole) {
    VideoLayout layout = LaidOut(400, 316, 704, 480);
    EXPECT_EQ(layout.zoom, (ZoomRect{0, 0, 704, 480}));
    // The vertical step is scaled by the picture's shape, about 5.45 here, so that steps keep its
    // proportions.
    EXPECT_FLOAT_EQ(layout.stepY, 8.0f * 480 / 704);
}

TEST(VideoLayout, IconsSitOnePixelHigherAfterFullScreen) {
    VideoLayout layout = LaidOut(400, 316, 704, 480);
    ASSERT_TRUE(layout.LayFullScreen(0, 0, 1920, 1080, false));
    EXPECT_EQ(layout.fullScreenArea, (Box{0, 0, 1920, 1080}));
    // The inset starts at four fifths of the screen, 1536 and 864, and ends 15 pixels before the
    // right and lower edges.
    EXPECT_EQ(layout.pipRect, (Rect{1536, 864, 1905, 1065}));
    layout.RestoreFromFullScreen();
    layout.LayRenderRect(false);
    // Only the height of the icon changes, from 2 to 1; its distance from the right edge is the
    // same as before full screen.
    EXPECT_EQ(layout.stateIconPos, (Point{383, 1}));
    EXPECT_EQ(layout.videoArea, (Box{0, 16, 400, 300}));
}

// The quarters are counted from the picture's own corner, not the window's, and their edges don't
// overlap: the left ones end at 199 and the right ones begin at 200.
TEST(VideoLayout, QuadQuartersFollowThePictureOrTheStretchedArea) {
    // 400 x 272 of picture: quarters of 200 x 136, one pixel down.
    EXPECT_EQ(LaidOut(400, 316, 704, 480).QuadQuadrants(),
              (std::array<Rect, 4>{Rect{0, 1, 199, 136}, Rect{200, 1, 399, 136}, Rect{0, 137, 199, 272},
                                   Rect{200, 137, 399, 272}}));
    // Stretched, the area is 400 x 300, so the lower half starts at 150 + 1 = 151.
    EXPECT_EQ(LaidOut(400, 316, 704, 480, true, true).QuadQuadrants()[3], (Rect{200, 151, 399, 300}));
}

// Each side is raised on its own: the width of 10 becomes 32, while the height of 100 and the
// position stay.
TEST(VideoLayout, ZoomSizesAreAtLeast32) {
    VideoLayout layout;
    EXPECT_EQ(layout.ClampZoom({5, 6, 10, 100}), (ZoomRect{5, 6, 32, 100}));
}

}  // namespace
}  // namespace viewer
