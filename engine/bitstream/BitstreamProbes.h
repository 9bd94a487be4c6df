// Looking into compressed frames without decoding them: picture size and
// frame rate (MPEG-4 VOL, JPEG SOF, H.264 SPS), MPEG-4 picture types and the
// key-frame test. Every probe stays inside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bitstream/BitReader.h"

namespace engine {

struct VideoProbeResult {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    // MPEG-4: the bits of a VOP's time increment, as the VOL's time
    // increment resolution sets them (1 to 16).
    int timeIncrementBits = 0;
};

struct H264SpsResult {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int resolutionCode = 0;
};

// MPEG-4 video object layer. 0 found, -1 not found. ParseMpeg4Vol reports
// R / max(increment, 1) (R itself when the rate is not fixed);
// ParseMpeg4VolSize reports R / increment rounded up, 0 when not fixed.
int ParseMpeg4Vol(BitReader& reader, VideoProbeResult& result);
int ParseMpeg4VolSize(BitReader& reader, VideoProbeResult& result);
// Buffer forms: true when a VOL was found.
bool ParseMpeg4Vol(const uint8_t* data, size_t length, VideoProbeResult& result);
bool ParseMpeg4VolSize(const uint8_t* data, size_t length, VideoProbeResult& result);

// Size from the first baseline (C0), lossless (C3) or JPEG-LS (F7) SOF
// segment; null when there is none or its precision is not accepted.
VideoProbeResult* ParseJpegSof(const uint8_t* data, size_t length, VideoProbeResult* result);

// 0 I-VOP, 1 P-VOP, 2 B-VOP, 3 S-VOP; -1 without a VOP start code.
int GetMpeg4VopType(const uint8_t* data, size_t length);
// Whether the first VOP in `data` is coded: 1 coded, 0 not coded (vop_coded
// 0: it has no picture, the one before stands for it), -1 without a VOP or
// when `timeIncrementBits` (from the stream's VOL) is not known (0).
int GetMpeg4VopCoded(const uint8_t* data, size_t length, int timeIncrementBits);
// Offset of the first 00 00 01 B3; -1 when none.
int FindMpeg4GovStartCode(const uint8_t* data, size_t length);

// True when a frame (FrameHeader plus payload, `length` bytes in all) can
// start decoding: an MPEG-4 I-VOP, any JPEG, an H.264 frame whose first NAL
// unit is a sequence parameter set.
bool IsKeyFrame(const void* frame, size_t length);

// Type of the NAL unit of the first picture slice (1 to 5) behind a three-
// or four-byte start code in `data`; 0 when there is none (parameter sets,
// SEI, delimiters alone).
int H264FirstSliceType(const uint8_t* data, size_t length);

// True when a video frame (FrameHeader plus payload, `length` bytes in all)
// holds a picture: an MPEG-4 VOP (coded or not), a JPEG, an H.264 slice. A
// record of a stream's headers alone (a VOL, parameter sets, SEI) holds none.
bool HoldsPicture(const void* frame, size_t length);

// Finds the first SPS behind a start code in `data` and reads size, rate and
// resolution code into `result` (left untouched when none is found or the SPS
// is malformed). Returns the frame rate: without VUI the chosen helper
// variant's (net/HelperVariant.h: 30, 0 in the utility's build), 0 when its
// VUI carries no timing.
int ParseH264SPS(size_t length, const uint8_t* data, H264SpsResult& result);

// Position of the first 00 00 00 01 in [from, length - 5] whose next byte has
// NAL unit type `type`; -1 when none. Scans with memchr, so long slices are
// passed over quickly.
long FindH264Nal(const uint8_t* data, size_t length, size_t from, int type);

// The size-to-code lookup the SPS reader uses; 0 for sizes without a code.
uint8_t H264ResolutionCode(int width, int height);

}  // namespace engine
