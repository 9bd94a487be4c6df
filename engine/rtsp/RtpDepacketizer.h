// The one interface every video payload format's depacketizer sits behind,
// and the table that picks one by the track's codec. The track receiver
// holds one depacketizer, made when the track is configured, and feeds it
// every in-sequence packet; a running stream makes nothing per packet.
#pragma once

#include <memory>
#include <span>

#include "engine/rtsp/RtpPacket.h"
#include "engine/rtsp/Sdp.h"

namespace engine {

// What the stream's own description (SPS, VOL) told of its pictures; 0 for
// what it did not tell.
struct StreamPictureProbe {
    int resolutionCode = 0;
    int frameRate = 0;
    int width = 0;
    int height = 0;
};

class RtpDepacketizer {
public:
    virtual ~RtpDepacketizer() = default;

    // The track's SDP description; `jpegLayout` the media configuration's
    // flag; `overTcp` for the interleaved and tunnelled readers.
    virtual void Configure(const SdpTrack& track, bool jpegLayout, bool overTcp) = 0;
    // One in-sequence packet: kDepacketBroken, kDepacketTaken or kDepacketPicture.
    virtual int Take(const RtpPacket& packet) = 0;
    // The picture handed out by the last kDepacketPicture.
    virtual const PictureBuffer& Ready() const = 0;
    // Forgets the picture in progress (a packet was lost).
    virtual void Reset() = 0;
    // A picture was reported broken. Most formats drop what they collected;
    // H.264 keeps it, as the next slice decides where the picture ends.
    virtual void OnBroken() { Reset(); }
    // The last probe of the stream's description (nothing for formats that
    // carry none).
    virtual StreamPictureProbe Probe() const { return {}; }
};

struct DepacketizerRow {
    int codec;  // SdpTrack::codec
    const char* name;
    std::unique_ptr<RtpDepacketizer> (*make)();
};

// One row per video payload format.
std::span<const DepacketizerRow> DepacketizerRows();
// The row of a codec; null for codecs without one (audio needs none).
const DepacketizerRow* FindDepacketizer(int codec);

}  // namespace engine
