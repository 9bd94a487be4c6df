// Bilinear sampling through a stored map: packed 24- and 32-bit pictures and
// planar YUV 4:2:0 (luma sampled, chroma taken from the nearest source pair).
#include "pipeline/fisheye/DewarpSampler.h"

#include <cstddef>
#include <cstring>

namespace pipeline::DewarpSampler {

namespace {

template <int B>
void SampleRows(const int32_t* map, const uint16_t* weights, const uint8_t* source, size_t sourceRow,
                uint8_t* output, size_t outputRow, int x, int y, int w, int h) {
    constexpr int kChannels = B == 1 ? 1 : 3;
    for (int j = 0; j < h; ++j) {
        uint8_t* out = output + size_t(y + j) * outputRow + size_t(x) * B;
        const int32_t* m = map + size_t(j) * w;
        const uint16_t* q = weights + size_t(j) * w * 4;
        for (int i = 0; i < w; ++i, out += B, q += 4) {
            const int32_t e = m[i];
            if (e < 0) {
                for (int c = 0; c < kChannels; ++c) out[c] = 0;
                continue;
            }
            const uint8_t* p = source + e;
            if (q[0] == 16384) {
                for (int c = 0; c < kChannels; ++c) out[c] = p[c];
                continue;
            }
            const uint32_t w00 = q[0], w10 = q[1], w01 = q[2], w11 = q[3];
            const uint8_t* below = p + sourceRow;
            for (int c = 0; c < kChannels; ++c)
                out[c] = uint8_t((p[c] * w00 + p[c + B] * w10 + below[c] * w01 + below[c + B] * w11) >> 14);
        }
    }
}

}  // namespace

void Run(const int32_t* map, const uint16_t* weights, const DewarpImage& image, int x, int y, int w, int h) {
    const int B = BytesPerPixel(image);
    const size_t W = size_t(image.sourceWidth), H = size_t(image.sourceHeight);
    const size_t outW = size_t(image.outputWidth), outH = size_t(image.outputHeight);
    switch (B) {
    case 4:
        SampleRows<4>(map, weights, image.source, W * 4, image.output, outW * 4, x, y, w, h);
        return;
    case 3:
        SampleRows<3>(map, weights, image.source, W * 3, image.output, outW * 3, x, y, w, h);
        return;
    default:
        break;
    }
    SampleRows<1>(map, weights, image.source, W, image.output, outW, x, y, w, h);
    // Chroma: one pair per 2 x 2 view pixels, from the source pixel's pair.
    const uint8_t* sourceU = image.source + W * H;
    const uint8_t* sourceV = sourceU + W * H / 4;
    uint8_t* outputU = image.output + outW * outH;
    uint8_t* outputV = outputU + outW * outH / 4;
    for (int j = 0; j < h; j += 2) {
        for (int i = 0; i < w; i += 2) {
            const size_t to = size_t(x + i) / 2 + (size_t((y + j) / 2) * outW) / 2;
            const int32_t e = map[size_t(j) * w + i];
            if (e < 0) {
                outputU[to] = outputV[to] = 128;
                continue;
            }
            const size_t sx = size_t(e) % W, sy = size_t(e) / W;
            const size_t from = ((sy / 2) * W) / 2 + sx / 2;
            outputU[to] = sourceU[from];
            outputV[to] = sourceV[from];
        }
    }
}

}  // namespace pipeline::DewarpSampler
