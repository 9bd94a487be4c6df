// Drawing cost of the renderer: one picture per iteration into a headless
// window (stretch into the memory picture, callback, the one copy to the
// window), next to libswscale doing only the scaling of the same picture
// (nearest and fast bilinear) as the anchor.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <vector>

#include "pipeline/render/DGDIADP.h"
#include "platform/window/Window.h"

namespace {

struct Case {
    int width, height, bitCount, windowWidth, windowHeight;
};

constexpr Case kCases[] = {
    {1920, 1080, 32, 1920, 1080},  // decoded 1080p shown 1:1
    {1920, 1080, 32, 640, 480},    // 1080p in a small viewer, fitted
    {2592, 1944, 24, 1280, 720},   // 5 MP camera, 24-bit, fitted
    {704, 480, 32, 1920, 1080},    // D1 enlarged to a full-HD window
};

std::vector<uint8_t> Bits(const Case& c) {
    const int stride = (c.width * c.bitCount / 8 + 3) & ~3;
    std::vector<uint8_t> bits(static_cast<size_t>(stride) * c.height);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<uint8_t>(i * 7);
    return bits;
}

void Renderer(benchmark::State& state) {
    const Case& c = kCases[state.range(0)];
    const std::vector<uint8_t> bits = Bits(c);
    BitmapInfoHeader header{40, c.width, -c.height, 1, static_cast<uint16_t>(c.bitCount), 0, 0, 0, 0, 0, 0};
    platform::Window window(platform::WindowOptions{.width = c.windowWidth, .height = c.windowHeight});
    render::CDGDIADP renderer;
    RenderTarget target{&window, 0, 0, c.windowWidth, c.windowHeight};
    renderer.SetRenderInfo(&target);
    renderer.SetStretchMode(0);
    for (auto _ : state) renderer.DrawDibPart(0, &header, bits.data(), 0, 0, c.width, c.height);
    state.SetLabel(std::to_string(c.width) + "x" + std::to_string(c.height) + "/" + std::to_string(c.bitCount) +
                   " -> " + std::to_string(c.windowWidth) + "x" + std::to_string(c.windowHeight));
}

void Swscale(benchmark::State& state, int flags) {
    const Case& c = kCases[state.range(0)];
    const std::vector<uint8_t> bits = Bits(c);
    // The fitted size the renderer would draw.
    const float m = std::min(static_cast<float>(c.windowWidth) / c.width, static_cast<float>(c.windowHeight) / c.height);
    const int w = std::min(c.windowWidth, static_cast<int>(c.width * m));
    const int h = std::min(c.windowHeight, static_cast<int>(c.height * m));
    SwsContext* context = sws_getContext(c.width, c.height, c.bitCount == 32 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24, w,
                                         h, AV_PIX_FMT_BGR0, flags, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    const uint8_t* src[4] = {bits.data()};
    const int srcStride[4] = {(c.width * c.bitCount / 8 + 3) & ~3};
    uint8_t* dst[4] = {out.data()};
    const int dstStride[4] = {w * 4};
    for (auto _ : state) sws_scale(context, src, srcStride, 0, c.height, dst, dstStride);
    sws_freeContext(context);
}

void SwscaleNearest(benchmark::State& state) { Swscale(state, SWS_POINT); }
void SwscaleFastBilinear(benchmark::State& state) { Swscale(state, SWS_FAST_BILINEAR); }

BENCHMARK(Renderer)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(SwscaleNearest)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(SwscaleFastBilinear)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
