// The AVI export writer: decode, dewarp, stamp, JPEG, constant-rate samples.
#include "utility/export/AviWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Text.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/ResolutionTable.h"
#include "pipeline/codec/FrameKinds.h"
#include "platform/fs/Paths.h"

namespace korvane {

using namespace media;

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kLongGap = 3 * kSecond;
// A gap longer than this is a clock jump: it is stepped over, never filled.
constexpr int64_t kClockJump = 3600 * kSecond;
// Stamps are a picture's time rounded (to the microsecond, or by some
// sources to the millisecond): a frame less than this past a slot has not
// missed it.
constexpr int64_t kStampRounding = 1000;
// Room the stored JPEG's buffer grows by, so that it is rarely reallocated.
constexpr size_t kJpegHeadroom = 4 << 20;
// Sound a file that goes on from another keeps while its first picture is
// awaited (32 s of 16-bit sound), which bounds the memory it takes; beyond
// it the oldest is dropped.
constexpr size_t kMaxHeldSound = 32 * 16000;
// The longest time the first picture of such a file stands before its own
// time, so that the sound before it keeps its place.
constexpr int64_t kMaxLeadIn = 60 * kSecond;

int64_t FrameMicroseconds(const FrameHeader& header) {
    return int64_t{header.TS.seconds} * kSecond + header.TS.microseconds;
}

// Appends `text` to `out` while `out` holds fewer than the limit's characters.
void AppendLimited(std::string& out, size_t& characters, std::string_view text) {
    for (size_t i = 0; i < text.size() && characters < kOsdMaxCharacters;) {
        size_t n = base::Utf8SequenceLength(text, i);
        if (n == 0) n = 1;
        n = std::min(n, text.size() - i);
        out.append(text.data() + i, n);
        i += n;
        ++characters;
    }
}

}  // namespace

void FormatOsdText(std::string_view pattern, const FrameHeader& header, std::string& out) {
    out.clear();
    const int zoneMinutes = engine::TimeZoneOffsetFromIndex(header.zone);
    const int64_t local = int64_t{header.TS.seconds} + (int64_t{zoneMinutes} + header.daylight) * 60;
    using namespace std::chrono;
    const sys_seconds instant{seconds{local}};
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<seconds> timeOfDay{instant - day};
    size_t characters = 0;
    char field[32];
    const int milliseconds = header.TS.microseconds / 1000;
    auto two = [&field](int value) { return std::snprintf(field, sizeof field, "%02d", value); };
    for (size_t i = 0; i < pattern.size() && characters < kOsdMaxCharacters;) {
        const std::string_view token = pattern.substr(i, 3);
        int written = -1;
        if (token.size() == 3 && token[0] == '%') {
            if (token == "%YY") written = std::snprintf(field, sizeof field, "%04d", int(date.year()));
            else if (token == "%MM") written = two(int(unsigned(date.month())));
            else if (token == "%DD") written = two(int(unsigned(date.day())));
            else if (token == "%hh") written = two(int(timeOfDay.hours().count()));
            else if (token == "%mm") written = two(int(timeOfDay.minutes().count()));
            else if (token == "%ss") written = two(int(timeOfDay.seconds().count()));
            else if (token == "%ms") written = std::snprintf(field, sizeof field, "%03d", milliseconds);
            else if (token == "%ff") written = std::snprintf(field, sizeof field, "%u", header.sequence);
            else if (token == "%TZ") {
                const int magnitude = std::abs(zoneMinutes);
                written = std::snprintf(field, sizeof field, "GMT%c%02d:%02d", zoneMinutes < 0 ? '-' : '+',
                                        magnitude / 60, magnitude % 60);
            }
        }
        if (written >= 0) {
            AppendLimited(out, characters, std::string_view(field, static_cast<size_t>(written)));
            i += 3;
            continue;
        }
        size_t n = base::Utf8SequenceLength(pattern, i);
        if (n == 0) n = 1;
        n = std::min(n, pattern.size() - i);
        AppendLimited(out, characters, pattern.substr(i, n));
        i += n;
    }
}

CMyAVIWriter::CMyAVIWriter(uint64_t fileSizeLimit) : file_(fileSizeLimit) {
    osdText_.reserve(4 * kOsdMaxCharacters + 4);
}

CMyAVIWriter::~CMyAVIWriter() { Close(); }

bool CMyAVIWriter::OpenPath(const std::string& path) {
    // An open writer keeps its file: an export rolls over to a new writer.
    if (file_.IsOpen() || path.empty()) return false;
    if (!file_.Open(platform::MapDrivePath(path))) return false;
    ResetState();
    unstored_ = {};
    return true;
}

