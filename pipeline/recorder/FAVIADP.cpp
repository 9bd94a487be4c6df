// AVI recorder: frames to the AVI recorder's streams.
#include "pipeline/recorder/FAVIADP.h"

#include <cstring>
#include <filesystem>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/ResolutionTable.h"
#include "platform/fs/Paths.h"

namespace recorder {

using namespace media;

namespace {

// Frames of these total sizes carry a 12-byte head before 16-bit PCM rather
// than the 28-byte audio header.
bool HasShortAudioHead(size_t size) { return size == 468 || size == 548 || size == 652; }

// The two PCM codes count as one coding, so a stream created for either takes frames of both;
// other types must match exactly.
bool SameAudioFormat(int a, int b) {
    const auto pcm = [](int t) { return t == kFramePcm || t == kFramePcmLE; };
    return a == b || (pcm(a) && pcm(b));
}

}  // namespace

CFAVIADP::~CFAVIADP() { stream_.Close(); }

// Leaves path_ and the stream alone; it runs at each start and again after StopRecord has copied
// the results out.
void CFAVIADP::Reset() {
    firstTime_ = lastTime_ = 0;
    marker_ = 0;
    keyFrames_ = frameCount_ = 0;
    frameRate_ = width_ = height_ = 0;
    zoneIndex_ = 0;
    daylight_ = 0;
    resolution_ = frameType_ = 0;
    videoNotStarted_ = audioNotCreated_ = true;
    sawTimedVideo_ = false;
    std::memset(&lastVideo_, 0, sizeof lastVideo_);
}

bool CFAVIADP::StartRecord(const std::string& path, const uint8_t*) {
    // A start during a running recording is refused before Reset, so the counts of that recording
    // survive.
    if (stream_.IsOpen() || path.empty()) return false;
    Reset();
    const std::string mapped = platform::MapDrivePath(path);
    if (!stream_.Open(mapped)) return false;
    path_ = mapped;
    return true;
}

bool CFAVIADP::StartRecord2(const std::string& path, const uint8_t* header) { return StartRecord(path, header); }

// Runs for each video frame until the stream exists, so the values of the key frame that opens it
// are the ones used.
bool CFAVIADP::StartVideo(const uint8_t* frame, size_t size) {
    const auto* head = reinterpret_cast<const FrameHeader*>(frame);
    int width = 0, height = 0;
    if (!engine::ResolutionSizeFromCode(width, height, head->Resolution)) return false;
    frameRate_ = head->FpsNum;
    frameType_ = head->Type;
    resolution_ = head->Resolution;
    width_ = width;
    height_ = height;
    return true;
}

int CFAVIADP::WriteData(const uint8_t* frame, int length) {
    if (!stream_.IsOpen()) return -1;
    const size_t size = CheckedFrameSize(frame, length, kFrameHeadSize);
    if (size == 0) return 0;
    const int type = frame[4];
    if (type < 1 || type > 9) return 0;
    const bool video = IsVideoFrameType(type);
    // The payload size is taken by subtracting the full header, which would wrap around for a
    // shorter frame.
    if (video && size < kFrameHeaderSize) return 0;

    if (videoNotStarted_) {
        if (!video) return 1;
        if (!StartVideo(frame, size)) return 0;
        if (!engine::IsKeyFrame(frame, size)) return 1;
        // On failure videoNotStarted_ stays true, so the next key frame tries again.
        if (!stream_.CreateVideoStream(frameRate_, frameType_, 24, width_, height_)) return 1;
        videoNotStarted_ = false;
        const auto* head = reinterpret_cast<const FrameHeader*>(frame);
        firstTime_ = head->Time;
        // The same frame goes on into the video branch below and is counted there too: after one
        // frame frameCount_ is 2.
        keyFrames_ = frameCount_ = 1;
        zoneIndex_ = head->zone;
        daylight_ = head->daylight;
        const uint8_t* payload = frame + kFrameHeaderSize;
        switch (type) {
            case kFrameMpeg4: marker_ = engine::FindMpeg4GovStartCode(payload, size - kFrameHeaderSize); break;
            case kFrameJpeg: marker_ = 1; break;
            default: marker_ = 0; break;
        }
    }

    if (video) {
        // Kept because audio is placed by the second of the last video frame, not by a time of its
        // own.
        std::memcpy(&lastVideo_, frame, sizeof lastVideo_);
        ++frameCount_;
        const bool key = engine::IsKeyFrame(frame, size);
        if (key) ++keyFrames_;
        lastTime_ = lastVideo_.Time;
        if (lastVideo_.Time != 0) sawTimedVideo_ = true;
        stream_.WriteVideo(lastVideo_.TS.seconds, lastVideo_.TS.microseconds,
                           {frame + kFrameHeaderSize, size - kFrameHeaderSize}, key ? platform::avi::kSampleKey : 0);
        return length;
    }

    // The first audio frame after the video has started fixes the coding of the stream; a type
    // that gets no stream leaves the next frame to try.
    if (audioNotCreated_) {
        if (!stream_.CreateAudioStream(type)) return 1;
        audioNotCreated_ = false;
    }
    // One audio stream per file: frames of another coding would be noise in it.
    if (!SameAudioFormat(type, stream_.AudioType())) return length;
    // Only this PCM type waits for a video frame with a nonzero Time; the other codings are
    // written at once.
    if (type == kFramePcm && !sawTimedVideo_) return length;
    // A 652-byte PCM frame with the short head gives 652 - 12 = 640 bytes of sound; with the audio
    // header it would lose the first 16 of them.
    const size_t offset = type == kFramePcm && HasShortAudioHead(size) ? kFrameHeadSize : kAudioFrameHeaderSize;
    if (size < offset) return 0;
    stream_.WriteAudio(lastVideo_.TS.seconds, {frame + offset, size - offset});
    return length;
}

void CFAVIADP::ResetFrameTime() { stream_.ResetTime(); }

bool CFAVIADP::StopRecord(RecordSummary* summary) {
    const bool wasOpen = stream_.IsOpen();
    // Closing comes first because it writes the audio still gathered, so the size read below is
    // that of the finished file.
    stream_.Close();
    if (wasOpen && summary) {
        summary->firstTime = firstTime_;
        summary->lastTime = lastTime_;
        summary->zoneIndex = zoneIndex_;
        summary->keyOrMarker = marker_;
        summary->videoFrames = frameCount_;
        std::error_code error;
        const auto bytes = std::filesystem::file_size(path_, error);
        // If the size cannot be read, the caller's value stays and the stop still succeeds.
        if (!error) summary->bytes = bytes;
    }
    Reset();
    return wasOpen;
}

}  // namespace recorder
