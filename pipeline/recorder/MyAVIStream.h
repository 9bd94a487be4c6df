// The AVI recorder's streams: one video stream timed by a fixed rate, with
// filler samples where frames are missing so that the file plays at the
// pace it was recorded, and one audio stream written in one-second chunks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/avi/AviFile.h"

namespace recorder {

class CMyAVIStream {
public:
    CMyAVIStream();

    bool Open(const std::string& path);
    bool IsOpen() const { return file_.IsOpen(); }
    // Stream rate = frame rate + 1; handler DX50, MJPG or H264 by frame type.
    bool CreateVideoStream(int frameRate, int frameType, int bitDepth, int width, int height);
    // PCM (types 2, 3), A-law (6) or mu-law (7) at 8000 samples per second.
    bool CreateAudioStream(int audioType);
    int AudioType() const { return audioStream_ >= 0 ? audioType_ : 0; }
    void WriteVideo(int64_t seconds, int64_t microseconds, std::span<const uint8_t> data, uint32_t flags);
    void WriteAudio(int64_t second, std::span<const uint8_t> data);
    // The next video frame starts a new timeline.
    void ResetTime();
    void Close();

    uint64_t BytesWritten() const { return file_.BytesWritten(); }

private:
    void WriteFillers(int64_t count);

    platform::avi::AviWriter file_;
    int width_ = 0;
    int height_ = 0;
    int bitDepth_ = 24;
    double streamRate_ = 0;
    int videoStream_ = -1;
    int audioStream_ = -1;
    int videoType_ = 0;
    int audioType_ = 3;
    // Video timeline: the first frame's time and the sample it went to.
    bool haveBase_ = false;
    int64_t baseMs_ = 0;
    int64_t baseSample_ = 0;
    int64_t lastSample_ = -1;  // index of the last video sample written
    int64_t audioSecond_ = 0;
    std::vector<uint8_t> lastFrame_;  // MJPG fillers repeat it
    std::vector<uint8_t> audioChunk_;
    size_t audioFill_ = 0;
    size_t chunkSize_ = 16000;
};

}  // namespace recorder
