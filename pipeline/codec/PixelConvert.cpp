// YUV to BGR in fixed point: sixty-four pixels at a time with AVX-512 (BGRA),
// thirty-two with AVX2 where the processor has them, sixteen with SSE2, and
// the rest of each line pixel by pixel with the very same arithmetic, so a
// line's last pixels come out as its first would and every set gives the
// same bytes. Each product is (x * 32 * c) >> 16, which is exactly what
// _mm_mulhi_epi16 gives, summed with two fraction bits and rounded once.
#include "pipeline/codec/PixelConvert.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Built for every x86-64 and chosen at run time: the functions that use it
// carry their own target, the rest of the program stays plain x86-64.
#define DORIVAN_CONVERT_AVX2 1
#include <immintrin.h>
#endif

namespace pipeline::codec {
namespace {

// Every factor is scaled so that 8192 means 1.0. Term multiplies by 32 and drops 16 bits, so a
// factor of 8192 turns x into 4x, the value with two fraction bits. All of them must fit a signed
// 16-bit word, because the vector code broadcasts them into word lanes; the largest here, 16591,
// stands for about 2.03.
struct Coefficients {
    int16_t yGain;  // of 8192
    int16_t crToR;
    int16_t crToG;
    int16_t cbToG;
    int16_t cbToB;
    int16_t yOffset;
};

// BT.601 studio range (16..235): the wrapper's long-standing coefficients.
constexpr Coefficients kStudio{9576, 13123, -6686, -3218, 16591, 16};
// BT.601 full range (JPEG): 1.402, -0.714136, -0.344136, 1.772.
constexpr Coefficients kFull{8192, 11485, -5850, -2819, 14516, 0};

// The shift floors negative products, as the high half of a signed 16-bit multiply does: Term(1,
// -6686) is -213952 >> 16, which gives -4 and not -3. Dividing by 65536 would round toward zero
// and make the scalar pixels differ from the vector ones.
inline int Term(int x, int c) { return (x * 32 * c) >> 16; }

// Gives the same result as the unsigned saturation of the packus instructions, which is how the
// vector paths limit their channels.
inline uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Each product is floored on its own before the sum, and the 2 that rounds is added once per
// channel; merging the two green products into one multiply would change some results. Studio red,
// y 81, cb 90, cr 240: yt is 303 and the red term 717, so R is 1022 >> 2 = 255. Blue is (303 - 308
// + 2) >> 2 = -1, clamped to 0, and green also comes to -1 and then 0.
inline void PixelToBgr(int y, int cb, int cr, const Coefficients& k, uint8_t* out) {
    const int yt = Term(y - k.yOffset, k.yGain);
    const int u = cb - 128;
    const int v = cr - 128;
    out[0] = Clamp((yt + Term(u, k.cbToB) + 2) >> 2);
    out[1] = Clamp((yt + Term(u, k.cbToG) + Term(v, k.crToG) + 2) >> 2);
    out[2] = Clamp((yt + Term(v, k.crToR) + 2) >> 2);
}

#if defined(__SSE2__)
// Sixteen finished pixels, one register of bytes for each channel, in pixel order. Store
// interleaves them into B, G, R.
struct Lanes {
    __m128i r, g, b;
};

// The chroma products of sixteen pixels, shared by the two lines of a 4:2:0
// picture that use the same chroma line.
struct ChromaTerms {
    // Signed words with two fraction bits, Lo for pixels 0..7 and Hi for 8..15. No rounding has
    // been added yet; Apply brings it in with the luma.
    __m128i rLo, rHi, gLo, gHi, bLo, bHi;
};

// uLo/vLo hold 16-bit chroma values for pixels 0..7, uHi/vHi for pixels
// 8..15 (already less 128 and << 5).
inline ChromaTerms Terms(__m128i uLo, __m128i uHi, __m128i vLo, __m128i vHi, const Coefficients& k) {
    // Green takes a share of both chroma values, red only of V and blue only of U, hence four
    // multipliers for three channels. The two green products are floored separately and then
    // added, as PixelToBgr does.
    const __m128i crR = _mm_set1_epi16(k.crToR), crG = _mm_set1_epi16(k.crToG);
    const __m128i cbG = _mm_set1_epi16(k.cbToG), cbB = _mm_set1_epi16(k.cbToB);
    return {_mm_mulhi_epi16(vLo, crR),
            _mm_mulhi_epi16(vHi, crR),
            _mm_add_epi16(_mm_mulhi_epi16(uLo, cbG), _mm_mulhi_epi16(vLo, crG)),
            _mm_add_epi16(_mm_mulhi_epi16(uHi, cbG), _mm_mulhi_epi16(vHi, crG)),
            _mm_mulhi_epi16(uLo, cbB),
            _mm_mulhi_epi16(uHi, cbB)};
}

// Sixteen pixels from 16 luma bytes and their chroma products.
inline Lanes Apply(__m128i y, const ChromaTerms& t, const Coefficients& k) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    const __m128i yOffset = _mm_set1_epi16(k.yOffset);
    const __m128i yGain = _mm_set1_epi16(k.yGain);
    // Widening with zero bytes keeps luma unsigned, and the offset goes before the shift. The
    // largest word is (255 - 16) * 32 = 7648 in studio range and 8160 in full range, both inside a
    // signed word. Luma below 16 goes negative and ends at 0 when the channels are packed.
    __m128i yl = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(y, zero), yOffset), 5);
    __m128i yh = _mm_slli_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(y, zero), yOffset), 5);
    // The rounding 2 is put into the luma once, so all three channels carry it without an addition
    // of their own. The sums stay far from the word limits: the highest studio blue is 1117 + 2 +
    // 1028 = 2147.
    yl = _mm_add_epi16(_mm_mulhi_epi16(yl, yGain), two);
    yh = _mm_add_epi16(_mm_mulhi_epi16(yh, yGain), two);
    auto channel = [&](__m128i lo, __m128i hi) {
        // The arithmetic shift keeps the sign, so a negative sum reaches the pack as negative and
        // saturates to 0, while anything above 255 becomes 255. Packing lo before hi restores the
        // order that the unpacking split.
        return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(yl, lo), 2), _mm_srai_epi16(_mm_add_epi16(yh, hi), 2));
    };
    return {channel(t.rLo, t.rHi), channel(t.gLo, t.gHi), channel(t.bLo, t.bHi)};
}

// For callers that use the chroma of a block only once. Where two lines share it, Terms and Apply
// are called apart so the products are not computed twice.
inline Lanes Core(__m128i y, __m128i uLo, __m128i uHi, __m128i vLo, __m128i vHi, const Coefficients& k) {
    return Apply(y, Terms(uLo, uHi, vLo, vHi, k), k);
}

// Only the low eight bytes of the argument count; the upper eight are ignored. A neutral 128
// becomes 0, and 240 becomes 112 * 32 = 3584.
inline __m128i ChromaWords(__m128i bytes8) {
    return _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(bytes8, _mm_setzero_si128()), _mm_set1_epi16(128)), 5);
}

