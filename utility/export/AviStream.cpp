// The export writers' AVI file over the AVI layer, and their audio intake.
#include "utility/export/AviStream.h"

#include <algorithm>
#include <cstring>

#include "base/MediaRecords.h"
#include "pipeline/codec/FrameKinds.h"

namespace korvane {

namespace avi = platform::avi;
using namespace media;

// `sizeLimit_` is declared before `file_` in the class, so the capped value is ready when `file_`
// is built from it; the order of the two members matters.
CMyBaseAVIStream::CMyBaseAVIStream(uint64_t sizeLimit)
    : sizeLimit_(std::min<uint64_t>(sizeLimit, avi::kMaxFileSize)), file_(sizeLimit_) {}

CMyBaseAVIStream::~CMyBaseAVIStream() { Close(); }

bool CMyBaseAVIStream::Open(const std::string& path) {
    if (file_.IsOpen() || path.empty()) return false;
    if (!file_.Create(path)) return false;
    path_ = path;
    video_ = audio_ = -1;
    width_ = height_ = 0;
    framesPerSecond_ = 0;
    audioTag_ = 0;
    audioBytesPerSecond_ = 16000;
    bytesWritten_ = 0;
    samples_ = 0;
    return true;
}

bool CMyBaseAVIStream::CreateVideoStream(int frameType, int width, int height, double framesPerSecond) {
    // Zero is a valid width or height: the frame writer passes 0 by 0 when it finds no size. The
    // upper bound keeps the buffer size below in 32 bits: 16384 * 16384 * 4 is 2^30.
    if (!file_.IsOpen() || video_ >= 0 || width < 0 || height < 0 || width > 16384 || height > 16384) return false;
    const pipeline::codec::VideoKind* kind = pipeline::codec::FindVideoKind(frameType);
    if (!kind) return false;
    const uint32_t handler = kind->handler;
    // Written as a negation so that NaN falls back to 30 as well.
    if (!(framesPerSecond > 0)) framesPerSecond = 30;
    avi::StreamInfo info;
    info.type = avi::kStreamVideo;
    info.handler = handler;
    info.scale = 1;
    // The fraction is dropped: 29.97 is stored as 29, and `FramesPerSecond()` then reports 29.
    info.rate = static_cast<uint32_t>(framesPerSecond);
    info.suggestedBufferSize = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
    info.frame = {0, 0, width, height};
    avi::BitmapInfoHeader format;
    format.width = width;
    format.height = height;
    format.bitCount = 32;
    format.compression = handler;
    format.sizeImage = info.suggestedBufferSize;
    video_ = file_.CreateStream(info, avi::Bytes(format));
    if (video_ < 0) return false;
    width_ = width;
    height_ = height;
    framesPerSecond_ = info.rate;
    return true;
}

int CMyBaseAVIStream::StoredAudioTag(int frameType) {
    const pipeline::codec::StoredAudioKind* kind = pipeline::codec::FindStoredAudioKind(frameType);
    return kind ? kind->waveTag : 0;
}

bool CMyBaseAVIStream::CreateAudioStream(int frameType) {
    const int tag = StoredAudioTag(frameType);
    if (!file_.IsOpen() || audio_ >= 0 || tag == 0) return false;
    avi::WaveFormatEx format;
    format.formatTag = static_cast<uint16_t>(tag);
    format.channels = 1;
    format.samplesPerSec = 8000;
    format.blockAlign = tag == 1 ? 2 : 1;
    format.bitsPerSample = tag == 1 ? 16 : 8;
    format.avgBytesPerSec = 8000u * format.blockAlign;
    avi::StreamInfo info;
    info.type = avi::kStreamAudio;
    // Rate divided by scale gives samples per second: 16000 / 2 for PCM (tag 1) and 8000 / 1 for
    // the one-byte codings, 8000 either way.
    info.scale = format.blockAlign;
    info.rate = format.blockAlign * 8000u;
    info.quality = -1;
    info.sampleSize = format.blockAlign;
    audio_ = file_.CreateStream(info, avi::Bytes(format));
    if (audio_ < 0) return false;
    audioTag_ = tag;
    audioBytesPerSecond_ = static_cast<int>(format.avgBytesPerSec);
    return true;
}

SampleResult CMyBaseAVIStream::Write(int stream, std::span<const uint8_t> data, uint32_t flags) {
    if (!file_.IsOpen() || stream < 0) return SampleResult::Failed;
    // The layer refuses a sample that would take the file with its index past
    // the limit; that refusal is what rolls an export to its next file.
    const uint64_t after = file_.FileSize() + 8 + ((data.size() + 1) & ~uint64_t{1}) + 8 + 16 * (samples_ + 1);
    // `after` adds the chunk header, the data padded to an even length, the index header and 16
    // bytes per index entry, the new one included. A 5-byte sample after two others adds 8 + 6 + 8
    // + 48 = 70 bytes. Reaching the limit exactly is allowed.
    if (after > sizeLimit_) return SampleResult::FileFull;
    if (!file_.WriteSample(stream, data, flags)) return SampleResult::Failed;
    ++samples_;
    bytesWritten_ += data.size();
    return SampleResult::Stored;
}

SampleResult CMyBaseAVIStream::WriteVideoSample(std::span<const uint8_t> data, uint32_t flags) {
    return Write(video_, data, flags);
}

SampleResult CMyBaseAVIStream::WriteAudioSample(std::span<const uint8_t> data) {
    return Write(audio_, data, avi::kSampleKey);
}

bool CMyBaseAVIStream::Close() {
    // A file that is not open counts as closed, so the destructor may follow an explicit Close.
    // The picture size and rate stay readable until the next Open.
    const bool closed = !file_.IsOpen() || file_.Close();
    video_ = audio_ = -1;
    audioTag_ = 0;
    audioBytesPerSecond_ = 16000;
    bytesWritten_ = 0;
    samples_ = 0;
    return closed;
}

// The returned bytes view either the caller's payload or `converted_`, so they hold only while
// that payload lives and until the next call.
CAudioIntake::Payload CAudioIntake::Take(int type, std::span<const uint8_t> payload) {
    if (payload.size() > kMaxPayload) return {};
    switch (type) {
    case kFramePcmLE:
    case kFrameG711A:
    case kFrameG711U: return {type, payload};
    case kFramePcm: {
        // Big-endian 16-bit samples: the stream's PCM is little-endian.
        converted_.resize(payload.size() & ~size_t{1});
        // The bytes 12 34 become 34 12; an odd byte at the end is left out, as the resize above
        // rounds down.
        for (size_t i = 0; i + 1 < payload.size(); i += 2) {
            converted_[i] = payload[i + 1];
            converted_[i + 1] = payload[i];
        }
        return {kFramePcmLE, converted_};
    }
    case kFrameG726_24:
    case kFrameG726_32: {
        const int bits = type == kFrameG726_24 ? 3 : 4;
        // One decoder per export: a frame of the other rate would decode into noise.
        if (g726Type_ == 0) {
            if (!pipeline::audio::G726Init(g726_, pipeline::audio::G726Output::Linear, bits)) return {};
            g726Type_ = type;
        } else if (g726Type_ != type) {
            return {};
        }
        const int totalBits = static_cast<int>(payload.size() * 8);
        // Room for one 16-bit sample per code: 120 bytes at 3 bits are 960 / 3 = 320 codes, so 640
        // bytes.
        converted_.resize(static_cast<size_t>(totalBits / bits) * 2);
        const int written = pipeline::audio::G726Decode(g726_, converted_.data(), payload.data(), totalBits);
        if (written < 0) return {};
        return {kFramePcmLE, std::span<const uint8_t>(converted_.data(), std::min<size_t>(written, converted_.size()))};
    }
    default: return {};
    }
}

void CAudioIntake::Reset() {
    g726_ = {};
    g726Type_ = 0;
}

void CAudioSecond::Prepare(int bytesPerSecond) {
    // At least 2 bytes, because the timeline divides by this size.
    buffer_.assign(static_cast<size_t>(std::clamp(bytesPerSecond, 2, 1 << 20)), 0);
    fill_ = 0;
}

// Something is returned only when the second is full: with 7900 of 8000 bytes filled, a 160-byte
// payload leaves 60. A payload that ends exactly at the boundary returns nothing, and the full
// second waits for the next sound or for Finish.
std::span<const uint8_t> CAudioSecond::Fill(std::span<const uint8_t> bytes) {
    const size_t take = std::min(bytes.size(), buffer_.size() - fill_);
    if (take) std::memcpy(buffer_.data() + fill_, bytes.data(), take);
    fill_ += take;
    return bytes.subspan(take);
}

SampleResult CAudioSecond::Flush(CMyBaseAVIStream& file) {
    const SampleResult result = file.WriteAudioSample(buffer_);
    if (result != SampleResult::Stored) return result;
    // Zeroed again because the next second is also written at full length, whatever part of it
    // gets filled.
    std::fill(buffer_.begin(), buffer_.end(), 0);
    fill_ = 0;
    return result;
}

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kLongGap = 3 * kSecond;
// As for the pictures: a longer gap is a clock jump, stepped over.
constexpr int64_t kClockJump = 3600 * kSecond;

}  // namespace

