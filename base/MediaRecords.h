// The fixed binary records that cross the X* functions, the frame stream of
// every adapter and the RAW recording file. Outside hosts read and fill them
// byte by byte: every offset and width is part of the interface, so every
// record is packed, little-endian, and pinned by static_asserts below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace media {

constexpr uint8_t kFrameStartCode[4] = {0x00, 0x00, 0x01, 0xB2};
constexpr uint32_t kFrameStartCodeValue = 0xB2010000u;  // little-endian read of the bytes

enum FrameType : uint8_t {
    kFrameEvent = 0,
    kFrameMpeg4 = 1,
    kFramePcm = 2,     // 16-bit PCM; played as little-endian like type 3
    kFramePcmLE = 3,   // 16-bit PCM, the HTTP receiver's "audio/pcm"
    kFrameJpeg = 4,
    kFrameH264 = 5,
    kFrameG711A = 6,
    kFrameG711U = 7,
    kFrameG726_24 = 8,
    kFrameG726_32 = 9,
};

inline bool IsAudioFrameType(int type) {
    return type == kFramePcm || type == kFramePcmLE || (type >= kFrameG711A && type <= kFrameG726_32);
}
inline bool IsVideoFrameType(int type) {
    return type == kFrameMpeg4 || type == kFrameJpeg || type == kFrameH264;
}

// Event kinds (FrameHeader bytes 34-35 of type-0 frames).
enum EventKind : uint16_t {
    kEventDigitalInput1 = 51,
    kEventDigitalInput2 = 52,
    kEventVideoLoss = 56,
    kEventMotion = 57,
};

// FrameHeader byte 43.
constexpr uint8_t kFrameFlagHeaderOnly = 0x02;  // no picture follows
constexpr uint8_t kFrameFlagTimeReset = 0x03;   // both bits: recorder's time-reset marker

#pragma pack(push, 1)

// 44 bytes; the payload follows. The first 12 bytes are the Head (start code,
// type, length), the remaining 32 the Data.
//
// Two readers of this record describe bytes 26, 32-35 and 43 differently;
// one layout serves both:
// - bytes 32-35 are the signed microseconds of TS; event frames (type 0) put
//   their event kind in bytes 34-35, i.e. the high half of that field. Event
//   frames carry no sub-second time, so EventKind()/SetEventKind() read and
//   write those two bytes and nothing reads microseconds of an event frame.
// - byte 26 is the vendor 1.0 frame-rate mode; a non-zero value also tells
//   readers that FpsNum is meaningful ("stream parameter" for the others).
// - byte 43: bit 1 alone marks a header-only frame; bits 0 and 1 together are
//   the recorder's time-reset marker (a reader that looks only at bit 0 sees
//   it as well, since writers set both).
struct FrameHeader {
    struct TimeStamp {
        int32_t seconds;
        int32_t microseconds;
    };

    uint8_t startCode[4];     // 00 00 01 B2
    uint8_t Type;             // FrameType
    uint8_t zero5[3];
    uint32_t length;          // bytes after the 12-byte Head: 32 + payload length
    uint32_t Time;            // UTC seconds
    uint8_t zone;             // time-zone index (255: no row)
    uint8_t source17;         // builders write 1
    uint8_t source18;         // builders write 0
    uint8_t source19;         // builders write 3
    uint32_t sequence;
    uint8_t Resolution;       // resolution code
    uint8_t streamSetting;    // vendor 1.0 streams; 0 otherwise
    uint8_t rateMode;         // vendor 1.0 frame-rate mode; non-zero: FpsNum valid (30)
    uint8_t FpsNum;
    TimeStamp TS;             // same instant as Time; +34..+35 double as the event kind
    uint8_t eventBits;        // +36, event frames only
    uint8_t zero37[5];
    int8_t daylight;          // +42, minutes
    uint8_t flags;            // +43

