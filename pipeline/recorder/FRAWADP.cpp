// RAW recorder: the writing rules of the RAW recording file.
#include "pipeline/recorder/FRAWADP.h"

#include <cstring>

#include "platform/fs/Paths.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"

namespace recorder {

using namespace media;

namespace {

constexpr uint32_t kFlushEvery = 151;
// A camera's VOL row is 21 bytes: the header's rate and size come from those.
constexpr size_t kVolBytes = 21;

}  // namespace

size_t CheckedFrameSize(const uint8_t* frame, int length, size_t minimum) {
    if (!frame || length < static_cast<int>(kFrameHeadSize) || !HasFrameStartCode(frame, kFrameHeadSize)) return 0;
    uint32_t declared;
    std::memcpy(&declared, frame + 8, 4);
    const uint64_t size = uint64_t{declared} + kFrameHeadSize;
    if (size > static_cast<uint64_t>(length) || size > kMaxFrameSize || size < minimum) return 0;
    return static_cast<size_t>(size);
}

CFRAWADP::~CFRAWADP() { StopRecord(nullptr); }

void CFRAWADP::Reset() {
    file_ = nullptr;
    std::memset(&header_, 0, sizeof header_);
    firstKeyTime_ = lastKeyTime_ = 0;
    zoneIndex_ = 0;
    daylight_ = 0;
    videoFrames_ = sinceFlush_ = 0;
    started_ = false;
    keyFrames_ = 1;
    bytesWritten_ = 0;
    waiting_ = true;
    previousVideoType_ = -1;
    std::memset(&lastVideo_, 0, sizeof lastVideo_);
}

bool CFRAWADP::Open(const std::string& path, const uint8_t* header, bool makeFolders) {
    StopRecord(nullptr);
    if (!header || path.empty()) return false;
    std::memcpy(&header_, header, sizeof header_);
    const std::string mapped = platform::MapDrivePath(path);
    const size_t slash = mapped.rfind('/');
    // Missing folders are made; a file in the way fails the start rather than
    // being deleted.
    if (makeFolders && slash != std::string::npos && slash > 0 &&
        !platform::CreateFolderTree(mapped.substr(0, slash)))
        return false;
    file_ = std::fopen(mapped.c_str(), "wb+e");
    return file_ != nullptr;
}

bool CFRAWADP::StartRecord(const std::string& path, const uint8_t* header) { return Open(path, header, true); }
bool CFRAWADP::StartRecord2(const std::string& path, const uint8_t* header) { return Open(path, header, false); }

bool CFRAWADP::Write(const void* data, size_t n) {
    if (std::fwrite(data, 1, n, file_) != n) return false;
    bytesWritten_ += n;
    return true;
}

void CFRAWADP::FillHeaderAtFirstKey(const uint8_t* frame, size_t size) {
    FrameHeader head;
    std::memcpy(&head, frame, sizeof head);
    // An MPEG-4 frame whose VOL cannot be read keeps its own rate and code.
    header_.frameRate = head.FpsNum;
    header_.resolution = head.Resolution;
    engine::CompleteRawFileHeader(header_, frame, size, kVolBytes);
}

int CFRAWADP::WriteData(const uint8_t* frame, int length) {
    if (!file_) return -1;
    // The smallest frame readers can step over carries the audio header.
    const size_t size = CheckedFrameSize(frame, length, kAudioFrameHeaderSize);
    if (size == 0) return 0;
    const int type = frame[4];
    const bool video = IsVideoFrameType(type);
    const bool key = video && engine::IsRawKeyFrame(frame, size);
    if (video) {
        if (size < kFrameHeaderSize) return 0;
        // A change of coding waits for a picture the new decoder can start on.
        if (previousVideoType_ >= 0 && type != previousVideoType_) waiting_ = true;
        previousVideoType_ = type;
        if (waiting_) {
            if (!key) return length;
            waiting_ = false;
        }
    } else if (waiting_ && (!started_ || !engine::RawKeepsWhileWaiting(type))) {
        return length;
    }

    if (key && !started_) {
        FillHeaderAtFirstKey(frame, size);
        bytesWritten_ = 0;
        if (!Write(&header_, sizeof header_)) return length;
        started_ = true;
        firstKeyTime_ = reinterpret_cast<const FrameHeader*>(frame)->Time;
        zoneIndex_ = frame[16];
        daylight_ = static_cast<int8_t>(frame[42]);
    }
    if (!Write(frame, size)) return length;
    if (video) {
        if (key) {
            ++keyFrames_;
            std::memcpy(&lastKeyTime_, frame + 12, 4);
        }
        ++videoFrames_;
        std::memcpy(&lastVideo_, frame, sizeof lastVideo_);
        if (++sinceFlush_ >= kFlushEvery) {
            std::fflush(file_);
            sinceFlush_ = 0;
        }
    }
    return length;
}

void CFRAWADP::ResetFrameTime() {
    // Before the first key frame there is no header to copy, and a marker
    // there would make the file unreadable.
    if (!file_ || !started_) return;
    FrameHeader marker = lastVideo_;
    marker.length = 32;
    marker.flags |= kFrameFlagTimeReset;
    Write(&marker, sizeof marker);
}

bool CFRAWADP::StopRecord(RecordSummary* summary) {
    if (!file_) {
        Reset();
        return false;
    }
    const engine::RawFileTrailer trailer = engine::MakeRawFileTrailer(
        header_, {firstKeyTime_, lastKeyTime_, keyFrames_, bytesWritten_, videoFrames_, zoneIndex_,
                  static_cast<uint8_t>(daylight_)});
    Write(&trailer, sizeof trailer);
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (summary) {
        std::memset(summary, 0, sizeof *summary);
        summary->firstTime = firstKeyTime_;
        summary->lastTime = lastKeyTime_;
        summary->zoneIndex = zoneIndex_;
        summary->keyOrMarker = static_cast<int32_t>(keyFrames_);
        summary->videoFrames = videoFrames_;
        summary->bytes = bytesWritten_;
    }
    Reset();
    return true;
}

}  // namespace recorder
