// One codec context per stream: an FFmpeg decoder (MPEG-4 Part 2, H.264,
// Motion JPEG) that turns one compressed picture into one picture in the
// caller's pixel format, or the Motion JPEG encoder that turns one picture
// into one JPEG image. The CDEC* exports and the player's CodecPackage sit on
// this class. A context is used by one thread at a time; opening and closing
// codecs is serialised process-wide.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pipeline/codec/DecodeInfo.h"
#include "pipeline/codec/FramePool.h"
#include "pipeline/codec/PixelConvert.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;
struct SwsContext;

namespace pipeline {

enum class CodecUsage : int { None = 0, Mpeg4Decoder = 1, H264Decoder = 2, MjpegDecoder = 3, MjpegEncoder = 6 };

// The JPEG encoder's own input: full-range 4:2:0 planes (Y, Cb, Cr), each
// row through its plane's stride, that the caller may draw on.
struct JpegPlanes {
    uint8_t* planes[3];
    int strides[3];
    int width;
    int height;
};

class CodecContext {
public:
    // Longest compressed picture or pixel size accepted from a caller.
    static constexpr int kMaxPacketBytes = 64 << 20;
    static constexpr int kMaxDimension = 16384;

    CodecContext();
    ~CodecContext();
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;

    // Opens the codec for usage 1, 2, 3 (decoders) or 6 (JPEG encoder); the
    // same usage again keeps the open codec, another closes it first.
    bool SetUsage(int usage);
    int Usage() const { return usage; }
    bool IsDecoder() const { return kind == 1; }
    bool IsEncoder() const { return kind == 2; }

    // One compressed picture in, one picture out (owned here, valid until the
    // next call). Null when no picture came; see NeedsMoreInput.
    uint8_t* DecodeExtra(const void* data, int length, int* outLength, DecodeInfo* info);
    // True when the last decode failed only because the decoder holds the
    // picture back (a stream with B-frames reorders): not a fault of the data.
    bool NeedsMoreInput() const { return needsMoreInput; }
    // True when the decoder may hand a picture out only after later frames
    // (it reorders, as streams with B-frames need). A decode that took the
    // data but gave no picture, from a decoder that does not reorder, had no
    // picture of its own: an MPEG-4 VOP that is not coded, headers alone.
    bool ReordersPictures() const;
    // At the end of a stream: the next picture the decoder still holds back,
    // converted as DecodeExtra converts, one per call in display order; null
    // when none is left, and the decoder then takes a new stream.
    uint8_t* DrainExtra(int* outLength, DecodeInfo* info);
    // The last decoded picture again, whole, in a format code of DecodeInfo:
    // for a caller that had it converted at a requested size and now needs
    // every pixel. Owned here apart from DecodeExtra's picture, valid until
    // the next call of this or the context's release; null without a picture.
    uint8_t* ConvertLastWhole(int format, int* outLength, int* width, int* height);
    // The size the last picture was decoded at, whatever size it was
    // converted to; false without a picture.
    bool DecodedSize(int* width, int* height) const;

    // One picture in the record's format and size in, one JPEG out (owned
    // here, valid until the next call), or null.
    uint8_t* EncodeExtra(const void* picture, int* outLength, const DecodeInfo* info);

    // With KeepYuv on, a decoder hands out a 4:2:0 or 4:2:2 picture of the
    // asked size as decoded: DecodeExtra returns its luma plane and
    // DecodedYuv tells its planes (valid until the next call); other
    // pictures are converted as the record asks.
    void KeepYuv(bool on) { keepYuv = on; }
    // False when the last picture was converted. `writable`: the caller may
    // draw on the planes (no later picture is decoded from them).
    bool DecodedYuv(codec::YuvPicture& picture, bool& writable) const;

