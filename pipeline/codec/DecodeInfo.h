// The parameter record of the codec wrapper's decode and encode calls, as
// hosts lay it out: nine 32-bit integers.
#pragma once

#include <cstdint>

namespace pipeline {

struct DecodeInfo {
    int32_t reserved;
    int32_t format;           // 1 BGR24, 2 BGRA, 3 YUYV 4:2:2, other planar 4:2:0 (Y, Cb, Cr)
    int32_t width;            // decoding: out; encoding: in
    int32_t height;
    int32_t requestedWidth;   // decoding: output size, 0 = the stream's own
    int32_t requestedHeight;
    int32_t quality;          // encoding: 1..99 (above 99 taken as 99, below 1 as 1)
    int32_t bitRate;          // encoding: bits per second
    int32_t options;          // decoding: bit 0 = skip the H.264 loop filter
};
static_assert(sizeof(DecodeInfo) == 36);

constexpr int32_t kSkipLoopFilter = 1;

}  // namespace pipeline
