// The codec wrapper over libavcodec's send/receive calls. Decoders run on one
// thread, so a packet gives its picture at once unless the stream reorders
// (B-frames). Pictures that need no scaling are converted here, row by row
// through the decoder's strides; pictures asked for at another size are first
// sampled into a 4:4:4 picture of that size (by libswscale for layouts other
// than planar 8-bit) that the same conversion then turns into the asked
// format, so both paths agree on plane order, range and line ends.
#include "pipeline/codec/CodecContext.h"
#include "pipeline/codec/CodecLock.h"
#include "pipeline/codec/FramePool.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace pipeline {

std::mutex& codec::CodecOpenLock() {
    // Serialises finding, opening and closing codecs across every context.
    static std::mutex lock;
    return lock;
}

namespace {


struct DirectFormat {
    AVPixelFormat format;
    int shiftX;
    int shiftY;
    bool fullRange;
};

// Decoder outputs the conversion reads directly.
constexpr DirectFormat kDirectFormats[] = {
    {AV_PIX_FMT_YUV420P, 1, 1, false},  {AV_PIX_FMT_YUVJ420P, 1, 1, true}, {AV_PIX_FMT_YUV422P, 1, 0, false},
    {AV_PIX_FMT_YUVJ422P, 1, 0, true},  {AV_PIX_FMT_YUV444P, 0, 0, false}, {AV_PIX_FMT_YUVJ444P, 0, 0, true},
};

const DirectFormat* FindDirect(int format) {
    for (const auto& row : kDirectFormats)
        if (row.format == format) return &row;
    return nullptr;
}

bool IsFullRange(const AVFrame* frame, const DirectFormat& direct) {
    return direct.fullRange || frame->color_range == AVCOL_RANGE_JPEG;
}

struct UsageRow {
    int usage;
    AVCodecID id;
    int kind;  // 1 decoder, 2 encoder
};

constexpr UsageRow kUsages[] = {
    {1, AV_CODEC_ID_MPEG4, 1},
    {2, AV_CODEC_ID_H264, 1},
    {3, AV_CODEC_ID_MJPEG, 1},
    {6, AV_CODEC_ID_MJPEG, 2},
};

void FreeCodec(AVCodecContext*& context) {
    if (!context) return;
    std::lock_guard<std::mutex> guard(codec::CodecOpenLock());
    avcodec_free_context(&context);
}

AVPixelFormat StudioName(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        default: return format;
    }
}

void KeepRange(SwsContext* scaler, bool sourceFull, bool outputFull) {
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler, bt601, sourceFull ? 1 : 0, bt601, outputFull ? 1 : 0, 0, 1 << 16, 1 << 16);
}

int ClampQuality(int quality) { return std::clamp(quality, 1, 99); }

bool SizeAcceptable(int width, int height) {
    return width > 0 && height > 0 && width <= CodecContext::kMaxDimension && height <= CodecContext::kMaxDimension;
}

// libswscale reads and writes lines in whole vectors: up to 16 bytes past a
// line's end on the way in, a few pixels past it on the way out (and so past
// the last line of a tightly packed plane). The encoder's buffers give it
// aligned strides and room behind the last line.
constexpr size_t kScalerAlign = 64;
constexpr size_t kScalerSlack = 64;
// Rows of a caller's picture that the encoder's scaler reads from a copy:
// the last two (an even number, so the second slice starts on a chroma row)
// when a row is longer than what the scaler reads past one, else all.
constexpr int CopiedTailRows(size_t rowBytes, int height) {
    return height > 2 && rowBytes >= kScalerSlack ? 2 : height;
}

constexpr size_t AlignUp(size_t bytes) { return (bytes + kScalerAlign - 1) & ~(kScalerAlign - 1); }

// The encoder's planar 4:2:0 picture inside its buffer.
struct EncoderPlanes {
    int strides[3];
    size_t offsets[3];
    size_t bytes;  // slack included
};

EncoderPlanes EncoderLayout(int width, int height) {
    const size_t chromaWidth = (static_cast<size_t>(width) + 1) / 2;
    const size_t chromaHeight = (static_cast<size_t>(height) + 1) / 2;
    EncoderPlanes p{};
    const size_t luma = AlignUp(static_cast<size_t>(width)), chroma = AlignUp(chromaWidth);
    p.strides[0] = static_cast<int>(luma);
    p.strides[1] = p.strides[2] = static_cast<int>(chroma);
    p.offsets[0] = 0;
    p.offsets[1] = AlignUp(luma * static_cast<size_t>(height));
    p.offsets[2] = p.offsets[1] + AlignUp(chroma * chromaHeight);
    p.bytes = p.offsets[2] + chroma * chromaHeight + kScalerSlack;
    return p;
}

