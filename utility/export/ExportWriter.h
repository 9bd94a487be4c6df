// The export writers: three kinds of file writer fed with the engine's frames
// (a FrameHeader or AudioFrameHeader followed by its payload). Each carries
// its own fisheye view state, so that dewarping is set through the same
// handle as everything else.
#pragma once

#include <cstdint>
#include <memory>

#include "base/MediaRecords.h"
#include "pipeline/fisheye/FishEyeViews.h"

namespace korvane {

// Called by the AVI export writer for every blank picture it puts into a gap,
// with its clock before that picture.
using FrameTimeCallBack = void (*)(void* user, int64_t utcSeconds, int milliseconds);

enum ExportWriterType : int {
    kRawExportWriter = 0,       // RAW recording file, frames unchanged
    kAviFrameExportWriter = 1,  // AVI of the received compressed video, plus audio
    kAviExportWriter = 2,       // AVI of decoded, stamped, re-encoded Motion JPEG, plus audio
};

// Reasons of the AVI export writer's last failed WriteData; every WriteData
// first resets the code to kAviErrorNone.
enum AviExportError : int {
    kAviErrorNone = 0,
    kAviErrorVideoStream = 1,
    kAviErrorAudioStream = 2,
    kAviErrorCodecOpen = 10,
    kAviErrorDecode = 11,
    kAviErrorEncode = 12,
    AVI_ERROR_CODE_FILESIZE_OVER_LIMIT = 100,
    kAviErrorDewarpPrepare = 300,
    kAviErrorDewarp = 301,
};

// A file passing this size is rolled over to the next one.
inline constexpr uint64_t kExportFileSizeLimit = 0x79FFFFFF;

class CExportWriter : public pipeline::CFishEye {
public:
    ~CExportWriter() override = default;

    // `path` is UTF-8 and may be a mapped drive path ("C:\..."); OpenW takes a
    // zero-terminated UTF-16 path.
    virtual bool Open(const char* path) = 0;
    virtual bool OpenW(const uint16_t* path) = 0;
    // Finishes the file; false when what that still had to write could not
    // be written (the file is then not whole).
    virtual bool Close() = 0;
    virtual void SetOSDString(const uint16_t* text) = 0;
    // 1 when the frame was taken (or ignored by rule), 0 on failure. The RAW
    // writer may mark the frame's flags byte in the caller's buffer.
    virtual int WriteData(int type, uint8_t* frame, int length) = 0;
    virtual uint64_t GetTotalFrameSize() const = 0;
    virtual void SetStartTime(int64_t microseconds) = 0;
    virtual int64_t GetFileStartTime() const = 0;
    virtual int64_t GetFileEndTime() const = 0;
    virtual void FilterNoVideo(int on) = 0;
    virtual int WriteBlankFrame(const media::FrameHeader& header, int keyFlag) = 0;
    virtual int GetLastErrorCode() const = 0;
    virtual void SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) = 0;
    virtual void EnableWatermarking(int on) = 0;
};

// One maker per kind, each defined beside its class.
std::unique_ptr<CExportWriter> NewRawWriter();
std::unique_ptr<CExportWriter> NewAviFrameWriter();
std::unique_ptr<CExportWriter> NewAviWriter();

}  // namespace korvane
