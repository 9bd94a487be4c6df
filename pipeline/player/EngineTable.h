// The streaming-engine calls the player makes, as a table bound to the
// engine's own adapter functions: the player reaches its adapter only
// through it, and unbinding it leaves every call a no-op.
#pragma once

#include "base/MediaRecords.h"

namespace pipeline::player {

struct EngineTable {
    void* (*XCreate)(int version, int mediaType, int relayFlag) = nullptr;
    void (*XSetMediaConfig4)(void* adapter, const media::MediaConfig* config) = nullptr;
    bool (*XConnect)(void* adapter) = nullptr;
    bool (*XStartStreaming)(void* adapter) = nullptr;
    void (*XStopStreaming)(void* adapter) = nullptr;
    int (*XGetXSession)(void* adapter) = nullptr;
    int (*XGetNextFrame2)(void* adapter, int* type, media::FrameHeader** frame, int* capacity) = nullptr;
    void (*XDisconnect)(void* adapter) = nullptr;
    void (*XExit)(void* adapter) = nullptr;

    // Fills every entry with the engine's function of that name; 1.
    int Load();
    void Unbind() { *this = EngineTable{}; }
};

}  // namespace pipeline::player
