// JPEG over RTP (RFC 2435): the JFIF header that the payload format leaves
// out is rebuilt from the RTP/JPEG header (type, Q, size, restart interval,
// in-band or computed quantization tables) in front of the scan data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/rtsp/RtpDepacketizer.h"

namespace engine {

// 128 bytes: luminance then chrominance table, zigzag order, for Q 1..99.
void MakeJpegQuantTables(int q, uint8_t out[128]);
// The JFIF header; returns its length (at most kMaxJpegHeader bytes).
constexpr size_t kMaxJpegHeader = 1024;
size_t MakeJpegHeader(uint8_t* out, int type, int width, int height, const uint8_t* tables, size_t tableLength,
                      int restartInterval);

class JpegDepacketizer : public RtpDepacketizer {
public:
    // SDP x-dimensions (used instead of the header's size when both > 0);
    // `layout`: the camera puts whole JPEG data into the RTP header
    // extension; `overTcp`: the interleaved and tunnelled reading of it.
    void Configure(int width, int height, bool layout, bool overTcp);
    // The track's x-dimensions.
    void Configure(const SdpTrack& track, bool jpegLayout, bool overTcp) override {
        Configure(track.width, track.height, jpegLayout, overTcp);
    }
    int Take(const RtpPacket& packet) override;
    const PictureBuffer& Ready() const override { return ready; }
    void Reset() override { current.Clear(); }

private:
    int FirstPacket(const uint8_t* p, size_t n, size_t headerLength, int type, int q, int width, int height,
                    int restartInterval);

    int sdpWidth = 0, sdpHeight = 0;
    bool layout = false;
    bool overTcp = false;
    PictureBuffer current;
    PictureBuffer ready;
};

}  // namespace engine
