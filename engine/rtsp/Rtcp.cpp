// RTCP checks and receiver reports (see Rtcp.h).
#include "engine/rtsp/Rtcp.h"

#include <cstdio>

#include "base/ByteOrder.h"

namespace engine {

namespace {

// Checks received RTCP datagrams, looks for a sender report in them and builds the client's own
// report. The functions that read a datagram step through it by the length field of each packet,
// which counts 32-bit words less one, so a field of 7 means 32 bytes. HasSenderReportFrom
// validates first and relies on that for its own walk.
size_t PacketBytes(const uint8_t* p) { return (static_cast<size_t>(base::ReadBe16(p + 2)) + 1) * 4; }

}  // namespace

bool IsValidRtcpPacket(const uint8_t* data, size_t length) {
    // Eight bytes hold the common header and the SSRC, the least that a report has.
    if (length < 8) return false;
    if (PacketBytes(data) == length) return false;
    if (data[1] != 200 && data[1] != 201) {
        std::printf("<IsValidRTCPPkt>: header payload type error, %d\n", data[1]);
        return false;
    }
    size_t at = 0;
    while (at + 4 <= length) {
        const uint8_t* p = data + at;
        if ((p[0] >> 6) != 2) {
            std::printf("<IsValidRTCPPkt>: header version error %d\n", p[0] >> 6);
            return false;
        }
        if (p[0] & 0x20) {
            std::printf("<IsValidRTCPPkt>: header pad error %d\n", 1);
            return false;
        }
        // The step is at least 4 bytes even for a length field of 0, so the loop always moves on.
        at += PacketBytes(p);
        if (at >= length) break;
    }
    // A 32-byte report with a 12-byte SDES must arrive as exactly 44 bytes; a last packet that
    // claims more overshoots and is refused.
    if (at != length) {
        std::printf("<IsValidRTCPPkt>: header length error %zu!=%zu\n", at, length);
        return false;
    }
    return true;
}

bool HasSenderReportFrom(const uint8_t* data, size_t length, uint32_t ssrc) {
    if (!IsValidRtcpPacket(data, length)) return false;
    // The bound of 8 keeps the SSRC read at offset 4 inside the datagram when the last packet is
    // only 4 bytes long.
    for (size_t at = 0; at + 8 <= length; at += PacketBytes(data + at))
        if (data[at + 1] == 200 && base::ReadBe32(data + at + 4) == ssrc) return true;
    return false;
}

void BuildReceiverReport(uint8_t out[kReceiverReportLength], uint32_t ownSsrc, uint32_t sourceSsrc,
                         uint32_t extendedHighestSequence, uint32_t cumulativeLost) {
    // Version 2, no padding, one report block.
    out[0] = 0x81;
    out[1] = 201;
    out[2] = 0;
    out[3] = 7;
    base::WriteBe32(out + 4, ownSsrc);
    base::WriteBe32(out + 8, sourceSsrc);
    // The loss count has 24 bits and is signed, so it is held at its largest positive value; the
    // top byte, the fraction lost, stays 0.
    base::WriteBe32(out + 12, cumulativeLost > 0x7FFFFF ? 0x7FFFFF : cumulativeLost);
    base::WriteBe32(out + 16, extendedHighestSequence);
    base::WriteBe32(out + 20, 0);
    base::WriteBe32(out + 24, 0);
    base::WriteBe32(out + 28, 0);
    out[32] = 0x81;
    out[33] = 202;
    out[34] = 0;
    // Length 2 means 12 bytes, which with the 32 before them fill the 44 of the buffer.
    out[35] = 2;
    base::WriteBe32(out + 36, ownSsrc);
    out[40] = 1;
    out[41] = 1;
    out[42] = 0;
    out[43] = 0;
}

}  // namespace engine
