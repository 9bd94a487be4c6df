// Snapshot files. Pictures come with rows padded to four bytes, as BMP
// files keep them; PNG, TIFF and GIF go through FFmpeg's encoders after a
// conversion to the pixel layout each one takes.
#include "pipeline/codec/PictureFile.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/ByteOrder.h"
#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/CodecLock.h"
#include "pipeline/codec/PixelConvert.h"
#include "platform/system/System.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace pipeline::codec {
namespace {

// Snapshots are at most as large as the decoder's pictures.
constexpr int kMaxDimension = CodecContext::kMaxDimension;

// Builds the whole file in memory: a 14-byte file header, a 40-byte info header, then the rows, 54
// bytes before the first pixel. At 5 pixels of 3 bytes, rowBytes is 15 and paddedRow 16.
std::string EncodeBmp(const uint8_t* pixels, int width, int height, int bytesPerPixel) {
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
    const size_t paddedRow = BgrRowBytes(width, bytesPerPixel);
    // At the largest size EncodePicture lets through, 16384 x 16384 x 4 is 1,073,741,824 bytes,
    // which still fits the 32-bit size fields below.
    const size_t imageBytes = paddedRow * height;
    std::string out;
    out.reserve(54 + imageBytes);
    out += "BM";
    base::AppendLe32(out, static_cast<uint32_t>(54 + imageBytes));
    base::AppendLe16(out, 0);
    base::AppendLe16(out, 0);
    // Offset of the pixels from the start of the file; the info header begins after it with its
    // own size, 40.
    base::AppendLe32(out, 54);
    base::AppendLe32(out, 40);
    base::AppendLe32(out, static_cast<uint32_t>(width));
    base::AppendLe32(out, static_cast<uint32_t>(-height));  // negative: rows top-down, as drawn
    base::AppendLe16(out, 1);
    base::AppendLe16(out, static_cast<uint16_t>(bytesPerPixel * 8));
    base::AppendLe32(out, 0);  // uncompressed
    base::AppendLe32(out, static_cast<uint32_t>(imageBytes));
    // Horizontal and vertical resolution, then colours used and colours important: zero leaves
    // them unspecified, and there is no palette at 24 or 32 bits.
    base::AppendLe32(out, 0);
    base::AppendLe32(out, 0);
    base::AppendLe32(out, 0);
    base::AppendLe32(out, 0);
    for (int y = 0; y < height; ++y) {
        // The source advances by the padded row, but only the pixel bytes are copied; the padding
        // is written as zeros, so the file does not depend on what the caller's padding holds.
        out.append(reinterpret_cast<const char*>(pixels + paddedRow * y), rowBytes);
        out.append(paddedRow - rowBytes, '\0');
    }
    return out;
}

// Opens an encoder for this one picture and closes it on return. The JPEG bytes belong to that
// encoder, so they are copied into the string before it goes.
std::optional<std::string> EncodeJpeg(const uint8_t* pixels, int width, int height, int bytesPerPixel, int quality) {
    CodecPackage encoder;
    if (!encoder.Open(static_cast<int>(CodecUsage::MjpegEncoder))) return std::nullopt;
    DecodeInfo info{};
    info.format = bytesPerPixel == 3 ? 1 : 2;
    info.width = width;
    info.height = height;
    info.quality = quality;
    info.bitRate = 3000000;
    int length = 0;
    uint8_t* jpeg = nullptr;
    if (!encoder.Encode(pixels, info, length, jpeg) || length <= 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(jpeg), static_cast<size_t>(length));
}

// The pixel layout also picks the path in EncodeImage: PAL8 goes through QuantiseToCube, the
// others through the scaler.
struct ImageEncoderRow {
    PictureFileFormat format;
    AVCodecID codec;
    AVPixelFormat pixels;
};

// GIF takes 256 colours: a fixed 6 x 7 x 6 cube with ordered dithering.
constexpr ImageEncoderRow kImageEncoders[] = {
    {PictureFileFormat::Png, AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24},
    {PictureFileFormat::Tiff, AV_CODEC_ID_TIFF, AV_PIX_FMT_RGB24},
    {PictureFileFormat::Gif, AV_CODEC_ID_GIF, AV_PIX_FMT_PAL8},
};

// The product, 252, must stay within 256 because a colour's index is stored in one byte.
constexpr int kRedLevels = 6, kGreenLevels = 7, kBlueLevels = 6;

// Fills both planes of a PAL8 frame: one index per pixel in data[0] and the palette in data[1].
// The palette loop must undo the index formula exactly, so the two change together.
void QuantiseToCube(const uint8_t* pixels, int width, int height, int bytesPerPixel, AVFrame* frame) {
    // Holds each threshold from 0 to 15 once, so a flat area mixes its two nearest levels in
    // sixteenths over every 4 x 4 tile.
    static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    auto level = [](int value, int levels, int threshold) {
        // Position between two levels, pushed up by the dither threshold (0..15 of 16).
        const int scaled = value * (levels - 1) * 16 + threshold * 255;
        // With 6 levels, value 128 gives 10240 + 255 * threshold over 4080: thresholds 0 to 7 give
        // level 2 and 8 to 15 give level 3. Values 0 and 255 give the lowest and highest level at
        // every threshold, so pure black and white stay undithered.
        return std::min(levels - 1, scaled / (255 * 16));
    };
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = pixels + static_cast<size_t>(y) * BgrRowBytes(width, bytesPerPixel);
        uint8_t* out = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
        for (int x = 0; x < width; ++x, in += bytesPerPixel) {
            const int t = kBayer[y & 3][x & 3];
            const int r = level(in[2], kRedLevels, t), g = level(in[1], kGreenLevels, t), b = level(in[0], kBlueLevels, t);
            // Red counts in steps of 42, green in steps of 6, blue in ones; the brightest colour,
            // levels 5, 6 and 5, gets index 251.
            out[x] = static_cast<uint8_t>((r * kGreenLevels + g) * kBlueLevels + b);
        }
    }
    auto* palette = reinterpret_cast<uint32_t*>(frame->data[1]);
    for (int i = 0; i < 256; ++i) {
        const int r = i / (kGreenLevels * kBlueLevels), g = (i / kBlueLevels) % kGreenLevels, b = i % kBlueLevels;
        // Indices 252 to 255 lie outside the cube; no pixel uses them, and they are filled with
        // opaque black.
        if (r >= kRedLevels) {
            palette[i] = 0xFF000000u;
            continue;
        }
        // Spreads the levels evenly over 0 to 255 in an opaque ARGB word: red level 3 of 0 to 5
        // becomes 153.
        palette[i] = 0xFF000000u | uint32_t(r * 255 / (kRedLevels - 1)) << 16 |
                     uint32_t(g * 255 / (kGreenLevels - 1)) << 8 | uint32_t(b * 255 / (kBlueLevels - 1));
    }
}

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// Freeing a context also closes its codec, so it takes the process-wide lock; the lock must not
// already be held by the thread that destroys the context.
struct ContextDeleter {
    void operator()(AVCodecContext* c) const {
        std::lock_guard<std::mutex> guard(CodecOpenLock());
        avcodec_free_context(&c);
    }
};

