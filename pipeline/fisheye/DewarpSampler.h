// The per-frame half of dewarping: one pass over a view's map with its stored
// fractions (7 bits per axis; weights (128-fx)(128-fy), fx(128-fy),
// (128-fx)fy, fx·fy with a 14-bit shift). Everything else in the engine runs
// only when a map is rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/codec/PixelConvert.h"
#include "pipeline/fisheye/DewarpRecords.h"

namespace pipeline::DewarpSampler {

inline bool IsPlanar(const DewarpImage& image) { return (image.planar & 0xFF) == 1; }

inline int BytesPerPixel(const DewarpImage& image) {
    if (IsPlanar(image)) return 1;
    return image.bitsPerPixel == 32 ? 4 : 3;
}

// Bytes from one row to the next: BGR rows are padded to four bytes like
// every BGR picture of the pipeline; luma rows are not.
inline size_t RowBytes(const DewarpImage& image, int width) {
    return IsPlanar(image) ? size_t(width) : codec::BgrRowBytes(width, BytesPerPixel(image));
}

// Samples view pixels (x..x+w-1, y..y+h-1 of the output) through the map.
// A fraction of 0 copies the pixel without reading its neighbours, which the
// source's last row and column do not have.
void Run(const int32_t* map, const uint16_t* fractions, const DewarpImage& image, int x, int y, int w, int h);

}  // namespace pipeline::DewarpSampler
