// The AVI recorder's streams over the AVI writer.
#include "pipeline/recorder/MyAVIStream.h"

#include <algorithm>
#include <cmath>

#include "base/MediaRecords.h"
#include "pipeline/codec/FrameKinds.h"

namespace recorder {

namespace avi = platform::avi;
using namespace media;

namespace {

// A VOP that is not coded: the decoder shows the picture before it again.
constexpr uint8_t kRepeatVop[7] = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x00, 0x13};

// Gaps longer than this are a clock jump, not lost frames; the caller's
// ResetFrameTime is the way to start a new timeline.
constexpr int64_t kMaxGapSeconds = 3600;

}  // namespace

CMyAVIStream::CMyAVIStream() : audioChunk_(16000, 0) {}

bool CMyAVIStream::Open(const std::string& path) {
    if (file_.IsOpen()) return false;
    if (!file_.Create(path)) return false;
    videoStream_ = audioStream_ = -1;
    haveBase_ = false;
    lastSample_ = -1;
    audioSecond_ = 0;
    audioFill_ = 0;
    lastFrame_.clear();
    return true;
}

bool CMyAVIStream::CreateVideoStream(int frameRate, int frameType, int bitDepth, int width, int height) {
    const pipeline::codec::VideoKind* kind = pipeline::codec::FindVideoKind(frameType);
    if (!kind) return false;
    const uint32_t handler = kind->handler;
    // One more than the camera's rate, so that a camera running slightly fast
    // does not fall behind; the fillers make up for the rest.
    streamRate_ = frameRate + 1 > 0 ? frameRate + 1 : 30;
    width_ = width;
    height_ = height;
    bitDepth_ = bitDepth;
    videoType_ = frameType;
    avi::StreamInfo info;
    info.type = avi::kStreamVideo;
    info.handler = handler;
    info.scale = 1000;
    info.rate = static_cast<uint32_t>(streamRate_ * 1000);
    info.suggestedBufferSize = static_cast<uint32_t>(width * (bitDepth / 8) * height);
    info.frame = {0, 0, width, height};
    avi::BitmapInfoHeader format;
    format.width = width;
    format.height = height;
    format.bitCount = static_cast<uint16_t>(bitDepth);
    format.compression = handler;
    format.sizeImage = info.suggestedBufferSize;
    videoStream_ = file_.CreateStream(info, avi::Bytes(format));
    return videoStream_ >= 0;
}

bool CMyAVIStream::CreateAudioStream(int audioType) {
    const pipeline::codec::StoredAudioKind* kind = pipeline::codec::FindStoredAudioKind(audioType);
    if (!kind) return false;
    avi::WaveFormatEx format;
    format.channels = 1;
    format.samplesPerSec = 8000;
    format.formatTag = kind->waveTag;
    format.bitsPerSample = kind->bitsPerSample;
    format.blockAlign = static_cast<uint16_t>(kind->bitsPerSample / 8);
    format.avgBytesPerSec = 8000u * format.blockAlign;
    avi::StreamInfo info;
    info.type = avi::kStreamAudio;
    info.scale = 1;
    info.rate = 8000;
    info.quality = -1;
    // A sample is one block (two bytes of 16-bit PCM), so that the stream's
    // length counts samples and players see its true duration.
    info.sampleSize = format.blockAlign;
    audioStream_ = file_.CreateStream(info, avi::Bytes(format));
    if (audioStream_ < 0) return false;
    audioType_ = audioType;
    chunkSize_ = format.avgBytesPerSec;
    audioChunk_.assign(chunkSize_, 0);
    audioFill_ = 0;
    return true;
}

void CMyAVIStream::WriteFillers(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        bool ok = true;
        switch (videoType_) {
            case kFrameMpeg4: ok = file_.WriteSample(videoStream_, kRepeatVop, 0); break;
            case kFrameJpeg: ok = file_.WriteSample(videoStream_, lastFrame_, 0); break;
            // An empty sample repeats the picture before it without touching
            // the decoder's reference state.
            default: ok = file_.WriteSample(videoStream_, {}, 0); break;
        }
        if (!ok) return;
        ++lastSample_;
    }
}

void CMyAVIStream::WriteVideo(int64_t seconds, int64_t microseconds, std::span<const uint8_t> data, uint32_t flags) {
    if (videoStream_ < 0) return;
    const int64_t ms = seconds * 1000 + microseconds / 1000;
    if (!haveBase_) {
        haveBase_ = true;
        baseMs_ = ms;
        baseSample_ = lastSample_ + 1;
        audioSecond_ = seconds;
    }
    const double interval = streamRate_ > 0 ? 1000.0 / streamRate_ : 33.333;
    const int64_t slot = baseSample_ + static_cast<int64_t>(std::floor(static_cast<double>(ms - baseMs_) / interval));
    // Each frame goes to the sample of its time; a frame that comes early
    // takes the next sample.
    WriteFillers(std::min(slot - lastSample_ - 1, static_cast<int64_t>(kMaxGapSeconds * streamRate_)));
    if (!file_.WriteSample(videoStream_, data, flags)) return;
    ++lastSample_;
    if (videoType_ == kFrameJpeg) lastFrame_.assign(data.begin(), data.end());
}

void CMyAVIStream::WriteAudio(int64_t second, std::span<const uint8_t> data) {
    if (audioStream_ < 0) return;
    // After a reset of the timeline the first audio starts the count anew
    // instead of filling every second since the epoch.
    if (audioSecond_ == 0) audioSecond_ = second;
    if (second > audioSecond_) {
        const int64_t chunks = std::min(second - audioSecond_, kMaxGapSeconds);
        for (int64_t i = 0; i < chunks; ++i) {
            // A second without audio is written as silence: zeros.
            const bool ok = file_.WriteSample(audioStream_, audioChunk_, avi::kSampleKey);
            std::fill(audioChunk_.begin(), audioChunk_.end(), 0);
            audioFill_ = 0;
            if (!ok) break;
        }
        audioSecond_ = second;
    }
    if (data.size() <= chunkSize_ - audioFill_) {
        std::copy(data.begin(), data.end(), audioChunk_.begin() + static_cast<long>(audioFill_));
        audioFill_ += data.size();
    }
}

void CMyAVIStream::ResetTime() {
    // Audio gathered under the old timeline is written now rather than
    // mixed into a second of the new one.
    if (audioStream_ >= 0 && audioFill_ > 0) {
        file_.WriteSample(audioStream_, {audioChunk_.data(), audioFill_}, avi::kSampleKey);
        std::fill(audioChunk_.begin(), audioChunk_.end(), 0);
        audioFill_ = 0;
    }
    haveBase_ = false;
    audioSecond_ = 0;
}

void CMyAVIStream::Close() {
    if (!file_.IsOpen()) return;
    if (audioStream_ >= 0 && audioFill_ > 0)
        file_.WriteSample(audioStream_, {audioChunk_.data(), audioFill_}, avi::kSampleKey);
    file_.Close();
    videoStream_ = audioStream_ = -1;
    audioType_ = 3;
    chunkSize_ = 16000;
    audioChunk_.assign(chunkSize_, 0);
    audioFill_ = 0;
    lastFrame_.clear();
    lastFrame_.shrink_to_fit();
    haveBase_ = false;
    lastSample_ = -1;
}

}  // namespace recorder
