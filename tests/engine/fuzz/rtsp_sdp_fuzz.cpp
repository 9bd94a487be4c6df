// Session descriptions, rtsp:// URLs and the Transport, Session, Public and
// RTP-Info values of answers, as a server or a caller may write them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/rtsp/RtspText.h"
#include "engine/rtsp/Sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    engine::SdpDescription description = engine::ParseSdp(text);
    for (const engine::SdpTrack& track : description.tracks) {
        (void)engine::DecodeParameterSets(track.spropParameterSets);
        (void)engine::DecodeHexConfig(track.config);
    }
    engine::RtspUrl url;
    if (engine::ParseRtspUrl(text, url)) (void)engine::RequestUrlOf(url);
    engine::TransportValue transport;
    engine::ParseTransport(text, transport);
    engine::SessionValue session;
    engine::ParseSessionHeader(text, session);
    (void)engine::ParsePublicMethods(text);
    engine::ForEachRtpInfo(text, [](std::string_view, uint16_t) {});
    (void)engine::AnswerLength(text, 65536);
    (void)engine::AnswerStatus(text);
    (void)engine::AnswerCSeq(text);
    return 0;
}
