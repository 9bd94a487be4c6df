// What the control draws, read back from its window's surface.
#include <gtest/gtest.h>

#include <cairo.h>

#include "platform/window/Window.h"
#include "platform/com/Variant.h"
#include "viewer/Overlays.h"
#include "viewer/VidornaCtrl.h"

// Fontconfig keeps its font caches for the life of the process; the leak
// checker of sanitizer builds reports them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace viewer {
namespace {

using namespace platform::com;

// The top byte of an RGB24 pixel carries no colour, so it is masked off and results compare
// directly with 0xRRGGBB values.
uint32_t Rgb(const platform::SurfaceAccess& s, int x, int y) { return s.Pixel(x, y) & 0xFFFFFF; }

// Owns one reference to a fresh control and gives it back when the test body ends, also when an
// ASSERT in that body returns early.
struct Control {
    CVidornaCtrl* c = CVidornaCtrl::Create();
    ~Control() { c->Release(); }
    // Goes the way a page does: the name is resolved to a DISPID, then the value is put through
    // Invoke. A failing ASSERT returns from this helper only, so the calling test is marked failed
    // but runs on.
    void Set(std::string_view name, Variant value) {
        DISPID id = 0;
        ASSERT_EQ(c->GetIDOfName(name, &id), S_OK);
        ASSERT_EQ(c->Invoke(id, PropertyPut, std::span(&value, 1), nullptr), S_OK);
    }
    // The arguments reach Invoke in the order given here. The method's result is required to
    // arrive but is thrown away, so a test judges a call by what the control shows afterwards.
    void Call(std::string_view name, std::vector<Variant> arguments) {
        DISPID id = 0;
        ASSERT_EQ(c->GetIDOfName(name, &id), S_OK);
        Variant result;
        ASSERT_EQ(c->Invoke(id, Method, arguments, &result), S_OK);
    }
};

TEST(ControlOverlays, ASizedControlShowsTheInactiveTitleBarOverABlackArea) {
    Control control;
    control.c->GetWindow().SetSize(400, 316);
    const auto& rows = TitleBarRows(TitleColours::Inactive);
    {
        // The block ends this access to the surface before the next call makes the control paint
        // again.
        platform::SurfaceAccess s = control.c->GetWindow().LockSurface();
        ASSERT_EQ(s.Width(), 400);
        for (int row = 0; row < kTitleBarHeight; ++row) EXPECT_EQ(Rgb(s, 200, row), rows[row]) << row;
        EXPECT_EQ(Rgb(s, 200, 16), 0u);
        // The point is (389, 8), so the band's own colour there would be rows[8]; any other colour
        // means that an icon was painted over it.
        EXPECT_EQ(Rgb(s, 200, 300), 0u);
        // The state icon: not connected, grey in its middle.
        EXPECT_NE(Rgb(s, 383 + 6, 2 + 6), rows[8]);
    }
    control.Call("SetControlActive", {Variant::FromLong(1)});
    {
        platform::SurfaceAccess s = control.c->GetWindow().LockSurface();
        // Rows 0 and 15 are the first and last of the 16-row band, so both ends of the active
        // colours are checked.
        EXPECT_EQ(Rgb(s, 200, 0), 0x3A89FFu);
        EXPECT_EQ(Rgb(s, 200, 15), 0x000F32u);
    }
    control.Call("DisplayTitleBar", {Variant::FromLong(0)});
    // Without the bar the picture may use the full 316 rows instead of the 300 below it. Row 5,
    // which the bar covered, must then turn black.
    EXPECT_EQ(control.c->Layout().renderRect, (Rect{0, 0, 400, 316}));
    platform::SurfaceAccess s = control.c->GetWindow().LockSurface();
    EXPECT_EQ(Rgb(s, 200, 5), 0u);
}

TEST(ControlOverlays, TheTitleLineShowsTheTextThreeBlanksAndTheTime) {
    Control control;
    control.c->GetWindow().SetSize(400, 316);
    control.Set("TitleBarText", Variant::FromText("Gate%20A"));
    // The blank written as %20 is decoded. The control never connected, so no time follows and the
    // line ends in its three blanks.
    EXPECT_EQ(control.c->TitleLine(), "Gate A   ");
    // White text lies in the band's left part, right of x = 5.
    platform::SurfaceAccess s = control.c->GetWindow().LockSurface();
    // Only bright pixels count, which leaves out the dim edges of glyphs. The floor of 10 is low
    // so that the exact letter shapes do not matter.
    int light = 0;
    for (int x = 5; x < 60; ++x)
        for (int y = 0; y < 16; ++y)
            if ((Rgb(s, x, y) & 0xFF) > 0xC0) ++light;
    EXPECT_GT(light, 10);
    for (int y = 0; y < 16; ++y) EXPECT_EQ(Rgb(s, 2, y), TitleBarRows(TitleColours::Inactive)[y]);
}

// A kept title bar must show exactly what a title bar drawn afresh shows,
// after any change of what it holds, and keep the picture below it.
TEST(ControlOverlays, AKeptTitleBarShowsEveryChangeOfWhatItHolds) {
    struct Step {
        const char* what;
        int width;
        TitleBarLook look;
    };
    // Stops before the seconds, so that a step can change the line by its last digit alone, from
    // 56 to 57.
    const std::string name = "Gate A   2026-01-01 12:34:";
    // The order matters: each step after the first changes at most one thing against the step
    // before it, so a failure points to the one change that the kept bar missed.
    const Step steps[] = {
        {"first", 400, {TitleColours::Inactive, name + "56", IconPicture::Streaming, IconPicture::NotConnected}},
        {"the same again", 400, {TitleColours::Inactive, name + "56", IconPicture::Streaming, IconPicture::NotConnected}},
        {"the clock's next second", 400, {TitleColours::Inactive, name + "57", IconPicture::Streaming, IconPicture::NotConnected}},
        {"selected", 400, {TitleColours::Active, name + "57", IconPicture::Streaming, IconPicture::NotConnected}},
        {"an alarm", 400, {TitleColours::Alert, name + "57", IconPicture::Streaming, IconPicture::NotConnected}},
        {"the picture lost", 400, {TitleColours::Alert, name + "57", IconPicture::NoPicture, IconPicture::NotConnected}},
        {"recording", 400, {TitleColours::Alert, name + "57", IconPicture::NoPicture, IconPicture::Recording}},
        {"narrower, the line cut", 150, {TitleColours::Alert, name + "57", IconPicture::NoPicture, IconPicture::Recording}},
        {"wider", 520, {TitleColours::Alert, name + "57", IconPicture::NoPicture, IconPicture::Recording}},
        {"no line", 520, {TitleColours::Alert, "", IconPicture::NoPicture, IconPicture::Recording}},
    };
    // Lives across all steps and so enters each one holding the previous step's bar, while its
    // counterpart is made anew for every drawing.
    TitleBarCache kept;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        VideoLayout layout;
        layout.SetPictureSize(704, 480);
        layout.Resize(step.width, 100);
        layout.LayRenderRect(false);
        ASSERT_TRUE(layout.titleBarShown);
        cairo_surface_t* drawn[2];
        // Drawing 0 uses the kept bar and drawing 1 a fresh one, both over the same green, which
        // plays the picture.
        for (int i = 0; i < 2; ++i) {
            drawn[i] = cairo_image_surface_create(CAIRO_FORMAT_RGB24, step.width, 100);
            cairo_t* cr = cairo_create(drawn[i]);
            cairo_set_source_rgb(cr, 0, 1, 0);
            cairo_paint(cr);
            TitleBarCache fresh;
            DrawTitleBar(cr, layout, step.look, i == 0 ? kept : fresh);
            cairo_destroy(cr);
            // Cairo requires a flush before the pixels are read directly from the surface's
            // memory.
            cairo_surface_flush(drawn[i]);
        }
        const int stride = cairo_image_surface_get_stride(drawn[0]);
        const uint8_t* a = cairo_image_surface_get_data(drawn[0]);
        const uint8_t* b = cairo_image_surface_get_data(drawn[1]);
        int differing = 0;
        // Compares width * 4 bytes of each row and steps by the stride, so padding at the end of a
        // row is never compared.
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < step.width * 4; ++x) differing += a[y * stride + x] != b[y * stride + x];
        EXPECT_EQ(differing, 0);
        // Below the band the picture stays.
        EXPECT_EQ(reinterpret_cast<const uint32_t*>(a + kTitleBarHeight * stride)[step.width / 2] & 0xFFFFFF,
                  0x00FF00u);
        cairo_surface_destroy(drawn[0]);
        cairo_surface_destroy(drawn[1]);
    }
}

