// The AVI frame writer: compressed frames into an AVI stream of their coding.
#include "utility/export/AviFrameWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Text.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"
#include "platform/fs/Paths.h"

namespace korvane {

using namespace media;

namespace {

constexpr int64_t kSecond = 1000000;
// A gap longer than this is a clock jump: it is stepped over, never filled.
constexpr int64_t kClockJump = 3600 * kSecond;
// A VOP that is not coded: the decoder shows the picture before it again.
constexpr uint8_t kRepeatVop[7] = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x00, 0x13};
// The most of the stream's headers kept for the next picture; beyond it
// only the latest frame of them is kept.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

}  // namespace

CMyAVIFrameWriter::CMyAVIFrameWriter(uint64_t fileSizeLimit) : file_(fileSizeLimit) {}

CMyAVIFrameWriter::~CMyAVIFrameWriter() { Close(); }

bool CMyAVIFrameWriter::OpenPath(const std::string& path) {
    if (file_.IsOpen() || path.empty()) return false;
    if (!file_.Open(platform::MapDrivePath(path))) return false;
    ResetState();
    return true;
}

bool CMyAVIFrameWriter::Open(const char* path) { return path && OpenPath(path); }

bool CMyAVIFrameWriter::OpenW(const uint16_t* path) { return path && OpenPath(base::Utf8FromUtf16(path)); }

void CMyAVIFrameWriter::ResetState() {
    error_ = 0;
    firstFrame_ = needKey_ = true;
    framesPerSecond_ = 30;
    clock_ = frameTime_ = firstTime_ = 0;
    slotsWritten_ = 0;
    samples_ = 0;
    lastHeader_ = firstHeader_ = {};
    previous_.clear();
    headers_.clear();
    audioFirst_ = true;
    audio_.Reset();
    audioIntake_.Reset();
    audioRefusal_.Clear();
}

bool CMyAVIFrameWriter::Close() {
    // The last second of sound is written, as by the AVI export writer, and
    // tried once more when refused. No file comes after this one: sound a
    // full file cannot take is lost, and the file is not whole.
    bool finished = true;
    if (file_.HasAudioStream()) {
        SampleResult last = audio_.Finish(file_);
        if (last != SampleResult::Stored) last = audio_.Finish(file_);
        finished = last == SampleResult::Stored;
    }
    if (!file_.Close()) finished = false;
    ResetState();
    std::vector<uint8_t>().swap(previous_);
    std::vector<uint8_t>().swap(headers_);
    std::vector<uint8_t>().swap(joined_);
    return finished;
}

void CMyAVIFrameWriter::SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) {
    callbackUser_ = user;
    callback_ = callback;
}

int CMyAVIFrameWriter::WriteData(int type, uint8_t* frame, int length) {
    error_ = 0;
    if (!frame || length < 0 || length > kMaxExportFrameBytes || !file_.IsOpen()) return 0;
    const size_t size = static_cast<size_t>(length);
    if (IsVideoFrameType(type)) {
        // Nothing of a frame is read before it is known to hold its header.
        if (size < sizeof(FrameHeader)) return 0;
        FrameHeader header;
        std::memcpy(&header, frame, sizeof header);
        return WriteCompressedFrame(type, header, {frame, size});
    }
    if (IsAudioFrameType(type)) {
        if (size < sizeof(AudioFrameHeader)) return 0;
        return WriteAudioFrame(type, {frame, size});
    }
    return 0;
}

bool CMyAVIFrameWriter::Store(std::span<const uint8_t> sample, uint32_t flags) {
    switch (file_.WriteVideoSample(sample, flags)) {
    case SampleResult::Stored: return true;
    case SampleResult::FileFull: error_ = AVI_ERROR_CODE_FILESIZE_OVER_LIMIT; return false;
    case SampleResult::Failed: return false;
    }
    return false;
}