// Eight chroma samples each serving two pixels.
inline Lanes CoreHalved(__m128i y, __m128i u8, __m128i v8, const Coefficients& k) {
    // Unpacking a register with itself doubles every word, so the low half becomes u0 u0 u1 u1 u2
    // u2 u3 u3 for pixels 0..7 and the high half serves pixels 8..15.
    const __m128i u = ChromaWords(u8), v = ChromaWords(v8);
    return Core(y, _mm_unpacklo_epi16(u, u), _mm_unpackhi_epi16(u, u), _mm_unpacklo_epi16(v, v),
                _mm_unpackhi_epi16(v, v), k);
}

// The chroma half of CoreHalved, stopping at the products so that RowPairToBgr can apply them to
// two luma lines.
inline ChromaTerms TermsHalved(__m128i u8, __m128i v8, const Coefficients& k) {
    const __m128i u = ChromaWords(u8), v = ChromaWords(v8);
    return Terms(_mm_unpacklo_epi16(u, u), _mm_unpackhi_epi16(u, u), _mm_unpacklo_epi16(v, v),
                 _mm_unpackhi_epi16(v, v), k);
}

// ChromaWords reads only the low eight bytes, so samples 8..15 are first moved down by eight
// bytes.
inline Lanes CoreFull(__m128i y, __m128i u16, __m128i v16, const Coefficients& k) {
    return Core(y, ChromaWords(u16), ChromaWords(_mm_srli_si128(u16, 8)), ChromaWords(v16),
                ChromaWords(_mm_srli_si128(v16, 8)), k);
}

// Interleaves the channels and writes exactly 16 * BytesPerPixel bytes, with no alignment needed.
// Bytes are paired into B,G and R,255, then those pairs are joined, leaving four whole pixels in
// each q in pixel order.
template <int BytesPerPixel>
inline void Store(const Lanes& p, uint8_t* out) {
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i bgLo = _mm_unpacklo_epi8(p.b, p.g), bgHi = _mm_unpackhi_epi8(p.b, p.g);
    const __m128i raLo = _mm_unpacklo_epi8(p.r, alpha), raHi = _mm_unpackhi_epi8(p.r, alpha);
    const __m128i q[4] = {_mm_unpacklo_epi16(bgLo, raLo), _mm_unpackhi_epi16(bgLo, raLo),
                          _mm_unpacklo_epi16(bgHi, raHi), _mm_unpackhi_epi16(bgHi, raHi)};
    if constexpr (BytesPerPixel == 4) {
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), q[i]);
    } else {
        // Four B,G,R,A pixels to twelve bytes: each pair joined inside its
        // 64-bit half, then the halves joined. The last block stores exactly
        // its twelve bytes, so nothing is written past the line.
        const __m128i pixelMask = _mm_set1_epi64x(0x0000000000FFFFFFll);
        // After the shift by eight bits the second pixel's three bytes lie in bytes 3..5, right
        // behind the first pixel's 0..2. The mask also removes the first pixel's alpha, which the
        // shift moved into byte 2.
        const __m128i secondMask = _mm_set1_epi64x(0x0000FFFFFF000000ll);
        // lowSix covers bytes 0..5 and nextSix bytes 6..11. The upper half's six bytes start at
        // byte 8, so moving them down by two closes the gap, and bytes 12..15 of the result stay
        // zero.
        const __m128i lowSix = _mm_set_epi32(0, 0, 0x0000FFFF, -1);
        const __m128i nextSix = _mm_set_epi32(0, -1, static_cast<int>(0xFFFF0000u), 0);
        __m128i packed[4];
        for (int i = 0; i < 4; ++i) {
            const __m128i pair = _mm_or_si128(_mm_and_si128(q[i], pixelMask),
                                              _mm_and_si128(_mm_srli_epi64(q[i], 8), secondMask));
            packed[i] = _mm_or_si128(_mm_and_si128(pair, lowSix), _mm_and_si128(_mm_srli_si128(pair, 2), nextSix));
        }
        // These stores overlap and must run in ascending order: each writes sixteen bytes of which
        // the last four are zeros, and the next store, twelve bytes on, covers those zeros with
        // pixels. The fourth block is written as 8 + 4 bytes, ending at byte 48.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed[0]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), packed[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), packed[2]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 36), packed[3]);
        const int last = _mm_cvtsi128_si32(_mm_srli_si128(packed[3], 8));
        std::memcpy(out + 44, &last, 4);
    }
}
#endif

// The scalar counterpart of Store for one pixel. BGRA gets an opaque 0xFF in its fourth byte, the
// value the vector stores interleave as alpha.
template <int BytesPerPixel>
inline void StorePixel(int y, int cb, int cr, const Coefficients& k, uint8_t* out) {
    PixelToBgr(y, cb, cr, k, out);
    if constexpr (BytesPerPixel == 4) out[3] = 0xFF;
}

// Converts one line and writes only width * BytesPerPixel bytes; row padding is left to the
// caller. With halved chroma and a width of 20, one vector block takes pixels 0..15 and the scalar
// loop takes 16..19 with chroma samples 8 and 9. A shiftX other than 0 or 1 has no vector loop and
// goes through the scalar one entirely.
template <int BytesPerPixel>
void RowToBgr(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, const Coefficients& k,
              uint8_t* out) {
    int x = 0;
#if defined(__SSE2__)
    if (shiftX == 1) {
        for (; x + 16 <= width; x += 16) {
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
            // Loads exactly the eight chroma bytes that these sixteen pixels use, so nothing
            // beyond the block's own samples is read. x is a multiple of 16 here, which makes x /
            // 2 exact.
            const __m128i uu = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2));
            const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2));
            Store<BytesPerPixel>(CoreHalved(yy, uu, vv, k), out + x * BytesPerPixel);
        }
    } else if (shiftX == 0) {
        for (; x + 16 <= width; x += 16) {
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
            const __m128i uu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
            const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
            Store<BytesPerPixel>(CoreFull(yy, uu, vv, k), out + x * BytesPerPixel);
        }
    }
#endif
    for (; x < width; ++x) StorePixel<BytesPerPixel>(y[x], u[x >> shiftX], v[x >> shiftX], k, out + x * BytesPerPixel);
}

// Two lines over one chroma line (4:2:0): the chroma products once for both.
template <int BytesPerPixel>
void RowPairToBgr(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                  const Coefficients& k, uint8_t* out0, uint8_t* out1) {
    // There is no shiftX parameter: chroma is taken as halved across, and both lines must belong
    // to the same chroma line. ConvertYuv calls this only when both chroma shifts are 1.
    int x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= width; x += 16) {
        const ChromaTerms t = TermsHalved(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), k);
        Store<BytesPerPixel>(Apply(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + x)), t, k),
                             out0 + x * BytesPerPixel);
        Store<BytesPerPixel>(Apply(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y1 + x)), t, k),
                             out1 + x * BytesPerPixel);
    }
#endif
    for (; x < width; ++x) {
        StorePixel<BytesPerPixel>(y0[x], u[x >> 1], v[x >> 1], k, out0 + x * BytesPerPixel);
        StorePixel<BytesPerPixel>(y1[x], u[x >> 1], v[x >> 1], k, out1 + x * BytesPerPixel);
    }
}

