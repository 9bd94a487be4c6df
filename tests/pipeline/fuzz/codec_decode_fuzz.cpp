// Fuzzes the codec wrapper's decode path: a small valid picture of each
// decoder (made once by FFmpeg's encoders) is damaged at places the input
// chooses and decoded, then the input itself follows as a packet, in every
// output format and with or without scaling.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "pipeline/codec/CodecContext.h"

namespace {

constexpr int kWidth = 48, kHeight = 32;

// One compressed key picture from the named encoder, or empty when it is absent.
std::vector<uint8_t> EncodeSeed(const char* encoderName) {
    std::vector<uint8_t> out;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (!codec) return out;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = std::strcmp(encoderName, "mjpeg") == 0 ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 25};
    context->gop_size = 1;
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        frame->format = context->pix_fmt;
        frame->width = kWidth;
        frame->height = kHeight;
        if (av_frame_get_buffer(frame, 0) == 0) {
            for (int p = 0; p < 3; ++p) {
                const int h = p ? kHeight / 2 : kHeight, w = p ? kWidth / 2 : kWidth;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) frame->data[p][y * frame->linesize[p] + x] = uint8_t(x * 5 + y * 3 + p * 40);
            }
            if (avcodec_send_frame(context, frame) == 0 && avcodec_send_frame(context, nullptr) == 0 &&
                avcodec_receive_packet(context, packet) == 0)
                out.assign(packet->data, packet->data + packet->size);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

struct Seeds {
    std::vector<uint8_t> byUsage[4];
    Seeds() {
        av_log_set_level(AV_LOG_QUIET);
        byUsage[1] = EncodeSeed("mpeg4");
        byUsage[2] = EncodeSeed("libx264");
        byUsage[3] = EncodeSeed("mjpeg");
    }
};

const Seeds& GetSeeds() {
    static const Seeds seeds;
    return seeds;
}

void Decode(pipeline::CodecContext& codec, const std::vector<uint8_t>& packet, pipeline::DecodeInfo& info) {
    // An exact-size heap copy, so a read past the end is caught.
    std::vector<uint8_t> copy(packet);
    int length = 0;
    codec.DecodeExtra(copy.data(), static_cast<int>(copy.size()), &length, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const Seeds& seeds = GetSeeds();
    const int usage = 1 + data[0] % 3;
    pipeline::DecodeInfo info{};
    info.format = (data[0] >> 2) & 3;
    if (data[0] & 0x10) {
        info.requestedWidth = 1 + data[1] % 64;
        info.requestedHeight = 1 + data[2] % 64;
    }
    info.options = (data[0] >> 5) & 1;

    pipeline::CodecContext codec;
    if (!codec.SetUsage(usage)) return 0;

    // The seed picture with bytes replaced: pairs of (position, value).
    std::vector<uint8_t> damaged = seeds.byUsage[usage];
    if (!damaged.empty()) {
        Decode(codec, damaged, info);
        for (size_t i = 3; i + 2 < size && i < 3 + 3 * 16; i += 3) {
            const size_t at = (size_t(data[i]) << 8 | data[i + 1]) % damaged.size();
            damaged[at] = data[i + 2];
        }
        Decode(codec, damaged, info);
    }
    std::vector<uint8_t> raw(data + 3, data + size);
    if (!raw.empty()) Decode(codec, raw, info);
    if (!damaged.empty()) Decode(codec, seeds.byUsage[usage], info);
    // The last picture again at its own size, as a player asks for it when
    // it drew that picture smaller.
    if (data[0] & 0x40) {
        int length = 0, width = 0, height = 0;
        codec.ConvertLastWhole(info.format, &length, &width, &height);
    }
    return 0;
}
