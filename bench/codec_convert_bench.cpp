// Benchmark (not a test): the codec wrapper's picture conversions alone, per
// picture, for a 1080p 4:2:0 studio-range picture and a 2592x1944 4:2:2
// full-range (MJPEG) picture, into each output format.
#include <benchmark/benchmark.h>

#include <vector>

#include "pipeline/codec/PixelConvert.h"

namespace {

using pipeline::codec::PixelFormat;

void Convert(benchmark::State& state, int width, int height, int shiftY, bool fullRange, PixelFormat format) {
    const int chromaWidth = (width + 1) / 2, chromaHeight = shiftY ? (height + 1) / 2 : height;
    // Line strides padded as the decoder pads them.
    const int stride = (width + 63) & ~63, chromaStride = (chromaWidth + 63) & ~63;
    std::vector<uint8_t> y(size_t(stride) * height), u(size_t(chromaStride) * chromaHeight),
        v(size_t(chromaStride) * chromaHeight);
    for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
    for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 3), v[i] = uint8_t(i * 5);
    std::vector<uint8_t> out(pipeline::codec::PictureBytes(format, width, height));
    const pipeline::codec::YuvPicture picture{{y.data(), u.data(), v.data()}, {stride, chromaStride, chromaStride},
                                              width, height, 1, shiftY, fullRange};
    for (auto _ : state) {
        pipeline::codec::ConvertYuv(picture, format, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(Convert, h264_1080p_to_bgra, 1920, 1080, 1, false, PixelFormat::Bgra)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, h264_1080p_to_bgr24, 1920, 1080, 1, false, PixelFormat::Bgr24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, h264_1080p_to_yuyv, 1920, 1080, 1, false, PixelFormat::Yuyv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, h264_1080p_to_planar, 1920, 1080, 1, false, PixelFormat::Planar420)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, mjpeg422_2592x1944_to_bgra, 2592, 1944, 0, true, PixelFormat::Bgra)->Unit(benchmark::kMillisecond);
