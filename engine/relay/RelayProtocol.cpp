// The relay server's message format (see RelayProtocol.h).
#include "engine/relay/RelayProtocol.h"

#include <chrono>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "base/Text.h"

namespace engine {

namespace {
// Builds the relay's messages, sends them and checks the short answer to a request. A CSEPacket
// starts with a header of payload length, link value and type, and its Append methods add payload
// and keep the length word current. Its buffer grows through the fixed sizes in this table. Source
// descriptions are written from a MediaConfig by one routine driven by a layout, and RelayRequest
// sends a finished packet and waits for its result byte.
constexpr size_t kSteps[] = {256, 2560, 25600, 262144, 524288, 1048576, 2097152};

// Where the two source descriptions put their fields; they differ only in
// the host's width and so in every offset after it.
struct SourceDescLayout {
    size_t size, host, hostWidth, group, path, user, password, words, connectTimeout, loginParameter;
};
// The host starts at 8 in both: 8 + 16 puts the short group at 24, 8 + 256 the long one at 264.
// Every later offset differs by the same 240.
constexpr SourceDescLayout kShortDesc{kRelaySourceDescSize, 8, 16, 24, 40, 296, 360, 424, 464, 466};
constexpr SourceDescLayout kLongDesc{kRelaySourceDescLongSize, 8, 256, 264, 280, 536, 600, 664, 704, 706};

void BuildSourceDesc(const MediaConfig& config, const SourceDescLayout& at, uint8_t* out) {
    std::memset(out, 0, at.size);
    base::WriteLe32(out, static_cast<uint32_t>(config.mediaType));
    out[4] = config.channel;
    out[5] = config.streamNumber;
    out[6] = config.videoTrack;
    out[7] = config.audioTrack;
    base::CopyToField(out + at.host, at.hostWidth, base::FieldText(config.host, sizeof config.host), false);
    base::CopyToField(out + at.group, 16, base::FieldText(config.multicastGroup, sizeof config.multicastGroup), false);
    base::CopyToField(out + at.path, 256, base::FieldText(config.path, sizeof config.path), false);
    base::CopyToField(out + at.user, 64, base::FieldText(config.user, sizeof config.user), false);
    base::CopyToField(out + at.password, 64, base::FieldText(config.password, sizeof config.password), false);
    // The ten 32-bit words from the login port on, reserved ones included.
    const auto* words = reinterpret_cast<const uint8_t*>(&config) + offsetof(MediaConfig, loginPort);
    // Each word is copied out with memcpy and written in little-endian order, so the result does
    // not depend on the host's byte order. MediaConfig must keep these ten words adjacent, from
    // loginPort on.
    for (size_t i = 0; i < 10; ++i) {
        uint32_t word;
        std::memcpy(&word, words + 4 * i, 4);
        base::WriteLe32(out + at.words + 4 * i, word);
    }
    base::WriteLe16(out + at.connectTimeout, config.connectTimeout);
    base::WriteLe16(out + at.loginParameter, config.loginParameter);
}

}  // namespace

// If the allocation fails, buffer stays null; Append then refuses data and SendRelayPacket refuses
// the packet, so no exception is needed.
CSEPacket::CSEPacket(uint32_t linkValue, uint32_t type, size_t initial) : type(type) {
    Reserve(initial < kRelayHeaderSize ? kRelayHeaderSize : initial);
    if (buffer) {
        base::WriteLe32(buffer.get() + 4, linkValue);
        base::WriteLe32(buffer.get() + 8, type);
    }
}

CSEPacket::~CSEPacket() {
    if (buffer) std::memset(buffer.get(), 0, capacity);  // commands may carry credentials
}

// Picks the first table size that holds total: with 256 bytes in place, a need of 300 leads to
// 2560. A need above the last entry, 2097152, fails and leaves the packet as it was.
bool CSEPacket::Reserve(size_t total) {
    if (total <= capacity) return true;
    size_t step = 0;
    for (size_t s : kSteps)
        if (s >= total && (capacity == 0 || s > capacity)) {
            step = s;
            break;
        }
    if (step == 0) return false;
    // The parentheses zero the memory, so the length word of a packet without payload reads 0.
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[step]());
    if (!grown) return false;
    if (buffer) std::memcpy(grown.get(), buffer.get(), kRelayHeaderSize + payloadLength);
    buffer = std::move(grown);
    capacity = step;
    return true;
}

bool CSEPacket::Append(const void* data, size_t length) {
    if (!buffer || length > kRelayPacketLimit || (length > 0 && !data)) return false;
    if (!Reserve(kRelayHeaderSize + payloadLength + length)) return false;
    if (length > 0) std::memcpy(buffer.get() + kRelayHeaderSize + payloadLength, data, length);
    payloadLength += length;
    // The length word leaves out the header: after 10 payload bytes it holds 10.
    base::WriteLe32(buffer.get(), uint32_t(payloadLength));
    return true;
}

bool CSEPacket::AppendBlock(const void* data, size_t length) {
    // Room for the length and the data is reserved together, so a failed growth cannot leave a
    // length without its data. A 5-byte block takes 9 bytes.
    if (length > kRelayPacketLimit || !Reserve(kRelayHeaderSize + payloadLength + 4 + length)) return false;
    return AppendU32(uint32_t(length)) && Append(data, length);
}

bool CSEPacket::AppendU32(uint32_t value) {
    uint8_t field[4];
    base::WriteLe32(field, value);
    return Append(field, 4);
}

bool SendRelayPacket(CTCPConnection& link, const SEPacketPtr& packet) {
    return packet && packet->Data() && link.Send(packet->Data(), packet->Size());
}

RelayHeader ParseRelayHeader(const uint8_t header[kRelayHeaderSize]) {
    return RelayHeader{base::ReadLe32(header), base::ReadLe32(header + 4), base::ReadLe32(header + 8)};
}

void BuildRelaySourceDesc(const MediaConfig& config, uint8_t out[kRelaySourceDescSize]) {
    BuildSourceDesc(config, kShortDesc, out);
}

void BuildRelaySourceDescLong(const MediaConfig& config, uint8_t out[kRelaySourceDescLongSize]) {
    BuildSourceDesc(config, kLongDesc, out);
}

VideoConfig DefaultRelayVideoConfig() { return VideoConfig{0, 0, 8, 55, 55, 85, 50, 30}; }

// True only for a result byte of 0. receiveFailed, when given, tells a broken link from a refusal,
// a time-out or a failed send.
bool RelayRequest(CTCPConnection& link, const SEPacketPtr& packet, int timeoutSeconds, bool* receiveFailed) {
    if (receiveFailed) *receiveFailed = false;
    if (!SendRelayPacket(link, packet)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    uint8_t reply[kRelayHeaderSize + 1];
    size_t have = 0;
    while (have < sizeof reply) {
        // Asks only for the bytes still missing, so nothing of a following message is consumed.
        int got = link.Receive(reply + have, int(sizeof reply - have));
        if (got == kReceiveTimedOut) {
            // The deadline is looked at only when a receive times out. The link therefore needs a
            // nonzero receive time-out, or a silent peer blocks this call without limit.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (got <= 0) {
            if (receiveFailed) *receiveFailed = true;
            return false;
        }
        have += size_t(got);
    }
    return reply[kRelayHeaderSize] == 0;
}

}  // namespace engine
