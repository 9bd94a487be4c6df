// Helpers that work on whole frames: finding the MPEG-4 stream header, the
// picture size of a frame of any video type, local time from a frame's UTC
// time, and stamping a frame header with the current time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/MediaRecords.h"

namespace engine {

using namespace media;

// Position of 00 00 01 v 00 00 01 w (v < 0x20, w with bit 0x20); -1 when
// none. With `headerLength`, the distance to the next start code behind the
// eight bytes (left unwritten when none follows).
int FindMpeg4VolHeader(const uint8_t* data, size_t length, int* headerLength);

// Picture size of a frame's bitstream: `data` is a frame with its
// FrameHeader (probed behind it) or a bare bitstream; `type` its FrameType. 1 found, 0 not; for H.264, 1 even without an SPS,
// with a size of 0 x 0. Null outputs are not written.
int ProbeFrameSize(const uint8_t* data, size_t length, int type, int* width, int* height);

// UTC plus (zone offset of the index + daylight) minutes; an unknown index
// adds only the daylight minutes.
int64_t LocalTimeFromUtc(int64_t utcSeconds, int zoneIndex, int8_t daylight);

// Fills Time, TS, zone index and daylight from the current time and the local
// zone (zone index = 12 - minutes west / 60), and the sequence number.
void FillFrameHeaderTime(FrameHeader& header, uint32_t sequence);

}  // namespace engine
