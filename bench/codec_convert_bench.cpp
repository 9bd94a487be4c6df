// Benchmark (not a test): the codec wrapper's picture conversions alone, per
// picture, beside libswscale doing the same conversion of the same picture
// into the same buffer (the anchor: what `ffmpeg -pix_fmt bgra` runs). The
// pictures are what the decoders hand over: 1080p 4:2:0 studio range
// (H.264), 2592x1944 4:2:0 and 4:2:2 full range (Motion JPEG). Ours runs on
// the widest vector set the processor has, on AVX2 where that is wider, and
// on SSE2 alone. The output here is never stored around the caches (its rows
// are not 32-byte aligned): the figures are those of the arithmetic.
//
//   codec_convert_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "pipeline/codec/PixelConvert.h"

namespace {

using pipeline::codec::PixelFormat;
using pipeline::codec::VectorSet;

struct Picture {
    const char* name;
    int width, height, shiftY;
    bool fullRange;
};

const Picture kPictures[] = {
    {"h264_1080p_420", 1920, 1080, 1, false},
    {"mjpeg_2592x1944_420", 2592, 1944, 1, true},
    {"mjpeg_2592x1944_422", 2592, 1944, 0, true},
};

struct Output {
    const char* name;
    PixelFormat format;
    AVPixelFormat anchor;  // AV_PIX_FMT_NONE: no anchor
};

const Output kOutputs[] = {
    {"bgra", PixelFormat::Bgra, AV_PIX_FMT_BGRA},
    {"bgr24", PixelFormat::Bgr24, AV_PIX_FMT_BGR24},
    {"yuyv", PixelFormat::Yuyv, AV_PIX_FMT_NONE},
    {"planar", PixelFormat::Planar420, AV_PIX_FMT_NONE},
};

// A decoded picture: line strides padded as the decoder pads them.
struct Source {
    std::vector<uint8_t> y, u, v;
    pipeline::codec::YuvPicture picture{};

    explicit Source(const Picture& p) {
        const int chromaWidth = (p.width + 1) / 2, chromaHeight = p.shiftY ? (p.height + 1) / 2 : p.height;
        const int stride = (p.width + 63) & ~63, chromaStride = (chromaWidth + 63) & ~63;
        y.resize(size_t(stride) * p.height);
        u.resize(size_t(chromaStride) * chromaHeight);
        v.resize(u.size());
        for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(i * 7);
        for (size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(i * 3), v[i] = uint8_t(i * 5);
        picture = {{y.data(), u.data(), v.data()}, {stride, chromaStride, chromaStride}, p.width, p.height, 1,
                   p.shiftY, p.fullRange};
    }
};

void Ours(benchmark::State& state, Picture p, Output o, VectorSet set) {
    const Source source(p);
    std::vector<uint8_t> out(pipeline::codec::PictureBytes(o.format, p.width, p.height));
    for (auto _ : state) {
        pipeline::codec::ConvertYuv(source.picture, o.format, out.data(), set);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void Swscale(benchmark::State& state, Picture p, Output o) {
    const Source source(p);
    // Same buffer and row bytes as ours (BGR rows padded to four bytes).
    const int bytesPerPixel = o.format == PixelFormat::Bgra ? 4 : 3;
    const int rowBytes = int(pipeline::codec::BgrRowBytes(p.width, bytesPerPixel));
    std::vector<uint8_t> out(pipeline::codec::PictureBytes(o.format, p.width, p.height));
    // The flags `ffmpeg` gives its scaler; the picture's range told as ours is.
    SwsContext* scaler = sws_getContext(p.width, p.height, p.shiftY ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV422P, p.width,
                                        p.height, o.anchor, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) {
        state.SkipWithError("no scaler");
        return;
    }
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler, bt601, p.fullRange ? 1 : 0, bt601, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* planes[4] = {source.picture.planes[0], source.picture.planes[1], source.picture.planes[2], nullptr};
    const int strides[4] = {source.picture.strides[0], source.picture.strides[1], source.picture.strides[2], 0};
    uint8_t* outPlanes[4] = {out.data(), nullptr, nullptr, nullptr};
    const int outStrides[4] = {rowBytes, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(scaler, planes, strides, 0, p.height, outPlanes, outStrides);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(scaler);
    state.SetItemsProcessed(state.iterations());
}

const bool registered = [] {
    for (const Picture& p : kPictures) {
        for (const Output& o : kOutputs) {
            // YUYV and planar output only where a 1080p player asks for them.
            if (o.anchor == AV_PIX_FMT_NONE && p.width != 1920) continue;
            const std::string base = std::string(p.name) + "_to_" + o.name;
            benchmark::RegisterBenchmark((base + "/ours").c_str(), Ours, p, o, pipeline::codec::WidestVectorSet())
                ->Unit(benchmark::kMillisecond);
            if (o.anchor == AV_PIX_FMT_NONE) continue;
            if (pipeline::codec::WidestVectorSet() > VectorSet::Avx2)
                benchmark::RegisterBenchmark((base + "/ours_avx2").c_str(), Ours, p, o, VectorSet::Avx2)
                    ->Unit(benchmark::kMillisecond);
            if (pipeline::codec::WidestVectorSet() != VectorSet::Sse2)
                benchmark::RegisterBenchmark((base + "/ours_sse2").c_str(), Ours, p, o, VectorSet::Sse2)
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "/libswscale").c_str(), Swscale, p, o)->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

}  // namespace
