// The AVI frame writer: the received compressed video stored unchanged in an
// AVI stream of its own coding (MPEG-4 Visual, Motion JPEG or H.264), with
// filler VOPs for missing MPEG-4 frames and repeated pictures for missing
// Motion JPEG frames, and the audio in one-second samples. Nothing is decoded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/MediaRecords.h"
#include "utility/export/AviStream.h"
#include "utility/export/ExportWriter.h"

namespace korvane {

class CMyAVIFrameWriter : public CExportWriter {
public:
    explicit CMyAVIFrameWriter(uint64_t fileSizeLimit = kExportFileSizeLimit);
    ~CMyAVIFrameWriter() override;

    bool Open(const char* path) override;
    bool OpenW(const uint16_t* path) override;
    bool Close() override;
    void SetOSDString(const uint16_t*) override {}
    int WriteData(int type, uint8_t* frame, int length) override;
    uint64_t GetTotalFrameSize() const override { return file_.BytesWritten(); }
    void SetStartTime(int64_t) override {}
    int64_t GetFileStartTime() const override { return 0; }
    int64_t GetFileEndTime() const override { return 0; }
    void FilterNoVideo(int) override {}
    int WriteBlankFrame(const media::FrameHeader&, int) override { return 0; }
    // AVI_ERROR_CODE_FILESIZE_OVER_LIMIT after a sample the full file refused, else 0.
    int GetLastErrorCode() const override { return error_; }
    void SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) override;
    void EnableWatermarking(int) override {}

private:
    bool OpenPath(const std::string& path);
    void ResetState();
    int WriteCompressedFrame(int type, const media::FrameHeader& header, std::span<const uint8_t> frame);
    int WriteAudioFrame(int type, std::span<const uint8_t> frame);
    int TakeAudioFrame(int type, const media::AudioFrameHeader& header, std::span<const uint8_t> payload);
    bool Store(std::span<const uint8_t> sample, uint32_t flags);
    int AudioResult(SampleResult result);

    CMyBaseAVIStream file_;
    CAudioIntake audioIntake_;
    CAudioTimeline audio_;
    int error_ = 0;
    bool firstFrame_ = true;
    bool needKey_ = true;
    int framesPerSecond_ = 30;
    int64_t clock_ = 0, frameTime_ = 0, firstTime_ = 0;
    int64_t slotsWritten_ = 0;
    int samples_ = 0;
    media::FrameHeader lastHeader_{}, firstHeader_{};
    std::vector<uint8_t> previous_;  // payload of the last frame, repeated for missing Motion JPEG frames
    // The stream's headers sent in frames of their own (parameter sets, SEI,
    // a VOL) since the last sample: they go in front of the next picture.
    std::vector<uint8_t> headers_;
    std::vector<uint8_t> joined_;  // that picture's frame with them
    bool audioFirst_ = true;
    CAudioRefusal audioRefusal_;
    void* callbackUser_ = nullptr;
    FrameTimeCallBack callback_ = nullptr;
};

}  // namespace korvane
