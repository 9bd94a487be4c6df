// Reads a RAW recording file from disk: finds where its frames begin and end,
// works out begin and end times by bounded scans, steps forwards and
// backwards by frame and key frame, and seeks by time through a sparse
// per-second index of key-frame positions that fills while the file is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"

namespace engine {

using namespace media;

class CRawFileReader {
public:
    CRawFileReader() = default;
    ~CRawFileReader();
    CRawFileReader(const CRawFileReader&) = delete;
    CRawFileReader& operator=(const CRawFileReader&) = delete;

    void SetMediaConfig(const MediaConfig& config) { config_ = config; }
    const MediaConfig& Config() const { return config_; }

    // Opens the configured path and scans it; false (and closed) on failure.
    bool Open();
    // Opens an already opened stream (the reader owns it afterwards).
    bool OpenStream(std::FILE* stream);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Frame operations: the whole frame's length (12 + length field), the
    // type through `type`; -1 at the data end or on failure, the position
    // then unchanged. Copying forms need a buffer that holds the frame.
    int NextFrame(int* type, void* buffer, int size);
    int NextFrameInPlace(int* type, FrameHeader** frame, int* capacity);
    int NextKeyFrame(void* buffer, int size);
    int NextKeyFrameInPlace(FrameHeader** frame, int* capacity);
    int PrevFrame(int* type, void* buffer, int size);
    int PrevFrameInPlace(int* type, FrameHeader** frame, int* capacity);
    int PrevKeyFrame(void* buffer, int size);
    int PrevKeyFrameInPlace(FrameHeader** frame, int* capacity);

    // Seek to a local time; false (position and current time kept) on failure.
    bool SeekLocal(int64_t localSeconds);
    // UTC made local with the first key frame's zone and daylight.
    bool SeekUtc(int64_t utcSeconds) { return SeekLocal(utcSeconds + localOffset_); }

    int64_t BeginTimeUtc() const { return info_.beginTime; }
    int64_t EndTimeUtc() const { return info_.endTime; }
    int64_t BeginTimeLocal() const { return info_.beginTime + localOffset_; }
    int64_t EndTimeLocal() const;
    int64_t CurrentTimeUtc() const { return currentTime_; }
    int64_t CurrentTimeLocal() const { return currentTime_ + localOffset_; }

    const RawFileInfoBlock& InfoBlock() const { return info_; }
    const RawVideoSummary& VideoSummary() const { return videoSummary_; }
    const FrameHeader& FirstKeyFrame() const { return firstKey_; }
    uint16_t HeaderValue28() const;
    int FirstKeyWidth() const { return videoSummary_.width; }
    int FirstKeyHeight() const { return videoSummary_.height; }

    int64_t DataStart() const { return dataStart_; }
    int64_t DataEnd() const { return dataEnd_; }
    int64_t Position() const { return pos_; }

private:
    struct Head {
        uint32_t startCode;
        uint32_t typeWord;
        uint32_t length;
        int type() const { return static_cast<int>(typeWord & 0xFF); }
    };
    enum class WalkKind { kAudio, kVideo, kOther, kBad };

    size_t ReadAt(int64_t pos, void* buffer, size_t n);
    bool ReadHead(int64_t pos, Head& head);
    // The frame at `pos` fits the data and its type is known.
    bool FrameFits(int64_t pos, const Head& head) const;
    bool IsKeyAt(int64_t pos, const Head& head, FrameHeader* header = nullptr);
    int64_t FindFrameStart(int64_t from);
    int64_t SeekNextKeyFrame(int64_t from);
    int64_t LastFrameBefore(int64_t from, int64_t limit, bool keyOnly);
    bool ScanEnd();
    void SeedIndex();
    void IndexAdd(int64_t localSeconds, int64_t position);
    int64_t SlotPosition(int64_t slot) const;
    int64_t NearestBelow(int64_t slot, int64_t fallback) const;
    int64_t NearestAbove(int64_t slot, int64_t fallback) const;
    bool EnsureBuffer(size_t bytes);
    // Reads the frame at `pos` into `dest` (or the frame buffer) and moves
    // past it when `advance`, else leaves the position at its start.
    int ReadFrameAt(int64_t pos, int* type, void* dest, int size, FrameHeader** frame, int* capacity, bool advance);
    int Previous(bool keyOnly, int* type, void* dest, int size, FrameHeader** frame, int* capacity, int64_t stepBack);

    std::FILE* file_ = nullptr;
    int64_t currentTime_ = 0;
    FrameHeader firstKey_{};
    int64_t dataStart_ = 0;
    int64_t dataEnd_ = 0;
    int64_t fileSize_ = 0;
    int64_t lastKeyPosition_ = -1;
    int64_t pos_ = 0;
    MediaConfig config_{};
    RawVideoSummary videoSummary_{};
    uint8_t fileHead_[64] = {};
    RawFileTrailer summary_{};
    RawFileInfoBlock info_{};
    int64_t localOffset_ = 0;
    int64_t endLocalOffset_ = 0;
    std::vector<int64_t> index_;
    std::unique_ptr<uint8_t[]> frameBuffer_;
    size_t frameCapacity_ = 0;
};

}  // namespace engine
