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
#include "engine/rtsp/RtpDepacketizer.h"

namespace engine {

class H264Depacketizer : public RtpDepacketizer {
public:
    // Longest parameter set kept; longer ones are refused.
    static constexpr size_t kMaxParameterSet = 1024;

    // Parameter sets known before the stream (the SDP's sprop-parameter-sets,
    // as 00 00 00 01-led NAL units).
    void Configure(std::string_view annexBParameterSets);
    // The track's sprop-parameter-sets.
    void Configure(const SdpTrack& track, bool jpegLayout, bool overTcp) override;
    int Take(const RtpPacket& packet) override;
    const PictureBuffer& Ready() const override { return ready; }
    void Reset() override;
    void OnBroken() override {}
    // Code and rate as the last SPS that parsed gave them; the size is that
    // of the SPS in force when the ready picture began (the one in front of
    // it when it is a key frame).
    StreamPictureProbe Probe() const override { return {resolutionCode, frameRate, readyWidth, readyHeight}; }

    int resolutionCode = 0;
    int frameRate = 0;

private:
    int TakeNal(const uint8_t* nal, size_t length);
    int StartSlice(uint8_t nalHeader, const uint8_t* body, size_t bodyLength);
    bool StoreParameterSet(std::string& store, uint8_t header, const uint8_t* body, size_t length);
    bool Finish();

    CH264Bitstream bitstream;
    std::string sps;  // 00 00 00 01 67 ...
    std::string pps;  // 00 00 00 01 68 ...
    int spsWidth = 0, spsHeight = 0;  // of `sps`; 0 when it does not parse
    // A new SPS comes before the picture ahead of it is complete, so each
    // picture keeps the size it began with.
    int currentWidth = 0, currentHeight = 0;
    int readyWidth = 0, readyHeight = 0;
    PictureBuffer current;
    PictureBuffer ready;
    H264SliceHeader firstSlice;
    bool haveFirstSlice = false;
    bool fragmentOpen = false;  // an FU-A slice is being collected
    bool finished = false;      // a picture went to `ready` during this packet
};

}  // namespace engine
