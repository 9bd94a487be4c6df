// The RAW recording file: frames exactly as the engine hands them out, with
// an optional 64-byte file header in front and a 56-byte trailer behind. The
// recorder writes it, the RAW players read it; this is where they agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/MediaRecords.h"

namespace engine {

using namespace media;

constexpr uint32_t kRawHeaderMarkers[6] = {34, 17, 34, 255, 255, 255};
constexpr uint32_t kRawTrailerTag = 0x3D5E9B26u;
constexpr uint32_t kRawTrailerVersion = 0x01000001u;
constexpr size_t kRawFileHeaderSize = 64;
constexpr size_t kRawFileTrailerSize = 56;

#pragma pack(push, 1)

struct RawFileHeader {
    uint32_t startCode;      // 0xB2010000
    uint32_t markers[6];     // 34, 17, 34, 255, 255, 255
    uint32_t callerValue;    // +28; readers hand out its low 16 bits
    uint32_t frameRate;      // set at the first key frame
    uint32_t resolution;     // resolution code, set at the first key frame
    uint32_t utcSeconds;     // set at the first key frame
    int32_t zoneBias;        // minutes, UTC = local + bias
    int32_t daylightBias;    // minutes
    uint32_t filler52;       // 255
    uint32_t filler56;       // 255
    uint32_t zero60;
};

struct RawFileTrailer {
    uint32_t startCode;      // 0xB2010000
    uint32_t tag;            // 0x3D5E9B26
    uint32_t version;        // 0x01000001
    uint32_t firstKeyTime;   // Time of the first key frame
    uint32_t lastKeyTime;    // Time of the last key frame written
    uint32_t keyFrameCount;  // 1 + key frames written
    uint32_t bytesPerKeyFrame;
    uint32_t frameRate;
    uint32_t width;
    uint32_t height;
    uint32_t videoFrames;    // types 1, 4, 5
    uint32_t zoneIndex;      // of the first key frame
    uint32_t daylight;       // of the first key frame, low byte
    uint32_t zero52;
};

#pragma pack(pop)

static_assert(sizeof(RawFileHeader) == kRawFileHeaderSize);
static_assert(offsetof(RawFileHeader, callerValue) == 28);
static_assert(offsetof(RawFileHeader, zoneBias) == 44);
static_assert(sizeof(RawFileTrailer) == kRawFileTrailerSize);
static_assert(offsetof(RawFileTrailer, keyFrameCount) == 20);
static_assert(offsetof(RawFileTrailer, zoneIndex) == 44);

// A header with the start code and the markers readers recognise; the rest 0
// except the two 255 fillers.
void InitRawFileHeader(RawFileHeader& header);

// The header's time (+40) and the PC's zone at that time (+44, +48): the
// key frame's own time, or for H.264 the PC's clock when the file starts.
void SetRawFileHeaderTime(RawFileHeader& header, uint32_t frameTime, bool h264);

// The rest of the header at a file's first key frame (`size` bytes, its
// whole FrameHeader at least): frame rate (+32) and resolution code (+36),
// for MPEG-4 those of the VOL in its payload, read from at most `volBytes`
// bytes from the VOL's start, for other types the frame's own (+27, +24);
// then the time and zone (SetRawFileHeaderTime). An MPEG-4 frame whose VOL
// is not found or not read leaves the two fields as they were.
void CompleteRawFileHeader(RawFileHeader& header, const uint8_t* frame, size_t size, size_t volBytes);

// Audio frames a writer still writes while it waits for a key frame after a
// change of video coding (G.726 is dropped with the video).
bool RawKeepsWhileWaiting(int frameType);

// What a writer counted, for the trailer it ends the file with.
struct RawFileTotals {
    uint32_t firstKeyTime = 0;
    uint32_t lastKeyTime = 0;
    uint32_t keyFrameCount = 1;  // 1 + key frames written; 0 counts as 1
    uint64_t bytesWritten = 0;   // from the header on
    uint32_t videoFrames = 0;
    uint8_t zoneIndex = 0;       // of the first key frame
    uint8_t daylight = 0;        // of the first key frame
};

// The trailer of a file with this header and these totals.
RawFileTrailer MakeRawFileTrailer(const RawFileHeader& header, const RawFileTotals& totals);

// True when 64 bytes are a file header (start code and the six markers).
bool IsRawFileHeader(const uint8_t* bytes, size_t length);
// True when 56 bytes (the file's last) are a trailer: start code and tag.
bool IsRawFileTrailer(const uint8_t* bytes, size_t length);

// The recorder's key-frame rule: MPEG-4 with an intra VOP (searching past
// B and S VOPs; a bare 44-byte frame counts), any JPEG, H.264 of exactly 44
// bytes or with an SPS right behind a four-byte start code.
bool IsRawKeyFrame(const uint8_t* frame, size_t length);

// Picture size by resolution code as the trailer records it (the fixed codes
// only; 0 x 0 for others).
void RawTrailerPictureSize(uint8_t code, uint32_t& width, uint32_t& height);

}  // namespace engine
