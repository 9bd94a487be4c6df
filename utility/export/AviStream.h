// The export writers' AVI file: one video and one audio stream over the AVI
// layer, plus what both writers do to audio before it is stored (G.726
// decoding, byte order) and the one-second audio collection.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pipeline/audio/G726.h"
#include "platform/avi/AviFile.h"

namespace korvane {

// Longest frame (header and payload) the AVI writers take from a caller.
inline constexpr int kMaxExportFrameBytes = 32 << 20;

enum class SampleResult { Stored, FileFull, Failed };

class CMyBaseAVIStream {
public:
    // `sizeLimit` is the size the file may reach with its index; tests lower it.
    explicit CMyBaseAVIStream(uint64_t sizeLimit = platform::avi::kMaxFileSize);
    virtual ~CMyBaseAVIStream();
    CMyBaseAVIStream(const CMyBaseAVIStream&) = delete;
    CMyBaseAVIStream& operator=(const CMyBaseAVIStream&) = delete;

    // Creates the file (a local path); false when one is open or it cannot be made.
    bool Open(const std::string& path);
    bool IsOpen() const { return file_.IsOpen(); }
    // Handler DX50, MJPG or H264 by frame type (1, 4, 5); a rate not above 0
    // is 30. A file holds one video stream: a second call fails.
    bool CreateVideoStream(int frameType, int width, int height, double framesPerSecond);
    // Mono 8000 samples per second: PCM for types 2 and 3 (stored
    // little-endian), A-law for 6, mu-law for 7. One audio stream per file.
    bool CreateAudioStream(int frameType);
    bool HasVideoStream() const { return video_ >= 0; }
    bool HasAudioStream() const { return audio_ >= 0; }
    // The format tag audio of this frame type is stored with (0 for none):
    // frames whose tag differs from the stream's are not stored.
    static int StoredAudioTag(int frameType);
    int AudioTag() const { return audioTag_; }
    int AudioBytesPerSecond() const { return audioBytesPerSecond_; }

    // One sample; FileFull when the file with its index would pass the size
    // limit (nothing written), Failed when the write failed or no stream exists.
    SampleResult WriteVideoSample(std::span<const uint8_t> data, uint32_t flags);
    SampleResult WriteAudioSample(std::span<const uint8_t> data);

    // Finishes the file (index and headers); false when that failed.
    bool Close();

    uint64_t BytesWritten() const { return bytesWritten_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    double FramesPerSecond() const { return framesPerSecond_; }

private:
    SampleResult Write(int stream, std::span<const uint8_t> data, uint32_t flags);

    uint64_t sizeLimit_;
    platform::avi::AviWriter file_;
    std::string path_;
    int video_ = -1;
    int audio_ = -1;
    int width_ = 0, height_ = 0;
    double framesPerSecond_ = 0;
    int audioTag_ = 0;
    int audioBytesPerSecond_ = 16000;
    uint64_t bytesWritten_ = 0;
    uint64_t samples_ = 0;  // entries of the index so far
};

// Audio frames as the writers store them: G.726 (types 8, 9) decoded into
// 16-bit little-endian PCM, big-endian PCM (type 2) swapped. The result is a
// payload and the type it is stored as; buffers are kept between frames.
class CAudioIntake {
public:
    // Longest audio payload taken; longer frames are refused.
    static constexpr size_t kMaxPayload = 64 * 1024;
    struct Payload {
        int type = 0;  // 0: refused
        std::span<const uint8_t> bytes;
    };
    Payload Take(int type, std::span<const uint8_t> payload);
    void Reset();

private:
    pipeline::audio::G726State g726_{};
    int g726Type_ = 0;  // type the decoder was made for
    std::vector<uint8_t> converted_;
};

// The second of audio being collected: appended as one sample when full.
class CAudioSecond {
public:
    void Prepare(int bytesPerSecond);
    // Copies what fits into the second; the rest is returned.
    std::span<const uint8_t> Fill(std::span<const uint8_t> bytes);
    // Writes the whole second (zero-padded) and empties it; a second the
    // file refused stays as it is, to be written again.
    SampleResult Flush(CMyBaseAVIStream& file);
    void SetPosition(size_t position) { fill_ = position < buffer_.size() ? position : 0; }
    bool Empty() const { return fill_ == 0; }
    void Reset() { fill_ = 0; }
    size_t Size() const { return buffer_.size(); }

private:
    std::vector<uint8_t> buffer_;
    size_t fill_ = 0;
};

// The sound of an AVI file on the pictures' time line: every payload goes
// where its own time falls (seconds without sound stay silent, a payload
// that runs past its second goes on in the next), and time the pictures skip
// is skipped by the sound too. Times are microseconds. A write the file
// refuses leaves what was still to be stored with the timeline (Pending):
// Resume stores it, and every other call does that first.
class CAudioTimeline {
public:
    void Prepare(int bytesPerSecond);
    void Reset();
    // The file's first sound, stamped `t`, at `position` after the file's
    // first picture: whole silent seconds, then the payload at its place in
    // the next. The silence does not move the sound's clock.
    SampleResult Begin(CMyBaseAVIStream& file, int64_t t, int64_t position, std::span<const uint8_t> bytes);
    // Later sound. `stepLongGaps`: a gap over three seconds is skipped, as
    // the pictures skip it. `pictureClock`: the time of the last picture
    // stored (0 when none); the sound never fills silence more than a
    // second past it, so one payload stamped far ahead cannot push the
    // rest of the sound away from its pictures.
    SampleResult Add(CMyBaseAVIStream& file, int64_t t, std::span<const uint8_t> bytes, bool stepLongGaps,
                     int64_t pictureClock);
    // Writes the second under way, when it holds sound.
    SampleResult Finish(CMyBaseAVIStream& file);
    bool Pending() const { return work_.step != Step::None; }
    SampleResult Resume(CMyBaseAVIStream& file);

private:
    // What a call still has to do: silent seconds, then the gap before the
    // sound's time, then the sound's bytes.
    enum class Step { None, Silence, Gap, Bytes };
    struct Work {
        Step step = Step::None;
        int64_t silence = 0;  // silent seconds still to write
        int64_t t = 0, position = 0;
        bool stepLongGaps = false;
        int64_t pictureClock = 0;
    };
    SampleResult Flush(CMyBaseAVIStream& file);
    // Does `work_` with `bytes` the sound still to place; on a refusal the
    // bytes not placed yet are kept.
    SampleResult Run(CMyBaseAVIStream& file, std::span<const uint8_t> bytes);

    CAudioSecond second_;
    int64_t secondStart_ = 0;  // time of the first byte of the second being collected
    int blockAlign_ = 1;
    Work work_;
    std::vector<uint8_t> rest_, resumed_;
};

// The audio frame whose write was refused, so that the same frame handed in
// again is told from a new one: it goes on where it stopped, stored once.
class CAudioRefusal {
public:
    void Remember(int type, std::span<const uint8_t> frame) {
        type_ = type;
        frame_.assign(frame.begin(), frame.end());
    }
    bool IsAgain(int type, std::span<const uint8_t> frame) const {
        return type_ != 0 && type == type_ && frame.size() == frame_.size() &&
               std::equal(frame.begin(), frame.end(), frame_.begin());
    }
    void Clear() {
        type_ = 0;
        frame_.clear();
    }

private:
    int type_ = 0;
    std::vector<uint8_t> frame_;
};

}  // namespace korvane