bool CMyAVIWriter::Open(const char* path) { return path && OpenPath(path); }

bool CMyAVIWriter::OpenW(const uint16_t* path) { return path && OpenPath(base::Utf8FromUtf16(path)); }

void CMyAVIWriter::ResetState() {
    error_ = kAviErrorNone;
    firstPicture_ = true;
    needKey_ = true;
    SetRate(30);
    firstTime_ = clock_ = frameTime_ = 0;
    clockFraction_ = 0;
    fileStart_ = fileEnd_ = 0;
    samples_ = 0;
    lastHeader_ = {};
    lastRefused_ = false;
    picture_ = nullptr;
    yuv_ = yuvWritable_ = false;
    width_ = height_ = sourceWidth_ = sourceHeight_ = 0;
    audioFirst_ = true;
    audio_.Reset();
    audioIntake_.Reset();
    audioRefusal_.Clear();
    holding_ = false;
    held_.clear();
    heldBytes_ = 0;
    carriedRefusal_.Clear();
    leadIn_ = false;
    headersBefore_ = false;
    ClearDue();
    placing_ = false;
}

bool CMyAVIWriter::Close() {
    error_ = kAviErrorNone;
    // The pictures the decoder still holds belong to this file.
    bool finished = DrainDecoder();
    if (!firstPicture_ && !held_.empty()) PlaceHeld();
    if (file_.HasAudioStream()) {
        // The last second is a write like any other: refused, it is tried once more.
        SampleResult last = audio_.Finish(file_);
        if (last == SampleResult::Failed) last = audio_.Finish(file_);
        if (last == SampleResult::Failed) finished = false;
    }
    // The sound a full file could not take goes on in the next one.
    unstored_ = {};
    const int storedType = file_.AudioTag() == 1 ? kFramePcmLE : file_.AudioTag();
    for (CAudioTimeline::Piece& piece : audio_.TakeUnstored())
        unstored_.pieces.push_back({storedType, piece.time, std::move(piece.bytes)});
    for (SoundPiece& piece : held_) unstored_.pieces.push_back(std::move(piece));
    if (audioRefusal_.Type() != 0) {
        unstored_.refusedType = audioRefusal_.Type();
        unstored_.refusedFrame = audioRefusal_.Frame();
    }
    // The index and the headers: without them the file shows no stream.
    if (!file_.Close()) finished = false;
    decoder_.CloseCodec();
    encoder_.CloseCodec();
    ResetState();
    std::vector<uint8_t>().swap(jpeg_);
    jpegBytes_ = 0;
    std::vector<uint8_t>().swap(dewarped_);
    std::vector<uint8_t>().swap(blank_);
    return finished;
}

void CMyAVIWriter::SetOSDString(const uint16_t* text) {
    if (!text) return;
    size_t units = 0;
    while (units <= kOsdMaxCharacters && text[units]) ++units;
    if (units > kOsdMaxCharacters) return;
    osdTemplate_ = base::Utf8FromUtf16(text);
}

void CMyAVIWriter::SetStartTime(int64_t microseconds) {
    startTime_ = microseconds;
    if (microseconds > 0) gateClosed_ = true;
}

void CMyAVIWriter::SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) {
    callbackUser_ = user;
    callback_ = callback;
}

int CMyAVIWriter::WriteData(int type, uint8_t* frame, int length) {
    error_ = kAviErrorNone;
    if (!frame || length < 0 || length > kMaxExportFrameBytes || !file_.IsOpen()) return 0;
    const size_t size = static_cast<size_t>(length);
    if (IsVideoFrameType(type)) {
        // Nothing of a frame is read before it is known to hold its header.
        if (size < sizeof(FrameHeader)) return 0;
        if (size == sizeof(FrameHeader)) return 1;
        FrameHeader header;
        std::memcpy(&header, frame, sizeof header);
        const bool key = engine::IsKeyFrame(frame, size);
        const bool picture = engine::HoldsPicture(frame, size);
        const int result = WriteVideoFrame(type, header, {frame + sizeof header, size - sizeof header}, key, picture);
        lastRefused_ = result == 0;
        return result;
    }
    if (IsAudioFrameType(type)) {
        if (size < sizeof(AudioFrameHeader)) return 0;
        return WriteAudioFrame(type, {frame, size});
    }
    return 0;
}

int CMyAVIWriter::DecoderUsage(int type) {
    // Only video frames come here; H.264 stays the decoder of any other type.
    const pipeline::codec::VideoKind* kind = pipeline::codec::FindVideoKind(type);
    return static_cast<int>(kind ? kind->decoder : pipeline::CodecUsage::H264Decoder);
}