    uint16_t EventKind() const {
        uint16_t kind;
        std::memcpy(&kind, reinterpret_cast<const uint8_t*>(this) + 34, 2);
        return kind;
    }
    void SetEventKind(uint16_t kind) { std::memcpy(reinterpret_cast<uint8_t*>(this) + 34, &kind, 2); }
    bool IsHeaderOnly() const { return (flags & kFrameFlagHeaderOnly) != 0; }
    bool IsTimeReset() const { return (flags & kFrameFlagTimeReset) == kFrameFlagTimeReset; }
};

// 28 bytes; the payload follows at 28.
struct AudioFrameHeader {
    uint8_t startCode[4];
    uint8_t Type;             // 2, 3, 6 to 9
    uint8_t zero5[3];
    uint32_t length;          // 16 + payload length
    uint32_t seconds;         // UTC
    int32_t microseconds;
    uint8_t zero20[8];
};

// The source description handed to XSetMediaConfig4 (1864 bytes).
struct MediaConfig {
    int32_t mediaType;
    uint8_t channel;          // 0: single-channel device (no CHANNEL in CGI commands)
    uint8_t streamNumber;
    uint8_t videoTrack;       // SDP video track from 1; minus 1 also the control link's stream
    uint8_t audioTrack;
    char host[256];
    char multicastGroup[16];
    char path[1024];          // URI path and query, or a file path
    char user[256];
    char password[256];
    int32_t loginPort;        // vendor TCP 1.0 login link
    int32_t streamPort;       // vendor TCP 2.0 default 6002
    int32_t controlPort;      // vendor TCP 2.0 default 6001
    int32_t multicastPort;
    uint8_t reserved1832[8];
    int32_t httpPort;         // default 80
    int32_t rtspPort;
    uint8_t reserved1848[8];
    uint16_t connectTimeout;  // seconds
    uint16_t receiveTimeout;  // seconds; the HTTP receiver uses 5 below 1
    uint16_t loginParameter;  // passed unchanged into the vendor TCP 2.0 login
    uint8_t jpegLayout;       // RTSP adapters
    uint8_t reserved1863;
};

// Camera settings (XGetVideoConfig / XSetVideoConfig), 32 bytes.
struct VideoConfig {
    int32_t standard;         // 0 "N" family, 1 "P" family
    int32_t resolution;       // resolution code
    int32_t bitRate;          // bit-rate code (0 "28K" ... 12 "3M")
    int32_t brightness;
    int32_t contrast;
    int32_t saturation;
    int32_t hue;
    int32_t frameRate;
};

// Motion settings, 68 bytes.
struct MotionInfo {
    struct Region {
        int32_t left, top, width, height;
    };
    int32_t enabled;          // 1 on, anything else off
    int32_t regionCount;      // 1 to 3
    Region regions[3];
    int32_t sensitivity[3];
};

// Relay server login (XSetEngineConfig2), 392 bytes.
struct EngineConfig {
    char user[64];
    char password[64];
    char host[256];
    int32_t streamPort;
    int32_t controlPort;
};

// Short relay login (XSetEngineConfig), 56 bytes.
struct EngineConfigShort {
    char user[16];
    char password[16];
    char host[16];
    int32_t streamPort;
    int32_t controlPort;
};

// The 64-byte information block of a recording source (XGetRawFileInfo3).
struct RawFileInfoBlock {
    int64_t beginTime;        // Time of the first frame, UTC
    int64_t endTime;          // Time of the last frame, UTC
    int32_t beginTsSeconds;
    int32_t beginTsMicroseconds;
    int32_t endTsSeconds;
    int32_t endTsMicroseconds;
    int32_t beginZoneMinutes;
    int32_t beginDaylight;
    int32_t endZoneMinutes;
    int32_t endDaylight;
    int32_t keyFrameCount;    // from the trailer: 1 + key frames written; 0 without trailer
    int32_t reserved52;
    int64_t fileSize;
};