// Puts the picture into a frame of the encoder's pixel layout, opens the encoder, sends that one
// frame and returns the bytes of the packet that comes back. Any failing step gives nullopt, and
// the deleters free what was made so far.
std::optional<std::string> EncodeImage(const ImageEncoderRow& row, const uint8_t* pixels, int width, int height,
                                       int bytesPerPixel) {
    const AVCodec* codec;
    {
        std::lock_guard<std::mutex> guard(CodecOpenLock());
        codec = avcodec_find_encoder(row.codec);
    }
    if (!codec) return std::nullopt;
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!frame || !packet) return std::nullopt;
    frame->format = row.pixels;
    frame->width = width;
    frame->height = height;
    // Format and size must be set before this call, which derives the strides and planes from
    // them; for PAL8 it also provides the palette that QuantiseToCube fills.
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;

    if (row.pixels == AV_PIX_FMT_PAL8) {
        QuantiseToCube(pixels, width, height, bytesPerPixel, frame.get());
    } else {
        // BGR0 makes the scaler ignore the fourth byte, so alpha has no effect on the snapshot.
        const AVPixelFormat inputFormat = bytesPerPixel == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
        // Source and target have the same size, so only the pixel layout changes and point
        // sampling loses no detail.
        std::unique_ptr<SwsContext, ScalerDeleter> scaler(sws_getContext(width, height, inputFormat, width, height,
                                                                         row.pixels, SWS_POINT | SWS_ACCURATE_RND,
                                                                         nullptr, nullptr, nullptr));
        if (!scaler) return std::nullopt;
        // The scaler reads whole vectors past a line's end: it reads from a
        // padded copy, never past the caller's last row.
        std::unique_ptr<AVFrame, FrameDeleter> input(av_frame_alloc());
        if (!input) return std::nullopt;
        input->format = inputFormat;
        input->width = width;
        input->height = height;
        if (av_frame_get_buffer(input.get(), 0) < 0) return std::nullopt;
        const int rowBytes = static_cast<int>(BgrRowBytes(width, bytesPerPixel));
        // Steps through the source by its padded row but copies only the pixel bytes, since the
        // frame's own stride may differ.
        av_image_copy_plane(input->data[0], input->linesize[0], pixels, rowBytes, width * bytesPerPixel, height);
        if (sws_scale(scaler.get(), input->data, input->linesize, 0, height, frame->data, frame->linesize) <= 0)
            return std::nullopt;
    }

    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->width = width;
    context->height = height;
    context->pix_fmt = row.pixels;
    context->time_base = AVRational{1, 25};
    {
        std::lock_guard<std::mutex> guard(CodecOpenLock());
        // On failure the guard is released as this inner block is left, before the context is
        // destroyed; ContextDeleter then locks the same non-recursive mutex without deadlock.
        if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    }
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return std::nullopt;
    std::string out;
    // The encoder is not flushed, so the packet has to be ready right after the one frame;
    // otherwise the string stays empty and the result is nullopt.
    if (avcodec_receive_packet(context.get(), packet.get()) == 0) {
        out.assign(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
        av_packet_unref(packet.get());
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

const char* PictureFileExtension(PictureFileFormat format) {
    switch (format) {
        case PictureFileFormat::Jpeg: return ".jpg";
        case PictureFileFormat::Gif: return ".gif";
        case PictureFileFormat::Tiff: return ".tiff";
        case PictureFileFormat::Png: return ".png";
        case PictureFileFormat::Bmp: break;
    }
    return ".bmp";
}

// The size and layout checks for all formats are made here, and the encoders above rely on them.
// The pixels must hold height rows, each padded to four bytes; jpegQuality matters to JPEG alone.
std::optional<std::string> EncodePicture(PictureFileFormat format, const uint8_t* pixels, int width, int height,
                                         int bytesPerPixel, int jpegQuality) {
    if (!pixels || width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension ||
        (bytesPerPixel != 3 && bytesPerPixel != 4))
        return std::nullopt;
    if (format == PictureFileFormat::Bmp) return EncodeBmp(pixels, width, height, bytesPerPixel);
    if (format == PictureFileFormat::Jpeg) return EncodeJpeg(pixels, width, height, bytesPerPixel, jpegQuality);
    for (const auto& row : kImageEncoders)
        if (row.format == format) return EncodeImage(row, pixels, width, height, bytesPerPixel);
    return std::nullopt;
}

bool WritePictureFile(const std::string& path, PictureFileFormat format, const uint8_t* pixels, int width, int height,
                      int bytesPerPixel, int jpegQuality) {
    const auto bytes = EncodePicture(format, pixels, width, height, bytesPerPixel, jpegQuality);
    // A failed encode stops before the write, so the path is not touched; false covers both a
    // failed encode and a failed write.
    return bytes && platform::WriteFileAtomic(path, *bytes);
}

}  // namespace pipeline::codec