int CMyAVIFrameWriter::WriteCompressedFrame(int type, const FrameHeader& header, std::span<const uint8_t> frame) {
    std::span<const uint8_t> payload = frame.subspan(sizeof(FrameHeader));
    bool key = engine::IsKeyFrame(frame.data(), frame.size());
    const int64_t t = int64_t{header.TS.seconds} * kSecond + header.TS.microseconds;

    // The stream's headers alone are no sample: they are kept for the next
    // picture's, and its slot is filled by that picture's rule (an MPEG-4
    // slot by a VOP that repeats the picture before).
    if (!engine::HoldsPicture(frame.data(), frame.size())) {
        if (!firstFrame_) {
            if (header.sequence != lastHeader_.sequence + 1) needKey_ = true;
            lastHeader_ = header;
        }
        if (headers_.size() + payload.size() > kMaxHeaderBytes) headers_.clear();
        if (payload.size() <= kMaxHeaderBytes) headers_.insert(headers_.end(), payload.begin(), payload.end());
        return 1;
    }
    if (!headers_.empty()) {
        // Parameter sets sent in a frame of their own make the IDR picture
        // after them the start of a sequence.
        if (!key && type == kFrameH264 && engine::H264FirstSliceType(payload.data(), payload.size()) == 5) key = true;
        joined_.assign(frame.begin(), frame.begin() + sizeof(FrameHeader));
        joined_.insert(joined_.end(), headers_.begin(), headers_.end());
        joined_.insert(joined_.end(), payload.begin(), payload.end());
        frame = joined_;
        payload = frame.subspan(sizeof(FrameHeader));
    }

    if (firstFrame_) {
        if (!key) return 1;
        clock_ = frameTime_ = firstTime_ = t;
        framesPerSecond_ = header.FpsNum ? header.FpsNum : 30;
        engine::PictureSize size = engine::ResolutionSizeFromCode(header.Resolution);
        if (size.width <= 0 || size.height <= 0) {
            // A code without a size: the picture's own size, read from its bitstream.
            int width = 0, height = 0;
            if (engine::ProbeFrameSize(frame.data(), frame.size(), type, &width, &height) == 1 && width > 0 &&
                height > 0) {
                size = {width, height};
            } else {
                size = {0, 0};
            }
        }
        if (!file_.CreateVideoStream(type, size.width, size.height, framesPerSecond_)) return 0;
        if (!Store(payload, platform::avi::kSampleKey)) return 0;
        headers_.clear();
        firstFrame_ = needKey_ = false;
        lastHeader_ = firstHeader_ = header;
        samples_ = 1;
        previous_.assign(payload.begin(), payload.end());
        return 1;
    }

    const int64_t period = kSecond / framesPerSecond_;
    if (header.sequence != lastHeader_.sequence + 1) needKey_ = true;
    lastHeader_ = header;
    if (needKey_) {
        if (!key) return 1;
        needKey_ = false;
    }
    frameTime_ = t;
    auto keyByCount = [this] { return (samples_ + 1) % framesPerSecond_ == 0 ? platform::avi::kSampleKey : 0u; };
    uint32_t flags = 0;
    if (type == kFrameMpeg4) {
        if (clock_ == 0) {
            clock_ = t;
            flags = platform::avi::kSampleKey;
        } else {
            const double msPerFrame = framesPerSecond_ > 0 ? 1000.0 / framesPerSecond_ : 33.333332;
            const double elapsedMs = static_cast<double>((t - firstTime_) / 1000);
            const int64_t slot = static_cast<int64_t>(std::floor(elapsedMs / msPerFrame));
            const int64_t missing = slot - slotsWritten_ - 1;
            if (missing >= 1) {
                // A clock jump is not filled.
                for (int64_t i = 0; i < std::min<int64_t>(missing, kClockJump / kSecond * framesPerSecond_); ++i) {
                    if (!Store(kRepeatVop, 0)) return 0;
                    ++samples_;
                }
                slotsWritten_ = slot;
            } else {
                ++slotsWritten_;
            }
            flags = keyByCount();
        }
    } else if (type == kFrameJpeg) {
        if (clock_ == 0) {
            clock_ = t;
        } else {
            if (t - clock_ > kClockJump) clock_ = t - period;
            while (clock_ + period < t) {
                if (!Store(previous_, keyByCount())) return 0;
                clock_ += period;
                ++samples_;
            }
            if (clock_ > t) {
                previous_.assign(payload.begin(), payload.end());
                return 1;
            }
        }
        flags = key ? platform::avi::kSampleKey : 0;
    } else {
        flags = key ? platform::avi::kSampleKey : 0;
    }
    if (!Store(payload, flags)) return 0;
    headers_.clear();
    clock_ += period;
    ++samples_;
    previous_.assign(payload.begin(), payload.end());
    return 1;
}

int CMyAVIFrameWriter::AudioResult(SampleResult result) {
    if (result == SampleResult::Stored) return 1;
    if (result == SampleResult::FileFull) error_ = AVI_ERROR_CODE_FILESIZE_OVER_LIMIT;
    return 0;
}

// As in the AVI export writer: a refused audio write is taken up where it
// stopped, by the same frame tried again or before the next one.
int CMyAVIFrameWriter::WriteAudioFrame(int type, std::span<const uint8_t> frame) {
    if (audio_.Pending()) {
        const bool again = audioRefusal_.IsAgain(type, frame);
        const int result = AudioResult(audio_.Resume(file_));
        if (result == 0) return 0;
        audioRefusal_.Clear();
        if (again) return 1;
    }
    AudioFrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    const int result = TakeAudioFrame(type, header, frame.subspan(sizeof header));
    if (result == 0 && audio_.Pending()) audioRefusal_.Remember(type, frame);
    return result;
}

int CMyAVIFrameWriter::TakeAudioFrame(int type, const AudioFrameHeader& header, std::span<const uint8_t> payload) {
    const CAudioIntake::Payload audio = audioIntake_.Take(type, payload);
    if (audio.type == 0) return 1;
    const int64_t t = int64_t{header.seconds} * kSecond + header.microseconds;
    const int64_t period = kSecond / framesPerSecond_;
    if (audioFirst_) {
        if (!file_.CreateAudioStream(audio.type)) return 0;
        audio_.Prepare(file_.AudioBytesPerSecond());
        audioFirst_ = false;
        // Sound that starts after the pictures starts where they stand at
        // its time, after silence.
        int64_t position = 0;
        if (samples_ >= 1 && clock_ != 0)
            position = std::clamp(int64_t{samples_ - 1} * period + (t - clock_), int64_t{0},
                                  int64_t{samples_} * period);
        return AudioResult(audio_.Begin(file_, t, position, audio.bytes));
    }
    // Audio of another kind in the middle of an export has no stream to go to.
    if (CMyBaseAVIStream::StoredAudioTag(audio.type) != file_.AudioTag()) return 1;
    return AudioResult(audio_.Add(file_, t, audio.bytes, false, clock_));
}

std::unique_ptr<CExportWriter> NewAviFrameWriter() { return std::make_unique<CMyAVIFrameWriter>(); }

}  // namespace korvane