bool CMyAVIWriter::EnsureCodecs(int type) {
    const int usage = DecoderUsage(type);
    if (decoder_.Usage() != usage) {
        decoder_.CloseCodec();
        decoder_.UseBgra();
        if (!decoder_.OpenDecoder(usage)) return false;
    }
    if (encoder_.Usage() != 6) {
        encoder_.CloseCodec();
        encoder_.UseBgra();
        encoder_.UseBestQuality();
        if (!encoder_.OpenDecoder(6)) return false;
    }
    return true;
}

void CMyAVIWriter::UsePicture(const DecodedPicture& picture) {
    picture_ = picture.pixels;
    yuv_ = picture.isYuv;
    yuvPicture_ = picture.yuv;
    yuvWritable_ = picture.writable;
    width_ = picture.width;
    height_ = picture.height;
    if (sourceWidth_ == 0) {
        sourceWidth_ = width_;
        sourceHeight_ = height_;
        SetSourceSize(width_, height_);
    }
}

bool CMyAVIWriter::DewarpPicture() {
    if (!IsEnabled()) return true;
    const pipeline::PictureSize size = pipeline::DewarpOutputSize(width_, height_, 0, 0, false);
    if (size.width <= 0 || size.height <= 0) {
        error_ = kAviErrorDewarp;
        return false;
    }
    SetOutputSize(size.width, size.height);
    if (!IsEngineOpen()) {
        if (!OpenEngine()) {
            CloseEngine();
            Reset();
            error_ = kAviErrorDewarpPrepare;
            return false;
        }
        SetImageSize(width_, height_);
    }
    if (IsCirclePending()) ApplyCircle();
    const uint8_t* out = Dewarp(picture_, width_, height_, size.width, size.height, 32);
    if (!out) {
        error_ = kAviErrorDewarp;
        return false;
    }
    dewarped_.assign(out, out + static_cast<size_t>(size.width) * size.height * 4);
    picture_ = dewarped_.data();
    width_ = size.width;
    height_ = size.height;
    if (IsViewRefreshPending()) RefreshViews();
    return true;
}

bool CMyAVIWriter::EncodePicture(const FrameHeader& header) {
    return yuv_ ? StampAndEncodeYuv(yuvPicture_, yuvWritable_, header) : StampAndEncode(picture_, header);
}

bool CMyAVIWriter::StampAndEncode(uint8_t* pixels, const FrameHeader& header) {
    if (!osdTemplate_.empty()) {
        FormatOsdText(osdTemplate_, header, osdText_);
        burner_.Burn(pixels, width_, height_, osdText_);
    }
    std::span<const uint8_t> jpeg;
    if (!encoder_.EncodeJpeg(width_, height_, pixels, width_ * height_ * 4, jpeg)) {
        error_ = kAviErrorEncode;
        return false;
    }
    return KeepJpeg(jpeg);
}

bool CMyAVIWriter::StampAndEncodeYuv(const pipeline::codec::YuvPicture& picture, bool writable,
                                     const FrameHeader& header) {
    pipeline::JpegPlanes planes;
    std::span<const uint8_t> jpeg;
    if (!encoder_.PrepareJpegPlanes(picture, writable, planes)) {
        error_ = kAviErrorEncode;
        return false;
    }
    if (!osdTemplate_.empty()) {
        FormatOsdText(osdTemplate_, header, osdText_);
        const pipeline::render::YuvPlanes canvas{{planes.planes[0], planes.planes[1], planes.planes[2]},
                                                 {planes.strides[0], planes.strides[1], planes.strides[2]},
                                                 planes.width,
                                                 planes.height,
                                                 1,
                                                 1,
                                                 true};
        burner_.Burn(canvas, osdText_);
    }
    if (!encoder_.EncodeJpegPlanes(planes, jpeg)) {
        error_ = kAviErrorEncode;
        return false;
    }
    return KeepJpeg(jpeg);
}

bool CMyAVIWriter::KeepJpeg(std::span<const uint8_t> jpeg) {
    const size_t needed = jpeg.size() + (watermark_ ? kMarkSegmentBytes : 0);
    // The buffer only grows: resizing a vector to each JPEG's length cleared
    // the bytes the next JPEG overwrites anyway. Its first jpegBytes_ count.
    if (jpeg_.size() < needed) jpeg_.resize(needed + (watermark_ ? kJpegHeadroom : needed / 4));
    jpegBytes_ = needed;
    if (watermark_) {
        // The buffer holds the JPEG and its segment: the capacity check passes.
        if (!mark_.Embed(jpeg, jpeg_.data(), needed)) {
            error_ = kAviErrorEncode;
            return false;
        }
    } else {
        std::memcpy(jpeg_.data(), jpeg.data(), jpeg.size());
    }
    return true;
}

