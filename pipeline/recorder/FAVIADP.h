// The AVI recorder: the video from its first key frame on, and the audio
// that comes with it, into an AVI file that desktop players and the AVI
// playback adapter read.
#pragma once

#include "base/MediaRecords.h"
#include "pipeline/recorder/BasFADP.h"
#include "pipeline/recorder/MyAVIStream.h"

namespace recorder {

class CFAVIADP : public CBasFADP {
public:
    CFAVIADP() = default;
    ~CFAVIADP() override;

    void ResetFrameTime() override;
    bool StartRecord(const std::string& path, const uint8_t* header) override;
    bool StartRecord2(const std::string& path, const uint8_t* header) override;
    bool StopRecord(RecordSummary* summary) override;
    int WriteData(const uint8_t* frame, int length) override;
    uint32_t GetTotalFrameSize() override { return static_cast<uint32_t>(stream_.BytesWritten()); }

private:
    bool StartVideo(const uint8_t* frame, size_t size);
    void Reset();

    CMyAVIStream stream_;
    uint32_t firstTime_ = 0;
    uint32_t lastTime_ = 0;
    int32_t marker_ = 0;
    uint32_t keyFrames_ = 0;
    int frameRate_ = 0;
    int width_ = 0;
    int height_ = 0;
    uint32_t frameCount_ = 0;
    uint8_t zoneIndex_ = 0;
    int8_t daylight_ = 0;
    int resolution_ = 0;
    int frameType_ = 0;
    bool videoNotStarted_ = true;
    bool audioNotCreated_ = true;
    bool sawTimedVideo_ = false;
    std::string path_;
    media::FrameHeader lastVideo_{};
};

}  // namespace recorder