// The same result without vector instructions in any build, kept as the first entry of kBgrRows so
// that a caller can ask for it by vector set.
template <int BytesPerPixel>
void RowToBgrScalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX,
                    const Coefficients& k, uint8_t* out) {
    for (int x = 0; x < width; ++x) StorePixel<BytesPerPixel>(y[x], u[x >> shiftX], v[x >> shiftX], k, out + x * BytesPerPixel);
}

template <int BytesPerPixel>
void RowPairToBgrScalar(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                        const Coefficients& k, uint8_t* out0, uint8_t* out1) {
    // The two lines are independent, so the shared chroma products are simply computed again for
    // the second one.
    RowToBgrScalar<BytesPerPixel>(y0, u, v, width, 1, k, out0);
    RowToBgrScalar<BytesPerPixel>(y1, u, v, width, 1, k, out1);
}

#if defined(DORIVAN_CONVERT_AVX2)
// A function that uses the 256-bit intrinsics must carry this attribute, since GCC and Clang
// refuse to inline them into a function built for plain x86-64. Such code may run only after the
// processor has been checked, which WidestVectorSet does.
#define DORIVAN_AVX2 __attribute__((target("avx2")))

// Full range has a luma gain of exactly one: (y * 32 * 8192) >> 16 is y * 4.
static_assert(kFull.yGain == 8192 && kFull.yOffset == 0);

// Thirty-two bytes for each channel, already in pixel order across both 128-bit halves.
struct WideLanes {
    __m256i r, g, b;
};

// The chroma products of thirty-two pixels; [0] holds pixels 0..7 and
// 16..23, [1] pixels 8..15 and 24..31, the order in which unpacking a
// 256-bit register's bytes into words puts them.
struct WideTerms {
    __m256i r[2], g[2], b[2];
};

// The range is a template parameter, so the coefficients are compile-time constants inside the
// loops. The arithmetic is that of Terms: two floored products are added for green, and no
// rounding is included yet.
template <bool FullRange>
DORIVAN_AVX2 inline WideTerms WideProducts(__m256i uLo, __m256i uHi, __m256i vLo, __m256i vHi) {
    constexpr const Coefficients& k = FullRange ? kFull : kStudio;
    const __m256i crR = _mm256_set1_epi16(k.crToR), crG = _mm256_set1_epi16(k.crToG);
    const __m256i cbG = _mm256_set1_epi16(k.cbToG), cbB = _mm256_set1_epi16(k.cbToB);
    return {{_mm256_mulhi_epi16(vLo, crR), _mm256_mulhi_epi16(vHi, crR)},
            {_mm256_add_epi16(_mm256_mulhi_epi16(uLo, cbG), _mm256_mulhi_epi16(vLo, crG)),
             _mm256_add_epi16(_mm256_mulhi_epi16(uHi, cbG), _mm256_mulhi_epi16(vHi, crG))},
            {_mm256_mulhi_epi16(uLo, cbB), _mm256_mulhi_epi16(uHi, cbB)}};
}

// (c - 128) << 5 as words.
DORIVAN_AVX2 inline __m256i WideChroma(__m256i words) {
    return _mm256_slli_epi16(_mm256_sub_epi16(words, _mm256_set1_epi16(128)), 5);
}

// Sixteen chroma samples, each serving two of thirty-two pixels.
template <bool FullRange>
DORIVAN_AVX2 inline WideTerms WideTermsHalved(const uint8_t* u, const uint8_t* v) {
    // Words [c0..7 | c8..15]; doubling inside each half gives pixels
    // [0..7 | 16..23] and [8..15 | 24..31], as the luma unpacks.
    const __m256i uw = WideChroma(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u))));
    const __m256i vw = WideChroma(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v))));
    return WideProducts<FullRange>(_mm256_unpacklo_epi16(uw, uw), _mm256_unpackhi_epi16(uw, uw),
                                   _mm256_unpacklo_epi16(vw, vw), _mm256_unpackhi_epi16(vw, vw));
}

// Thirty-two chroma samples, one per pixel.
template <bool FullRange>
DORIVAN_AVX2 inline WideTerms WideTermsFull(const uint8_t* u, const uint8_t* v) {
    // The byte unpacks work inside each 128-bit half, so the low unpack yields samples 0..7 and
    // 16..23. That is already the layout WideTerms asks for, and full-width chroma needs no
    // reordering.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i uu = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u));
    const __m256i vv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
    return WideProducts<FullRange>(WideChroma(_mm256_unpacklo_epi8(uu, zero)), WideChroma(_mm256_unpackhi_epi8(uu, zero)),
                                   WideChroma(_mm256_unpacklo_epi8(vv, zero)), WideChroma(_mm256_unpackhi_epi8(vv, zero)));
}

// Takes zero-extended luma words and returns them scaled by four with the rounding 2 already
// added, so WideChannel must not round again. Full range needs no multiply: luma 200 becomes 800 +
// 2. Studio range takes off the offset and uses the high-half multiply, as Apply does.
template <bool FullRange>
DORIVAN_AVX2 inline __m256i WideLuma(__m256i words) {
    const __m256i two = _mm256_set1_epi16(2);
    if constexpr (FullRange) return _mm256_add_epi16(_mm256_slli_epi16(words, 2), two);
    const __m256i shifted = _mm256_slli_epi16(_mm256_sub_epi16(words, _mm256_set1_epi16(kStudio.yOffset)), 5);
    return _mm256_add_epi16(_mm256_mulhi_epi16(shifted, _mm256_set1_epi16(kStudio.yGain)), two);
}

// The pack also works inside each half: it joins pixels 0..7 with 8..15 in the lower half and
// 16..23 with 24..31 in the upper one, so the bytes come out in order without a permute.
DORIVAN_AVX2 inline __m256i WideChannel(__m256i lumaLo, __m256i lumaHi, const __m256i chroma[2]) {
    return _mm256_packus_epi16(_mm256_srai_epi16(_mm256_add_epi16(lumaLo, chroma[0]), 2),
                               _mm256_srai_epi16(_mm256_add_epi16(lumaHi, chroma[1]), 2));
}

// Thirty-two pixels from 32 luma bytes and their chroma products, each
// channel's bytes in pixel order (packing undoes the unpacking's order).
template <bool FullRange>
DORIVAN_AVX2 inline WideLanes WideApply(const uint8_t* luma, const WideTerms& t) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i yl = WideLuma<FullRange>(_mm256_unpacklo_epi8(y, zero));
    const __m256i yh = WideLuma<FullRange>(_mm256_unpackhi_epi8(y, zero));
    return {WideChannel(yl, yh, t.r), WideChannel(yl, yh, t.g), WideChannel(yl, yh, t.b)};
}

