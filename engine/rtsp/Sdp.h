// The session description of a DESCRIBE answer turned into track records:
// one SdpTrack per media section, with the codec the frames will carry and
// the configuration the depacketizers need before the first key frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Frame types the tracks' frames carry (FrameHeader / AudioFrameHeader type).
enum RtpCodec : int32_t {
    kCodecNone = 0,
    kCodecMpeg4 = 1,
    kCodecPcm16 = 3,
    kCodecJpeg = 4,
    kCodecH264 = 5,
    kCodecPcma = 6,
    kCodecPcmu = 7,
    kCodecG726_24 = 8,
    kCodecG726_32 = 9,
};
constexpr bool IsAudioCodec(int codec) { return codec == kCodecPcm16 || (codec >= kCodecPcma && codec <= kCodecG726_32); }
constexpr bool IsVideoCodec(int codec) { return codec == kCodecMpeg4 || codec == kCodecJpeg || codec == kCodecH264; }

enum TrackKind : int32_t { kTrackNone = 0, kTrackVideo = 1, kTrackAudio = 2 };
enum TransportMode : int32_t { kModeNone = 0, kModeUnicast = 1, kModeMulticast = 2, kModeInterleaved = 3 };

struct SdpTrack {
    bool setUp = false;
    int32_t kind = kTrackNone;
    int32_t mediaPort = 0;
    int32_t portCount = 0;
    int32_t mediaTransport = 0;  // 1 "RTP/AVP..." , 2 "udp"
    int32_t addressType = 0;     // 1 IP4, 2 IP6
    std::string connectionAddress;
    int32_t payloadType = -1;
    std::string encodingName;
    int32_t clockRate = 0;
    int32_t codec = kCodecNone;
    std::string config;               // fmtp config= (hex)
    std::string spropParameterSets;   // fmtp sprop-parameter-sets=
    int32_t clientPort[2] = {0, 0};   // from the SETUP answer
    int32_t serverPort[2] = {0, 0};
    std::string destination;          // multicast group named by the SETUP answer
    int32_t width = 0, height = 0;    // a=x-dimensions
    std::string control;
    int32_t firstSequence = 0;
    bool hasFirstSequence = false;
    int32_t transportMode = kModeNone;
    int32_t ownPort[2] = {0, 0};      // sent in the SETUP Transport line
};

struct SdpDescription {
    std::vector<SdpTrack> tracks;
    int64_t rangeDuration = 0;  // t= stop minus start, seconds
};

// Most sections read from one description; more are ignored.
constexpr size_t kMaxSdpTracks = 32;

// Parses an SDP body. A section begins only at a line starting "m=";
// sections that do not parse are skipped.
SdpDescription ParseSdp(std::string_view sdp);
// One media section (its lines from "m=" on); false when it does not parse.
bool ParseSdpSection(std::string_view section, SdpTrack& track);

// The decoded parameter sets of a sprop-parameter-sets value, each behind
// a 00 00 00 01 start code, concatenated; empty when none decode.
std::string DecodeParameterSets(std::string_view sprop);
// Hex text into bytes (the MPEG-4 config); stops at the first non-hex pair.
std::string DecodeHexConfig(std::string_view hex);

}  // namespace engine
