// The renderer drawing into headless windows: pixels read back after fitting,
// stretching, flips, picture-in-picture with outlines, fills, full screen and
// the after-render callback; scaled pictures checked against ffmpeg's scaler.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/render/DGDIADP.h"
#include "platform/window/Window.h"
#include "tests/support/TestFolder.h"

namespace {

using platform::Window;
using platform::WindowOptions;
using render::CDGDIADP;

// Draws generated pictures through the renderer into windows and reads single pixels back. Picture
// colours each pixel by its own position, so a screen pixel tells which source pixel landed there,
// and Picture::At gives the colour to expect. Scene joins a window to a renderer aimed at it; a
// test sets modes, draws, and compares Scene::Pixel with At or with a plain colour. CallbackLog
// records the after-render call and paints blue, which shows the order of drawing. The last test
// compares scaled output with a picture that ffmpeg scales to the same size. Colours are
// 0xAARRGGBB and compared with full alpha.
constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kRed = 0xFFFF0000u;

// A picture whose every pixel says where it came from: B and G the low bits
// of x and y, R the high bits (never 0, so nothing of it reads as black).
struct Picture {
    Picture(int width, int height, int bitCount = 32, bool topDown = true) : width(width), height(height) {
        // In a bitmap header a negative height means that the first stored row is the top one; a
        // positive height means that it is the bottom one.
        header = {40, width, topDown ? -height : height, 1, static_cast<uint16_t>(bitCount), 0, 0, 0, 0, 0, 0};
        const int bytes = bitCount / 8;
        // Bitmap rows are padded to a multiple of four bytes: at 24 bits a width of 5 needs 15
        // bytes and gets 16.
        stride = (width * bytes + 3) & ~3;
        header.biSizeImage = static_cast<uint32_t>(stride * height);
        bits.assign(static_cast<size_t>(stride) * height, 0xEE);  // padding stays visible garbage
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // In a bottom-up bitmap the top row is stored last, so y = 0 goes to row height -
                // 1.
                const int stored = topDown ? y : height - 1 - y;
                uint8_t* p = bits.data() + stored * stride + x * bytes;
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(y);
                // Three more bits of x and of y go here, so positions stay distinct up to 2047.
                // Pixel (703, 479) has B = 191, G = 223 and R = 0x80 | 2 | 1 << 3 = 0x8A.
                p[2] = static_cast<uint8_t>(0x80 | ((x >> 8) & 7) | (((y >> 8) & 7) << 3));
                if (bytes == 4) p[3] = 0;
            }
    }
    // The colour the pixel (x, y) (from the top) shows on screen.
    static uint32_t At(int x, int y) {
        // Must be kept in step with the bytes the constructor writes, or all comparisons in the
        // tests shift together.
        return kBlack | (uint32_t(0x80 | ((x >> 8) & 7) | (((y >> 8) & 7) << 3)) << 16) | (uint32_t(y & 0xFF) << 8) |
               uint32_t(x & 0xFF);
    }
    int width, height, stride;
    BitmapInfoHeader header;
    std::vector<uint8_t> bits;
};

// A window of the given client size with a renderer aimed at a video rectangle in it.
struct Scene {
    Scene(int width, int height, RenderTarget area = {}) : window(WindowOptions{.width = width, .height = height}) {
        // An area without width stands for the whole client area. The window pointer a caller
        // passes is replaced below, so tests give nullptr.
        if (area.width == 0) area = {nullptr, 0, 0, width, height};
        area.window = &window;
        renderer.SetRenderInfo(&area);
    }
    // The alpha byte is forced to 255, so a comparison depends on the colour alone, whatever the
    // drawing left in the fourth byte.
    uint32_t Pixel(int x, int y) { return window.LockSurface().Pixel(x, y) | kBlack; }
    // Gives the window a known colour, so that a test can tell an untouched window from one
    // painted black.
    void Paint(uint32_t colour) {
        auto s = window.LockSurface();
        for (int y = 0; y < s.Height(); ++y)
            for (int x = 0; x < s.Width(); ++x)
                reinterpret_cast<uint32_t*>(s.Data() + y * s.Stride())[x] = colour;
        // Cairo has to be told when pixels were changed behind its back, or it may go on using
        // what it had cached.
        cairo_surface_mark_dirty(s.Surface());
    }
    // Declared before the renderer, so it is destroyed after it and the renderer's window pointer
    // stays valid to the end.
    Window window;
    CDGDIADP renderer;
};

