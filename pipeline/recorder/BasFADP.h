// The recorder interface behind every F* handle: a RAW or an AVI file is
// started, fed frames as the engine hands them out, and stopped with a
// summary of what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace recorder {

#pragma pack(push, 1)
// What FStopRecord reports (32 bytes); the AVI recorder leaves the fields
// it does not fill as the caller had them.
struct RecordSummary {
    uint32_t firstTime;     // Time of the first key frame
    uint32_t lastTime;      // RAW: of the last key frame; AVI: of the last video frame
    uint8_t zoneIndex;      // of the first key frame
    uint8_t zone9[3];       // RAW: 0; AVI: left as they were
    int32_t keyOrMarker;    // RAW: key-frame count; AVI: the first key frame's marker
    uint32_t videoFrames;   // RAW: video frames written; AVI: 1 + video frames written
    uint32_t reserved20;    // RAW: 0; AVI: left as it was
    uint64_t bytes;         // RAW: bytes written with the trailer; AVI: size of the file
};
#pragma pack(pop)
static_assert(sizeof(RecordSummary) == 32);
static_assert(offsetof(RecordSummary, keyOrMarker) == 12);
static_assert(offsetof(RecordSummary, bytes) == 24);

class CBasFADP {
public:
    CBasFADP() = default;
    CBasFADP(const CBasFADP&) = delete;
    CBasFADP& operator=(const CBasFADP&) = delete;
    virtual ~CBasFADP() = default;

    virtual void ResetFrameTime() = 0;
    // `path` is UTF-8; drive paths ("D:\rec\a.raw") are mapped under the
    // drive root. `header` is the 64-byte RAW file header template.
    virtual bool StartRecord(const std::string& path, const uint8_t* header) = 0;
    virtual bool StartRecord2(const std::string& path, const uint8_t* header) = 0;
    virtual bool StopRecord(RecordSummary* summary) = 0;
    // One frame (FrameHeader + payload) of `length` bytes.
    virtual int WriteData(const uint8_t* frame, int length) = 0;
    virtual uint32_t GetTotalFrameSize() = 0;
};

// The bytes of a frame as its own header counts them (12 + length field);
// 0 when it lacks the frame start code, the caller's buffer is shorter than
// the frame or it is shorter than `minimum`, or the frame is larger than any
// source may hand out. A frame written short or without its start code would
// leave the rest of a RAW file unreadable.
size_t CheckedFrameSize(const uint8_t* frame, int length, size_t minimum);

}  // namespace recorder
