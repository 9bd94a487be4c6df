// The AVI export writer: every video frame decoded, optionally dewarped,
// stamped with the on-screen text and stored as a JPEG in a Motion JPEG
// stream of constant rate (the last picture repeated, blank pictures over
// long gaps), audio in one-second samples, an integrity mark on every JPEG
// when asked for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/MediaRecords.h"
#include "pipeline/render/TextBurn.h"
#include "utility/export/AviStream.h"
#include "utility/export/CodecPackage.h"
#include "utility/export/ExportWriter.h"
#include "utility/export/Watermarking.h"

namespace korvane {

// Longest on-screen text, in characters (template and expansion).
inline constexpr size_t kOsdMaxCharacters = 255;

// Expands the on-screen text template for a frame into `out` (at most
// kOsdMaxCharacters characters): %YY %MM %DD %hh %mm %ss the frame's local
// time (its zone's offset and its daylight minutes added to its UTC time),
// %ms its milliseconds, %ff its sequence number, %TZ "GMT+hh:mm" of its zone.
void FormatOsdText(std::string_view pattern, const media::FrameHeader& header, std::string& out);

class CMyAVIWriter : public CExportWriter {
public:
    // `fileSizeLimit`: the size at which the writer reports
    // AVI_ERROR_CODE_FILESIZE_OVER_LIMIT; tests lower it.
    explicit CMyAVIWriter(uint64_t fileSizeLimit = kExportFileSizeLimit);
    ~CMyAVIWriter() override;

    bool Open(const char* path) override;
    bool OpenW(const uint16_t* path) override;
    // False when the file could not be finished (a sample, its index or its
    // headers could not be written).
    bool Close() override;
    void SetOSDString(const uint16_t* text) override;
    int WriteData(int type, uint8_t* frame, int length) override;
    uint64_t GetTotalFrameSize() const override { return file_.BytesWritten(); }
    void SetStartTime(int64_t microseconds) override;
    int64_t GetFileStartTime() const override { return fileStart_; }
    int64_t GetFileEndTime() const override { return fileEnd_; }
    void FilterNoVideo(int on) override { gapFilter_ = on; }
    int WriteBlankFrame(const media::FrameHeader& header, int keyFlag) override;
    int GetLastErrorCode() const override { return error_; }
    void SetFrameTimeCallBack(void* user, FrameTimeCallBack callback) override;
    void EnableWatermarking(int on) override { watermark_ = on; }
    CarriedSound TakeUnstoredSound() override;
    void CarrySound(CarriedSound sound) override;

private:
    enum class Stored { Yes, Skipped, Failed };
    // Where a picture of a later frame goes: into the next slot, nowhere
    // (it comes before the slot filled last), or a sample before it failed.
    enum class Room { Slot, Early, Failed };

    bool OpenPath(const std::string& path);
    void ResetState();
    // `holdsPicture`: the frame holds one (not the stream's headers alone).
    int WriteVideoFrame(int type, const media::FrameHeader& header, std::span<const uint8_t> payload, bool key,
                        bool holdsPicture);
    int TakeHeaders(int type, std::span<const uint8_t> payload, int64_t t);
    int WriteAudioFrame(int type, std::span<const uint8_t> frame);
    int TakeAudio(int type, int64_t t, std::span<const uint8_t> payload);
    int HoldAudio(int type, int64_t t, std::span<const uint8_t> frame);
    bool PlaceHeld();
    // The held sound's start (`t` when none is held before it), and the
    // time the first picture stands from.
    // Drops the oldest held sound while `incoming` more bytes would pass
    // the bound, or while it lies further back from `t` than a lead-in may.
    void DropHeld(size_t incoming, int64_t t);
    int64_t HeldStart(int64_t t) const;
    int64_t LeadInStart(int64_t t) const;
    static int DecoderUsage(int type);
    bool EnsureCodecs(int type);
    // A frame the decoder took: its header and time, given to its picture.
    struct Due {
        media::FrameHeader header;
        int64_t time;
    };
    static bool SameFrame(const media::FrameHeader& a, const media::FrameHeader& b);
    void PushDue(const media::FrameHeader& header, int64_t t);
    Due PopDue();
    void DropNewestDue();
    void ClearDue();
    void UsePicture(const DecodedPicture& picture);
    void BeginPlacing(const DecodedPicture& picture);
    int PlacePicture();
    Room MakeRoom(const media::FrameHeader& header, int64_t t, uint32_t& flags);
    bool DrainDecoder();
    // A frame with no picture of its own: an MPEG-4 VOP that is not coded.
    bool NotCoded(int type, std::span<const uint8_t> payload, bool key);
    void KeepRepeat(int64_t t);
    bool RepeatToKept();
    bool DewarpPicture();
    bool EncodePicture(const media::FrameHeader& header);
    bool StampAndEncode(uint8_t* pixels, const media::FrameHeader& header);
    bool StampAndEncodeYuv(const pipeline::codec::YuvPicture& picture, bool writable, const media::FrameHeader& header);
    bool KeepJpeg(std::span<const uint8_t> jpeg);
    Stored StoreSample(uint32_t flags, int64_t slotTime, int64_t frameTime);
    void SetRate(int framesPerSecond);
    int64_t NextSlot() const;
    void SetClock(int64_t t);
    void Step(int64_t slots = 1);
    void StepBefore(int64_t t);
    uint32_t NextKeyFlag() const;
    void Counted();
    // `through`: the slot a picture at `limit` would take is filled too.
    bool RepeatInto(int64_t limit, int64_t frameTime, bool through = false);
    bool BlanksInto(const media::FrameHeader& header, int64_t frameTime);
    Stored StoreBlank(const media::FrameHeader& header, uint32_t flags);
    // 1 for a stored result; 0, with the file-full code when it is that, otherwise.
    int AudioResult(SampleResult result);

