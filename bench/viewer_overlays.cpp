// What the control's overlays cost per picture, next to the copy of the
// picture itself (704 x 480, 32 bits) as the anchor: the title bar alone,
// the title bar with four text regions holding time placeholders, and a
// control's whole pass with regions of the region editor shown.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <cstring>
#include <vector>

#include "platform/window/Window.h"
#include "viewer/Overlays.h"
#include "viewer/VideoLayout.h"
#include "viewer/VidornaCtrl.h"

namespace {

constexpr int kWidth = 704, kHeight = 480;

struct Target {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    cairo_t* cr = cairo_create(surface);
    ~Target() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

viewer::VideoLayout Layout() {
    viewer::VideoLayout layout;
    layout.SetPictureSize(kWidth, kHeight);
    layout.Resize(kWidth, kHeight);
    layout.LayRenderRect(false);
    return layout;
}

void PictureCopyAnchor(benchmark::State& state) {
    std::vector<uint8_t> from(size_t(kWidth) * kHeight * 4, 0x40), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(PictureCopyAnchor);

void TitleBar(benchmark::State& state) {
    Target target;
    const viewer::VideoLayout layout = Layout();
    viewer::TitleBarLook look;
    look.line = "Lobby North   2026-01-01 12:34:56";
    look.colours = viewer::TitleColours::Active;
    viewer::TitleBarCache kept;
    for (auto _ : state) {
        viewer::DrawTitleBar(target.cr, layout, look, kept);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(TitleBar);

// Every picture with a line of its own (the clock's second changes once in
// thirty pictures of a 30 frames/s stream): the line is shaped each time.
void TitleBarNewLineEachTime(benchmark::State& state) {
    Target target;
    const viewer::VideoLayout layout = Layout();
    viewer::TitleBarLook look;
    look.colours = viewer::TitleColours::Active;
    const std::string lines[2] = {"Lobby North   2026-01-01 12:34:56", "Lobby North   2026-01-01 12:34:57"};
    viewer::TitleBarCache kept;
    size_t n = 0;
    for (auto _ : state) {
        look.line = lines[n++ % 2];
        viewer::DrawTitleBar(target.cr, layout, look, kept);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(TitleBarNewLineEachTime);

void TitleBarAndTextRegions(benchmark::State& state) {
    Target target;
    const viewer::VideoLayout layout = Layout();
    viewer::TitleBarLook look;
    look.line = "Lobby North   2026-01-01 12:34:56";
    std::array<viewer::TextRegion, viewer::kTextRegionCount> regions{};
    for (int i = 0; i < 4; ++i) {
        regions[i].text = "Cam %%HH:%%mm:%%SS";
        regions[i].fontSize = 16;
        regions[i].textColour = 0xFFFF00;
        regions[i].backMode = i % 3 + 1;
        regions[i].position = 1 + 2 * i;
    }
    viewer::TimePieces time;
    time.Rebuild(1767270896, true);
    viewer::TitleBarCache kept;
    for (auto _ : state) {
        viewer::DrawTextRegions(target.cr, regions, layout.videoArea, kWidth, kHeight, layout.scaleX, layout.scaleY,
                                kWidth, kHeight, time);
        viewer::DrawTitleBar(target.cr, layout, look, kept);
        cairo_surface_flush(target.surface);
    }
}
BENCHMARK(TitleBarAndTextRegions);

}  // namespace

// The whole after-render pass of a control with two motion regions of the
// region editor shown in edit mode and its title bar.
void ControlOverlaysWithRegions(benchmark::State& state) {
    Target target;
    viewer::CVidornaCtrl* control = viewer::CVidornaCtrl::Create();
    control->GetWindow().SetSize(kWidth, kHeight + viewer::kTitleBarHeight);
    control->ResolutionChanged(0, kWidth, kHeight);
    platform::PumpMessages();
    control->Regions().SetROIXML(
        "<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Polygon width=\"704\" height=\"480\">100,100 300,100 "
        "300,300 100,300</Polygon></ROI><ROI id=\"2\"><Polygon width=\"704\" height=\"480\">400,100 600,120 "
        "560,400</Polygon></ROI></ROIGroup></ROISetting>");
    control->Regions().EnableDisplay(1, true);
    control->Regions().EnableEditMode(1, true);
    for (auto _ : state) {
        control->DrawOverlays(target.cr);
        cairo_surface_flush(target.surface);
    }
    control->Release();
}
BENCHMARK(ControlOverlaysWithRegions);