void CMyAVIWriter::SetRate(int framesPerSecond) {
    framesPerSecond_ = framesPerSecond;
    period_ = kSecond / framesPerSecond;
    periodRest_ = kSecond % framesPerSecond;
}

// The clock keeps the part of a microsecond that a period of a rate that
// does not divide a second leaves (a third at 30 fps): cut off each period,
// it fell behind frames stamped at their exact times, and a frame came to
// look late by a slot.
int64_t CMyAVIWriter::NextSlot() const {
    return clock_ + period_ + (clockFraction_ + periodRest_ >= framesPerSecond_ ? 1 : 0);
}

void CMyAVIWriter::SetClock(int64_t t) {
    clock_ = t;
    clockFraction_ = 0;
}

void CMyAVIWriter::Step(int64_t slots) {
    const int64_t fraction = clockFraction_ + slots * periodRest_;
    clock_ += slots * period_ + fraction / framesPerSecond_;
    clockFraction_ = fraction % framesPerSecond_;
}

// The slots wholly before `t`, stepped over without a sample.
void CMyAVIWriter::StepBefore(int64_t t) {
    const int64_t ahead = (t - clock_) * framesPerSecond_ - clockFraction_ - 1;
    if (ahead > 0) Step(ahead / kSecond);
}

uint32_t CMyAVIWriter::NextKeyFlag() const {
    return (samples_ + 1) % framesPerSecond_ == 0 ? platform::avi::kSampleKey : 0;
}

void CMyAVIWriter::Counted() {
    ++samples_;
    if (fileStart_ == 0) fileStart_ = clock_;
    fileEnd_ = clock_;
}

CMyAVIWriter::Stored CMyAVIWriter::StoreSample(uint32_t flags, int64_t slotTime, int64_t frameTime) {
    // Until the first sample after a start time, no slot before its frame is filled.
    if (gateClosed_ && slotTime < frameTime) return Stored::Skipped;
    switch (file_.WriteVideoSample({jpeg_.data(), jpegBytes_}, flags)) {
    case SampleResult::Stored: gateClosed_ = false; return Stored::Yes;
    case SampleResult::FileFull: error_ = AVI_ERROR_CODE_FILESIZE_OVER_LIMIT; return Stored::Failed;
    case SampleResult::Failed: return Stored::Failed;
    }
    return Stored::Failed;
}

bool CMyAVIWriter::RepeatInto(int64_t limit, int64_t frameTime, bool through) {
    while ((through ? clock_ : NextSlot()) + kStampRounding < limit) {
        if (startTime_ <= 0 || startTime_ <= frameTime) {
            const Stored stored = StoreSample(NextKeyFlag(), NextSlot(), frameTime);
            if (stored == Stored::Failed) return false;
            Step();
            if (stored == Stored::Yes) Counted();
        } else {
            Step();
        }
    }
    return true;
}

CMyAVIWriter::Stored CMyAVIWriter::StoreBlank(const FrameHeader& header, uint32_t flags) {
    if (width_ <= 0 || height_ <= 0) return Stored::Skipped;
    if (!IsEnabled()) {
        // Black in the JPEG encoder's own form, full-range 4:2:0.
        const size_t luma = static_cast<size_t>(width_) * height_;
        const int chromaWidth = (width_ + 1) / 2;
        const size_t chroma = static_cast<size_t>(chromaWidth) * ((height_ + 1) / 2);
        if (blank_.size() != luma + 2 * chroma) blank_.resize(luma + 2 * chroma);
        std::memset(blank_.data(), 0, luma);
        std::memset(blank_.data() + luma, 128, 2 * chroma);
        const pipeline::codec::YuvPicture black{{blank_.data(), blank_.data() + luma, blank_.data() + luma + chroma},
                                                {width_, chromaWidth, chromaWidth},
                                                width_,
                                                height_,
                                                1,
                                                1,
                                                true};
        if (!StampAndEncodeYuv(black, true, header)) return Stored::Failed;
    } else {
        const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
        if (blank_.size() != bytes) blank_.assign(bytes, 0);
        else std::fill(blank_.begin(), blank_.end(), 0);
        if (!StampAndEncode(blank_.data(), header)) return Stored::Failed;
    }
    const int64_t headerTime = FrameMicroseconds(header);
    if (startTime_ > 0 && startTime_ > headerTime) return Stored::Skipped;
    const Stored stored = StoreSample(flags, NextSlot(), headerTime);
    if (stored == Stored::Yes) {
        Step();
        Counted();
    }
    return stored;
}