// The 80-byte file summary of XGetRawFileInfo2.
struct RawFileInfo {
    int64_t beginTime;
    int64_t endTime;
    int32_t beginZoneMinutes;
    int32_t beginDaylight;
    int32_t endZoneMinutes;
    int32_t endDaylight;
    int32_t keyFrameCount;
    int32_t reserved36;
    int64_t fileSize;
    uint8_t reserved48[32];
};

// The 28-byte video summary of a recording file (XGetVideoConfig3).
struct RawVideoSummary {
    uint8_t frameType;        // of the first key frame
    uint8_t zero1[3];
    int32_t width;
    int32_t height;
    uint16_t headerValue28;   // the 16-bit value at file offset 28
    uint8_t zero14[10];
    uint16_t frameRate;
    uint8_t zero26[2];
};

#pragma pack(pop)

// Argument of XSendCommand. It carries two pointers, so its layout is the
// natural C layout of these five fields on the target (not packed): 20 bytes
// on 32-bit targets; on x86-64 the pointers are 8 bytes wide and aligned, so
// code at 0, data at 8, dataLength at 16, answer at 24, answerSize at 32,
// 40 bytes in all — what a C host declaring the same fields gets.
struct CommandRecord {
    uint32_t code;
    const void* data;         // most setting commands: a 32-bit integer
    uint32_t dataLength;
    void* answer;             // caller buffer for the answer, or null
    uint32_t answerSize;      // in: buffer size; out: answer bytes stored (0 on failure)
};

static_assert(sizeof(FrameHeader) == 44);
static_assert(offsetof(FrameHeader, Type) == 4);
static_assert(offsetof(FrameHeader, length) == 8);
static_assert(offsetof(FrameHeader, Time) == 12);
static_assert(offsetof(FrameHeader, zone) == 16);
static_assert(offsetof(FrameHeader, sequence) == 20);
static_assert(offsetof(FrameHeader, Resolution) == 24);
static_assert(offsetof(FrameHeader, rateMode) == 26);
static_assert(offsetof(FrameHeader, FpsNum) == 27);
static_assert(offsetof(FrameHeader, TS) == 28);
static_assert(offsetof(FrameHeader, eventBits) == 36);
static_assert(offsetof(FrameHeader, daylight) == 42);
static_assert(offsetof(FrameHeader, flags) == 43);

static_assert(sizeof(AudioFrameHeader) == 28);
static_assert(offsetof(AudioFrameHeader, seconds) == 12);
static_assert(offsetof(AudioFrameHeader, microseconds) == 16);

static_assert(sizeof(MediaConfig) == 1864);
static_assert(offsetof(MediaConfig, host) == 8);
static_assert(offsetof(MediaConfig, multicastGroup) == 264);
static_assert(offsetof(MediaConfig, path) == 280);
static_assert(offsetof(MediaConfig, user) == 1304);
static_assert(offsetof(MediaConfig, password) == 1560);
static_assert(offsetof(MediaConfig, loginPort) == 1816);
static_assert(offsetof(MediaConfig, multicastPort) == 1828);
static_assert(offsetof(MediaConfig, httpPort) == 1840);
static_assert(offsetof(MediaConfig, rtspPort) == 1844);
static_assert(offsetof(MediaConfig, connectTimeout) == 1856);
static_assert(offsetof(MediaConfig, receiveTimeout) == 1858);
static_assert(offsetof(MediaConfig, loginParameter) == 1860);
static_assert(offsetof(MediaConfig, jpegLayout) == 1862);

static_assert(sizeof(VideoConfig) == 32);
static_assert(sizeof(MotionInfo) == 68);
static_assert(offsetof(MotionInfo, sensitivity) == 56);
static_assert(sizeof(EngineConfig) == 392);
static_assert(offsetof(EngineConfig, streamPort) == 384);
static_assert(sizeof(EngineConfigShort) == 56);
static_assert(offsetof(EngineConfigShort, streamPort) == 48);

