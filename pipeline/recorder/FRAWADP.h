// The RAW recorder: writes frames from the first key frame on into a RAW
// recording file with its 64-byte header and, at the stop, its trailer.
#pragma once

#include <cstdio>

#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"
#include "pipeline/recorder/BasFADP.h"

namespace recorder {

class CFRAWADP : public CBasFADP {
public:
    CFRAWADP() = default;
    ~CFRAWADP() override;

    void ResetFrameTime() override;
    bool StartRecord(const std::string& path, const uint8_t* header) override;
    bool StartRecord2(const std::string& path, const uint8_t* header) override;
    bool StopRecord(RecordSummary* summary) override;
    int WriteData(const uint8_t* frame, int length) override;
    uint32_t GetTotalFrameSize() override { return static_cast<uint32_t>(bytesWritten_); }

private:
    bool Open(const std::string& path, const uint8_t* header, bool makeFolders);
    void Reset();
    bool Write(const void* data, size_t n);
    void FillHeaderAtFirstKey(const uint8_t* frame, size_t size);

    std::FILE* file_ = nullptr;
    engine::RawFileHeader header_{};
    uint32_t firstKeyTime_ = 0;
    uint32_t lastKeyTime_ = 0;
    uint8_t zoneIndex_ = 0;
    int8_t daylight_ = 0;
    uint32_t videoFrames_ = 0;
    uint32_t sinceFlush_ = 0;
    bool started_ = false;
    uint32_t keyFrames_ = 1;
    uint64_t bytesWritten_ = 0;
    bool waiting_ = true;
    int previousVideoType_ = -1;
    media::FrameHeader lastVideo_{};
};

}  // namespace recorder