// Where each of the 48 bytes of sixteen B,G,R pixels comes from, for each of
// the three 16-byte pieces and each channel: the pixel, or 0x80 for none.
struct Bgr24Shuffles {
    // The table is indexed by output piece, then channel in the order B, G, R, then byte. It is
    // aligned to 32 because WideStore reads it with aligned loads.
    alignas(32) int8_t pick[3][3][32];
    constexpr Bgr24Shuffles() : pick() {
        for (int piece = 0; piece < 3; ++piece)
            for (int channel = 0; channel < 3; ++channel)
                for (int i = 0; i < 32; ++i) {
                    // n is the byte's place among the 48, n % 3 its channel and n / 3 its pixel.
                    // Byte 0 of piece 1 has n = 16, so it takes green of pixel 5 and the blue and
                    // red tables hold -128 there. The shuffle instruction looks up inside each
                    // half, hence i % 16 repeats the same indices for both.
                    const int n = piece * 16 + i % 16;
                    pick[piece][channel][i] = static_cast<int8_t>(n % 3 == channel ? n / 3 : -128);
                }
    }
};
constexpr Bgr24Shuffles kBgr24Shuffles;

// Stream: the caller's rows are 32-byte aligned and the picture is too large
// to stay in cache, so the stores go around it.
template <int BytesPerPixel, bool Stream>
DORIVAN_AVX2 inline void Put(uint8_t* out, __m256i bytes) {
    // The streaming store faults on an address that is not a multiple of 32. WideStore's offsets
    // are multiples of 32 and a block of 32 pixels fills 96 or 128 bytes, so an aligned row start
    // keeps every store in the row aligned.
    if constexpr (Stream)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), bytes);
    else
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

// Writes exactly 32 * BytesPerPixel bytes. Both layouts are first built separately in each 128-bit
// half, the lower with pixels 0..15 and the upper with 16..31, so the final step always gathers
// the lower halves before the upper ones.
template <int BytesPerPixel, bool Stream>
DORIVAN_AVX2 inline void WideStore(const WideLanes& p, uint8_t* out) {
    if constexpr (BytesPerPixel == 4) {
        const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
        const __m256i bgLo = _mm256_unpacklo_epi8(p.b, p.g), bgHi = _mm256_unpackhi_epi8(p.b, p.g);
        const __m256i raLo = _mm256_unpacklo_epi8(p.r, alpha), raHi = _mm256_unpackhi_epi8(p.r, alpha);
        // Pixels [0..3 | 16..19], [4..7 | 20..23], [8..11 | 24..27], [12..15 | 28..31].
        const __m256i q0 = _mm256_unpacklo_epi16(bgLo, raLo), q1 = _mm256_unpackhi_epi16(bgLo, raLo);
        const __m256i q2 = _mm256_unpacklo_epi16(bgHi, raHi), q3 = _mm256_unpackhi_epi16(bgHi, raHi);
        // 0x20 joins the lower halves of both sources and 0x31 the upper ones. The four stores
        // therefore hold pixels 0..7, 8..15, 16..23 and 24..31.
        Put<BytesPerPixel, Stream>(out, _mm256_permute2x128_si256(q0, q1, 0x20));
        Put<BytesPerPixel, Stream>(out + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
        Put<BytesPerPixel, Stream>(out + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
        Put<BytesPerPixel, Stream>(out + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
    } else {
        // Each half turns its sixteen pixels into three 16-byte pieces; the
        // halves' pieces are then stored in order: exactly 96 bytes.
        __m256i piece[3];
        for (int i = 0; i < 3; ++i) {
            const auto* pick = kBgr24Shuffles.pick[i];
            // For every output byte just one of the three shuffles delivers a pixel; the other two
            // give zero because their index has its top bit set. That is what allows the results
            // to be combined with OR.
            piece[i] = _mm256_or_si256(
                _mm256_or_si256(_mm256_shuffle_epi8(p.b, _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[0]))),
                                _mm256_shuffle_epi8(p.g, _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[1])))),
                _mm256_shuffle_epi8(p.r, _mm256_load_si256(reinterpret_cast<const __m256i*>(pick[2]))));
        }
        // The lower halves of pieces 0, 1 and 2 are output bytes 0..47 and the upper halves bytes
        // 48..95. The middle store needs the lower half of piece 2 and the upper half of piece 0,
        // which already sit in the right places, so a blend is enough.
        Put<BytesPerPixel, Stream>(out, _mm256_permute2x128_si256(piece[0], piece[1], 0x20));
        Put<BytesPerPixel, Stream>(out + 32, _mm256_blend_epi32(piece[2], piece[0], 0xF0));
        Put<BytesPerPixel, Stream>(out + 64, _mm256_permute2x128_si256(piece[1], piece[2], 0x31));
    }
}

// Converts whole blocks of 32 pixels and leaves the rest to RowToBgr, so a width of 1080 is 1056
// pixels here, 16 with SSE2 and 8 one at a time. The rest is written with ordinary stores even
// when Stream is set. For a shiftX other than 0 or 1, x stays 0 and RowToBgr gets the whole line.
template <int BytesPerPixel, bool FullRange, bool Stream>
DORIVAN_AVX2 void WideRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, uint8_t* out) {
    int x = 0;
    if (shiftX == 1) {
        for (; x + 32 <= width; x += 32)
            WideStore<BytesPerPixel, Stream>(WideApply<FullRange>(y + x, WideTermsHalved<FullRange>(u + x / 2, v + x / 2)),
                                     out + x * BytesPerPixel);
    } else if (shiftX == 0) {
        for (; x + 32 <= width; x += 32)
            WideStore<BytesPerPixel, Stream>(WideApply<FullRange>(y + x, WideTermsFull<FullRange>(u + x, v + x)),
                                     out + x * BytesPerPixel);
    }
    // x is a multiple of 32, so the chroma of the rest starts at x >> shiftX.
    RowToBgr<BytesPerPixel>(y + x, u + (x >> shiftX), v + (x >> shiftX), width - x, shiftX,
                            FullRange ? kFull : kStudio, out + x * BytesPerPixel);
}

// Both lines advance together so that one set of chroma products serves 64 pixels. The remaining
// columns go to RowPairToBgr, which shares its products in the same way.
template <int BytesPerPixel, bool FullRange, bool Stream>
DORIVAN_AVX2 void WideRowPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                              uint8_t* out0, uint8_t* out1) {
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const WideTerms t = WideTermsHalved<FullRange>(u + x / 2, v + x / 2);
        WideStore<BytesPerPixel, Stream>(WideApply<FullRange>(y0 + x, t), out0 + x * BytesPerPixel);
        WideStore<BytesPerPixel, Stream>(WideApply<FullRange>(y1 + x, t), out1 + x * BytesPerPixel);
    }
    RowPairToBgr<BytesPerPixel>(y0 + x, y1 + x, u + x / 2, v + x / 2, width - x, FullRange ? kFull : kStudio,
                                out0 + x * BytesPerPixel, out1 + x * BytesPerPixel);
}

// The coefficients' set picks the instance built for its range.
template <int BytesPerPixel, bool Stream = false>
void RowToBgrAvx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, const Coefficients& k,
                  uint8_t* out) {
    // The range is told by the address of k, not by its values: a copy of kFull would be converted
    // as studio range. Callers must pass a reference to kFull or kStudio itself.
    if (&k == &kFull)
        WideRow<BytesPerPixel, true, Stream>(y, u, v, width, shiftX, out);
    else
        WideRow<BytesPerPixel, false, Stream>(y, u, v, width, shiftX, out);
}

