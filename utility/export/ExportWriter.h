// The export writers: three kinds of file writer fed with the engine's frames
// (a FrameHeader or AudioFrameHeader followed by its payload). Each carries
// its own fisheye view state, so that dewarping is set through the same
// handle as everything else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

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

// Sound a writer took but could not store in its file (the file reached
// its size limit): each piece as stored (`type` 3 PCM little-endian, 6 or 7
// G.711) at its own time, in microseconds.
struct SoundPiece {
    int type = 0;
    int64_t time = 0;
    std::vector<uint8_t> bytes;
};
struct CarriedSound {
    std::vector<SoundPiece> pieces;
    // The audio frame whose write was refused last: what it still had to
    // store is among the pieces, so that frame tried again adds nothing.
    int refusedType = 0;
    std::vector<uint8_t> refusedFrame;
};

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
    // After Close: the sound the file could not take (none by default).
    virtual CarriedSound TakeUnstoredSound() { return {}; }
    // Before the first frame: the sound the file before could not take. It
    // goes into this file at its own time once the first picture is there
    // (that picture then stands from the sound's start), and sound handed in
    // before that picture waits with it.
    virtual void CarrySound(CarriedSound sound) { (void)sound; }
};

// One maker per kind, each defined beside its class.
std::unique_ptr<CExportWriter> NewRawWriter();
std::unique_ptr<CExportWriter> NewAviFrameWriter();
std::unique_ptr<CExportWriter> NewAviWriter();

}  // namespace korvane
