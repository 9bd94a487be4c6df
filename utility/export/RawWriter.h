// The RAW export writer: the engine's frames unchanged in a RAW recording
// file (the engine's file records), started at the first key frame at or
// after the export's start, with header-only filler frames over gaps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"
#include "utility/export/ExportWriter.h"

namespace korvane {

class CMyRAWWriter final : public CExportWriter {
public:
    CMyRAWWriter();
    ~CMyRAWWriter() override;

    // Creates missing folders of the path first; a file standing where a
    // folder should be fails the open (it is never deleted).
    bool Open(const char* path) override;
    bool OpenW(const uint16_t* path) override;
    bool Close() override;
    void SetOSDString(const uint16_t*) override {}
    // 0 when no file is open or the file refused bytes, else 1. A frame
    // shorter than its header or than its own length field is dropped (1).
    int WriteData(int type, uint8_t* frame, int length) override;
    uint64_t GetTotalFrameSize() const override { return bytesWritten; }
    void SetStartTime(int64_t microseconds) override { startTime = microseconds; }
    int64_t GetFileStartTime() const override { return firstWritten; }
    int64_t GetFileEndTime() const override { return lastWritten; }
    void FilterNoVideo(int on) override { gapFilter = on; }
    int WriteBlankFrame(const media::FrameHeader&, int) override { return 0; }
    int GetLastErrorCode() const override { return 0; }
    void SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) override {
        callbackUser = user;
        frameTimeCallback = callback;
    }
    void EnableWatermarking(int) override {}

private:
    bool OpenMapped(const std::string& path);
    void Reset();
    bool Write(const void* data, size_t n);
    void StartFile(const uint8_t* frame, size_t size);

    std::FILE* file = nullptr;
    bool writeFailed = false;  // the file refused bytes once: the file is damaged from there on
    engine::RawFileHeader header{};
    bool headerWritten = false;
    bool waitForKey = true;
    media::FrameHeader lastHeader{};
    uint64_t bytesWritten = 0;
    uint32_t videoFrames = 0;
    int flushCounter = 0;
    uint32_t keyCounter = 1;
    uint32_t firstUtc = 0;
    uint32_t lastKeyUtc = 0;
    uint8_t zoneIndex = 0;
    uint8_t daylightMinutes = 0;
    int64_t startTime = 0;
    int gapFilter = 0;
    int64_t lastVideoTime = 0;
    int64_t firstWritten = 0;
    int64_t lastWritten = 0;
    void* callbackUser = nullptr;
    FrameTimeCallBack frameTimeCallback = nullptr;
};

}  // namespace korvane
