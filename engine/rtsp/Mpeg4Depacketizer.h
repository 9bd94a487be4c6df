// MPEG-4 Part 2 video over RTP (RFC 3016): the packets of one picture up to
// the marker bit. An I picture that comes without its stream configuration
// (VOS/VO/VOL) gets the last one seen, so every key frame can start a decoder.
#pragma once

#include <string>
#include <string_view>

#include "engine/rtsp/RtpDepacketizer.h"

namespace engine {

class Mpeg4Depacketizer : public RtpDepacketizer {
public:
    static constexpr size_t kMaxConfig = 1024;

    // The SDP's config= bytes (decoded).
    void Configure(std::string_view config);
    // The track's config= bytes.
    void Configure(const SdpTrack& track, bool jpegLayout, bool overTcp) override;
    int Take(const RtpPacket& packet) override;
    const PictureBuffer& Ready() const override { return ready; }
    void Reset() override { current.Clear(); }
    // The size is left out: nothing reads it from this format's frames.
    StreamPictureProbe Probe() const override { return {resolutionCode, frameRate, 0, 0}; }

    int resolutionCode = 0;
    int frameRate = 0;

private:
    void StoreConfig(const uint8_t* data, size_t length);

    std::string config;
    PictureBuffer current;
    PictureBuffer ready;
};

}  // namespace engine
