// The relay server's message format: a 12-byte header (payload length, link
// value, type) and a payload of blocks; the packet class every outgoing
// message is built in; and the source descriptions made from a MediaConfig.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/MediaRecords.h"
#include "engine/net/TcpConnection.h"

namespace engine {

using namespace media;

constexpr size_t kRelayHeaderSize = 12;
constexpr size_t kRelayControlLimit = 25600;   // largest control message read
constexpr size_t kRelayPacketLimit = 2097152;  // largest message built

// Link values.
enum : uint32_t { kRelayControlLink = 1, kRelayStreamLink = 2, kRelayEitherLink = 3 };

// Message types.
enum : uint32_t {
    kRelayLogin = 0x10000001,
    kRelayOpen = 0x10000002,
    kRelayCommand = 0x10000003,
    kRelayVideoRequest = 0x10000004,
    kRelayMotionRequest = 0x10000005,
    kRelayBeginRequest = 0x10000006,
    kRelayEndRequest = 0x10000007,
    kRelayOpenTransform = 0x10001002,
    kRelayCurrentRequest = 0x10001012,
    kRelayOpenLong = 0x10001014,
    kRelayOpenLongExtra = 0x10001015,
    kRelayAnswer = 0x20000003,
    kRelayVideoConfig = 0x20000004,
    kRelayMotionInfo = 0x20000005,
    kRelayBeginTime = 0x20000006,
    kRelayEndTime = 0x20000007,
    kRelayIgnored = 0x20000009,
    kRelayCurrentTime = 0x20000012,
    kRelayFileInfo = 0x20000013,
    kRelayLogout = 0x30000001,
    kRelayTransferFlag = 0x30000004,
    kRelayStop = 0x30000007,
    kRelaySetVideo = 0x30000008,
    kRelaySetMotion = 0x30000009,
    kRelayLinkLost = 0x30000010,
    kRelayEndOfStream = 0x30000012,
};

// Commands with a meaning of their own to the links.
constexpr uint32_t kRelayStreamControl = 0x11111111u;
constexpr uint32_t kRelayKeyFrameCommand = 0xBAC00007u;
constexpr uint32_t kRelayPlay = 0xBAC00005u;
constexpr uint32_t kRelayPause = 0xBAC00006u;
constexpr uint32_t kRelaySeek = 0xBAC00002u;
constexpr uint32_t kRelayStepAlways = 0xBAC00009u;

// One outgoing message. Shared between whoever builds it and the send that
// finishes with it.
class CSEPacket {
public:
    // Initial capacities by kind.
    static constexpr size_t kSmall = 256, kSource = 2560, kCommand = 25600;

    CSEPacket(uint32_t linkValue, uint32_t type, size_t capacity = kSmall);
    virtual ~CSEPacket();
    CSEPacket(const CSEPacket&) = delete;
    CSEPacket& operator=(const CSEPacket&) = delete;

    // False when the message would outgrow the largest step (nothing added).
    bool Append(const void* data, size_t length);
    bool AppendBlock(const void* data, size_t length);
    bool AppendU32(uint32_t value);

    const uint8_t* Data() const { return buffer.get(); }
    size_t Size() const { return kRelayHeaderSize + payloadLength; }
    size_t Capacity() const { return capacity; }
    uint32_t Type() const { return type; }

private:
    bool Reserve(size_t total);

    size_t payloadLength = 0;
    uint32_t type;
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;
};
using SEPacketPtr = std::shared_ptr<CSEPacket>;

// Sends a message whole; a short send fails.
bool SendRelayPacket(CTCPConnection& link, const SEPacketPtr& packet);

// A message header: payload length, link value, type.
struct RelayHeader {
    uint32_t length, link, type;
};
RelayHeader ParseRelayHeader(const uint8_t header[kRelayHeaderSize]);

constexpr size_t kRelaySourceDescSize = 468;
constexpr size_t kRelaySourceDescLongSize = 708;
void BuildRelaySourceDesc(const MediaConfig& config, uint8_t out[kRelaySourceDescSize]);
void BuildRelaySourceDescLong(const MediaConfig& config, uint8_t out[kRelaySourceDescLongSize]);

// The six values the server applies to the picture; set when the low byte
// of the first or of the fifth is non-zero.
struct VideoTransformConfig {
    int32_t values[6];
    bool IsSet() const { return (values[0] & 0xFF) != 0 || (values[4] & 0xFF) != 0; }
};

// The initial settings a link reports before the server sent any.
VideoConfig DefaultRelayVideoConfig();

// The request-with-reply exchange of login and open: the message, then 13
// bytes (header and result byte 0). Receive time-outs are waited out for
// `timeoutSeconds` after the send. On a failed receive `socketError` is set.
bool RelayRequest(CTCPConnection& link, const SEPacketPtr& packet, int timeoutSeconds, bool* receiveFailed);

}  // namespace engine
