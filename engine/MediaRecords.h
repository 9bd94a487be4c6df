// The fixed binary records that cross the X* functions, the frame stream of
// every adapter and the RAW recording file. Outside hosts read and fill them
// byte by byte: every offset and width is part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

constexpr uint8_t kFrameStartCode[4] = {0x00, 0x00, 0x01, 0xB2};
constexpr uint32_t kFrameStartCodeValue = 0xB2010000u;  // little-endian read of the bytes

enum FrameType : uint8_t {
    kFrameEvent = 0,
    kFrameMpeg4 = 1,
    kFramePcm = 2,
    kFramePcmLE = 3,
    kFrameJpeg = 4,
    kFrameH264 = 5,
    kFrameG711A = 6,
    kFrameG711U = 7,
    kFrameG726_24 = 8,
    kFrameG726_32 = 9,
};

#pragma pack(push, 1)

// 44 bytes; the payload follows. The first 12 bytes are the Head, the rest
// the Data.
struct FrameHeader {
    uint8_t startCode[4];     // 00 00 01 B2
    uint8_t Type;             // FrameType
    uint8_t zero5[3];
    uint32_t length;          // 32 + payload length
    uint32_t Time;            // UTC seconds
    uint8_t zone;             // time-zone index (255: no row)
    uint8_t source17;         // builders write 1
    uint8_t source18;         // builders write 0
    uint8_t source19;         // builders write 3
    uint32_t sequence;
    uint8_t Resolution;
    uint8_t streamSetting;    // vendor 1.0 streams
    uint8_t rateMode;         // vendor 1.0 streams; non-zero: FpsNum is 30
    uint8_t FpsNum;
    int32_t tsSeconds;        // TS: UTC seconds (same instant as Time)
    int32_t tsMicroseconds;   // TS: microseconds; +34..+35 overlap: see eventKind
    uint8_t eventBits;        // +36
    uint8_t zero37[5];
    int8_t daylight;          // +42 minutes
    uint8_t flags;            // +43
};

#pragma pack(pop)

static_assert(sizeof(FrameHeader) == 44);
static_assert(offsetof(FrameHeader, Time) == 12);
static_assert(offsetof(FrameHeader, Resolution) == 24);
static_assert(offsetof(FrameHeader, tsSeconds) == 28);
static_assert(offsetof(FrameHeader, eventBits) == 36);
static_assert(offsetof(FrameHeader, flags) == 43);

constexpr size_t kFrameHeadSize = 12;
constexpr size_t kFrameHeaderSize = sizeof(FrameHeader);

// True when the first four bytes are the frame start code.
inline bool HasFrameStartCode(const void* bytes, size_t length) {
    return bytes && length >= 4 && std::memcmp(bytes, kFrameStartCode, 4) == 0;
}

}  // namespace engine
