// The relay server's message format (see RelayProtocol.h).
#include "engine/relay/RelayProtocol.h"

#include <chrono>
#include <cstring>
#include <new>

#include "base/ByteOrder.h"
#include "base/Text.h"

namespace engine {

namespace {
constexpr size_t kSteps[] = {256, 2560, 25600, 262144, 524288, 1048576, 2097152};

}  // namespace

CSEPacket::CSEPacket(uint32_t linkValue, uint32_t type, size_t initial) : linkValue(linkValue), type(type) {
    Reserve(initial < kRelayHeaderSize ? kRelayHeaderSize : initial);
    if (buffer) {
        base::WriteLe32(buffer.get() + 4, linkValue);
        base::WriteLe32(buffer.get() + 8, type);
    }
}

CSEPacket::~CSEPacket() {
    if (buffer) std::memset(buffer.get(), 0, capacity);  // commands may carry credentials
}

bool CSEPacket::Reserve(size_t total) {
    if (total <= capacity) return true;
    size_t step = 0;
    for (size_t s : kSteps)
        if (s >= total && (capacity == 0 || s > capacity)) {
            step = s;
            break;
        }
    if (step == 0) return false;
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
    base::WriteLe32(buffer.get(), uint32_t(payloadLength));
    return true;
}

bool CSEPacket::AppendBlock(const void* data, size_t length) {
    if (length > kRelayPacketLimit || !Reserve(kRelayHeaderSize + payloadLength + 4 + length)) return false;
    return AppendU32(uint32_t(length)) && Append(data, length);
}

bool CSEPacket::AppendU32(uint32_t value) { return Append(&value, 4); }

bool CSEPacket::AppendByte(uint8_t value) { return Append(&value, 1); }

bool SendRelayPacket(CTCPConnection& link, const SEPacketPtr& packet) {
    return packet && packet->Data() && link.Send(packet->Data(), packet->Size());
}

RelayHeader ParseRelayHeader(const uint8_t header[kRelayHeaderSize]) {
    RelayHeader h;
    std::memcpy(&h.length, header, 4);
    std::memcpy(&h.link, header + 4, 4);
    std::memcpy(&h.type, header + 8, 4);
    return h;
}

void BuildRelaySourceDesc(const MediaConfig& config, uint8_t out[kRelaySourceDescSize]) {
    std::memset(out, 0, kRelaySourceDescSize);
    const auto* raw = reinterpret_cast<const uint8_t*>(&config);
    std::memcpy(out, &config.mediaType, 4);
    std::memcpy(out + 4, &config.channel, 4);
    base::CopyToField(out + 8, 16, base::FieldText(config.host, sizeof config.host), false);
    base::CopyToField(out + 24, 16, base::FieldText(config.multicastGroup, sizeof config.multicastGroup), false);
    base::CopyToField(out + 40, 256, base::FieldText(config.path, sizeof config.path), false);
    base::CopyToField(out + 296, 64, base::FieldText(config.user, sizeof config.user), false);
    base::CopyToField(out + 360, 64, base::FieldText(config.password, sizeof config.password), false);
    std::memcpy(out + 424, raw + offsetof(MediaConfig, loginPort), 40);
    std::memcpy(out + 464, &config.connectTimeout, 2);
    std::memcpy(out + 466, &config.loginParameter, 2);
}

void BuildRelaySourceDescLong(const MediaConfig& config, uint8_t out[kRelaySourceDescLongSize]) {
    std::memset(out, 0, kRelaySourceDescLongSize);
    const auto* raw = reinterpret_cast<const uint8_t*>(&config);
    std::memcpy(out, &config.mediaType, 4);
    std::memcpy(out + 4, &config.channel, 4);
    base::CopyToField(out + 8, 256, base::FieldText(config.host, sizeof config.host), false);
    base::CopyToField(out + 264, 16, base::FieldText(config.multicastGroup, sizeof config.multicastGroup), false);
    base::CopyToField(out + 280, 256, base::FieldText(config.path, sizeof config.path), false);
    base::CopyToField(out + 536, 64, base::FieldText(config.user, sizeof config.user), false);
    base::CopyToField(out + 600, 64, base::FieldText(config.password, sizeof config.password), false);
    std::memcpy(out + 664, raw + offsetof(MediaConfig, loginPort), 40);
    std::memcpy(out + 704, &config.connectTimeout, 2);
    std::memcpy(out + 706, &config.loginParameter, 2);
}

VideoConfig DefaultRelayVideoConfig() { return VideoConfig{0, 0, 8, 55, 55, 85, 50, 30}; }

bool RelayRequest(CTCPConnection& link, const SEPacketPtr& packet, int timeoutSeconds, bool* receiveFailed) {
    if (receiveFailed) *receiveFailed = false;
    if (!SendRelayPacket(link, packet)) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    uint8_t reply[kRelayHeaderSize + 1];
    size_t have = 0;
    while (have < sizeof reply) {
        int got = link.Receive(reply + have, int(sizeof reply - have));
        if (got == kReceiveTimedOut) {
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
