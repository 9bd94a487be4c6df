// One codec context of the codec wrapper behind a lock, as the AVI export
// writer's decoder (usage 1 MPEG-4, 2 H.264, 3 Motion JPEG) or its JPEG
// encoder (usage 6). Decoded pictures and JPEGs stay owned by the context
// until its next call. A decoder may hand pictures out in YUV as decoded and
// the encoder take them so, sparing two whole-picture conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "pipeline/codec/CodecContext.h"
#include "platform/avi/AviFile.h"

namespace korvane {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    uint8_t* pixels = nullptr;  // top-down, rows of width x bytes per pixel
    const platform::avi::BitmapInfoHeader* header = nullptr;
    int size = 0;
    // With KeepYuv on, a picture the decoder kept as decoded: its planes
    // here, `pixels` and `header` null. `writable`: it may be drawn on.
    bool isYuv = false;
    pipeline::codec::YuvPicture yuv{};
    bool writable = false;
};

class CodecPackage {
public:
    CodecPackage();
    ~CodecPackage();
    CodecPackage(const CodecPackage&) = delete;
    CodecPackage& operator=(const CodecPackage&) = delete;

    // Opens a context with the usage; false when one is open already (release
    // first) or the codec cannot be opened.
    bool OpenDecoder(int usage);
    void UseBgra();
    void UseBestQuality();
    // Decoder: hand out 4:2:0 and 4:2:2 pictures of the asked size as decoded
    // (see DecodedPicture); others are converted as set.
    void KeepYuv(bool on);
    void CloseCodec();
    int Usage() const;

    // False when no picture came. NeedsMoreInput() then tells a decoder that
    // holds pictures back (B-frames) from a fault of the data.
    // A requested size other than 0 x 0 scales the picture to it. The caller
    // may draw on the pixels until the next call.
    bool DecodePicture(std::span<const uint8_t> data, DecodedPicture& picture, int requestedWidth = 0,
                       int requestedHeight = 0);
    bool NeedsMoreInput() const;
    // A decoder that may hold pictures back for later frames (B-frames).
    // Without that, a frame it took without a picture has none of its own.
    bool ReordersPictures() const;
    // At the end of a stream: the next picture the decoder still holds back,
    // in display order, handed out as DecodePicture hands them; false when
    // none is left (the decoder then takes a new stream).
    bool DrainPicture(DecodedPicture& picture, int requestedWidth = 0, int requestedHeight = 0);
    bool EncodeJpeg(int width, int height, const uint8_t* pixels, int size, std::span<const uint8_t>& jpeg);
    // Encoder: a YUV picture made ready as full-range 4:2:0 planes the caller
    // may draw on (the picture's own when it allows), then encoded as it is.
    bool PrepareJpegPlanes(const pipeline::codec::YuvPicture& source, bool writable, pipeline::JpegPlanes& planes);
    bool EncodeJpegPlanes(const pipeline::JpegPlanes& planes, std::span<const uint8_t>& jpeg);

private:
    // The picture the context handed out (null for none) as a DecodedPicture.
    bool TakePicture(uint8_t* pixels, int length, const pipeline::DecodeInfo& info, DecodedPicture& picture);

    mutable std::mutex codecMutex_;  // guards every field below
    std::unique_ptr<pipeline::CodecContext> context_;
    int format_ = 1;
    int quality_ = 80;
    int usage_ = 0;
    platform::avi::BitmapInfoHeader header_;  // packed: kept on a 4-byte boundary for its readers
    bool keepYuv_ = false;
};

}  // namespace korvane