template <int BytesPerPixel, bool Stream = false>
void RowPairToBgrAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                      const Coefficients& k, uint8_t* out0, uint8_t* out1) {
    if (&k == &kFull)
        WideRowPair<BytesPerPixel, true, Stream>(y0, y1, u, v, width, out0, out1);
    else
        WideRowPair<BytesPerPixel, false, Stream>(y0, y1, u, v, width, out0, out1);
}

// The byte and word operations need avx512bw and the 64-bit permutes avx512f, the same two
// features that WidestVectorSet tests. avx2 is listed as well because the ends of the lines go on
// to the 256-bit rows.
#define DORIVAN_AVX512 __attribute__((target("avx2,avx512f,avx512bw")))

// Sixty-four pixels at a time, BGRA only (BGR24 keeps the AVX2 rows): the
// AVX2 arithmetic on four 128-bit lanes, which unpack and pack as the AVX2
// form's two do, then the lanes' pixels put back in order on the way out.
struct BroadLanes {
    __m512i r, g, b;
};

// [0] pixels 0..7, 16..23, 32..39, 48..55; [1] the other eight of each sixteen.
struct BroadTerms {
    __m512i r[2], g[2], b[2];
};

// WideProducts at twice the width: the same constants, separate flooring of the green products and
// no rounding yet.
template <bool FullRange>
DORIVAN_AVX512 inline BroadTerms BroadProducts(__m512i uLo, __m512i uHi, __m512i vLo, __m512i vHi) {
    constexpr const Coefficients& k = FullRange ? kFull : kStudio;
    const __m512i crR = _mm512_set1_epi16(k.crToR), crG = _mm512_set1_epi16(k.crToG);
    const __m512i cbG = _mm512_set1_epi16(k.cbToG), cbB = _mm512_set1_epi16(k.cbToB);
    return {{_mm512_mulhi_epi16(vLo, crR), _mm512_mulhi_epi16(vHi, crR)},
            {_mm512_add_epi16(_mm512_mulhi_epi16(uLo, cbG), _mm512_mulhi_epi16(vLo, crG)),
             _mm512_add_epi16(_mm512_mulhi_epi16(uHi, cbG), _mm512_mulhi_epi16(vHi, crG))},
            {_mm512_mulhi_epi16(uLo, cbB), _mm512_mulhi_epi16(uHi, cbB)}};
}

// The shift by five matches the factor 32 in Term. The results lie between -4096 and 4064.
DORIVAN_AVX512 inline __m512i BroadChroma(__m512i words) {
    return _mm512_slli_epi16(_mm512_sub_epi16(words, _mm512_set1_epi16(128)), 5);
}

// Thirty-two chroma samples, each serving two of sixty-four pixels: words in
// order, doubled inside each lane, fall where the luma unpacks.
template <bool FullRange>
DORIVAN_AVX512 inline BroadTerms BroadTermsHalved(const uint8_t* u, const uint8_t* v) {
    const __m512i uw = BroadChroma(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u))));
    const __m512i vw = BroadChroma(_mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v))));
    return BroadProducts<FullRange>(_mm512_unpacklo_epi16(uw, uw), _mm512_unpackhi_epi16(uw, uw),
                                    _mm512_unpacklo_epi16(vw, vw), _mm512_unpackhi_epi16(vw, vw));
}

template <bool FullRange>
DORIVAN_AVX512 inline BroadTerms BroadTermsFull(const uint8_t* u, const uint8_t* v) {
    // The unpacks work inside each of the four lanes, so the low one gives samples 0..7, 16..23,
    // 32..39 and 48..55, the layout of BroadTerms.
    const __m512i zero = _mm512_setzero_si512();
    const __m512i uu = _mm512_loadu_si512(u), vv = _mm512_loadu_si512(v);
    return BroadProducts<FullRange>(BroadChroma(_mm512_unpacklo_epi8(uu, zero)), BroadChroma(_mm512_unpackhi_epi8(uu, zero)),
                                    BroadChroma(_mm512_unpacklo_epi8(vv, zero)), BroadChroma(_mm512_unpackhi_epi8(vv, zero)));
}

// As in WideLuma, the rounding 2 is already part of the result, so BroadChannel only adds the
// chroma, shifts and packs.
template <bool FullRange>
DORIVAN_AVX512 inline __m512i BroadLuma(__m512i words) {
    const __m512i two = _mm512_set1_epi16(2);
    if constexpr (FullRange) return _mm512_add_epi16(_mm512_slli_epi16(words, 2), two);
    const __m512i shifted = _mm512_slli_epi16(_mm512_sub_epi16(words, _mm512_set1_epi16(kStudio.yOffset)), 5);
    return _mm512_add_epi16(_mm512_mulhi_epi16(shifted, _mm512_set1_epi16(kStudio.yGain)), two);
}

DORIVAN_AVX512 inline __m512i BroadChannel(__m512i lumaLo, __m512i lumaHi, const __m512i chroma[2]) {
    return _mm512_packus_epi16(_mm512_srai_epi16(_mm512_add_epi16(lumaLo, chroma[0]), 2),
                               _mm512_srai_epi16(_mm512_add_epi16(lumaHi, chroma[1]), 2));
}

// Unpacking and packing both stay inside the 128-bit lanes and cancel out, so each channel leaves
// here with its 64 bytes in pixel order. The terms come in by reference because BroadRowPair uses
// them for two lines.
template <bool FullRange>
DORIVAN_AVX512 inline BroadLanes BroadApply(const uint8_t* luma, const BroadTerms& t) {
    const __m512i y = _mm512_loadu_si512(luma);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i yl = BroadLuma<FullRange>(_mm512_unpacklo_epi8(y, zero));
    const __m512i yh = BroadLuma<FullRange>(_mm512_unpackhi_epi8(y, zero));
    return {BroadChannel(yl, yh, t.r), BroadChannel(yl, yh, t.g), BroadChannel(yl, yh, t.b)};
}

template <bool Stream>
DORIVAN_AVX512 inline void BroadPut(uint8_t* out, __m512i bytes) {
    // The streaming form faults unless the address is a multiple of 64, a stricter rule than for
    // the AVX2 rows; ConvertYuv picks it only for rows that meet it.
    if constexpr (Stream)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out), bytes);
    else
        _mm512_storeu_si512(out, bytes);
}