    // A YUV picture made ready for the JPEG encoder: its own planes when they
    // are full-range 4:2:0 and `writable`, else a full-range 4:2:0 copy in the
    // encoder's buffer (4:2:2 chroma rows paired). False for other layouts.
    // The caller may draw on the planes before EncodePlanes.
    bool PrepareJpegPlanes(const codec::YuvPicture& source, bool writable, JpegPlanes& planes);
    // The planes in, one JPEG out (owned here, valid until the next call), or null.
    uint8_t* EncodePlanes(const JpegPlanes& planes, int quality, int bitRate, int* outLength);

    // Decodes or encodes with the embedded record.
    uint8_t* Start(const void* data, int length, int* outLength);

    DecodeInfo& Embedded() { return embedded; }
    bool GetFrameRate(int* numerator, int* denominator) const;

private:
    void Close();
    // The decoded picture converted as `info` asks (info non-null).
    uint8_t* HandOut(int* outLength, DecodeInfo* info, int requestedWidth, int requestedHeight);
    static uint8_t* NoPicture(int* outLength, DecodeInfo* info, int requestedWidth, int requestedHeight);
    bool ConvertPicture(const AVFrame* frame, int outWidth, int outHeight, codec::PixelFormat format);
    // What the last conversion was made from and to (the sampling it set up stays while they do).
    void RememberConversion(const AVFrame* frame, codec::PixelFormat format, int outWidth, int outHeight);
    bool PrepareEncoder(codec::PixelFormat format, int width, int height, int quality, int bitRate);
    uint8_t* EncodeFrame(uint8_t* const planes[3], const int strides[3], int width, int height, int quality,
                         int* outLength);
    bool KeepsDecoded(int outWidth, int outHeight);

    codec::FramePool framePool;  // before the context, which it outlives
    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* incoming = nullptr;
    AVPacket* packet = nullptr;
    AVBufferRef* packetBuffer = nullptr;
    SwsContext* scaler = nullptr;
    int usage = 0;
    int kind = 0;  // 1 decoder, 2 encoder
    bool needsMoreInput = false;
    bool draining = false;  // told the stream ended; pictures held back come out
    bool keepYuv = false;
    bool keptYuv = false;  // the last picture was handed out as decoded

    // What the scaler and the output buffer were made for.
    int lastSourceFormat = -1;
    int lastSourceWidth = 0;
    int lastSourceHeight = 0;
    int lastOutputFormat = -1;
    int lastOutputWidth = 0;
    int lastOutputHeight = 0;
    int lastQuality = -1;
    int lastBitRate = -1;

    struct FreeBuffer {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    using Buffer = std::unique_ptr<uint8_t[], FreeBuffer>;
    Buffer output;
    size_t outputSize = 0;
    Buffer wholeOutput;  // ConvertLastWhole's picture
    size_t wholeOutputSize = 0;
    std::vector<uint8_t> scaled;  // a scaled picture before conversion
    std::vector<int32_t> sampleColumns;  // source columns of the scaled picture's luma, then chroma
    std::vector<uint8_t> planar;  // the encoder's planar input
    std::vector<uint8_t> encoderInput;  // the last rows of the caller's BGR picture, with room for the scaler's reads past them
    int64_t encodedCount = 0;

    DecodeInfo embedded{0, 1, 0, 0, 0, 0, 80, 0, 0};
};

// The player's holder of one codec context.
class CodecPackage {
public:
    CodecPackage() = default;
    virtual ~CodecPackage();
    CodecPackage(const CodecPackage&) = delete;
    CodecPackage& operator=(const CodecPackage&) = delete;

    bool Open(int usage);
    void Release();
    // False (and info's size and outLength zeroed) without a context or picture.
    bool Decode(int length, DecodeInfo& info, int& outLength, const void* data, uint8_t*& picture);
    // The next picture held back at the stream's end; false when none is left.
    bool Drain(DecodeInfo& info, int& outLength, uint8_t*& picture);
    bool Encode(const void* picture, const DecodeInfo& info, int& outLength, uint8_t*& jpeg);
    CodecContext* Context() { return context.get(); }

private:
    std::unique_ptr<CodecContext> context;
};

}  // namespace pipeline