void CAudioTimeline::Prepare(int bytesPerSecond) {
    second_.Prepare(bytesPerSecond);
    // 16-bit samples take two bytes: a payload never starts inside one.
    blockAlign_ = bytesPerSecond >= 16000 ? 2 : 1;
    secondStart_ = 0;
    work_ = {};
    rest_.clear();
}

void CAudioTimeline::Reset() {
    second_.Reset();
    secondStart_ = 0;
    work_ = {};
    rest_.clear();
}

SampleResult CAudioTimeline::Flush(CMyBaseAVIStream& file) {
    const SampleResult result = second_.Flush(file);
    // The clock moves only with a stored second, so a refused one can be tried again without
    // shifting later sound.
    if (result == SampleResult::Stored) secondStart_ += kSecond;
    return result;
}

// Silence and Gap both lead on to Bytes. A refusal leaves `work_` at the step it reached and the
// unplaced bytes in `rest_`, which is all Resume needs to go on from there.
SampleResult CAudioTimeline::Run(CMyBaseAVIStream& file, std::span<const uint8_t> bytes) {
    const auto refused = [&](SampleResult result, std::span<const uint8_t> left) {
        rest_.assign(left.begin(), left.end());
        return result;
    };
    if (work_.step == Step::Silence) {
        for (; work_.silence > 0; --work_.silence) {
            // Flushes the second directly, since the timeline's own Flush would also advance
            // `secondStart_`. The count drops only after a stored second, so a retry writes no
            // silence twice.
            const SampleResult result = second_.Flush(file);
            if (result != SampleResult::Stored) return refused(result, bytes);
        }
        const int64_t bytesPerSecond = static_cast<int64_t>(second_.Size());
        // With 16000 bytes per second and a position of 2,500,100, two silent seconds come first;
        // then 500,100 gives byte 8001, rounded down to 8000 to stay on a whole sample.
        // `secondStart_` becomes `t` minus 500,000.
        const int64_t at = (work_.position % kSecond) * bytesPerSecond / kSecond / blockAlign_ * blockAlign_;
        second_.SetPosition(static_cast<size_t>(at));
        secondStart_ = work_.t - at * kSecond / bytesPerSecond;
        work_.step = Step::Bytes;
    }
    if (work_.step == Step::Gap) {
        // Worked out again from the second's start at each try: a second
        // moves on only once it is written.
        const int64_t t = work_.t;
        const int64_t gap = t - secondStart_;
        // A smaller gap, or a time before the second's start, adds no silence: the bytes follow
        // those already collected.
        if (gap >= kSecond) {
            if ((work_.stepLongGaps && gap > kLongGap) || gap > kClockJump) {
                const SampleResult result = Flush(file);
                if (result != SampleResult::Stored) return refused(result, bytes);
                // Whole seconds are skipped without samples. From a start of 0 and a sound at 5.4
                // s, the Flush moves the start to 1 s and this line to 5 s.
                if (t - secondStart_ >= kSecond) secondStart_ += (t - secondStart_) / kSecond * kSecond;
            } else {
                while (t - secondStart_ >= kSecond) {
                    // With the last picture at 10 s, a start of 9 s and a sound at 15.2 s, two
                    // seconds are written, up to 11 s, and the start then jumps to 15 s. A picture
                    // clock of 0 turns this off.
                    if (work_.pictureClock > 0 && secondStart_ >= work_.pictureClock + kSecond) {
                        secondStart_ += (t - secondStart_) / kSecond * kSecond;
                        break;
                    }
                    const SampleResult result = Flush(file);
                    if (result != SampleResult::Stored) return refused(result, bytes);
                }
            }
        }
        work_.step = Step::Bytes;
    }
    if (work_.step == Step::Bytes) {
        for (std::span<const uint8_t> rest = second_.Fill(bytes); !rest.empty(); rest = second_.Fill(rest)) {
            const SampleResult result = Flush(file);
            // Keeps only `rest`: the bytes before it are already in the second and would be stored
            // twice.
            if (result != SampleResult::Stored) return refused(result, rest);
        }
    }
    work_ = {};
    rest_.clear();
    return SampleResult::Stored;
}