TEST(ControlOverlays, TextRegionsArePlacedOnTheGridAndScaledForLowAreas) {
    const Box area{0, 16, 400, 300};
    const double scale = 400.0 / 704;
    // The text is 100 x 20 and the scaled picture 400 x 272. Position 5 centres it: x = (400 -
    // 100) / 2 = 150, y = 16 + 136 - 10 = 142. Position 9 is bottom right, 10 pixels in from the
    // right edge: (290, 268). Position 0 takes the given point (50, 20) times the scale, about
    // 0.568, which gives (28, 27).
    const struct { int position; Point origin; } cases[] = {
        {1, {0, 16}}, {5, {150, 16 + 136 - 10}}, {9, {400 - 100 - 10, 16 + 272 - 20}}, {0, {int(50 * scale), 16 + int(20 * scale)}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(TextRegionOrigin(k.position, 50, 20, area, 704 * scale, 480 * scale, scale, scale, 100, 20), k.origin)
            << k.position;
    // A text wider than the area never starts left of it.
    EXPECT_EQ(TextRegionOrigin(3, 0, 0, area, 400, 300, 1, 1, 600, 20).x, 0);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 300);
    cairo_t* cr = cairo_create(surface);
    std::array<TextRegion, kTextRegionCount> regions{};
    regions[0].text = "%%HH:%%mm:%%SS";
    regions[0].fontSize = 24;
    regions[0].fontName = "Verdana";
    regions[0].textColour = 0xFF0000;
    regions[0].position = 1;
    TimePieces time;  // reset: zeros
    DrawTextRegions(cr, regions, Box{0, 0, 300, 160}, 300, 160, 1, 1, 400, 300, time);
    cairo_surface_flush(surface);
    // Rows count downwards, so this ends as the greatest y holding red. If nothing was drawn it
    // stays -1 and fails the first check below.
    int lowestRed = -1;
    const uint8_t* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            // Cairo stores an RGB24 pixel as a 32-bit number in the machine's own byte order, so
            // reading it whole makes the shifts right on any machine.
            const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
            if (((pixel >> 16) & 0xFF) > 0x80 && (pixel & 0xFF) < 0x40) lowestRed = y;
        }
    // 24 scaled by 160 / 240 is a 16-pixel cell.
    EXPECT_GT(lowestRed, 4);
    EXPECT_LE(lowestRed, 16);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST(ControlOverlays, TimePiecesAndPlaceholders) {
    TimePieces time;
    EXPECT_EQ(time.TimeText(), "0000-00-00 00:00:00");
    // Both %%MM (month) and %%mm (minute) occur, so case matters. An unknown %x is passed through
    // untouched.
    EXPECT_EQ(time.Substitute("%%YY/%%MM/%%DD %%HH:%%mm:%%SS %x"), "00/00/00 00:00:00 %x");
    // Only the form is checked here, a four-digit year and the start of the zone text, not which
    // year or offset comes out.
    time.Rebuild(0, true);
    EXPECT_EQ(time.year4.size(), 4u);
    EXPECT_EQ(time.ZoneText().substr(0, 4), "(GMT");
    time.Reset();
    EXPECT_EQ(time.ZoneText(), "(GMT+00:00)");
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

TEST(ControlOverlays, CtrlWithADigitTogglesTheDiagnosticsWhateverKeyArrives) {
    Control control;
    platform::Window& window = control.c->GetWindow();
    window.SetSize(400, 316);
    // The state of the keys is read when each message is handled, as a user
    // presses them one after the other.
    window.InjectKey(platform::key::kControl, true);
    platform::PumpMessages();
    window.InjectKey('1', true);
    platform::PumpMessages();
    EXPECT_TRUE(control.c->PtzDiagnosticsShown());
    window.InjectKey('A', true);  // still held: another key toggles again
    platform::PumpMessages();
    EXPECT_FALSE(control.c->PtzDiagnosticsShown());
    // The 1 is released, and that message handled, before 2 goes down; otherwise 2 would arrive
    // with 1 still held, the situation in which A toggled the first overlay above.
    window.InjectKey('1', false);
    platform::PumpMessages();
    window.InjectKey('2', true);
    platform::PumpMessages();
    window.InjectKey('2', false);
    window.InjectKey(platform::key::kControl, false);
    platform::PumpMessages();
    EXPECT_TRUE(control.c->TextDiagnosticsShown());
    const std::vector<std::string> lines = control.c->DiagnosticsLines();
    // An ASSERT, because the lines below index into the list. The control never connected, so the
    // width and OSD size read -1.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Width = -1");
    EXPECT_EQ(lines[2], "OSD Size = -1");

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 316);
    cairo_t* cr = cairo_create(surface);
    // Drawn onto a surface of the test's own, which cairo creates black, so any red found below
    // comes from the overlays.
    control.c->DrawOverlays(cr);
    cairo_surface_flush(surface);
    int red = 0;
    const uint8_t* data = cairo_image_surface_get_data(surface);
    // The search starts at row 20, below the 16-row title bar, so the bar's colours and icons
    // cannot be counted.
    for (int y = 20; y < 120; ++y)
        for (int x = 10; x < 200; ++x) {
            const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
            if (((pixel >> 16) & 0xFF) > 0xC0 && (pixel & 0xFFFF) < 0x4040) ++red;
        }
    EXPECT_GT(red, 50);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

}  // namespace
}  // namespace viewer