TEST(RenderFit, WiderPictureGetsBandsAboveAndBelow) {
    Scene scene(640, 480);
    // Mode 0 keeps the proportions: 480 * 640 / 704 is 436 rows, and the 44 left over are split
    // into two bands of 22.
    scene.renderer.SetStretchMode(0);
    Picture picture(704, 480);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 704, 480);
    // 640 x 436 at y 22: black bands of 22 rows above and below.
    for (int x : {0, 320, 639}) {
        EXPECT_EQ(scene.Pixel(x, 21), kBlack) << x;
        EXPECT_NE(scene.Pixel(x, 22), kBlack) << x;
        EXPECT_NE(scene.Pixel(x, 457), kBlack) << x;
        EXPECT_EQ(scene.Pixel(x, 458), kBlack) << x;
    }
    // Corners of the fitted picture are the picture's corners.
    EXPECT_EQ(scene.Pixel(0, 22), Picture::At(0, 0));
    // The last row is 22 + 436 - 1 = 457, and the last column must show the picture's last column.
    EXPECT_EQ(scene.Pixel(639, 457), Picture::At(703, 479));
}

// The height already fits, so the picture is not scaled. (1000 - 640) / 2 = 180 columns stay free
// on each side, and the picture covers columns 180 to 819.
TEST(RenderFit, NarrowerPictureIsCentredSideways) {
    Scene scene(1000, 480);
    scene.renderer.SetStretchMode(0);
    Picture picture(640, 480);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 640, 480);
    EXPECT_EQ(scene.Pixel(179, 240), kBlack);
    EXPECT_EQ(scene.Pixel(180, 240), Picture::At(0, 240));
    EXPECT_EQ(scene.Pixel(819, 240), Picture::At(639, 240));
    EXPECT_EQ(scene.Pixel(820, 240), kBlack);
}

// A source without width has no proportions to fit. The call must return before it paints even the
// black bands, so the colour painted first survives.
TEST(RenderFit, ZeroSourceWidthLeavesTheWindowUntouched) {
    Scene scene(320, 240);
    scene.renderer.SetStretchMode(0);
    scene.Paint(0xFF123456u);
    Picture picture(64, 64);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 0, 64);
    EXPECT_EQ(scene.Pixel(160, 120), 0xFF123456u);
}

// The rectangle covers columns 50 to 249 and rows 20 to 119. The pixels just outside its right,
// left and lower edges must stay black.
TEST(RenderStretch, FillsTheVideoRectangleOnly) {
    Scene scene(400, 300, {nullptr, 50, 20, 200, 100});
    Picture picture(100, 50);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 100, 50);
    // Doubling the size must not blend the outermost pixels with anything beyond the picture, so
    // the corners keep their exact colours.
    EXPECT_EQ(scene.Pixel(50, 20), Picture::At(0, 0));
    EXPECT_EQ(scene.Pixel(249, 119), Picture::At(99, 49));
    EXPECT_EQ(scene.Pixel(250, 119), kBlack);
    EXPECT_EQ(scene.Pixel(49, 20), kBlack);
    EXPECT_EQ(scene.Pixel(50, 120), kBlack);
}

struct FlipCase {
    bool vertical, horizontal, topDown;
    int bitCount;
};

// Holds no state; it only carries the flip settings and the bitmap layout into the test.
class RenderFlip : public ::testing::TestWithParam<FlipCase> {};

