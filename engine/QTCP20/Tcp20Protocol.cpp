// Wire formats of the vendor TCP 2.0 links (see Tcp20Protocol.h).
#include "engine/QTCP20/Tcp20Protocol.h"

#include <algorithm>
#include <cstring>

#include "base/Text.h"

namespace engine {

// Turns media settings into a link configuration, and that into the login blocks and control
// packets sent over a connection. FillLinkConfig clears and fills the configuration that the
// connect and login steps read. ConnectControlLink has to succeed before LoginControlLink, which
// accepts only the connected state; both write state and status code into variables the caller
// owns. Numbers longer than a byte travel lowest byte first, and packets pass through a stack
// buffer before the caller's lock is taken for sending.
void FillLinkConfig(LinkConfig& link, const MediaConfig& media, int port, int streamNumber) {
    std::memset(&link, 0, sizeof link);
    base::CopyToField(link.host, sizeof link.host, base::FieldText(media.host, sizeof media.host));
    link.port = static_cast<uint16_t>(port);
    link.channel = media.channel;
    link.streamNumber = static_cast<uint16_t>(streamNumber);
    link.connectTimeout = media.connectTimeout;
    link.loginParameter = media.loginParameter;
    base::CopyToField(link.user, sizeof link.user, base::FieldText(media.user, sizeof media.user));
    base::CopyToField(link.password, sizeof link.password, base::FieldText(media.password, sizeof media.password));
    link.receiveTimeoutMs = kLinkReceiveTimeoutMs;
}

void BuildStreamLogin(const LinkConfig& link, uint8_t out[kLoginBlockSize]) {
    // Clearing first makes every byte that no field covers go out as zero.
    std::memset(out, 0, kLoginBlockSize);
    base::CopyToField(out, 32, base::FieldText(link.user, sizeof link.user), false);
    // Only the low byte of the channel is sent.
    out[56] = static_cast<uint8_t>(link.channel);
    base::WriteLe16(out + 60, link.streamNumber);
    base::WriteLe16(out + 62, link.loginParameter);
    base::CopyToField(out + 64, 64, base::FieldText(link.password, sizeof link.password), false);
}

// Keeps user, password and the value at 60 where the stream login has them, but puts the link kind
// at 32 and sends neither channel nor login parameter.
void BuildControlLogin(const LinkConfig& link, uint32_t kind, uint16_t value60, uint8_t out[kLoginBlockSize]) {
    std::memset(out, 0, kLoginBlockSize);
    base::CopyToField(out, 32, base::FieldText(link.user, sizeof link.user), false);
    base::WriteLe32(out + 32, kind);
    base::WriteLe16(out + 60, value60);
    base::CopyToField(out + 64, 64, base::FieldText(link.password, sizeof link.password), false);
}

LoginOutcome ExchangeLogin(CTCPConnection& link, const uint8_t request[kLoginBlockSize],
                           uint8_t reply[kLoginBlockSize]) {
    // A failed send is reported as a refusal; only trouble while reading the reply gives
    // ReceiveFailed.
    if (!link.Send(request, kLoginBlockSize)) return LoginOutcome::Refused;
    size_t have = 0;
    // TCP may deliver the block in pieces, so reading goes on until it is whole. A time-out ends
    // the exchange even when part has arrived.
    while (have < kLoginBlockSize) {
        int got = link.Receive(reply + have, static_cast<int>(kLoginBlockSize - have));
        if (got <= 0) return LoginOutcome::ReceiveFailed;
        have += static_cast<size_t>(got);
    }
    // Only the first reply byte decides; zero means accepted.
    return reply[0] == 0 ? LoginOutcome::Accepted : LoginOutcome::Refused;
}

// With a wrong magic the outputs stay untouched. The length is handed on as received, so the
// caller must compare it with its buffer before reading the payload.
bool ParseControlHeader(const uint8_t header[kControlHeaderSize], uint32_t& command, uint32_t& payloadLength) {
    if (std::memcmp(header, kControlMagic, 4) != 0) return false;
    command = base::ReadLe32(header + 4);
    payloadLength = base::ReadLe32(header + 8);
    return true;
}

// Returns the packet size, or 0 when refused; a built packet has at least its header, so 0 is
// unambiguous.
size_t BuildControlPacket(uint32_t command, const void* payload, size_t length, uint8_t* out, size_t capacity) {
    // The limit is tested first, which keeps a huge length from wrapping the sum after it.
    if (length > kControlPayloadLimit || kControlHeaderSize + length > capacity) return 0;
    // A null payload is fine for a command without data, which becomes a bare header.
    if (length > 0 && !payload) return 0;
    std::memcpy(out, kControlMagic, 4);
    base::WriteLe32(out + 4, command);
    base::WriteLe32(out + 8, static_cast<uint32_t>(length));
    if (length > 0) std::memcpy(out + kControlHeaderSize, payload, length);
    return kControlHeaderSize + length;
}

bool ParseStreamPrefix(const uint8_t prefix[kStreamPrefixSize], uint64_t& total) {
    if (!HasFrameStartCode(prefix, kStreamPrefixSize)) return false;
    // The field at 8 counts the bytes after the prefix, so 1000 there means the prefix plus 1000.
    // The 64-bit sum cannot wrap even for the largest 32-bit value.
    total = kStreamPrefixSize + uint64_t(base::ReadLe32(prefix + 8));
    return true;
}

bool SendControlPacket(CTCPConnection& link, std::mutex& sendLock, uint32_t command, const void* payload,
                       size_t length) {
    uint8_t packet[kControlHeaderSize + kControlPayloadLimit];
    size_t size = BuildControlPacket(command, payload, length, packet, sizeof packet);
    if (size == 0) return false;  // over the packet limit: refused, never split
    // Threads sharing a link must pass the same lock, or their packets could mix on the wire.
    std::lock_guard<std::mutex> guard(sendLock);
    return link.Send(packet, size);
}

bool ConnectControlLink(CTCPConnection& link, const LinkConfig& config, int& linkState, int& statusCode) {
    if (!link.Connect(config.host, config.port, config.connectTimeout)) {
        linkState = kLinkClosed;
        // The same code stands for a refused login, so the link state is needed to tell the two
        // apart.
        statusCode = kControlConnectOrLoginFailed;
        return false;
    }
    link.SetReceiveTimeout(config.receiveTimeoutMs);
    linkState = kLinkConnected;
    statusCode = 0;
    return true;
}

bool LoginControlLink(CTCPConnection& link, const LinkConfig& config, uint32_t kind, uint16_t value60,
                      int& linkState, int& statusCode) {
    // Each connection gets one login attempt that is answered; after acceptance or refusal the
    // state is no longer kLinkConnected.
    if (linkState != kLinkConnected) {
        statusCode = linkState > kLinkConnected ? kControlLoginWrongState : kControlLoginNoConnection;
        return false;
    }
    uint8_t request[kLoginBlockSize];
    uint8_t reply[kLoginBlockSize];
    BuildControlLogin(config, kind, value60, request);
    switch (ExchangeLogin(link, request, reply)) {
    case LoginOutcome::Accepted:
        linkState = kLinkLoggedIn;
        statusCode = 0;
        return true;
    case LoginOutcome::Refused:
        linkState = kLinkRefused;
        statusCode = kControlConnectOrLoginFailed;
        return false;
    case LoginOutcome::ReceiveFailed:
        break;
    }
    // After a failed read the state stays kLinkConnected and the connection stays open, so closing
    // it is up to the caller.
    statusCode = kControlSocketError;
    return false;
}

}  // namespace engine
