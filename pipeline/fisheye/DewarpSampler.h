// The per-frame half of dewarping: one pass over a view's map with its stored
// integer weights (7 bits per axis, 14-bit shift). Everything else in the
// engine runs only when a map is rebuilt.
#pragma once

#include <cstdint>

#include "pipeline/fisheye/DewarpRecords.h"

namespace pipeline::DewarpSampler {

inline bool IsPlanar(const DewarpImage& image) { return (image.planar & 0xFF) == 1; }

inline int BytesPerPixel(const DewarpImage& image) {
    if (IsPlanar(image)) return 1;
    return image.bitsPerPixel == 32 ? 4 : 3;
}

// Samples view pixels (x..x+w-1, y..y+h-1 of the output) through the map.
// A weight of 16384 in the first slot marks a pixel that is copied: the
// source's border pixels have no right or lower neighbour to read.
void Run(const int32_t* map, const uint16_t* weights, const DewarpImage& image, int x, int y, int w, int h);

}  // namespace pipeline::DewarpSampler