TEST_P(RenderFlip, MirrorsThePictureWhateverItsRowOrder) {
    const FlipCase c = GetParam();
    Scene scene(352, 288);
    scene.renderer.SetFlipVertical(c.vertical);
    scene.renderer.SetFlipHorizontal(c.horizontal);
    Picture picture(352, 288, c.bitCount, c.topDown);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 352, 288);
    // The corners show which way the picture was turned, and (100, 37) lies off both axes, so an
    // error of one row or column shows as well.
    for (auto [x, y] : {std::pair{0, 0}, {351, 0}, {0, 287}, {351, 287}, {100, 37}}) {
        // Mirroring swaps first and last: with both flips, screen pixel (100, 37) shows source
        // pixel (251, 250).
        const int sx = c.horizontal ? 351 - x : x;
        const int sy = c.vertical ? 287 - y : y;
        EXPECT_EQ(scene.Pixel(x, y), Picture::At(sx, sy)) << x << "," << y;
    }
}

// The 32-bit top-down layout runs through all four flip combinations; the 24-bit bottom-up layout
// runs with both flips and with none.
INSTANTIATE_TEST_SUITE_P(Cases, RenderFlip,
                         ::testing::Values(FlipCase{false, false, true, 32}, FlipCase{true, false, true, 32},
                                           FlipCase{false, true, true, 32}, FlipCase{true, true, true, 32},
                                           FlipCase{true, true, false, 24}, FlipCase{false, false, false, 24}));

TEST(RenderSource, RectanglesCountUpFromTheBottomEdge) {
    // A digital zoom on the picture's lower left quarter: y 0 is its bottom row.
    Scene scene(100, 100);
    Picture picture(200, 200);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 100, 100);
    // Source rows 0 to 99 counted from the bottom are rows 100 to 199 counted from the top, so the
    // window's first row shows row 100.
    EXPECT_EQ(scene.Pixel(0, 0), Picture::At(0, 100));
    EXPECT_EQ(scene.Pixel(99, 99), Picture::At(99, 199));
}

// The source is a 24 x 24 area with the 8 x 8 picture in its middle. Around it, the picture's
// nearest edge pixels fill the window.
TEST(RenderSource, PartsBeyondThePictureRepeatItsEdgesAndReadNothingOutside) {
    Scene scene(64, 64);
    Picture picture(8, 8, 24);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), -8, -8, 24, 24);
    EXPECT_EQ(scene.Pixel(0, 0), Picture::At(0, 0));
    EXPECT_EQ(scene.Pixel(63, 63), Picture::At(7, 7));
    // The centre of screen pixel 32 lies at 32.5 * 24 / 64 = 12.19 in the source area, which is
    // 4.19 in the picture and so its pixel 4.
    EXPECT_EQ(scene.Pixel(32, 32), Picture::At(4, 4));
}

// The buffer holds 16 x 16 pixels only, so the headers with 100000 in them claim far more data
// than exists. These, empty sizes, an 8-bit depth and null pointers must be refused by both
// drawing methods.
TEST(RenderSource, UnusablePicturesDrawNothing) {
    Scene scene(32, 32);
    scene.Paint(0xFF010203u);
    Picture picture(16, 16);
    struct Bad {
        int width, height, bitCount;
    };
    for (const Bad bad : {Bad{0, 16, 32}, Bad{16, 0, 32}, Bad{16, 16, 8}, Bad{100000, 16, 32}, Bad{16, -100000, 24}}) {
        BitmapInfoHeader header = picture.header;
        header.biWidth = bad.width;
        header.biHeight = bad.height;
        header.biBitCount = static_cast<uint16_t>(bad.bitCount);
        scene.renderer.DrawDibPart(0, &header, picture.bits.data(), 0, 0, 16, 16);
        scene.renderer.DrawDib(0, &header, picture.bits.data());
    }
    scene.renderer.DrawDibPart(0, nullptr, picture.bits.data(), 0, 0, 16, 16);
    scene.renderer.DrawDibPart(0, &picture.header, nullptr, 0, 0, 16, 16);
    // One look at the end is enough, because a picture drawn by an earlier call would have covered
    // this pixel.
    EXPECT_EQ(scene.Pixel(8, 8), 0xFF010203u);
}

