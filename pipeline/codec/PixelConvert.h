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

// Bytes of a whole picture; 0 for sizes that are not positive or too large
// to address.
size_t PictureBytes(PixelFormat format, int width, int height);

// An 8-bit planar YUV picture. chromaShiftX/Y are 1 for halved chroma
// (4:2:0 halves both, 4:2:2 only X). fullRange: luma and chroma span 0..255
// (JPEG) rather than 16..235/240.
struct YuvPicture {
    const uint8_t* planes[3];  // Y, Cb, Cr
    int strides[3];
    int width;
    int height;
    int chromaShiftX;
    int chromaShiftY;
    bool fullRange;
};

// Converts into a tightly packed picture of PictureBytes(format, ...) bytes.
// YUYV output is always studio range (full-range sources are squeezed), so
// ConvertYuyvToBgr needs nothing but the picture.
void ConvertYuv(const YuvPicture& source, PixelFormat format, uint8_t* out);

// YUYV 4:2:2 (two bytes per pixel, as decoded with format 3) into BGR24
// (bytesPerPixel 3) or BGRA (4), BT.601 studio range.
void ConvertYuyvToBgr(const uint8_t* yuyv, int width, int height, uint8_t* out, int bytesPerPixel);

// YUYV 4:2:2 (studio range) into full-range planar 4:2:0 (Y, Cb, Cr) of
// PictureBytes(Planar420, ...) bytes, as the JPEG encoder takes it; chroma
// from the even rows.
void YuyvToFullRangePlanar(const uint8_t* yuyv, int width, int height, uint8_t* out);

}  // namespace pipeline::codec
