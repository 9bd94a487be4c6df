// Snapshot files. BMP rows of 24-bit pictures are padded to four bytes as
// every reader expects; PNG, TIFF and GIF go through FFmpeg's encoders
// after a conversion to the pixel layout each one takes.
#include "pipeline/codec/PictureFile.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/CodecLock.h"
#include "platform/System.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace pipeline::codec {
namespace {

// Snapshots are at most as large as the decoder's pictures.
constexpr int kMaxDimension = CodecContext::kMaxDimension;

void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string EncodeBmp(const uint8_t* pixels, int width, int height, int bytesPerPixel) {
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerPixel;
    const size_t paddedRow = (rowBytes + 3) & ~size_t{3};
    const size_t imageBytes = paddedRow * height;
    std::string out;
    out.reserve(54 + imageBytes);
    out += "BM";
    Put32(out, static_cast<uint32_t>(54 + imageBytes));
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, 54);
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(width));
    Put32(out, static_cast<uint32_t>(-height));  // negative: rows top-down, as drawn
    Put16(out, 1);
    Put16(out, static_cast<uint16_t>(bytesPerPixel * 8));
    Put32(out, 0);  // uncompressed
    Put32(out, static_cast<uint32_t>(imageBytes));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    for (int y = 0; y < height; ++y) {
        out.append(reinterpret_cast<const char*>(pixels + rowBytes * y), rowBytes);
        out.append(paddedRow - rowBytes, '\0');
    }
    return out;
}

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

struct ImageEncoderRow {
    PictureFileFormat format;
    AVCodecID codec;
    AVPixelFormat pixels;
};

// GIF takes 8-bit colour; the scaler dithers into its fixed 3-3-2 palette.
constexpr ImageEncoderRow kImageEncoders[] = {
    {PictureFileFormat::Png, AV_CODEC_ID_PNG, AV_PIX_FMT_RGB24},
    {PictureFileFormat::Tiff, AV_CODEC_ID_TIFF, AV_PIX_FMT_RGB24},
    {PictureFileFormat::Gif, AV_CODEC_ID_GIF, AV_PIX_FMT_RGB8},
};

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ContextDeleter {
    void operator()(AVCodecContext* c) const {
        std::lock_guard<std::mutex> guard(CodecOpenLock());
        avcodec_free_context(&c);
    }
};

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
    if (av_frame_get_buffer(frame.get(), 0) < 0) return std::nullopt;

    std::unique_ptr<SwsContext, ScalerDeleter> scaler(
        sws_getContext(width, height, bytesPerPixel == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0, width, height,
                       row.pixels, SWS_POINT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!scaler) return std::nullopt;
    const uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
    const int sourceStride[4] = {width * bytesPerPixel, 0, 0, 0};
    if (sws_scale(scaler.get(), source, sourceStride, 0, height, frame->data, frame->linesize) <= 0) return std::nullopt;
    if (row.pixels == AV_PIX_FMT_RGB8 && frame->data[1]) {
        // The encoder reads the palette beside the indices: the 3-3-2 colours.
        auto* palette = reinterpret_cast<uint32_t*>(frame->data[1]);
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t r = ((i >> 5) & 7) * 255 / 7, g = ((i >> 2) & 7) * 255 / 7, b = (i & 3) * 255 / 3;
            palette[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
        }
    }

    std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->width = width;
    context->height = height;
    context->pix_fmt = row.pixels;
    context->time_base = AVRational{1, 25};
    {
        std::lock_guard<std::mutex> guard(CodecOpenLock());
        if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    }
    if (avcodec_send_frame(context.get(), frame.get()) < 0) return std::nullopt;
    std::string out;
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
    return bytes && platform::WriteFileAtomic(path, *bytes);
}

}  // namespace pipeline::codec