TEST(RenderSource, PackedPicturesStartAfterTheHeaderOrTheColourMasks) {
    Picture picture(16, 16);
    for (uint32_t compression : {0u, 3u}) {
        Scene scene(16, 16);
        std::vector<uint8_t> packed(44 + picture.bits.size());
        BitmapInfoHeader header = picture.header;
        header.biCompression = compression;
        std::memcpy(packed.data(), &header, 40);
        // Pixels follow the 40-byte header directly, or four bytes later with compression 3. At 32
        // bits a wrong offset moves the picture by one pixel, which (3, 5) would show.
        const size_t offset = compression == 0 ? 40 : 44;
        std::memcpy(packed.data() + offset, picture.bits.data(), picture.bits.size());
        scene.renderer.DrawPackedDib(0, packed.data(), 0, 0, 16, 16);
        EXPECT_EQ(scene.Pixel(3, 5), Picture::At(3, 5)) << compression;
    }
}

TEST(RenderPip, FrameAndOutlinesLieOverTheSecondPicture) {
    Scene scene(640, 480);
    Picture main(320, 240), small(64, 48, 24);
    // The triangle lies wholly inside the small picture's rectangle, so seeing it also proves that
    // outlines are drawn after that picture.
    const RenderPoint triangle[] = {{500, 400}, {600, 400}, {550, 450}};
    // An entry with no points draws nothing, so only the second of the four leaves a mark.
    const render::Outline outlines[4] = {{0, nullptr}, {3, triangle}, {}, {}};
    scene.renderer.DrawDibPartPipOutlines(0, &main.header, main.bits.data(), 0, 0, 320, 240, &small.header,
                                          small.bits.data(), 480, 360, 128, 96, outlines);
    // The second picture, twice its size, inside a white frame whose right and
    // bottom lines lie at x + width and y + height.
    EXPECT_EQ(scene.Pixel(481, 361), Picture::At(0, 0));
    // The main picture is doubled too, so screen pixel (479, 400) comes from its pixel (239, 200).
    EXPECT_EQ(scene.Pixel(479, 400), Picture::At(239, 200)) << "the main picture around it";
    for (auto [x, y] : {std::pair{480, 360}, {608, 360}, {480, 456}, {608, 456}, {544, 360}, {608, 420}})
        EXPECT_EQ(scene.Pixel(x, y), kWhite) << x << "," << y;
    EXPECT_NE(scene.Pixel(609, 420), kWhite);
    // The red triangle: its corners and edges, not its inside.
    for (auto [x, y] : {std::pair{500, 400}, {600, 400}, {550, 450}, {550, 400}, {525, 425}})
        EXPECT_EQ(scene.Pixel(x, y), kRed) << x << "," << y;
    EXPECT_NE(scene.Pixel(550, 420), kRed);
}

TEST(RenderPip, WithoutOutlinesOrWidthOnlyWhatIsAsked) {
    Picture main(320, 240), small(64, 48);
    {
        Scene scene(320, 240);
        const render::Outline none[4] = {};
        scene.renderer.DrawDibPartPipOutlines(0, &main.header, main.bits.data(), 0, 0, 320, 240, &small.header,
                                              small.bits.data(), 10, 10, 64, 48, none);
        // The frame belongs to the small picture and is drawn even when no outline is given.
        EXPECT_EQ(scene.Pixel(10, 10), kWhite);
        // Both pictures use the same colour rule, but the main one would show (11, 11) here, so
        // (1, 1) must come from the small one.
        EXPECT_EQ(scene.Pixel(11, 11), Picture::At(1, 1));
    }
    {
        Scene scene(320, 240);
        const render::Outline none[4] = {};
        scene.renderer.DrawDibPartPipOutlines(0, &main.header, main.bits.data(), 0, 0, 320, 240, &small.header,
                                              small.bits.data(), 10, 10, 0, 48, none);
        // With width 0 neither the small picture nor its frame appears, and the main picture shows
        // through.
        EXPECT_EQ(scene.Pixel(10, 10), Picture::At(10, 10));
    }
    {
        // The single-picture form shows the main picture again, whole.
        Scene scene(320, 240);
        scene.renderer.DrawDibPartPip(0, &main.header, main.bits.data(), 0, 0, 160, 120, 200, 100, 80, 60);
        // The inset holds all 320 x 240 pixels in 80 x 60, one for four. Screen column 201 is
        // centred on 1.5 * 4 = 6 and shows source pixel 6, although the main view shows only a
        // quarter of the picture.
        EXPECT_EQ(scene.Pixel(201, 101), Picture::At(6, 6));
        EXPECT_EQ(scene.Pixel(279, 159), Picture::At(318, 238));
        EXPECT_EQ(scene.Pixel(200, 160), kWhite);
    }
}

