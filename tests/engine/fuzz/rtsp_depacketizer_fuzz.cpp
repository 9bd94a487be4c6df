// The track receiver and its depacketizers: the first byte picks the codec
// (and the JPEG layout), the rest is a run of packets, each behind a 16-bit
// length. Each frame's stamp is read back as a player would.
#include <cstddef>
#include <cstdint>

#include "engine/bitstream/FrameBin.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/rtsp/RtpTrackReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr int kCodecs[] = {engine::kCodecH264, engine::kCodecMpeg4, engine::kCodecJpeg,
                                      engine::kCodecPcm16, engine::kCodecPcma};
    const int codec = kCodecs[data[0] % 5];
    engine::SdpTrack track;
    track.codec = codec;
    track.kind = engine::IsAudioCodec(codec) ? engine::kTrackAudio : engine::kTrackVideo;
    if (data[0] & 0x20) {
        track.width = 64;
        track.height = 48;
    }
    if (data[0] & 0x40) track.spropParameterSets = "Z0IAHpWoKA9puAgICBA=,aM48gA==";
    engine::CPtrFrameBinEx bin;
    engine::RtpTrackReceiver receiver(&bin);
    receiver.Configure(track, (data[0] & 0x80) != 0, (data[0] & 0x10) != 0);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (length > size - at) length = size - at;
        receiver.OnRtp(data + at, length);
        at += length;
        while (engine::FrameBinItem* item = bin.Pop(0)) {
            // What a player reads beside each frame lies inside the item.
            engine::PictureStamp stamp;
            engine::TakePictureStamp(item->data, static_cast<size_t>(item->length),
                                     static_cast<size_t>(item->capacity), stamp);
            bin.FreeItem(item);
        }
    }
    return 0;
}
