// MPEG-4 Part 2 video over RTP (RFC 3016): the packets of one picture up to
// the marker bit. An I picture that comes without its stream configuration
// (VOS/VO/VOL) gets the last one seen, so every key frame can start a decoder.
#pragma once

#include <string>
#include <string_view>

#include "engine/rtsp/RtpPacket.h"

namespace engine {

class Mpeg4Depacketizer {
public:
    static constexpr size_t kMaxConfig = 1024;

    // The SDP's config= bytes (decoded).
    void Configure(std::string_view config);
    int Take(const RtpPacket& packet);
    const PictureBuffer& Ready() const { return ready; }
    void Reset() { current.Clear(); }

    int resolutionCode = 0;
    int frameRate = 0;

private:
    void StoreConfig(const uint8_t* data, size_t length);

    std::string config;
    PictureBuffer current;
    PictureBuffer ready;
};

}  // namespace engine