// What the after-render callback was given, and a mark it draws.
struct CallbackLog {
    int calls = 0;
    // The values start at -1 because 0 is a real result for both the flag and the scales.
    int fullScreen = -1;
    float scaleX = -1, scaleY = -1;
    // Static, so that it can be passed as a plain function pointer; the user pointer leads back to
    // the log object.
    static void Record(void* user, cairo_t* cr, int fullScreen, float scaleX, float scaleY) {
        auto* log = static_cast<CallbackLog*>(user);
        ++log->calls;
        log->fullScreen = fullScreen;
        log->scaleX = scaleX;
        log->scaleY = scaleY;
        // Overlays drawn here reach the window with the picture.
        cairo_set_source_rgb(cr, 0, 0, 1);
        cairo_paint(cr);
    }
};

// The order is fill, callback, frame. The callback paints the whole window blue, so white can be
// seen only if the frame is drawn after it.
TEST(RenderFill, FrameLiesOverTheCallbacksDrawing) {
    Scene scene(200, 100);
    CallbackLog log;
    scene.renderer.RegisterAfterBitblt(&CallbackLog::Record, &log);
    scene.renderer.FillWithFrame(0, 1, 2, 3, 4, 10, 10, 100, 50);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.fullScreen, 0);
    EXPECT_EQ(log.scaleX, 1.0f);
    // The frame's right line lies at 10 + 100 = 110 and its bottom line at 10 + 50 = 60; one pixel
    // further on, and inside, the callback's blue remains.
    EXPECT_EQ(scene.Pixel(110, 30), kWhite);
    EXPECT_EQ(scene.Pixel(60, 60), kWhite);
    EXPECT_EQ(scene.Pixel(111, 30), 0xFF0000FFu);
    EXPECT_EQ(scene.Pixel(60, 61), 0xFF0000FFu);
    EXPECT_EQ(scene.Pixel(60, 30), 0xFF0000FFu);

    // The null function alone turns the calls off, although a user pointer is still given.
    scene.renderer.RegisterAfterBitblt(nullptr, &log);
    scene.renderer.Fill(0, 0, 0, 0, 0);
    EXPECT_EQ(log.calls, 1) << "a null callback switches the calls off";
    EXPECT_EQ(scene.Pixel(60, 30), kBlack);
}

// A drawn picture reports a scale of 0 outside full screen, whereas a fill reports 1. Callbacks
// have to handle both.
TEST(RenderCallback, PicturesGiveZeroScaleInAWindow) {
    Scene scene(64, 64);
    CallbackLog log;
    scene.renderer.RegisterAfterBitblt(&CallbackLog::Record, &log);
    Picture picture(64, 64);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 64, 64);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.fullScreen, 0);
    EXPECT_EQ(log.scaleX, 0.0f);
    EXPECT_EQ(log.scaleY, 0.0f);
    EXPECT_EQ(scene.Pixel(5, 5), 0xFF0000FFu) << "the overlay reaches the window";
}