// Writes 256 bytes, sixteen pixels to each 64-byte store. The interleaving leaves every run of
// sixteen consecutive pixels spread over the same lane of q0..q3, so the lanes have to be
// regrouped before storing.
template <bool Stream>
DORIVAN_AVX512 inline void BroadStore(const BroadLanes& p, uint8_t* out) {
    const __m512i alpha = _mm512_set1_epi8(static_cast<char>(0xFF));
    const __m512i bgLo = _mm512_unpacklo_epi8(p.b, p.g), bgHi = _mm512_unpackhi_epi8(p.b, p.g);
    const __m512i raLo = _mm512_unpacklo_epi8(p.r, alpha), raHi = _mm512_unpackhi_epi8(p.r, alpha);
    // Lane n of q0..q3: pixels 16n + 0..3, 4..7, 8..11, 12..15.
    const __m512i q0 = _mm512_unpacklo_epi16(bgLo, raLo), q1 = _mm512_unpackhi_epi16(bgLo, raLo);
    const __m512i q2 = _mm512_unpacklo_epi16(bgHi, raHi), q3 = _mm512_unpackhi_epi16(bgHi, raHi);
    // Lanes transposed: output n is lane n of q0, q1, q2, q3. Indices are of
    // 64-bit words, those of the second source from 8.
    const __m512i lowHalves = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i highHalves = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    const __m512i evenLanes = _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0);
    const __m512i oddLanes = _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2);
    // t0 holds lanes 0 and 1 of q0 followed by lanes 0 and 1 of q1, and t2 the same of q2 and q3;
    // t1 and t3 hold lanes 2 and 3. Taking the even lanes of t0 and t2 then gives lane 0 of all
    // four, pixels 0..15, and the odd lanes give pixels 16..31.
    const __m512i t0 = _mm512_permutex2var_epi64(q0, lowHalves, q1), t1 = _mm512_permutex2var_epi64(q0, highHalves, q1);
    const __m512i t2 = _mm512_permutex2var_epi64(q2, lowHalves, q3), t3 = _mm512_permutex2var_epi64(q2, highHalves, q3);
    BroadPut<Stream>(out, _mm512_permutex2var_epi64(t0, evenLanes, t2));
    BroadPut<Stream>(out + 64, _mm512_permutex2var_epi64(t0, oddLanes, t2));
    BroadPut<Stream>(out + 128, _mm512_permutex2var_epi64(t1, evenLanes, t3));
    BroadPut<Stream>(out + 192, _mm512_permutex2var_epi64(t1, oddLanes, t3));
}

// Each narrower set takes what the wider one leaves: a width of 1080 is 1024 pixels here, 32 with
// AVX2, 16 with SSE2 and 8 one at a time. The rest starts at a multiple of 256 output bytes, so a
// row aligned for this function is also aligned for the streamed stores of WideRow.
template <bool FullRange, bool Stream>
DORIVAN_AVX512 void BroadRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, uint8_t* out) {
    int x = 0;
    if (shiftX == 1) {
        for (; x + 64 <= width; x += 64)
            BroadStore<Stream>(BroadApply<FullRange>(y + x, BroadTermsHalved<FullRange>(u + x / 2, v + x / 2)), out + x * 4);
    } else if (shiftX == 0) {
        for (; x + 64 <= width; x += 64)
            BroadStore<Stream>(BroadApply<FullRange>(y + x, BroadTermsFull<FullRange>(u + x, v + x)), out + x * 4);
    }
    WideRow<4, FullRange, Stream>(y + x, u + (x >> shiftX), v + (x >> shiftX), width - x, shiftX, out + x * 4);
}

// One set of chroma products serves 128 pixels, 64 in each line. The remaining columns stay paired
// in WideRowPair, so they share their products too.
template <bool FullRange, bool Stream>
DORIVAN_AVX512 void BroadRowPair(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                                 uint8_t* out0, uint8_t* out1) {
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        const BroadTerms t = BroadTermsHalved<FullRange>(u + x / 2, v + x / 2);
        BroadStore<Stream>(BroadApply<FullRange>(y0 + x, t), out0 + x * 4);
        BroadStore<Stream>(BroadApply<FullRange>(y1 + x, t), out1 + x * 4);
    }
    WideRowPair<4, FullRange, Stream>(y0 + x, y1 + x, u + x / 2, v + x / 2, width - x, out0 + x * 4, out1 + x * 4);
}

template <bool Stream = false>
void RowToBgraAvx512(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, const Coefficients& k,
                     uint8_t* out) {
    // As in RowToBgrAvx2, the address of k decides the range, so it must refer to kFull or kStudio
    // itself.
    if (&k == &kFull)
        BroadRow<true, Stream>(y, u, v, width, shiftX, out);
    else
        BroadRow<false, Stream>(y, u, v, width, shiftX, out);
}

template <bool Stream = false>
void RowPairToBgraAvx512(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                         const Coefficients& k, uint8_t* out0, uint8_t* out1) {
    if (&k == &kFull)
        BroadRowPair<true, Stream>(y0, y1, u, v, width, out0, out1);
    else
        BroadRowPair<false, Stream>(y0, y1, u, v, width, out0, out1);
}
#undef DORIVAN_AVX512
#undef DORIVAN_AVX2
#endif

// The BGR line converters of one vector set and pixel size.
struct BgrRows {
    // Converts one line with any shiftX. The width is in pixels, and only width times the pixel
    // size is written, so padding at the end of a row is the caller's task.
    void (*row)(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, const Coefficients& k,
                uint8_t* out);
    // Converts two lines that share one chroma line. It has no shiftX because chroma halved across
    // is implied.
    void (*pair)(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, int width,
                 const Coefficients& k, uint8_t* out0, uint8_t* out1);
};

// Rows by vector set, then 3 or 4 bytes a pixel.
constexpr BgrRows kBgrRows[][2] = {
    {{RowToBgrScalar<3>, RowPairToBgrScalar<3>}, {RowToBgrScalar<4>, RowPairToBgrScalar<4>}},
    {{RowToBgr<3>, RowPairToBgr<3>}, {RowToBgr<4>, RowPairToBgr<4>}},
#if defined(DORIVAN_CONVERT_AVX2)
    {{RowToBgrAvx2<3>, RowPairToBgrAvx2<3>}, {RowToBgrAvx2<4>, RowPairToBgrAvx2<4>}},
    {{RowToBgrAvx2<3>, RowPairToBgrAvx2<3>}, {RowToBgraAvx512<>, RowPairToBgraAvx512<>}},
#endif
};

#if defined(DORIVAN_CONVERT_AVX2)
// The AVX2 rows that store around the cache, by 3 or 4 bytes a pixel.
constexpr BgrRows kStreamedBgrRows[2] = {{RowToBgrAvx2<3, true>, RowPairToBgrAvx2<3, true>},
                                         {RowToBgrAvx2<4, true>, RowPairToBgrAvx2<4, true>}};
// With AVX-512, BGRA rows 64-byte aligned.
constexpr BgrRows kStreamedBgraAvx512Rows{RowToBgraAvx512<true>, RowPairToBgraAvx512<true>};
#endif

// Full-range luma and chroma squeezed into studio range, so YUYV pictures
// always mean the same thing to whoever converts them later.
struct StudioTables {
    // Maps 0..255 onto 16..235, with 127 added to round to nearest: 0 gives 16, 128 gives 16 +
    // 28159 / 255 = 126, and 255 gives 235.
    uint8_t luma[256];
    uint8_t chroma[256];
    constexpr StudioTables() : luma(), chroma() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = static_cast<uint8_t>(16 + (i * 219 + 127) / 255);
            // Chroma is scaled by its distance from 128, so neutral stays exactly neutral. Integer
            // division truncates toward zero, so the negative side is negated, rounded and negated
            // back to keep both sides symmetric: 0 becomes 16 and 255 becomes 240.
            const int c = (i - 128) * 224;
            chroma[i] = static_cast<uint8_t>(128 + (c >= 0 ? (c + 127) / 255 : -((-c + 127) / 255)));
        }
    }
};
constexpr StudioTables kStudioTables;