int CMyAVIWriter::WriteBlankFrame(const FrameHeader& header, int keyFlag) {
    if (firstPicture_ || !file_.HasVideoStream()) return 0;
    return StoreBlank(header, keyFlag ? platform::avi::kSampleKey : 0) == Stored::Yes ? 1 : 0;
}

bool CMyAVIWriter::BlanksInto(const FrameHeader& header, int64_t frameTime) {
    while (NextSlot() + kStampRounding < frameTime) {
        if (callback_) callback_(callbackUser_, clock_ / kSecond, static_cast<int>((clock_ % kSecond) / 1000));
        if (startTime_ <= 0 || startTime_ <= clock_) {
            const Stored stored = StoreBlank(header, NextKeyFlag());
            if (stored == Stored::Failed) return false;
            if (stored == Stored::Skipped) Step();
        } else {
            Step();
        }
    }
    return true;
}

bool CMyAVIWriter::SameFrame(const FrameHeader& a, const FrameHeader& b) {
    return a.Type == b.Type && a.sequence == b.sequence && a.TS.seconds == b.TS.seconds &&
           a.TS.microseconds == b.TS.microseconds;
}

void CMyAVIWriter::PushDue(const FrameHeader& header, int64_t t) {
    // A decoder that swallowed frames without a picture for each: the
    // oldest times go, as no picture will come for them.
    if (dueCount_ == due_.size()) PopDue();
    due_[(dueFirst_ + dueCount_) % due_.size()] = {header, t};
    ++dueCount_;
    extraDue_ = 0;
}

CMyAVIWriter::Due CMyAVIWriter::PopDue() {
    if (dueCount_ == 0) {
        // More pictures than frames: each a period after the last frame.
        Due due{lastHeader_, 0};
        ++extraDue_;
        due.time = FrameMicroseconds(lastHeader_) + extraDue_ * kSecond / framesPerSecond_;
        due.header.Time = static_cast<uint32_t>(due.time / kSecond);
        due.header.TS.seconds = static_cast<int32_t>(due.time / kSecond);
        due.header.TS.microseconds = static_cast<int32_t>(due.time % kSecond);
        due.header.sequence = lastHeader_.sequence + static_cast<uint32_t>(extraDue_);
        return due;
    }
    const Due due = due_[dueFirst_];
    dueFirst_ = (dueFirst_ + 1) % due_.size();
    --dueCount_;
    return due;
}

void CMyAVIWriter::DropNewestDue() {
    if (dueCount_ > 0) --dueCount_;
}

void CMyAVIWriter::ClearDue() {
    dueFirst_ = dueCount_ = 0;
    extraDue_ = 0;
    repeatUntil_ = 0;
}

bool CMyAVIWriter::NotCoded(int type, std::span<const uint8_t> payload, bool key) {
    if (type != kFrameMpeg4) return false;
    // The VOL that sets the VOPs' header fields comes with the key frames.
    if (key || vopIncrementBits_ == 0) {
        engine::VideoProbeResult vol;
        if (engine::ParseMpeg4Vol(payload.data(), payload.size(), vol)) vopIncrementBits_ = vol.timeIncrementBits;
    }
    return engine::GetMpeg4VopCoded(payload.data(), payload.size(), vopIncrementBits_) == 0;
}

void CMyAVIWriter::KeepRepeat(int64_t t) {
    if (!firstPicture_ && t > repeatUntil_) repeatUntil_ = t;
}

// The slots of frames without a picture of their own that no later picture
// has reached: the last picture repeated through them. A long gap is left.
bool CMyAVIWriter::RepeatToKept() {
    if (repeatUntil_ == 0 || firstPicture_ || !file_.HasVideoStream() || clock_ == 0) return true;
    if (repeatUntil_ - clock_ < kLongGap && !RepeatInto(repeatUntil_, repeatUntil_, true)) return false;
    repeatUntil_ = 0;
    return true;
}

void CMyAVIWriter::BeginPlacing(const DecodedPicture& picture) {
    placingPicture_ = picture;
    placingDue_ = PopDue();
    frameTime_ = placingDue_.time;
    placing_ = true;
    roomMade_ = encoded_ = false;
    placingFlags_ = 0;
}