    CMyBaseAVIStream file_;
    CodecPackage decoder_;
    CodecPackage encoder_;
    pipeline::render::TextBurner burner_;
    CJpegMark mark_;
    CAudioIntake audioIntake_;
    CAudioTimeline audio_;

    int error_ = kAviErrorNone;
    bool firstPicture_ = true;
    bool needKey_ = true;
    int framesPerSecond_ = 30;
    int64_t period_ = 33333;  // whole microseconds of a period
    int64_t periodRest_ = 10;  // and the rest of a second, in 1/framesPerSecond_ microseconds
    int64_t firstTime_ = 0, clock_ = 0, frameTime_ = 0;
    int64_t clockFraction_ = 0;  // the clock's part of a microsecond, in 1/framesPerSecond_ microseconds
    int64_t fileStart_ = 0, fileEnd_ = 0;
    int64_t startTime_ = 0;
    bool gateClosed_ = false;
    int samples_ = 0;
    media::FrameHeader lastHeader_{};
    bool lastRefused_ = false;  // the last video write returned 0

    // The frames whose pictures the decoder has not handed out yet, oldest
    // first (a decoder holds a few back at most).
    std::array<Due, 32> due_{};
    size_t dueFirst_ = 0, dueCount_ = 0;
    int64_t extraDue_ = 0;  // pictures given out beyond the frames
    // The latest frame without a picture of its own: the picture before it
    // stands in its slot. A later picture fills that slot on its way; at the
    // end of the file it is filled here (0: none waiting).
    int64_t repeatUntil_ = 0;
    int vopIncrementBits_ = 0;  // of the MPEG-4 stream's VOL, once one came
    // The frame before was the stream's headers alone: an IDR picture after
    // them starts a sequence as a key frame does.
    bool headersBefore_ = false;
    // The picture being placed, and how far: its slot made, its JPEG made.
    bool placing_ = false;
    DecodedPicture placingPicture_{};
    Due placingDue_{};
    bool roomMade_ = false;
    bool encoded_ = false;
    uint32_t placingFlags_ = 0;

    // The picture at hand: the decoder's output or the dewarped copy. Without
    // dewarping the decoder's YUV picture is kept (yuv_) and goes to the JPEG
    // encoder as it is, stamped on its planes.
    uint8_t* picture_ = nullptr;
    bool yuv_ = false;
    pipeline::codec::YuvPicture yuvPicture_{};
    bool yuvWritable_ = false;
    int width_ = 0, height_ = 0;
    int sourceWidth_ = 0, sourceHeight_ = 0;  // decoded size, kept for the whole file
    std::vector<uint8_t> dewarped_;
    std::vector<uint8_t> blank_;
    std::vector<uint8_t> jpeg_;  // the last stored JPEG (marked when the mark is on) in its first jpegBytes_
    size_t jpegBytes_ = 0;

    std::string osdTemplate_;
    std::string osdText_;
    int gapFilter_ = 0;
    int watermark_ = 0;
    void* callbackUser_ = nullptr;
    FrameTimeCallBack callback_ = nullptr;

    bool audioFirst_ = true;
    CAudioRefusal audioRefusal_;
    // Sound carried from the file before, and sound handed in after it,
    // waiting for this file's first picture (holding_: this file goes on
    // from another), oldest first.
    bool holding_ = false;
    std::vector<SoundPiece> held_;
    size_t heldBytes_ = 0;
    CAudioRefusal carriedRefusal_;
    // The first picture stands from the held sound's start: the slots up
    // to its own time are still to fill.
    bool leadIn_ = false;
    CarriedSound unstored_;  // what the last Close could not store
};

}  // namespace korvane
