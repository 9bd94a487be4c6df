// The records and callback types of the NK* player functions: the source
// description, the window description and the twelve callbacks a host sets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/MediaRecords.h"

typedef struct _cairo cairo_t;

namespace pipeline::player {

#pragma pack(push, 1)

// The source description of NKSetNVRMediaConfig (2612 bytes, copied whole).
struct NvrMediaConfig {
    int32_t channel;
    int32_t playerMode;        // 2 to 5
    uint8_t streamId;
    char host[256];
    char path[1024];
    char user[256];
    char password[256];
    uint8_t padding1801[3];
    int32_t httpPort;
    int32_t rtspPort;
    char multicastGroup[16];
    int32_t multicastPort;
    uint16_t connectTimeout;   // seconds
    uint16_t padding1834;
    int32_t deviceId;
    char commandHost[256];
    char commandUser[256];
    char commandPassword[256];
    int32_t commandPort;       // 0: no device commands
};
static_assert(sizeof(NvrMediaConfig) == 2612);
static_assert(offsetof(NvrMediaConfig, httpPort) == 1804);
static_assert(offsetof(NvrMediaConfig, connectTimeout) == 1832);
static_assert(offsetof(NvrMediaConfig, deviceId) == 1836);
static_assert(offsetof(NvrMediaConfig, commandPort) == 2608);

// The header of a picture as drawn: the 40-byte bitmap information header
// (negative height: rows top-down) and 4 spare bytes.
struct PictureInfo {
    uint32_t headerSize;   // 40
    int32_t width;
    int32_t height;
    uint16_t planes;       // 1
    uint16_t bitCount;     // 24 or 32
    uint32_t compression;  // 0
    uint32_t imageSize;
    int32_t xPixelsPerMeter;
    int32_t yPixelsPerMeter;
    uint32_t colorsUsed;
    uint32_t colorsImportant;
    uint32_t spare;
};
static_assert(sizeof(PictureInfo) == 44);

#pragma pack(pop)

struct Window;  // a host's drawing target, opaque to the player

// NKSetRenderInfo: the window and the video rectangle in it (client pixels).
// The window is a pointer here, so the record is 32 bytes on 64-bit hosts.
struct RenderInfo {
    int32_t reserved;
    void* window;
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

using NetworkLossCallBack = int (*)(void* user);
using DICallBack = void (*)(void* user, int input1, int input2);
using MotionVectorCallBack = void (*)(void* user);
using MotionCallBack = void (*)(void* user, int regionBits, int pir);
using VideoLossCallBack = void (*)(void* user, int channelBits);
using RawDataCallBack = void (*)(void* user, int type, const media::FrameHeader* frame, int length);
using ImageCallBack = void (*)(void* user, const media::FrameHeader* frame, const PictureInfo* info,
                               const void* bits, int size, int width, int height);
using AfterRenderCallBack = int (*)(void* user, cairo_t* context);
using TimeCodeCallBack = int (*)(void* user, int64_t utcSeconds, int milliseconds, int zoneMinutes,
                                 int daylightMinutes);
using ResolutionChangeCallBack = void (*)(void* user, int resolutionCode, int width, int height);
using FisheyeResolutionChangeCallBack = void (*)(void* user, int width, int height);

}  // namespace pipeline::player