// Writes one line as Y, U, Y, V for each pair of pixels, always in studio range: full-range
// samples go through kStudioTables, others are copied. An odd width ends with Y and U alone, so
// the line takes exactly 2 * width bytes.
void RowToYuyv(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int shiftX, bool fullRange,
               uint8_t* out) {
    int x = 0;
    if (fullRange) {
        const uint8_t* L = kStudioTables.luma;
        const uint8_t* C = kStudioTables.chroma;
        for (; x < width; x += 2) {
            // Both pixels of a pair take the chroma found at the even one. With one sample per
            // pixel the odd pixel's chroma is dropped rather than averaged: at x = 6, c is 6 for
            // shiftX 0 and 3 for shiftX 1.
            const int c = x >> shiftX;
            out[2 * x] = L[y[x]];
            out[2 * x + 1] = C[u[c]];
            if (x + 1 < width) {
                out[2 * x + 2] = L[y[x + 1]];
                out[2 * x + 3] = C[v[c]];
            }
        }
        return;
    }
#if defined(__SSE2__)
    if (shiftX == 1) {
        for (; x + 16 <= width; x += 16) {
            const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
            // U and V are interleaved first, so interleaving the luma with the result gives Y0 U0
            // Y1 V0 directly. Sixteen pixels take eight samples from each chroma plane and fill 32
            // bytes.
            const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(yy, uv));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(yy, uv));
        }
    }
#endif
    for (; x < width; x += 2) {
        const int c = x >> shiftX;
        out[2 * x] = y[x];
        out[2 * x + 1] = u[c];
        if (x + 1 < width) {
            out[2 * x + 2] = y[x + 1];
            out[2 * x + 3] = v[c];
        }
    }
}

// The reverse of StudioTables, rounded to nearest and limited to a byte.
constexpr LevelTables FullLevelsOfStudio() {
    LevelTables t{};
    for (int i = 0; i < 256; ++i) {
        // Luma 16 gives 0, 126 gives 28159 / 219 = 128 and 235 gives 255. Values below 16 are set
        // to 0 and those above 235 are cut to 255.
        const int y = ((i - 16) * 255 + 109) / 219;
        t.luma[i] = static_cast<uint8_t>(i < 16 ? 0 : y > 255 ? 255 : y);
        const int c = (i - 128) * 255;
        // Rounds the negative side through its positive value, as StudioTables does. The upper
        // limit matters even for legal input: 240 gives 128 + 28672 / 224 = 256, which would wrap
        // to 0 in a byte without the clamp, while 16 gives exactly 0.
        const int r = 128 + (c >= 0 ? (c + 112) / 224 : -((-c + 112) / 224));
        t.chroma[i] = static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
    }
    return t;
}
}  // namespace

// Evaluated at compile time, so YuyvToFullRangePlanar changes the range with one lookup for each
// byte.
constexpr LevelTables kStudioToFullLevels = FullLevelsOfStudio();

// The size of the buffer that ConvertYuv fills. It is 0 for a size that is zero, negative or above
// 65536 on either side. BGR rows are counted with their padding, the other formats without any. A
// 5 x 3 planar picture takes 15 luma bytes and two chroma planes of 3 x 2, 27 in all.
size_t PictureBytes(PixelFormat format, int width, int height) {
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return 0;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    switch (format) {
        case PixelFormat::Bgr24: return BgrRowBytes(width, 3) * h;
        case PixelFormat::Bgra: return BgrRowBytes(width, 4) * h;
        case PixelFormat::Yuyv: return w * h * 2;
        case PixelFormat::Planar420: break;
    }
    // Odd sizes round the chroma planes up, so the last column and row keep theirs.
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

// The processor is asked once, on the first call, and the static keeps the answer; its
// initialization is thread-safe. AVX-512 counts only when both the foundation and the
// byte-and-word parts are present, since the 64-pixel rows use both.
VectorSet WidestVectorSet() {
#if defined(DORIVAN_CONVERT_AVX2)
    static const VectorSet widest = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return VectorSet::Avx512;
        return __builtin_cpu_supports("avx2") ? VectorSet::Avx2 : VectorSet::Sse2;
    }();
    return widest;
#elif defined(__SSE2__)
    return VectorSet::Sse2;
#else
    return VectorSet::Scalar;
#endif
}

void ConvertYuv(const YuvPicture& s, PixelFormat format, uint8_t* out) { ConvertYuv(s, format, out, WidestVectorSet()); }