int CMyAVIWriter::WriteVideoFrame(int type, const FrameHeader& header, std::span<const uint8_t> payload, bool key,
                                  bool holdsPicture) {
    // The frame of a refused write, tried again: its picture is decoded
    // already and goes on from where it stopped, decoded no second time.
    const bool again = lastRefused_ && SameFrame(header, lastHeader_);
    if (placing_ && again) return PlacePicture();
    // A picture the caller did not try again stays out.
    placing_ = false;
    // A decoder of another coding is let go: the pictures it still holds come first.
    if (decoder_.Usage() != 0 && decoder_.Usage() != DecoderUsage(type) && !DrainDecoder()) return 0;
    if (!EnsureCodecs(type)) {
        error_ = kAviErrorCodecOpen;
        return 0;
    }
    // A refused frame tried again is not a break in the sequence (a frame
    // that came twice is).
    if (!again && header.sequence != lastHeader_.sequence + 1) {
        needKey_ = true;
        headersBefore_ = false;
    }
    lastHeader_ = header;
    const int64_t t = FrameMicroseconds(header);
    if (!holdsPicture) return TakeHeaders(type, payload, t);
    // Parameter sets sent in a frame of their own make the IDR picture
    // after them the start of a sequence.
    if (!key && headersBefore_ && type == kFrameH264 &&
        engine::H264FirstSliceType(payload.data(), payload.size()) == 5)
        key = true;
    headersBefore_ = false;
    if (needKey_) {
        if (!key) return 1;
        needKey_ = false;
    }
    if (firstPicture_) SetRate(header.FpsNum ? header.FpsNum : 30);
    // Its slot is the picture before it's, and no picture comes for its time.
    if (NotCoded(type, payload, key)) {
        KeepRepeat(t);
        return 1;
    }
    PushDue(header, t);
    DecodedPicture picture;
    // The dewarper takes BGR pictures; without it the picture stays in YUV.
    decoder_.KeepYuv(!IsEnabled());
    // Every picture of a file has the first one's size: a stream that changes
    // its resolution is scaled to it.
    if (!decoder_.DecodePicture(payload, picture, sourceWidth_, sourceHeight_)) {
        if (decoder_.NeedsMoreInput()) {
            // Held back (B-frames): the picture comes with a later frame.
            if (decoder_.ReordersPictures()) return 1;
            // Taken without a picture of its own: no picture takes its time.
            DropNewestDue();
            KeepRepeat(t);
            return 1;
        }
        // Refused: the caller may try it again, and the frames after it are
        // tried as they come, each decoded as well as it can be.
        DropNewestDue();
        error_ = kAviErrorDecode;
        return 0;
    }
    BeginPlacing(picture);
    return PlacePicture();
}

// A frame of the stream's headers alone (parameter sets, SEI, a VOL), as
// cameras send them between pictures: the decoder takes them (an error for
// want of a picture is no fault), the picture before stands in its slot,
// and nothing waits for a key frame because of it. No frame time is due to
// the decoder for it; a picture it hands out now is one it held back.
int CMyAVIWriter::TakeHeaders(int type, std::span<const uint8_t> payload, int64_t t) {
    headersBefore_ = true;
    if (type == kFrameMpeg4) {
        engine::VideoProbeResult vol;
        if (engine::ParseMpeg4Vol(payload.data(), payload.size(), vol)) vopIncrementBits_ = vol.timeIncrementBits;
    }
    KeepRepeat(t);
    decoder_.KeepYuv(!IsEnabled());
    DecodedPicture picture;
    if (!decoder_.DecodePicture(payload, picture, sourceWidth_, sourceHeight_)) return 1;
    BeginPlacing(picture);
    return PlacePicture();
}

// The picture at hand goes to the slot of the frame it belongs to. A
// decoder hands pictures out in the order of their frames' times, with a
// delay when the stream has B-frames: the oldest frame time not given yet
// is this picture's. Done in steps, so that a write refused on the way is
// taken up again by the next call without doing a step twice.
int CMyAVIWriter::PlacePicture() {
    const FrameHeader& header = placingDue_.header;
    const int64_t t = placingDue_.time;
    if (firstPicture_) {
        if (!encoded_) {
            UsePicture(placingPicture_);
            if (!DewarpPicture() || !EncodePicture(header)) return 0;
            encoded_ = true;
        }
        if (!file_.HasVideoStream() && !file_.CreateVideoStream(kFrameJpeg, width_, height_, framesPerSecond_)) {
            error_ = kAviErrorVideoStream;
            return 0;
        }
        if (startTime_ > 0 && t < startTime_) {
            firstPicture_ = false;
            placing_ = false;
            return 1;
        }
        // Sound further back than the picture may stand goes.
        DropHeld(0, t);
        const int64_t first = LeadInStart(t);
        if (StoreSample(platform::avi::kSampleKey, first, first) == Stored::Failed) return 0;
        firstPicture_ = false;
        samples_ = 1;
        firstTime_ = first;
        SetClock(first);
        if (fileStart_ == 0) fileStart_ = fileEnd_ = first;
        if (first == t) {
            placing_ = false;
            return 1;
        }
        // Sound carried from the file before starts earlier: the picture
        // stands from there on, so that sound and pictures keep their times.
        leadIn_ = true;
    }
    if (!roomMade_ && leadIn_) {
        if (!RepeatInto(t, t)) return 0;
        leadIn_ = false;
        placingFlags_ = NextKeyFlag();
        roomMade_ = true;
    }
    if (!roomMade_) {
        switch (MakeRoom(header, t, placingFlags_)) {
        case Room::Failed: return 0;
        case Room::Early:
            // Its frame came before the slot filled last: decoded only, so
            // that the pictures after it could refer to it.
            placing_ = false;
            return 1;
        case Room::Slot: break;
        }
        roomMade_ = true;
    }
    if (!encoded_) {
        UsePicture(placingPicture_);
        if (!DewarpPicture() || !EncodePicture(header)) return 0;
        encoded_ = true;
    }
    if (startTime_ > 0 && t < startTime_) {
        Step();
        placing_ = false;
        return 1;
    }
    const Stored stored = StoreSample(placingFlags_, NextSlot(), t);
    if (stored == Stored::Failed) return 0;
    Step();
    if (stored == Stored::Yes) Counted();
    placing_ = false;
    return 1;
}

