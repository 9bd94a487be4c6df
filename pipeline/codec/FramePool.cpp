// Laid out as libavcodec lays out its own buffers: dimensions padded by
// avcodec_align_dimensions2, the width widened until every stride is a
// multiple of its alignment, each plane in its own buffer with room behind
// it, new buffers zeroed. Buffers outlive the pool while frames hold them.
#include "pipeline/codec/FramePool.h"
#include "platform/system/LargePages.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace pipeline::codec {
namespace {

constexpr size_t kAlign = 64;
// What libavcodec's pool adds behind each plane (16 + its stride alignment - 1).
constexpr size_t kPlaneSlack = 16 + kAlign - 1;

AVBufferRef* AllocateZeroed(void*, size_t bytes) {
    uint8_t* data = AllocatePicture(bytes);
    if (!data) return nullptr;
    std::memset(data, 0, bytes);
    AVBufferRef* buffer = av_buffer_create(data, bytes, [](void*, uint8_t* p) { std::free(p); }, nullptr, 0);
    if (!buffer) std::free(data);
    return buffer;
}

}  // namespace

uint8_t* AllocatePicture(size_t bytes) {
    if (bytes < platform::kLargePageBytes)
        return static_cast<uint8_t*>(std::aligned_alloc(kAlign, (bytes + kAlign - 1) & ~(kAlign - 1)));
    return static_cast<uint8_t*>(platform::AllocateLargePages(bytes));
}

FramePool::~FramePool() { Release(); }

void FramePool::Release() {
    for (auto*& pool : pools) av_buffer_pool_uninit(&pool);
    format = -1;
    width = height = 0;
}

void FramePool::Attach(AVCodecContext* context) {
    if (!context->codec || !(context->codec->capabilities & AV_CODEC_CAP_DR1)) return;
    context->opaque = this;
    context->get_buffer2 = GetBuffer;
}

bool FramePool::Prepare(AVCodecContext* context, const AVFrame* frame) {
    if (pools[0] && frame->format == format && frame->width == width && frame->height == height) return true;
    Release();
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &w, &h, align);
    int lines[4];
    for (bool aligned = false; !aligned;) {
        if (av_image_fill_linesizes(lines, static_cast<AVPixelFormat>(frame->format), w) < 0) return false;
        // Widen by the lowest set bit until every stride is aligned, keeping
        // the planes' strides in their ratios.
        w += w & ~(w - 1);
        aligned = true;
        for (int i = 0; i < 4; ++i) aligned = aligned && lines[i] % align[i] == 0;
    }
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = lines[i];
    size_t sizes[4];
    if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(frame->format), h, strides) < 0) return false;
    for (int i = 0; i < 4; ++i) {
        linesizes[i] = lines[i];
        if (!sizes[i]) continue;
        if (sizes[i] > INT_MAX - kPlaneSlack) return false;
        pools[i] = av_buffer_pool_init2(sizes[i] + kPlaneSlack, nullptr, AllocateZeroed, nullptr);
        if (!pools[i]) return false;
    }
    format = frame->format;
    width = frame->width;
    height = frame->height;
    return true;
}

int FramePool::GetBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<FramePool*>(context->opaque);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // Palettes, hardware and bitstream formats are left to libavcodec.
    if (!self || context->codec_type != AVMEDIA_TYPE_VIDEO || !desc ||
        (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) ||
        !self->Prepare(context, frame)) {
        if (self) self->Release();
        return avcodec_default_get_buffer2(context, frame, flags);
    }
    frame->extended_data = frame->data;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    for (int i = 0; i < 4 && self->pools[i]; ++i) {
        frame->buf[i] = av_buffer_pool_get(self->pools[i]);
        if (!frame->buf[i]) {
            for (int j = 0; j < i; ++j) av_buffer_unref(&frame->buf[j]);
            for (int j = 0; j < 4; ++j) frame->data[j] = nullptr;
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = self->linesizes[i];
    }
    return 0;
}

}  // namespace pipeline::codec
