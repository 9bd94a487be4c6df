// What each kind of frame is in a file and to a decoder: a video kind's AVI
// handler and its decoder, an audio kind's WAVE format tag where the AVI
// writers store it as it comes. The recorder, the export writers and the
// player all go by these rows.
#pragma once

#include <cstdint>

#include "base/MediaRecords.h"
#include "pipeline/codec/CodecContext.h"
#include "platform/avi/AviFile.h"

namespace pipeline::codec {

struct VideoKind {
    int frameType;
    uint32_t handler;  // the AVI stream's and the bitmap header's FourCC
    CodecUsage decoder;
};

inline constexpr VideoKind kVideoKinds[] = {
    {media::kFrameMpeg4, platform::avi::FourCC("DX50"), CodecUsage::Mpeg4Decoder},
    {media::kFrameJpeg, platform::avi::FourCC("MJPG"), CodecUsage::MjpegDecoder},
    {media::kFrameH264, platform::avi::FourCC("H264"), CodecUsage::H264Decoder},
};

// Mono, 8000 samples a second; G.726 is decoded to PCM before it is stored,
// so it has no row.
struct StoredAudioKind {
    int frameType;
    uint16_t waveTag;  // 1 PCM, 6 A-law, 7 mu-law
    uint16_t bitsPerSample;
};

inline constexpr StoredAudioKind kStoredAudioKinds[] = {
    {media::kFramePcm, 1, 16},
    {media::kFramePcmLE, 1, 16},
    {media::kFrameG711A, 6, 8},
    {media::kFrameG711U, 7, 8},
};

// The row of a frame type, or null for a type without one.
constexpr const VideoKind* FindVideoKind(int frameType) {
    for (const VideoKind& kind : kVideoKinds)
        if (kind.frameType == frameType) return &kind;
    return nullptr;
}

constexpr const StoredAudioKind* FindStoredAudioKind(int frameType) {
    for (const StoredAudioKind& kind : kStoredAudioKinds)
        if (kind.frameType == frameType) return &kind;
    return nullptr;
}

}  // namespace pipeline::codec