CMyAVIWriter::Room CMyAVIWriter::MakeRoom(const FrameHeader& header, int64_t t, uint32_t& flags) {
    if (clock_ == 0) {
        SetClock(t);
        flags = platform::avi::kSampleKey;
        return Room::Slot;
    }
    const int64_t gap = t - clock_;
    if (gap < kLongGap) {
        if (!RepeatInto(t, t)) return Room::Failed;
    } else if (gapFilter_ == 0 && gap <= kClockJump) {
        if (!BlanksInto(header, t)) return Room::Failed;
    } else {
        // Complete the second under way, then jump to the frame.
        const int64_t nextSecond = firstTime_ + ((clock_ - firstTime_) / kSecond + 1) * kSecond;
        if (!RepeatInto(std::min(nextSecond, t), t)) return Room::Failed;
        StepBefore(t);
    }
    // A frame before the slot filled last comes early.
    if (clock_ > t) return Room::Early;
    flags = NextKeyFlag();
    return Room::Slot;
}

// At the end of the file (or of a coding) the pictures the decoder still
// holds are taken, each at the time of its own frame, so that every picture
// reaches the file once and in order. A refused write is tried once more.
// False when a sample could not be written; a file that is full takes no
// more of them, and a picture that cannot be dewarped or encoded is left out.
bool CMyAVIWriter::DrainDecoder() {
    placing_ = false;
    if (decoder_.Usage() == 0 || !file_.IsOpen()) {
        ClearDue();
        return true;
    }
    DecodedPicture picture;
    while (decoder_.DrainPicture(picture, sourceWidth_, sourceHeight_)) {
        error_ = kAviErrorNone;
        BeginPlacing(picture);
        int result = PlacePicture();
        if (result == 0 && error_ == kAviErrorNone) result = PlacePicture();
        placing_ = false;
        if (result == 1) continue;
        if (error_ == AVI_ERROR_CODE_FILESIZE_OVER_LIMIT) break;
        if (error_ != kAviErrorEncode && error_ != kAviErrorDewarp && error_ != kAviErrorDewarpPrepare) return false;
    }
    if (!RepeatToKept()) return false;
    ClearDue();
    return true;
}

int CMyAVIWriter::AudioResult(SampleResult result) {
    if (result == SampleResult::Stored) return 1;
    if (result == SampleResult::FileFull) error_ = AVI_ERROR_CODE_FILESIZE_OVER_LIMIT;
    return 0;
}

// A refused audio write keeps what it had left to store; the same frame
// tried again stores that and nothing twice, and any other frame stores it
// first.
int CMyAVIWriter::WriteAudioFrame(int type, std::span<const uint8_t> frame) {
    AudioFrameHeader header;
    std::memcpy(&header, frame.data(), sizeof header);
    const int64_t t = int64_t{header.seconds} * kSecond + header.microseconds;
    if (firstPicture_) return holding_ ? HoldAudio(type, t, frame) : 1;
    if (audio_.Pending()) {
        const bool again = audioRefusal_.IsAgain(type, frame);
        const int result = AudioResult(audio_.Resume(file_));
        if (result == 0) return 0;
        audioRefusal_.Clear();
        if (again) return 1;
    }
    // The sound that waited for the first picture comes before this frame's.
    if (!held_.empty() && !PlaceHeld()) return 0;
    const int result = TakeAudio(type, t, frame.subspan(sizeof header));
    if (result == 0 && audio_.Pending()) audioRefusal_.Remember(type, frame);
    return result;
}