// The source column of each output column and of its chroma, nearest pixel
// by the pixel centres, as the renderer picks them: the output's luma
// columns first, then its chroma columns.
void PickColumns(int sourceWidth, int outWidth, int chromaShift, std::vector<int32_t>& columns) {
    columns.resize(2 * static_cast<size_t>(outWidth));
    for (int i = 0; i < outWidth; ++i) {
        const int64_t x = (2 * int64_t{i} + 1) * sourceWidth / (2 * int64_t{outWidth});
        columns[i] = static_cast<int32_t>(x);
        columns[outWidth + i] = static_cast<int32_t>(x >> chromaShift);
    }
}

// Samples row j of an 8-bit planar picture scaled to outWidth x outHeight
// into three 4:4:4 rows through the column map; every row by the same rule.
void SampleRow(const AVFrame* frame, int chromaShiftY, int outWidth, int outHeight, int j,
               const std::vector<int32_t>& columns, uint8_t* yOut, uint8_t* uOut, uint8_t* vOut) {
    const int32_t* luma = columns.data();
    const int32_t* chroma = luma + outWidth;
    const int64_t y = (2 * int64_t{j} + 1) * frame->height / (2 * int64_t{outHeight});
    const uint8_t* ySource = frame->data[0] + y * frame->linesize[0];
    const uint8_t* uSource = frame->data[1] + (y >> chromaShiftY) * frame->linesize[1];
    const uint8_t* vSource = frame->data[2] + (y >> chromaShiftY) * frame->linesize[2];
    for (int i = 0; i < outWidth; ++i) {
        yOut[i] = ySource[luma[i]];
        const int32_t c = chroma[i];
        uOut[i] = uSource[c];
        vOut[i] = vSource[c];
    }
}

void SampleRows(const AVFrame* frame, int chromaShiftY, int outWidth, int outHeight,
                const std::vector<int32_t>& columns, uint8_t* const planes[4], const int strides[4]) {
    for (int j = 0; j < outHeight; ++j)
        SampleRow(frame, chromaShiftY, outWidth, outHeight, j, columns, planes[0] + static_cast<ptrdiff_t>(j) * strides[0],
                  planes[1] + static_cast<ptrdiff_t>(j) * strides[1], planes[2] + static_cast<ptrdiff_t>(j) * strides[2]);
}

}  // namespace

CodecContext::CodecContext() = default;

CodecContext::~CodecContext() { Close(); }

void CodecContext::Close() {
    FreeCodec(context);
    av_frame_free(&decoded);
    av_frame_free(&incoming);
    framePool.Release();
    av_packet_free(&packet);
    av_buffer_unref(&packetBuffer);
    sws_freeContext(scaler);
    scaler = nullptr;
    codec = nullptr;
    usage = kind = 0;
    needsMoreInput = false;
    draining = false;
    lastSourceFormat = lastOutputFormat = -1;
    lastSourceWidth = lastSourceHeight = lastOutputWidth = lastOutputHeight = 0;
    lastQuality = lastBitRate = -1;
}

bool CodecContext::SetUsage(int wanted) {
    if (usage != 0 && usage == wanted) return true;
    if (usage != 0) Close();
    const UsageRow* row = nullptr;
    for (const auto& r : kUsages)
        if (r.usage == wanted) row = &r;
    if (!row) return false;

    const AVCodec* found;
    {
        std::lock_guard<std::mutex> guard(codec::CodecOpenLock());
        found = row->kind == 1 ? avcodec_find_decoder(row->id) : avcodec_find_encoder(row->id);
    }
    if (!found) return false;
    if (row->kind == 1) {
        AVCodecContext* opened = avcodec_alloc_context3(found);
        if (!opened) return false;
        // No low-delay flag: with it the MPEG-4 decoder keeps a stream's
        // low-delay bit even when B-frames come and hands pictures out in
        // decode order. Streams without B-frames still give each picture at
        // once; those with them come out in display order, a few late.
        // One thread: frame threading would hold pictures back by a packet
        // per thread, and the players already run side by side.
        opened->thread_count = 1;
        // Nor frame threading by type: the picture buffers' callback serves one thread.
        opened->thread_type = FF_THREAD_SLICE;
        opened->err_recognition = 0;
        opened->error_concealment = 0;
        framePool.Attach(opened);
        int result;
        {
            std::lock_guard<std::mutex> guard(codec::CodecOpenLock());
            result = avcodec_open2(opened, found, nullptr);
        }
        if (result < 0) {
            FreeCodec(opened);
            return false;
        }
        context = opened;
    }
    // The encoder gets its codec context at the first picture, when its size is known.
    decoded = av_frame_alloc();
    incoming = av_frame_alloc();
    packet = av_packet_alloc();
    if (!decoded || !incoming || !packet) {
        Close();
        return false;
    }
    codec = found;
    usage = row->usage;
    kind = row->kind;
    return true;
}

