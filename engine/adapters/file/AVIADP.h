// The AVI file adapter (media type 60): plays the video of an AVI file (the
// recorder's, an export, or any camera clip) through the adapter interface,
// each sample behind a frame header whose times are made up from the wall
// clock and the stream's frame rate.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/adapters/file/FilePlaybackADP.h"
#include "platform/avi/AviFile.h"

namespace engine {

// Opens an AVI file, picks its video and audio streams and hands out the
// video samples by index, forwards and backwards.
class CAviReader {
public:
    CAviReader() = default;
    CAviReader(const CAviReader&) = delete;
    CAviReader& operator=(const CAviReader&) = delete;

    void SetMediaConfig(const MediaConfig& config) { config_ = config; }
    void SetVideoConfig(const VideoConfig& config) { videoConfig_ = config; }
    const VideoConfig& GetVideoConfig() const { return videoConfig_; }

    bool Open();
    void Close();

    // Copying forms need a buffer that holds the header and the sample; a
    // shorter one fails the read (0) without moving.
    int NextFrame(int* type, void* buffer, int size);
    int NextFrameInPlace(int* type, FrameHeader** frame, int* capacity);
    int PrevFrame(int* type, void* buffer, int size);
    int PrevFrameInPlace(int* type, FrameHeader** frame, int* capacity);
    int NextKeyFrame(void* buffer, int size);
    int NextKeyFrameInPlace(FrameHeader** frame, int* capacity);
    int PrevKeyFrame(void* buffer, int size);
    int PrevKeyFrameInPlace(FrameHeader** frame, int* capacity);

    int FrameType() const { return frameType_; }
    int FrameRate() const { return frameRate_; }
    bool HasVideo() const { return video_ >= 0; }
    bool HasAudio() const { return audio_ >= 0; }
    int64_t AudioLength() const { return audioEnd_ - audioFirst_; }

private:
    // Reads the sample one step away (+1 or -1) into the frame buffer behind a
    // made-up header; its length, 0 when there is none or it cannot be read.
    int Step(int direction);
    int KeyStep(int direction);
    int CopyOut(int length, int* type, void* buffer, int size);
    int InPlace(int length, int* type, FrameHeader** frame, int* capacity);
    bool IsKey(int64_t sample, int length) const;

    MediaConfig config_{};
    VideoConfig videoConfig_{};
    platform::avi::AviReader file_;
    int video_ = -1;
    int64_t first_ = 0;
    int64_t end_ = 0;
    // The sample handed out last; first_ - 1 before any.
    int64_t shown_ = 0;
    int audio_ = -1;
    int64_t audioFirst_ = 0;
    int64_t audioEnd_ = 0;
    int frameType_ = 0;
    int resolution_ = -1;
    int palFlag_ = 0;
    int frameRate_ = 0;
    int64_t timeSeconds_ = 0;  // 0: not started
    int64_t timeMicros_ = 0;
    std::unique_ptr<uint8_t[]> frameBuffer_;
    size_t frameCapacity_ = 0;
};

// Frames and key frames come from the shared file playback operations; an
// AVI file keeps no recording times, so those answer as the adapter base.
class CAVIADP : public CFilePlaybackADP<CAviReader> {
public:
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;

private:
    void* controlUser_ = nullptr;
    ControlDataCallBack controlCallback_ = nullptr;
};

// Resolution code of a picture size as AVI playback names it; -1 for sizes
// without one.
int AviResolutionCode(int width, int height);

}  // namespace engine
