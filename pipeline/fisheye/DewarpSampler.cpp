// Bilinear sampling through a stored map: packed 24- and 32-bit pictures and
// planar YUV 4:2:0 (luma sampled, chroma taken from the nearest source pair).
#include "pipeline/fisheye/DewarpSampler.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/ByteOrder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pipeline::DewarpSampler {

namespace {

constexpr int kTileRows = 8;
constexpr int kTileColumns = 256;

// Plain form: every pixel format, and the few pixels next to the end of the
// source where the vector form's four-byte reads would pass it.
template <int B>
inline void SamplePixel(const uint8_t* source, size_t sourceRow, int32_t e, uint32_t fraction, uint8_t* out) {
    constexpr int kChannels = B == 1 ? 1 : 3;
    if (e < 0) {
        for (int c = 0; c < kChannels; ++c) out[c] = 0;
        return;
    }
    const uint8_t* p = source + e;
    if (fraction == 0) {
        for (int c = 0; c < kChannels; ++c) out[c] = p[c];
        return;
    }
    const uint32_t fx = fraction & 127, fy = fraction >> 7;
    const uint32_t w00 = (128 - fx) * (128 - fy), w10 = fx * (128 - fy), w01 = (128 - fx) * fy, w11 = fx * fy;
    const uint8_t* below = p + sourceRow;
    for (int c = 0; c < kChannels; ++c)
        out[c] = uint8_t((p[c] * w00 + p[c + B] * w10 + below[c] * w01 + below[c + B] * w11) >> 14);
}

#if defined(__SSE2__)

// One packed pixel: the left and right neighbours' bytes interleaved to 16
// bits, so one multiply-add per row gives every channel's weighted pair.
// Copied pixels need no branch: their weights are 16384, 0, 0, 0.
template <int B>
inline void SamplePixelVector(const uint8_t* p, size_t sourceRow, uint32_t fraction, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    // Both weights of a row in one word: no product passes 16 bits.
    const uint32_t fx = fraction & 127, fy = fraction >> 7;
    const uint32_t pair = (128 - fx) | (fx << 16);
    const __m128i upper = _mm_set1_epi32(int((128 - fy) * pair));
    const __m128i lower = _mm_set1_epi32(int(fy * pair));
    const uint8_t* below = p + sourceRow;
    const __m128i top = _mm_unpacklo_epi8(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(base::ReadLe32(p))), _mm_cvtsi32_si128(int(base::ReadLe32(p + B)))), zero);
    const __m128i bottom = _mm_unpacklo_epi8(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(base::ReadLe32(below))), _mm_cvtsi32_si128(int(base::ReadLe32(below + B)))), zero);
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(top, upper), _mm_madd_epi16(bottom, lower));
    sum = _mm_srli_epi32(sum, 14);
    const uint32_t bytes = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, zero), zero)));
    out[0] = uint8_t(bytes), out[1] = uint8_t(bytes >> 8), out[2] = uint8_t(bytes >> 16);
}
#endif

template <int B>
void SampleRows(const int32_t* map, const uint16_t* fractions, const uint8_t* source, size_t sourceRow,
                size_t sourceBytes, uint8_t* output, size_t outputRow, int x, int y, int w, int h) {
#if defined(__SSE2__)
    // Entries up to here can read four bytes at the lower right neighbour.
    const int64_t safe = int64_t(sourceBytes) - int64_t(sourceRow) - B - 4;
#endif
    // Tile by tile: the pixels of a tile lie close together in the source
    // too, whatever the view's curve, so that its rows stay in the cache
    // from one row of the tile to the next.
    for (int j0 = 0; j0 < h; j0 += kTileRows) {
        const int j1 = std::min(h, j0 + kTileRows);
        for (int i0 = 0; i0 < w; i0 += kTileColumns) {
            const int i1 = std::min(w, i0 + kTileColumns);
            // The lines a tile reads first lie scattered along the curve, too
            // far apart for the core to overlap their misses on its own. So
            // each row of a tile asks for those of the same row of the next
            // tile, which then finds them in the cache: both rows of every
            // second pixel's square, as the pixel between mostly shares their
            // lines and asking for its own cost more than it saved. The loop
            // stays written out here: GCC counts a function that only
            // prefetches as pure and drops its calls.
            const bool lastColumn = i1 == w;
            const int nextJ0 = lastColumn ? j1 : j0, nextI0 = lastColumn ? 0 : i1;
            const int nextCount = std::min(w, nextI0 + kTileColumns) - nextI0;
            for (int j = j0; j < j1; ++j) {
                if (const int nextJ = nextJ0 + (j - j0); nextJ < h) {
                    const int32_t* ahead = map + size_t(nextJ) * w + nextI0;
                    for (int k = 0; k < nextCount; k += 2) {
                        const size_t e = size_t(std::max(ahead[k], 0));
                        __builtin_prefetch(source + e);
                        __builtin_prefetch(source + std::min(e + sourceRow, sourceBytes - 1));
                    }
                }
                uint8_t* out = output + size_t(y + j) * outputRow + size_t(x + i0) * B;
                const int32_t* m = map + size_t(j) * w;
                const uint16_t* q = fractions + size_t(j) * w;
                for (int i = i0; i < i1; ++i, out += B) {
                    const int32_t e = m[i];
#if defined(__SSE2__)
                    if constexpr (B != 1) {
                        if (e >= 0 && e <= safe) {
                            SamplePixelVector<B>(source + e, sourceRow, q[i], out);
                            continue;
                        }
                    }
#endif
                    SamplePixel<B>(source, sourceRow, e, q[i], out);
                }
            }
        }
    }
}

}  // namespace

void Run(const int32_t* map, const uint16_t* fractions, const DewarpImage& image, int x, int y, int w, int h) {
    const int B = BytesPerPixel(image);
    const size_t W = size_t(image.sourceWidth), H = size_t(image.sourceHeight);
    const size_t outW = size_t(image.outputWidth), outH = size_t(image.outputHeight);
    const size_t sourceRow = RowBytes(image, image.sourceWidth), outputRow = RowBytes(image, image.outputWidth);
    switch (B) {
    case 4:
        SampleRows<4>(map, fractions, image.source, sourceRow, sourceRow * H, image.output, outputRow, x, y, w, h);
        return;
    case 3:
        SampleRows<3>(map, fractions, image.source, sourceRow, sourceRow * H, image.output, outputRow, x, y, w, h);
        return;
    default:
        break;
    }
    SampleRows<1>(map, fractions, image.source, W, W * H, image.output, outW, x, y, w, h);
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