// No picture this time: the caller's sizes stay as asked and nothing is out.
uint8_t* CodecContext::NoPicture(int* outLength, DecodeInfo* info, int requestedWidth, int requestedHeight) {
    if (info) {
        info->width = info->height = 0;
        info->requestedWidth = requestedWidth;
        info->requestedHeight = requestedHeight;
    }
    if (outLength) *outLength = 0;
    return nullptr;
}

uint8_t* CodecContext::DecodeExtra(const void* data, int length, int* outLength, DecodeInfo* info) {
    needsMoreInput = false;
    // A decoder that was drained takes new pictures only once it is reset.
    if (draining && context) avcodec_flush_buffers(context);
    draining = false;
    const int requestedWidth = info ? info->requestedWidth : 0;
    const int requestedHeight = info ? info->requestedHeight : 0;
    auto fail = [&] { return NoPicture(outLength, info, requestedWidth, requestedHeight); };
    if (kind != 1 || !context || !info || !data || length <= 0 || length > kMaxPacketBytes) return fail();

    context->skip_loop_filter = (info->options & kSkipLoopFilter) ? AVDISCARD_ALL : AVDISCARD_DEFAULT;

    // The decoder reads past the end in whole words, so the data goes into a
    // padded buffer that is kept while nobody else holds it.
    const size_t needed = static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!packetBuffer || !av_buffer_is_writable(packetBuffer) || static_cast<size_t>(packetBuffer->size) < needed) {
        av_buffer_unref(&packetBuffer);
        // With room to grow: a stream's pictures vary in size.
        packetBuffer = av_buffer_alloc(std::max<size_t>(needed + needed / 2, 64 * 1024));
        if (!packetBuffer) return fail();
    }
    std::memcpy(packetBuffer->data, data, static_cast<size_t>(length));
    std::memset(packetBuffer->data + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = av_buffer_ref(packetBuffer);
    if (!packet->buf) return fail();
    packet->data = packetBuffer->data;
    packet->size = length;

    int sent = avcodec_send_packet(context, packet);
    bool got = false;
    auto drain = [&] {
        while (avcodec_receive_frame(context, incoming) == 0) {
            av_frame_unref(decoded);
            av_frame_move_ref(decoded, incoming);
            got = true;
        }
    };
    if (sent == AVERROR(EAGAIN)) {
        drain();
        sent = avcodec_send_packet(context, packet);
    }
    av_packet_unref(packet);
    if (sent < 0) {
        drain();
        if (!got) return fail();
    } else {
        drain();
    }
    if (!got) {
        needsMoreInput = sent >= 0;
        return fail();
    }
    return HandOut(outLength, info, requestedWidth, requestedHeight);
}

bool CodecContext::ReordersPictures() const { return kind == 1 && context && context->has_b_frames > 0; }

uint8_t* CodecContext::DrainExtra(int* outLength, DecodeInfo* info) {
    needsMoreInput = false;
    const int requestedWidth = info ? info->requestedWidth : 0;
    const int requestedHeight = info ? info->requestedHeight : 0;
    auto fail = [&] { return NoPicture(outLength, info, requestedWidth, requestedHeight); };
    if (kind != 1 || !context || !info) return fail();
    if (!draining) {
        // The end of the stream: the decoder hands out what it held back.
        if (avcodec_send_packet(context, nullptr) < 0) return fail();
        draining = true;
    }
    if (avcodec_receive_frame(context, incoming) != 0) {
        // Nothing more: the decoder is made ready for a next stream.
        avcodec_flush_buffers(context);
        draining = false;
        return fail();
    }
    av_frame_unref(decoded);
    av_frame_move_ref(decoded, incoming);
    return HandOut(outLength, info, requestedWidth, requestedHeight);
}

