// H.264 over RTP (RFC 6184): single NAL units, STAP-A aggregates and FU-A
// fragments put back together into whole pictures in Annex B form. A picture
// is complete when the first slice of the next one arrives, so a picture of
// several slices is handed out whole; an IDR picture gets the current SPS
// and PPS in front, so that every key frame can start a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/bitstream/H264Bitstream.h"
#include "engine/rtsp/RtpPacket.h"

namespace engine {

class H264Depacketizer {
public:
    // Longest parameter set kept; longer ones are refused.
    static constexpr size_t kMaxParameterSet = 1024;

    // Parameter sets known before the stream (the SDP's sprop-parameter-sets,
    // as 00 00 00 01-led NAL units).
    void Configure(std::string_view annexBParameterSets);
    int Take(const RtpPacket& packet);
    // The picture handed out by the last kDepacketPicture.
    const PictureBuffer& Ready() const { return ready; }
    // Forgets the picture in progress (a packet was lost).
    void Reset();

    int resolutionCode = 0;
    int frameRate = 0;

private:
    int TakeNal(const uint8_t* nal, size_t length);
    int StartSlice(uint8_t nalHeader, const uint8_t* body, size_t bodyLength);
    void StoreParameterSet(std::string& store, uint8_t header, const uint8_t* body, size_t length);
    bool Finish();

    CH264Bitstream bitstream;
    std::string sps;  // 00 00 00 01 67 ...
    std::string pps;  // 00 00 00 01 68 ...
    PictureBuffer current;
    PictureBuffer ready;
    H264SliceHeader firstSlice;
    bool haveFirstSlice = false;
    bool fragmentOpen = false;  // an FU-A slice is being collected
    bool finished = false;      // a picture went to `ready` during this packet
};

}  // namespace engine
