// RTCP (RFC 3550) as the receivers use it: the compound-packet checks of a
// received datagram, the sender reports in it, and the receiver report with
// its SDES chunk that tells a server the client still listens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// True for a compound datagram whose first packet is an SR or RR, whose
// packets are version 2 without padding and whose lengths add up exactly.
// A lone packet (no SDES with it) is refused, as RFC 3550 wants compounds.
bool IsValidRtcpPacket(const uint8_t* data, size_t length);
// True when a valid datagram holds a sender report from `ssrc`.
bool HasSenderReportFrom(const uint8_t* data, size_t length, uint32_t ssrc);

constexpr size_t kReceiverReportLength = 44;
// A receiver report block for `sourceSsrc` with the extended highest
// sequence number and the cumulative loss, then SDES with an empty CNAME.
void BuildReceiverReport(uint8_t out[kReceiverReportLength], uint32_t ownSsrc, uint32_t sourceSsrc,
                         uint32_t extendedHighestSequence, uint32_t cumulativeLost);

}  // namespace engine