uint8_t* CodecContext::HandOut(int* outLength, DecodeInfo* info, int requestedWidth, int requestedHeight) {
    auto fail = [&]() -> uint8_t* {
        info->width = info->height = 0;
        info->requestedWidth = requestedWidth;
        info->requestedHeight = requestedHeight;
        if (outLength) *outLength = 0;
        return nullptr;
    };
    int outWidth = decoded->width, outHeight = decoded->height;
    if (requestedWidth != 0 && requestedHeight != 0) {
        if (!SizeAcceptable(requestedWidth, requestedHeight)) return fail();
        outWidth = requestedWidth;
        outHeight = requestedHeight;
    }
    if (!SizeAcceptable(outWidth, outHeight)) return fail();
    if (KeepsDecoded(outWidth, outHeight)) {
        info->width = outWidth;
        info->height = outHeight;
        info->requestedWidth = requestedWidth;
        info->requestedHeight = requestedHeight;
        if (outLength) *outLength = 0;
        return decoded->data[0];
    }
    const auto format = codec::PixelFormatFromCode(info->format);
    if (!ConvertPicture(decoded, outWidth, outHeight, format)) return fail();

    info->width = outWidth;
    info->height = outHeight;
    info->requestedWidth = requestedWidth;
    info->requestedHeight = requestedHeight;
    if (outLength) *outLength = static_cast<int>(outputSize);
    return output.get();
}

bool CodecContext::ConvertPicture(const AVFrame* frame, int outWidth, int outHeight, codec::PixelFormat format) {
    const size_t bytes = codec::PictureBytes(format, outWidth, outHeight);
    if (bytes == 0) return false;
    if (output && outputSize != bytes) {
        output.reset();
        outputSize = 0;
    }
    if (!output) {
        output.reset(codec::AllocatePicture(bytes));
        if (!output) return false;
        outputSize = bytes;
    }

    const DirectFormat* direct = FindDirect(frame->format);
    codec::YuvPicture picture{};
    if (direct && frame->width == outWidth && frame->height == outHeight) {
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = frame->data[i];
            picture.strides[i] = frame->linesize[i];
        }
        picture.chromaShiftX = direct->shiftX;
        picture.chromaShiftY = direct->shiftY;
        picture.fullRange = IsFullRange(frame, *direct);
    } else {
        // Scale into 4:4:4, keeping the source's range, then convert like an
        // unscaled picture: each pixel picked keeps the chroma of the source
        // pixel it came from, as when the whole picture is converted and
        // then drawn smaller pixel by pixel. Planar sources are sampled here
        // (libswscale's nearest-pixel scaling still reads every source line);
        // libswscale takes the other layouts.
        const AVPixelFormat scaledFormat = AV_PIX_FMT_YUV444P;
        const DirectFormat* scaledLayout = FindDirect(scaledFormat);
        if ((!direct && !scaler) || lastSourceFormat != frame->format || lastSourceWidth != frame->width ||
            lastSourceHeight != frame->height || lastOutputWidth != outWidth || lastOutputHeight != outHeight) {
            sws_freeContext(scaler);
            scaler = nullptr;
            if (direct) {
                PickColumns(frame->width, outWidth, direct->shiftX, sampleColumns);
            } else {
                scaler = sws_getContext(frame->width, frame->height,
                                        StudioName(static_cast<AVPixelFormat>(frame->format)), outWidth, outHeight,
                                        scaledFormat, SWS_POINT, nullptr, nullptr, nullptr);
                if (!scaler) return false;
                KeepRange(scaler, false, false);
            }
            const int size = av_image_get_buffer_size(scaledFormat, outWidth, outHeight, 32);
            if (size <= 0) return false;
            scaled.resize(static_cast<size_t>(size));
        }
        uint8_t* planes[4] = {};
        int strides[4] = {};
        if (av_image_fill_arrays(planes, strides, scaled.data(), scaledFormat, outWidth, outHeight, 32) < 0) return false;
        if (direct && (format == codec::PixelFormat::Bgra || format == codec::PixelFormat::Bgr24)) {
            // A row at a time, picked into rows that stay in the nearest
            // cache and converted from there: the picked picture is never
            // written out whole and read back.
            const size_t rowBytes = codec::BgrRowBytes(outWidth, format == codec::PixelFormat::Bgra ? 4 : 3);
            codec::YuvPicture row{};
            for (int i = 0; i < 3; ++i) {
                row.planes[i] = planes[i];
                row.strides[i] = strides[i];
            }
            row.width = outWidth;
            row.height = 1;
            row.fullRange = IsFullRange(frame, *direct);
            for (int j = 0; j < outHeight; ++j) {
                SampleRow(frame, direct->shiftY, outWidth, outHeight, j, sampleColumns, planes[0], planes[1], planes[2]);
                codec::ConvertYuv(row, format, output.get() + static_cast<size_t>(j) * rowBytes);
            }
            RememberConversion(frame, format, outWidth, outHeight);
            return true;
        }
        if (direct) {
            SampleRows(frame, direct->shiftY, outWidth, outHeight, sampleColumns, planes, strides);
        } else if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            picture.planes[i] = planes[i];
            picture.strides[i] = strides[i];
        }
        picture.chromaShiftX = scaledLayout->shiftX;
        picture.chromaShiftY = scaledLayout->shiftY;
        picture.fullRange = direct ? IsFullRange(frame, *direct) : false;
    }
    picture.width = outWidth;
    picture.height = outHeight;
    codec::ConvertYuv(picture, format, output.get());
    RememberConversion(frame, format, outWidth, outHeight);
    return true;
}