// Before the first picture of a file that goes on from another: the sound
// waits for it, up to a bound; the frame the file before refused, tried
// again, is carried already.
int CMyAVIWriter::HoldAudio(int type, int64_t t, std::span<const uint8_t> frame) {
    const bool again = carriedRefusal_.IsAgain(type, frame);
    carriedRefusal_.Clear();
    if (again) return 1;
    const std::span<const uint8_t> payload = frame.subspan(sizeof(AudioFrameHeader));
    if (payload.size() > CAudioIntake::kMaxPayload) return 1;  // not storable, as after the picture
    DropHeld(payload.size(), t);
    held_.push_back({type, t, {payload.begin(), payload.end()}});
    heldBytes_ += payload.size();
    return 1;
}

// The held sound into the file, oldest first. A piece the file refuses is
// left with the timeline (taken up by the next call) or, when nothing of it
// was taken, with the held sound.
bool CMyAVIWriter::PlaceHeld() {
    size_t placed = 0;
    bool whole = true;
    for (; placed < held_.size(); ++placed) {
        const SoundPiece& piece = held_[placed];
        const int result = TakeAudio(piece.type, piece.time, piece.bytes);
        if (result == 0) {
            whole = false;
            if (audio_.Pending()) ++placed;
            break;
        }
    }
    for (size_t i = 0; i < placed; ++i) heldBytes_ -= held_[i].bytes.size();
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(placed));
    if (held_.empty()) holding_ = false;
    return whole;
}

// The next key frame may be far away: what the bounds cannot hold goes,
// oldest first, as the frames before that key frame go, so that the sound
// nearest the first picture stays beside it.
void CMyAVIWriter::DropHeld(size_t incoming, int64_t t) {
    size_t dropped = 0;
    while (dropped < held_.size() &&
           (heldBytes_ + incoming > kMaxHeldSound || t - held_[dropped].time > kMaxLeadIn)) {
        heldBytes_ -= held_[dropped].bytes.size();
        ++dropped;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(dropped));
}

int64_t CMyAVIWriter::HeldStart(int64_t t) const {
    int64_t first = t;
    for (const SoundPiece& piece : held_) first = std::min(first, piece.time);
    return first;
}

// Where the first picture of the file stands from: its own time, or the
// start of the held sound before it (never before the export's start, nor
// further back than the lead-in's bound).
int64_t CMyAVIWriter::LeadInStart(int64_t t) const {
    int64_t first = HeldStart(t);
    if (startTime_ > 0) first = std::max(first, startTime_);
    return t - first > kMaxLeadIn ? t : first;
}

CarriedSound CMyAVIWriter::TakeUnstoredSound() {
    CarriedSound sound = std::move(unstored_);
    unstored_ = {};
    return sound;
}

void CMyAVIWriter::CarrySound(CarriedSound sound) {
    if (!firstPicture_ || sound.pieces.empty()) return;
    holding_ = true;
    for (SoundPiece& piece : sound.pieces) {
        heldBytes_ += piece.bytes.size();
        held_.push_back(std::move(piece));
    }
    if (sound.refusedType != 0) carriedRefusal_.Remember(sound.refusedType, sound.refusedFrame);
}

int CMyAVIWriter::TakeAudio(int type, int64_t t, std::span<const uint8_t> payload) {
    const CAudioIntake::Payload audio = audioIntake_.Take(type, payload);
    if (audio.type == 0) return 1;  // not storable (too long, another G.726 rate)
    if (audioFirst_) {
        if (!file_.CreateAudioStream(audio.type)) {
            error_ = kAviErrorAudioStream;
            return 0;
        }
        audio_.Prepare(file_.AudioBytesPerSecond());
        audioFirst_ = false;
        // The sound starts where the pictures stand at its time: the last
        // stored picture's place in the file, plus how far the sound is
        // after it (never past the end of what is stored).
        int64_t position = 0;
        if (samples_ >= 1 && clock_ != 0)
            position = std::clamp(int64_t{samples_ - 1} * period_ + (t - clock_), int64_t{0},
                                  int64_t{samples_} * period_);
        return AudioResult(audio_.Begin(file_, t, position, audio.bytes));
    }
    // Audio of another kind in the middle of an export has no stream to go to.
    if (CMyBaseAVIStream::StoredAudioTag(audio.type) != file_.AudioTag()) return 1;
    return AudioResult(audio_.Add(file_, t, audio.bytes, gapFilter_ != 0, clock_));
}

std::unique_ptr<CExportWriter> NewAviWriter() { return std::make_unique<CMyAVIWriter>(); }

}  // namespace korvane