// Switching on only sets the mode. The popup is made by the next draw and gone after Escape, so
// FullScreenWindow has to be asked again after each change.
TEST(RenderFullScreen, ShowsOnAScreenPopupUntilEscape) {
    platform::SetHeadlessScreenSize(800, 600);
    const platform::Rect screen = platform::PrimaryScreenRect();
    Scene scene(400, 300);
    CallbackLog log;
    scene.renderer.RegisterAfterBitblt(&CallbackLog::Record, &log);
    Picture picture(64, 48);
    scene.renderer.EnableFullScreen(1);
    EXPECT_EQ(scene.renderer.FullScreenWindow(), nullptr) << "made by the next drawing call";
    scene.Paint(0xFF111111u);
    // The callback would paint the popup blue and hide the picture's pixels checked below; it is
    // registered again once they have been read.
    scene.renderer.RegisterAfterBitblt(nullptr, nullptr);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 64, 48);
    Window* popup = scene.renderer.FullScreenWindow();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->ScreenRect(), screen);
    EXPECT_TRUE(popup->Options().popup && popup->Options().topmost);
    EXPECT_EQ(popup->LockSurface().Pixel(screen.width - 1, screen.height - 1) | kBlack, Picture::At(63, 47));
    EXPECT_EQ(scene.Pixel(10, 10), 0xFF111111u) << "the normal window is left alone";

    scene.renderer.RegisterAfterBitblt(&CallbackLog::Record, &log);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 64, 48);
    EXPECT_EQ(log.fullScreen, 1);
    // The scale is the screen size over the normal video area: a screen of 800 x 600 over 400 x
    // 300 gives 2 both ways.
    EXPECT_FLOAT_EQ(log.scaleX, static_cast<float>(screen.width) / 400.0f);
    EXPECT_FLOAT_EQ(log.scaleY, static_cast<float>(screen.height) / 300.0f);
    // The message is accepted while the popup exists; the same call returns 0 once the popup is
    // gone.
    EXPECT_EQ(scene.renderer.NotifyFullScreenWindow(platform::msg::kUser + 104, 0, 0), 1);

    // Escape on the popup hides it at once; the next frame is in the window again.
    popup->InjectKey(platform::key::kEscape, true);
    popup->InjectKey(platform::key::kEscape, false);
    scene.renderer.RegisterAfterBitblt(nullptr, nullptr);
    scene.renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 64, 48);
    EXPECT_FALSE(scene.renderer.IsFullScreen());
    EXPECT_EQ(scene.renderer.FullScreenWindow(), nullptr);
    EXPECT_EQ(scene.Pixel(399, 299), Picture::At(63, 47));
    EXPECT_EQ(scene.renderer.NotifyFullScreenWindow(platform::msg::kUser + 104, 0, 0), 0);
}

// SetRenderInfo is never called here, so the renderer has no target. The calls must return quietly
// and leave the callback out as well.
TEST(RenderTarget, NothingIsDrawnWithoutAWindow) {
    CDGDIADP renderer;
    Picture picture(16, 16);
    CallbackLog log;
    renderer.RegisterAfterBitblt(&CallbackLog::Record, &log);
    renderer.DrawDibPart(0, &picture.header, picture.bits.data(), 0, 0, 16, 16);
    renderer.Fill(0, 0, 0, 0, 0);
    EXPECT_EQ(log.calls, 0);
}