void CodecContext::RememberConversion(const AVFrame* frame, codec::PixelFormat format, int outWidth, int outHeight) {
    lastSourceFormat = frame->format;
    lastSourceWidth = frame->width;
    lastSourceHeight = frame->height;
    lastOutputFormat = static_cast<int>(format);
    lastOutputWidth = outWidth;
    lastOutputHeight = outHeight;
}

bool CodecContext::PrepareEncoder(codec::PixelFormat format, int width, int height, int quality, int bitRate) {
    const bool sizeChanged = width != lastSourceWidth || height != lastSourceHeight;
    const bool formatChanged = static_cast<int>(format) != lastSourceFormat;
    if (context && !sizeChanged && !formatChanged && quality == lastQuality && bitRate == lastBitRate) return true;

    if (sizeChanged || formatChanged) {
        sws_freeContext(scaler);
        scaler = nullptr;
        if (format != codec::PixelFormat::Planar420) planar.resize(EncoderLayout(width, height).bytes);
        if (format == codec::PixelFormat::Bgr24 || format == codec::PixelFormat::Bgra) {
            const int bytesPerPixel = format == codec::PixelFormat::Bgr24 ? 3 : 4;
            const size_t rowBytes = codec::BgrRowBytes(width, bytesPerPixel);
            encoderInput.resize(rowBytes * static_cast<size_t>(CopiedTailRows(rowBytes, height)) + kScalerSlack);
            const AVPixelFormat input = format == codec::PixelFormat::Bgr24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
            // Full chroma interpolation and exact rounding keep every pixel
            // of a line right, the last ones included.
            scaler = sws_getContext(width, height, input, width, height, AV_PIX_FMT_YUV420P,
                                    SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
            if (!scaler) return false;
            KeepRange(scaler, false, true);  // JPEG pictures are full range
        }
    }
    FreeCodec(context);
    AVCodecContext* opened = avcodec_alloc_context3(codec);
    if (!opened) return false;
    const int q = ClampQuality(quality);
    opened->qmin = opened->qmax = 100 - q;
    opened->i_quant_factor = static_cast<float>(100 - q);
    opened->global_quality = FF_QP2LAMBDA * (100 - q);
    opened->width = width;
    opened->height = height;
    opened->bit_rate = bitRate > 0 ? bitRate : 0;
    opened->bit_rate_tolerance = bitRate > 0 ? bitRate : opened->bit_rate_tolerance;
    opened->flags |= AV_CODEC_FLAG_QSCALE;
    opened->time_base = AVRational{1, 25};
    opened->gop_size = 1;
    opened->pix_fmt = AV_PIX_FMT_YUVJ420P;
    opened->color_range = AVCOL_RANGE_JPEG;
    opened->thread_count = 1;
    int result;
    {
        std::lock_guard<std::mutex> guard(codec::CodecOpenLock());
        result = avcodec_open2(opened, codec, nullptr);
    }
    if (result < 0) {
        FreeCodec(opened);
        lastSourceFormat = -1;
        return false;
    }
    context = opened;
    lastSourceFormat = static_cast<int>(format);
    lastSourceWidth = width;
    lastSourceHeight = height;
    lastQuality = quality;
    lastBitRate = bitRate;
    return true;
}

uint8_t* CodecContext::EncodeExtra(const void* picture, int* outLength, const DecodeInfo* info) {
    auto fail = [&]() -> uint8_t* {
        if (outLength) *outLength = 0;
        return nullptr;
    };
    if (kind != 2 || !picture || !info || !SizeAcceptable(info->width, info->height)) return fail();
    const int width = info->width, height = info->height;
    const auto format = codec::PixelFormatFromCode(info->format);
    const int quality = ClampQuality(info->quality);
    if (!PrepareEncoder(format, width, height, quality, info->bitRate)) return fail();

    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    // A planar picture from the caller is taken as it lies, tightly packed.
    uint8_t* planes[3] = {const_cast<uint8_t*>(static_cast<const uint8_t*>(picture)), nullptr, nullptr};
    planes[1] = planes[0] + static_cast<size_t>(width) * height;
    planes[2] = planes[1] + static_cast<size_t>(chromaWidth) * chromaHeight;
    int strides[3] = {width, chromaWidth, chromaWidth};
    if (format != codec::PixelFormat::Planar420) {
        const EncoderPlanes layout = EncoderLayout(width, height);
        for (int i = 0; i < 3; ++i) {
            planes[i] = planar.data() + layout.offsets[i];
            strides[i] = layout.strides[i];
        }
    }
    if (format == codec::PixelFormat::Yuyv) {
        // The scaler's direct YUYV path ignores ranges; YUYV pictures here
        // are studio range, JPEG wants full range.
        codec::YuyvToFullRangePlanar(static_cast<const uint8_t*>(picture), width, height, planes, strides);
    } else if (scaler) {
        // The caller's picture ends where its last row does and the scaler
        // reads past a row's end: the rows above the last few are read where
        // they lie (what is read past one is the next), the last few from a
        // copy with room behind it, as the picture's second slice.
        const int bytesPerPixel = format == codec::PixelFormat::Bgr24 ? 3 : 4;
        const size_t rowBytes = codec::BgrRowBytes(width, bytesPerPixel);
        const int tail = CopiedTailRows(rowBytes, height);
        const int head = height - tail;
        const auto* rows = static_cast<const uint8_t*>(picture);
        std::memcpy(encoderInput.data(), rows + rowBytes * static_cast<size_t>(head), rowBytes * static_cast<size_t>(tail));
        const int sourceStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        uint8_t* scaledPlanes[4] = {planes[0], planes[1], planes[2], nullptr};
        const int scaledStrides[4] = {strides[0], strides[1], strides[2], 0};
        if (head > 0) {
            const uint8_t* source[4] = {rows, nullptr, nullptr, nullptr};
            if (sws_scale(scaler, source, sourceStride, 0, head, scaledPlanes, scaledStrides) < 0) return fail();
        }
        const uint8_t* source[4] = {encoderInput.data(), nullptr, nullptr, nullptr};
        if (sws_scale(scaler, source, sourceStride, head, tail, scaledPlanes, scaledStrides) <= 0) return fail();
    }

    return EncodeFrame(planes, strides, width, height, quality, outLength);
}

uint8_t* CodecContext::EncodeFrame(uint8_t* const planes[3], const int strides[3], int width, int height, int quality,
                                   int* outLength) {
    auto fail = [&]() -> uint8_t* {
        if (outLength) *outLength = 0;
        return nullptr;
    };
    av_frame_unref(incoming);
    incoming->format = AV_PIX_FMT_YUVJ420P;
    incoming->width = width;
    incoming->height = height;
    incoming->color_range = AVCOL_RANGE_JPEG;
    for (int i = 0; i < 3; ++i) {
        incoming->data[i] = planes[i];
        incoming->linesize[i] = strides[i];
    }
    incoming->quality = FF_QP2LAMBDA * (100 - quality);
    incoming->pts = encodedCount++;
    incoming->pict_type = AV_PICTURE_TYPE_I;
    // A frame that owns no buffer is copied whole by avcodec_send_frame (12 MB
    // for a 4K picture, in fresh pages each time); the encoder is done with it
    // before this returns, so the pixels are lent through a reference that
    // frees nothing.
    incoming->buf[0] = av_buffer_create(planes[0], 1, [](void*, uint8_t*) {}, nullptr, 0);
    if (!incoming->buf[0]) return fail();

    const int sent = avcodec_send_frame(context, incoming);
    // The frame only borrowed the caller's pixels.
    for (auto& plane : incoming->data) plane = nullptr;
    av_frame_unref(incoming);
    if (sent < 0) return fail();
    if (avcodec_receive_packet(context, packet) < 0) return fail();

    const size_t jpegBytes = static_cast<size_t>(packet->size);
    const size_t floor = codec::PictureBytes(codec::PixelFormat::Planar420, width, height);
    if (!output || outputSize < jpegBytes) {
        const size_t size = std::max(jpegBytes, floor);
        output.reset(codec::AllocatePicture(size));
        outputSize = output ? size : 0;
    }
    if (!output || jpegBytes == 0) {
        av_packet_unref(packet);
        return fail();
    }
    std::memcpy(output.get(), packet->data, jpegBytes);
    av_packet_unref(packet);
    if (outLength) *outLength = static_cast<int>(jpegBytes);
    return output.get();
}

uint8_t* CodecContext::EncodePlanes(const JpegPlanes& p, int quality, int bitRate, int* outLength) {
    if (outLength) *outLength = 0;
    if (kind != 2 || !p.planes[0] || !p.planes[1] || !p.planes[2] || !SizeAcceptable(p.width, p.height)) return nullptr;
    const int q = ClampQuality(quality);
    if (!PrepareEncoder(codec::PixelFormat::Planar420, p.width, p.height, q, bitRate)) return nullptr;
    return EncodeFrame(p.planes, p.strides, p.width, p.height, q, outLength);
}

bool CodecContext::PrepareJpegPlanes(const codec::YuvPicture& s, bool writable, JpegPlanes& out) {
    out = {};
    if (kind != 2 || !s.planes[0] || !s.planes[1] || !s.planes[2] || !SizeAcceptable(s.width, s.height) ||
        s.chromaShiftX != 1 || s.chromaShiftY < 0 || s.chromaShiftY > 1)
        return false;
    const int width = s.width, height = s.height;
    out.width = width;
    out.height = height;
    const bool halved = s.chromaShiftX == 1 && s.chromaShiftY == 1;
    if (writable && s.fullRange && halved) {
        for (int i = 0; i < 3; ++i) {
            out.planes[i] = const_cast<uint8_t*>(s.planes[i]);
            out.strides[i] = s.strides[i];
        }
        return true;
    }
    const EncoderPlanes layout = EncoderLayout(width, height);
    if (planar.size() < layout.bytes) planar.resize(layout.bytes);
    for (int i = 0; i < 3; ++i) {
        out.planes[i] = planar.data() + layout.offsets[i];
        out.strides[i] = layout.strides[i];
    }
    const uint8_t* levels[3] = {nullptr, nullptr, nullptr};
    if (!s.fullRange) levels[0] = codec::kStudioToFullLevels.luma, levels[1] = levels[2] = codec::kStudioToFullLevels.chroma;
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    for (int plane = 0; plane < 3; ++plane) {
        const uint8_t* map = levels[plane];
        const bool copied = plane == 0 || halved;
        const int rows = plane == 0 ? height : chromaHeight, count = plane == 0 ? width : chromaWidth;
        for (int y = 0; y < rows; ++y) {
            uint8_t* to = out.planes[plane] + static_cast<ptrdiff_t>(y) * out.strides[plane];
            if (copied) {
                const uint8_t* from = s.planes[plane] + static_cast<ptrdiff_t>(y) * s.strides[plane];
                if (map) {
                    for (int x = 0; x < count; ++x) to[x] = map[from[x]];
                } else {
                    std::memcpy(to, from, static_cast<size_t>(count));
                }
                continue;
            }
            // 4:2:2: a 4:2:0 sample sits between two rows, their mean.
            const uint8_t* r0 = s.planes[plane] + static_cast<ptrdiff_t>(2 * y) * s.strides[plane];
            const uint8_t* r1 = s.planes[plane] + static_cast<ptrdiff_t>(std::min(2 * y + 1, height - 1)) * s.strides[plane];
            for (int x = 0; x < count; ++x) {
                const int v = (r0[x] + r1[x] + 1) >> 1;
                to[x] = map ? map[v] : static_cast<uint8_t>(v);
            }
        }
    }
    return true;
}

uint8_t* CodecContext::Start(const void* data, int length, int* outLength) {
    if (kind == 1) {
        uint8_t* picture = DecodeExtra(data, length, outLength, &embedded);
        return picture;
    }
    if (kind == 2) return EncodeExtra(data, outLength, &embedded);
    if (outLength) *outLength = 0;
    return nullptr;
}

bool CodecContext::GetFrameRate(int* numerator, int* denominator) const {
    if (!numerator || !denominator || kind != 1 || !context) return false;
    // The stream's frame rate is the inverse of its time base per picture.
    const AVRational rate = context->framerate;
    if (rate.num == 0 || rate.den == 0) {
        *numerator = 0;
        *denominator = 1;
    } else {
        *numerator = rate.num;
        *denominator = rate.den;
    }
    return true;
}

bool CodecContext::KeepsDecoded(int outWidth, int outHeight) {
    // 4:4:4 pictures are converted: brought down to the encoder's 4:2:0 here
    // they would not look as they do through BGR.
    const DirectFormat* direct = FindDirect(decoded->format);
    keptYuv = keepYuv && direct && direct->shiftX == 1 && decoded->width == outWidth && decoded->height == outHeight;
    return keptYuv;
}

bool CodecContext::DecodedYuv(codec::YuvPicture& picture, bool& writable) const {
    const DirectFormat* direct = keptYuv && decoded ? FindDirect(decoded->format) : nullptr;
    if (!direct || !decoded->data[0]) return false;
    for (int i = 0; i < 3; ++i) {
        picture.planes[i] = decoded->data[i];
        picture.strides[i] = decoded->linesize[i];
    }
    picture.width = decoded->width;
    picture.height = decoded->height;
    picture.chromaShiftX = direct->shiftX;
    picture.chromaShiftY = direct->shiftY;
    picture.fullRange = IsFullRange(decoded, *direct);
    // The Motion JPEG decoder keeps a reference to its last picture until the
    // next one starts, but never reads it again: no picture is decoded from another.
    writable = av_frame_is_writable(decoded) != 0 || usage == static_cast<int>(CodecUsage::MjpegDecoder);
    return true;
}

uint8_t* CodecContext::ConvertLastWhole(int format, int* outLength, int* width, int* height) {
    if (outLength) *outLength = 0;
    if (kind != 1 || !decoded || !decoded->data[0] || !SizeAcceptable(decoded->width, decoded->height)) return nullptr;
    // The conversion writes into `output`: it is lent this buffer instead, so
    // the picture DecodeExtra handed out stays as it is.
    std::swap(output, wholeOutput);
    std::swap(outputSize, wholeOutputSize);
    const bool converted = ConvertPicture(decoded, decoded->width, decoded->height, codec::PixelFormatFromCode(format));
    std::swap(output, wholeOutput);
    std::swap(outputSize, wholeOutputSize);
    if (!converted) return nullptr;
    if (outLength) *outLength = static_cast<int>(wholeOutputSize);
    if (width) *width = decoded->width;
    if (height) *height = decoded->height;
    return wholeOutput.get();
}

bool CodecContext::DecodedSize(int* width, int* height) const {
    if (kind != 1 || !decoded || !decoded->data[0] || !width || !height) return false;
    *width = decoded->width;
    *height = decoded->height;
    return true;
}

CodecPackage::~CodecPackage() = default;

bool CodecPackage::Open(int usage) {
    if (!context) context = std::make_unique<CodecContext>();
    if (context->SetUsage(usage)) return true;
    context.reset();
    return false;
}

void CodecPackage::Release() { context.reset(); }

bool CodecPackage::Decode(int length, DecodeInfo& info, int& outLength, const void* data, uint8_t*& picture) {
    picture = context ? context->DecodeExtra(data, length, &outLength, &info) : nullptr;
    if (!picture) {
        info.width = info.height = 0;
        outLength = 0;
        return false;
    }
    return true;
}

bool CodecPackage::Drain(DecodeInfo& info, int& outLength, uint8_t*& picture) {
    picture = context ? context->DrainExtra(&outLength, &info) : nullptr;
    if (!picture) {
        info.width = info.height = 0;
        outLength = 0;
        return false;
    }
    return true;
}

bool CodecPackage::Encode(const void* picture, const DecodeInfo& info, int& outLength, uint8_t*& jpeg) {
    jpeg = context ? context->EncodeExtra(picture, &outLength, &info) : nullptr;
    if (!jpeg) outLength = 0;
    return jpeg != nullptr;
}

}  // namespace pipeline
