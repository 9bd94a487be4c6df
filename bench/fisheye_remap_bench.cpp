// Dewarping cost per frame: a 2592 x 1944 fisheye picture (24-bit) into a
// 1920 x 1080 output in three layouts (one ceiling view, a ceiling panorama,
// four ceiling views), through the engine's steady state (parameter step and
// sampling through the stored maps), next to OpenCV's cv::remap (bilinear,
// fixed-point maps) with the very same maps. The engine is single-threaded,
// so remap runs on one thread too and both are compared in CPU time; remap's
// multi-threaded figure is given beside in wall time.
//
// Run: build/bin/fisheye_remap_bench --benchmark_repetitions=15
//      --benchmark_enable_random_interleaving=true
//      --benchmark_report_aggregates_only=true
// (interleaving spreads a busy machine's noise over both sides alike).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/fisheye/DewarpEngine.h"
#include "pipeline/fisheye/FishEyeViews.h"

using namespace pipeline;

namespace {

constexpr int kSourceWidth = 2592, kSourceHeight = 1944, kOutputWidth = 1920, kOutputHeight = 1080;

struct Layout {
    const char* name;
    int layout;  // the player's layout number
    int mode;
};
constexpr Layout kLayouts[] = {{"ceiling_view", 2, 2}, {"ceiling_panorama", 3, 3}, {"four_views", 24, 2}};

struct Setup {
    std::vector<uint8_t> source = std::vector<uint8_t>(size_t(kSourceWidth) * kSourceHeight * 3);
    std::vector<uint8_t> output = std::vector<uint8_t>(size_t(kOutputWidth) * kOutputHeight * 3);
    DewarpEngine engine;
    std::vector<DewarpView> views;
    std::vector<int32_t> outlineX = std::vector<int32_t>(256), outlineY = std::vector<int32_t>(256);
    std::vector<DewarpResult> results;
    int mode = 0;

    explicit Setup(const Layout& layout) : mode(layout.mode) {
        for (int y = 0; y < kSourceHeight; ++y)
            for (int x = 0; x < kSourceWidth; ++x) {
                uint8_t* p = &source[(size_t(y) * kSourceWidth + x) * 3];
                p[0] = uint8_t(x * 3 + y), p[1] = uint8_t(x ^ y), p[2] = uint8_t(y * 5 - x);
            }
        engine.Initial(2, 0);
        const int count = FishEyeLayoutViews(layout.layout);
        for (int i = 0; i < count; ++i) {
            const ViewRect r = FishEyeLayoutRect(layout.layout, i, kOutputWidth, kOutputHeight);
            DewarpView v{};
            v.viewIndex = i, v.viewX = r.x, v.viewY = r.y, v.viewWidth = r.width, v.viewHeight = r.height;
            v.ceilingPan = i * 16384;
            v.ceilingTilt = 6000;
            v.ceilingZoom = 256;
            v.ceilingPanoramaScale = v.ceilingDoublePanoramaScale = 1.0;
            views.push_back(v);
            results.push_back({0, 0, 0, outlineX.data(), outlineY.data(), 32});
        }
        Dewarp();  // builds the maps
    }
    DewarpImage Image() {
        return {source.data(), output.data(), kSourceWidth, kSourceHeight, kOutputWidth, kOutputHeight, 24, 0};
    }
    void Dewarp() {
        const DewarpImage image = Image();
        for (size_t i = 0; i < views.size(); ++i) engine.Transform(mode, image, views[i], &results[i]);
    }
    // The engine's maps as one remap table over the whole output.
    void RemapTables(cv::Mat& map1, cv::Mat& map2) {
        cv::Mat mapX(kOutputHeight, kOutputWidth, CV_32FC1, cv::Scalar(-1)),
            mapY(kOutputHeight, kOutputWidth, CV_32FC1, cv::Scalar(-1));
        for (const DewarpView& v : views) {
            const auto& map = engine.ViewMap(v.viewIndex);
            const auto& fractions = engine.ViewFractions(v.viewIndex);
            for (int j = 0; j < v.viewHeight; ++j)
                for (int i = 0; i < v.viewWidth; ++i) {
                    const size_t k = size_t(j) * v.viewWidth + i;
                    float x = -10, y = -10;
                    if (map[k] >= 0) {
                        const int pixel = map[k] / 3;
                        const int fx = fractions[k] & 127, fy = fractions[k] >> 7;
                        x = float(pixel % kSourceWidth) + fx / 128.0f;
                        y = float(pixel / kSourceWidth) + fy / 128.0f;
                    }
                    mapX.at<float>(v.viewY + j, v.viewX + i) = x;
                    mapY.at<float>(v.viewY + j, v.viewX + i) = y;
                }
        }
        cv::convertMaps(mapX, mapY, map1, map2, CV_16SC2);
    }
};

void Engine(benchmark::State& state, const Layout& layout) {
    Setup setup(layout);
    for (auto _ : state) {
        setup.Dewarp();
        benchmark::DoNotOptimize(setup.output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void Remap(benchmark::State& state, const Layout& layout, int threads) {
    Setup setup(layout);
    cv::Mat map1, map2;
    setup.RemapTables(map1, map2);
    const cv::Mat source(kSourceHeight, kSourceWidth, CV_8UC3, setup.source.data());
    cv::Mat output(kOutputHeight, kOutputWidth, CV_8UC3, setup.output.data());
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    for (auto _ : state) {
        cv::remap(source, output, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        benchmark::DoNotOptimize(output.data);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(before);
    state.SetItemsProcessed(state.iterations());
}

int Register() {
    for (const Layout& layout : kLayouts) {
        benchmark::RegisterBenchmark((std::string("dewarp_engine/") + layout.name).c_str(), Engine, layout)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("cv_remap_1_thread/") + layout.name).c_str(), Remap, layout, 1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("cv_remap_all_threads/") + layout.name).c_str(), Remap, layout,
                                     -1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}
const int registered = Register();

}  // namespace