// ffmpeg scales the same smooth picture; every pixel of ours, line ends
// included, must be within a few levels of it.
TEST(RenderAgainstFfmpeg, FittedPictureMatchesFfmpegsScaleToTheLastPixel) {
    testing_support::TestFolder folder;
    struct Case {
        int width, height, bitCount;
        bool topDown;
    };
    // The cases cover shrinking and enlarging, both row orders and both depths. The width 1918
    // also needs padding at 24 bits: 5754 bytes become 5756.
    for (const Case c : {Case{704, 480, 32, true}, Case{356, 288, 24, false}, Case{1918, 1080, 24, true}}) {
        SCOPED_TRACE(c.width);
        // Smooth: a step between neighbours is at most about one level.
        std::vector<uint8_t> raw(static_cast<size_t>(c.width) * c.height * 4);
        BitmapInfoHeader header{40, c.width, c.topDown ? -c.height : c.height, 1, static_cast<uint16_t>(c.bitCount),
                                0, 0, 0, 0, 0, 0};
        const int bytes = c.bitCount / 8, stride = (c.width * bytes + 3) & ~3;
        std::vector<uint8_t> bits(static_cast<size_t>(stride) * c.height, 0);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t b = static_cast<uint8_t>(x * 255 / (c.width - 1));
                const uint8_t g = static_cast<uint8_t>(y * 255 / (c.height - 1));
                const uint8_t r = static_cast<uint8_t>((x + y) * 255 / (c.width + c.height - 2));
                // The same colours are stored twice: as top-down BGRA for ffmpeg, and below in the
                // depth and row order of the case for the renderer.
                uint8_t* q = raw.data() + (static_cast<size_t>(y) * c.width + x) * 4;
                q[0] = b, q[1] = g, q[2] = r, q[3] = 255;
                uint8_t* p = bits.data() + (c.topDown ? y : c.height - 1 - y) * stride + x * bytes;
                p[0] = b, p[1] = g, p[2] = r;
            }
        const std::string in = folder.path + "/in.raw", out = folder.path + "/out.raw";
        // The temporary stream is closed when the statement ends, so the file is complete before
        // ffmpeg reads it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size());

        Scene scene(640, 480);
        scene.renderer.SetStretchMode(0);
        scene.renderer.DrawDibPart(0, &header, bits.data(), 0, 0, c.width, c.height);
        // Where the fitted picture lies: the first and last non-black pixels of the middle row and column.
        int left = 0, top = 0, right = 639, bottom = 479;
        while (left < 640 && scene.Pixel(left, 240) == kBlack) ++left;
        while (right > 0 && scene.Pixel(right, 240) == kBlack) --right;
        while (top < 480 && scene.Pixel(320, top) == kBlack) ++top;
        while (bottom > 0 && scene.Pixel(320, bottom) == kBlack) --bottom;
        // The size is measured on the middle lines because the gradient starts at 0: the top left
        // corner of the picture is itself black, but at mid-height green is not 0 and at mid-width
        // blue is not.
        const int w = right - left + 1, h = bottom - top + 1;
        // If nothing was drawn, the searches run to the far ends and give a negative size, which
        // stops the test here before ffmpeg is asked for it.
        ASSERT_GT(w, 100);
        ASSERT_GT(h, 100);

        // ffmpeg gets the size measured in the window, so rounding in the fitting cannot shift the
        // comparison.
        const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(c.width) +
                                    "x" + std::to_string(c.height) + " -i " + in + " -vf scale=" + std::to_string(w) +
                                    ":" + std::to_string(h) + ":flags=bicubic -f rawvideo -pix_fmt bgra " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream file(out, std::ios::binary);
        std::vector<uint8_t> reference((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The loops below index the reference by w and h, so a short output file must stop the
        // test first.
        ASSERT_EQ(reference.size(), static_cast<size_t>(w) * h * 4);
        int worst = 0, worstX = 0, worstY = 0;
        auto surface = scene.window.LockSurface();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t ours = surface.Pixel(left + x, top + y);
                const uint8_t* theirs = reference.data() + (static_cast<size_t>(y) * w + x) * 4;
                for (int k = 0; k < 3; ++k) {
                    // Blue is the lowest byte of our pixel and the first byte of ffmpeg's BGRA, so
                    // k selects the same channel in both; alpha is not compared.
                    const int d = std::abs(static_cast<int>((ours >> (8 * k)) & 0xFF) - theirs[k]);
                    if (d > worst) worst = d, worstX = x, worstY = y;
                }
            }
        // Only the largest difference is reported, with its place, so a bad picture gives one
        // message instead of one for each pixel.
        EXPECT_LE(worst, 4) << "at " << worstX << "," << worstY << " of " << w << "x" << h;
    }
}

}  // namespace