SampleResult CAudioTimeline::Resume(CMyBaseAVIStream& file) {
    if (!Pending()) return SampleResult::Stored;
    // Run must not read from `rest_`, because a new refusal assigns to `rest_` while its source is
    // still in use; the swap moves the bytes to a separate buffer.
    resumed_.swap(rest_);
    rest_.clear();
    return Run(file, resumed_);
}

SampleResult CAudioTimeline::Begin(CMyBaseAVIStream& file, int64_t t, int64_t position,
                                   std::span<const uint8_t> bytes) {
    // Older work goes first, as setting `work_` would discard it. If it is refused again, the new
    // bytes are not kept and the caller has to hand them in once more.
    const SampleResult before = Resume(file);
    if (before != SampleResult::Stored) return before;
    work_ = {Step::Silence, std::max<int64_t>(position, 0) / kSecond, t, std::max<int64_t>(position, 0)};
    return Run(file, bytes);
}

SampleResult CAudioTimeline::Add(CMyBaseAVIStream& file, int64_t t, std::span<const uint8_t> bytes,
                                 bool stepLongGaps, int64_t pictureClock) {
    const SampleResult before = Resume(file);
    if (before != SampleResult::Stored) return before;
    work_ = {Step::Gap, 0, t, 0, stepLongGaps, pictureClock};
    return Run(file, bytes);
}

SampleResult CAudioTimeline::Finish(CMyBaseAVIStream& file) {
    const SampleResult before = Resume(file);
    if (before != SampleResult::Stored) return before;
    // A refused Flush below leaves the second filled but nothing pending, so calling Finish again
    // gets past this check and writes it.
    if (second_.Empty()) return SampleResult::Stored;
    return Flush(file);
}

}  // namespace korvane