// The output buffer must hold PictureBytes(format, width, height) bytes. BGR formats go through
// the row table, YUYV through RowToYuyv, and planar output copies samples as they are. Every set
// gives the same bytes, so widest affects speed and not the picture.
void ConvertYuv(const YuvPicture& s, PixelFormat format, uint8_t* out, VectorSet widest) {
    const int w = s.width, h = s.height;
    // This must stay a reference: the AVX2 and AVX-512 rows recognize full range by comparing the
    // address of k with that of kFull.
    const Coefficients& k = s.fullRange ? kFull : kStudio;
    auto chromaRow = [&](int plane, int row) { return s.planes[plane] + static_cast<ptrdiff_t>(row >> s.chromaShiftY) * s.strides[plane]; };
    auto lumaRow = [&](int row) { return s.planes[0] + static_cast<ptrdiff_t>(row) * s.strides[0]; };
    switch (format) {
        case PixelFormat::Bgr24:
        case PixelFormat::Bgra: {
            const int bpp = format == PixelFormat::Bgra ? 4 : 3;
            // A caller can ask for a narrower set than the processor offers but never gets a wider
            // one. The number is the row index into kBgrRows, so the order of VectorSet and of
            // that table must match. The clamp keeps the index inside the table in builds where it
            // has only two rows.
            const int set = std::clamp(static_cast<int>(std::min(widest, WidestVectorSet())), 0,
                                       static_cast<int>(std::size(kBgrRows)) - 1);
            const size_t rowBytes = BgrRowBytes(w, bpp), pixelBytes = static_cast<size_t>(w) * bpp;
            const BgrRows* chosen = &kBgrRows[set][bpp == 4 ? 1 : 0];
            bool streamed = false;
#if defined(DORIVAN_CONVERT_AVX2)
            // A picture this large is not read back from cache by whoever
            // draws it, and writing it through the cache would first read
            // every line of it and push out what the decoder reads next.
            const uintptr_t alignment = reinterpret_cast<uintptr_t>(out) | rowBytes;
            if (set >= static_cast<int>(VectorSet::Avx2) && rowBytes * static_cast<size_t>(h) >= kStreamedBytes &&
                alignment % 32 == 0) {
                streamed = true;
                // The wider streamed rows need BGRA and 64-byte alignment. An AVX-512 processor
                // with rows aligned only to 32 bytes gets the streamed AVX2 rows instead.
                chosen = set == static_cast<int>(VectorSet::Avx512) && bpp == 4 && alignment % 64 == 0
                             ? &kStreamedBgraAvx512Rows
                             : &kStreamedBgrRows[bpp == 4 ? 1 : 0];
            }
#endif
            const BgrRows& rows = *chosen;
            const bool pairs = s.chromaShiftX == 1 && s.chromaShiftY == 1;
            for (int row = 0; row < h;) {
                uint8_t* line = out + static_cast<size_t>(row) * rowBytes;
                // With pairs the row is even here, so this line and the next share a chroma line.
                // An odd height leaves its last line to the single-row converter: a height of 5
                // runs as 0 with 1, 2 with 3, then 4 alone.
                if (pairs && row + 1 < h) {
                    rows.pair(lumaRow(row), lumaRow(row + 1), chromaRow(1, row), chromaRow(2, row), w, k, line,
                              line + rowBytes);
                    // The converters stop at the last pixel, so the padding of both lines is
                    // cleared here and the output does not depend on what the buffer held before.
                    // Without padding the length is simply 0.
                    std::memset(line + pixelBytes, 0, rowBytes - pixelBytes);
                    std::memset(line + rowBytes + pixelBytes, 0, rowBytes - pixelBytes);
                    row += 2;
                    continue;
                }
                rows.row(lumaRow(row), chromaRow(1, row), chromaRow(2, row), w, s.chromaShiftX, k, line);
                std::memset(line + pixelBytes, 0, rowBytes - pixelBytes);
                ++row;
            }
#if defined(DORIVAN_CONVERT_AVX2)
            // Streamed stores are weakly ordered: they are all done before
            // the picture is handed on.
            if (streamed) _mm_sfence();
#endif
            return;
        }
        case PixelFormat::Yuyv:
            // Rows are packed at 2 * width bytes with no padding. YUYV has chroma on every line,
            // so for 4:2:0 input two successive rows repeat the same chroma line.
            for (int row = 0; row < h; ++row)
                RowToYuyv(lumaRow(row), chromaRow(1, row), chromaRow(2, row), w, s.chromaShiftX, s.fullRange,
                          out + static_cast<size_t>(row) * w * 2);
            return;
        case PixelFormat::Planar420: {
            // Source lines may be longer than the picture because of their stride, so only w bytes
            // of each are copied and the output plane has no gaps. The range is left as it is;
            // fullRange plays no part in this format.
            for (int row = 0; row < h; ++row) std::memcpy(out + static_cast<size_t>(row) * w, lumaRow(row), static_cast<size_t>(w));
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            uint8_t* dst = out + static_cast<size_t>(w) * h;
            // dst is not reset between the planes: it runs on through all of U and straight into
            // V.
            for (int plane = 1; plane <= 2; ++plane) {
                for (int row = 0; row < ch; ++row, dst += cw) {
                    // Chroma that is already halved vertically gives its lines in order, while
                    // full-height chroma gives every second line, without averaging. For a height
                    // of 5, ch is 3 and the last row asked for is 4, still inside the picture.
                    const uint8_t* src = chromaRow(plane, row * 2);
                    if (s.chromaShiftX == 1) {
                        std::memcpy(dst, src, static_cast<size_t>(cw));
                    } else {
                        // Full-width chroma keeps the samples of the even columns. For a width of
                        // 5, cw is 3 and columns 0, 2 and 4 are read.
                        for (int x = 0; x < cw; ++x) dst[x] = src[x * 2];
                    }
                }
            }
            return;
        }
    }
}

// Input is read as studio range, which is what RowToYuyv produces. A null pointer, an empty size
// or a pixel size other than 3 or 4 returns with the output untouched.
void ConvertYuyvToBgr(const uint8_t* yuyv, int width, int height, uint8_t* out, int bytesPerPixel) {
    if (!yuyv || !out || width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4)) return;
    const size_t lineBytes = static_cast<size_t>(width) * 2;
    const size_t rowBytes = BgrRowBytes(width, bytesPerPixel), pixelBytes = static_cast<size_t>(width) * bytesPerPixel;
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = yuyv + row * lineBytes;
        uint8_t* line = out + static_cast<size_t>(row) * rowBytes;
        std::memset(line + pixelBytes, 0, rowBytes - pixelBytes);
        int x = 0;
#if defined(__SSE2__)
        // In little-endian words of YUYV the low byte is luma and the high byte chroma, so this
        // mask and a shift by eight separate them.
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; x + 16 <= width; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
            // Every word is at most 255 after masking, so the saturating pack only narrows and
            // changes no value.
            const __m128i y = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
            const __m128i c = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));  // U V U V ...
            // The alternating U and V bytes are separated by the same mask and shift. The eight
            // samples land in the low half of each register, the only part CoreHalved reads.
            const __m128i u = _mm_packus_epi16(_mm_and_si128(c, low), _mm_setzero_si128());
            const __m128i v = _mm_packus_epi16(_mm_srli_epi16(c, 8), _mm_setzero_si128());
            if (bytesPerPixel == 4)
                Store<4>(CoreHalved(y, u, v, kStudio), line + 4 * x);
            else
                Store<3>(CoreHalved(y, u, v, kStudio), line + 3 * x);
        }
#endif
        for (; x < width; ++x) {
            // Rounds down to the start of the pair, so both pixels use the same U and V. For a
            // width of 5 the line has 10 bytes; pixel 4 starts its pair at byte 8, and its V would
            // be byte 11, beyond the line, so a neutral 128 stands in.
            const uint8_t* pair = in + 4 * (x / 2);
            // A lone last pixel of an odd line has U but no V beside it.
            const int cr = (x / 2) * 4 + 3 < static_cast<int>(lineBytes) ? pair[3] : 128;
            if (bytesPerPixel == 4)
                StorePixel<4>(in[2 * x], pair[1], cr, kStudio, line + 4 * x);
            else
                StorePixel<3>(in[2 * x], pair[1], cr, kStudio, line + 3 * x);
        }
    }
}

// Splits packed studio-range YUYV into full-range 4:2:0 planes. Each chroma plane needs (width +
// 1) / 2 samples on (height + 1) / 2 lines. Null arguments or an empty size leave the planes
// untouched.
void YuyvToFullRangePlanar(const uint8_t* yuyv, int width, int height, uint8_t* const planes[3],
                           const int strides[3]) {
    if (!yuyv || !planes || !strides || width <= 0 || height <= 0) return;
    const size_t lineBytes = static_cast<size_t>(width) * 2;
    const int cw = (width + 1) / 2;
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = yuyv + row * lineBytes;
        uint8_t* y = planes[0] + static_cast<ptrdiff_t>(row) * strides[0];
        for (int x = 0; x < width; ++x) y[x] = kStudioToFullLevels.luma[in[2 * x]];
        if (row % 2) continue;
        uint8_t* u = planes[1] + static_cast<ptrdiff_t>(row / 2) * strides[1];
        uint8_t* v = planes[2] + static_cast<ptrdiff_t>(row / 2) * strides[2];
        for (int c = 0; c < cw; ++c) {
            u[c] = kStudioToFullLevels.chroma[in[4 * c + 1]];
            // An odd width ends in a pair without V. For a width of 5 and c = 2, U is byte 9 of 10
            // but V would be byte 11, so neutral 128 is stored, the value 128 also maps to in the
            // table.
            v[c] = 4 * c + 3 < static_cast<int>(lineBytes) ? kStudioToFullLevels.chroma[in[4 * c + 3]] : 128;
        }
    }
}

}  // namespace pipeline::codec
