// Conversions of decoded YUV pictures into the pixel formats callers ask of
// the codec wrapper, and of YUYV pictures into BGR for drawing, dewarping and
// snapshots. Every row is read through its own stride, and every pixel of a
// line is converted, whatever the width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pipeline::codec {

// The output formats by their codes: 1 BGR24, 2 BGRA, 3 YUYV 4:2:2, any other
// code planar 4:2:0 (Y, then Cb, then Cr: the order FFmpeg's encoders take).
enum class PixelFormat : int { Planar420 = 0, Bgr24 = 1, Bgra = 2, Yuyv = 3 };

constexpr PixelFormat PixelFormatFromCode(int code) {
    return code == 1 ? PixelFormat::Bgr24 : code == 2 ? PixelFormat::Bgra : code == 3 ? PixelFormat::Yuyv
                                                                                     : PixelFormat::Planar420;
}

// Bytes of one stored row of a BGR picture (bytesPerPixel 3 or 4): padded to
// four bytes, as device-independent pictures are. The one row rule for BGR
// pictures: the decoder writes them so, and the renderer, the dewarper, the
// JPEG encoder, snapshots and picture files read them so (32-bit rows never
// need padding; 24-bit rows do at every width that is not a multiple of 4).
constexpr size_t BgrRowBytes(int width, int bytesPerPixel) {
    return (static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel) + 3) & ~size_t{3};
}

// Bytes of a whole picture; 0 for sizes that are not positive or too large
// to address. BGR rows are BgrRowBytes long, YUYV rows width * 2.
size_t PictureBytes(PixelFormat format, int width, int height);

// An 8-bit planar YUV picture. chromaShiftX/Y are 1 for halved chroma
// (4:2:0 halves both, 4:2:2 only X). fullRange: luma and chroma span 0..255
// (JPEG) rather than 16..235/240. Read-only (YuvPicture) or drawn on in
// place (YuvCanvas).
template <class Byte>
struct PlanarYuv {
    Byte* planes[3];  // Y, Cb, Cr
    int strides[3];
    int width;
    int height;
    int chromaShiftX;
    int chromaShiftY;
    bool fullRange;
};
using YuvPicture = PlanarYuv<const uint8_t>;
using YuvCanvas = PlanarYuv<uint8_t>;

// Converts into a picture of PictureBytes(format, ...) bytes, rows top-down;
// the padding at the end of BGR rows is zeroed. YUYV output is always studio
// range (full-range sources are squeezed), so ConvertYuyvToBgr needs nothing
// but the picture.
void ConvertYuv(const YuvPicture& source, PixelFormat format, uint8_t* out);

// The vector instructions the BGR conversion runs on: the widest this
// processor has (AVX-512 with its byte and word instructions, for BGRA; else
// AVX2 where present, else SSE2), or fewer when a caller asks (every set
// gives the same bytes: the tests compare them, the benchmarks weigh them).
enum class VectorSet : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };
VectorSet WidestVectorSet();
// ConvertYuv on at most the given set (never more than the processor has).
void ConvertYuv(const YuvPicture& source, PixelFormat format, uint8_t* out, VectorSet widest);

// BGR pictures of at least this many bytes are stored around the caches
// (AVX2 or wider, rows 32-byte aligned): too large to be read back from
// them, they would only push out what the decoder reads next. Same bytes
// either way.
constexpr size_t kStreamedBytes = size_t{4} << 20;

// YUYV 4:2:2 (two bytes per pixel, as decoded with format 3) into BGR24
// (bytesPerPixel 3) or BGRA (4) rows of BgrRowBytes, BT.601 studio range.
void ConvertYuyvToBgr(const uint8_t* yuyv, int width, int height, uint8_t* out, int bytesPerPixel);

// Studio-range levels (luma 16..235, chroma 16..240) stretched to the full
// range a JPEG holds, BT.601: the level each studio level becomes.
struct LevelTables {
    uint8_t luma[256];
    uint8_t chroma[256];
};
extern const LevelTables kStudioToFullLevels;

// YUYV 4:2:2 (studio range) into full-range planar 4:2:0 (Y, Cb, Cr planes
// of (width + 1) / 2 by (height + 1) / 2 chroma, each row through its
// plane's stride), as the JPEG encoder takes it; chroma from the even rows.
void YuyvToFullRangePlanar(const uint8_t* yuyv, int width, int height, uint8_t* const planes[3],
                           const int strides[3]);

}  // namespace pipeline::codec