static_assert(sizeof(RawFileInfoBlock) == 64);
static_assert(offsetof(RawFileInfoBlock, beginZoneMinutes) == 32);
static_assert(offsetof(RawFileInfoBlock, keyFrameCount) == 48);
static_assert(offsetof(RawFileInfoBlock, fileSize) == 56);
static_assert(sizeof(RawFileInfo) == 80);
static_assert(offsetof(RawFileInfo, keyFrameCount) == 32);
static_assert(offsetof(RawFileInfo, fileSize) == 40);
static_assert(sizeof(RawVideoSummary) == 28);
static_assert(offsetof(RawVideoSummary, headerValue28) == 12);
static_assert(offsetof(RawVideoSummary, frameRate) == 24);

static_assert(offsetof(CommandRecord, code) == 0);
static_assert(sizeof(void*) == 8 ? (offsetof(CommandRecord, data) == 8 && offsetof(CommandRecord, dataLength) == 16 &&
                                    offsetof(CommandRecord, answer) == 24 && offsetof(CommandRecord, answerSize) == 32 &&
                                    sizeof(CommandRecord) == 40)
                                 : (offsetof(CommandRecord, data) == 4 && offsetof(CommandRecord, answerSize) == 16 &&
                                    sizeof(CommandRecord) == 20));

constexpr size_t kFrameHeadSize = 12;
constexpr size_t kFrameHeaderSize = sizeof(FrameHeader);
constexpr size_t kAudioFrameHeaderSize = sizeof(AudioFrameHeader);

// Largest frame any source may hand out (Head included); a peer or file that
// announces more is refused before a buffer is sized for it.
constexpr size_t kMaxFrameSize = 8u << 20;
// Absolute ceiling for any buffer sized from outside input.
constexpr size_t kMaxBufferSize = 64u << 20;

// True when the first four bytes are the frame start code.
inline bool HasFrameStartCode(const void* bytes, size_t length) {
    return bytes && length >= 4 && std::memcmp(bytes, kFrameStartCode, 4) == 0;
}

// Zeroes the target, then copies each 16-byte text into the start of its long
// field and the two ports into their places.
inline void ExpandEngineConfig(EngineConfig& target, const EngineConfigShort& source) {
    std::memset(&target, 0, sizeof target);
    std::memcpy(target.user, source.user, sizeof source.user);
    std::memcpy(target.password, source.password, sizeof source.password);
    std::memcpy(target.host, source.host, sizeof source.host);
    target.streamPort = source.streamPort;
    target.controlPort = source.controlPort;
}

// Fills the 80-byte summary from a source's 64-byte block; nothing is copied
// (false) while the begin or the end time is 0.
inline bool RawFileInfoFromBlock(RawFileInfo& info, const RawFileInfoBlock& block) {
    if (block.beginTime == 0 || block.endTime == 0) return false;
    info.beginTime = block.beginTime;
    info.endTime = block.endTime;
    info.beginZoneMinutes = block.beginZoneMinutes;
    info.beginDaylight = block.beginDaylight;
    info.endZoneMinutes = block.endZoneMinutes;
    info.endDaylight = block.endDaylight;
    info.keyFrameCount = block.keyFrameCount;
    info.fileSize = block.fileSize;
    return true;
}

// Fills start code, type and length of a header; the caller fills the rest
// (or calls FillFrameHeaderTime from FrameHelpers.h).
inline void InitFrameHeader(FrameHeader& header, uint8_t type, uint32_t payloadLength) {
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.startCode, kFrameStartCode, 4);
    header.Type = type;
    header.length = 32u + payloadLength;
    header.source17 = 1;
    header.source18 = 0;
    header.source19 = 3;
}

inline void InitAudioFrameHeader(AudioFrameHeader& header, uint8_t type, uint32_t payloadLength) {
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.startCode, kFrameStartCode, 4);
    header.Type = type;
    header.length = 16u + payloadLength;
}

}  // namespace media
