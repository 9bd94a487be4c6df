// Wire formats shared by the vendor TCP 2.0 links: the connection parameters
// of a link, the 128-byte login exchange, the "VEXo" control packet and the
// 12-byte stream packet prefix. All integers on the wire are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/ByteOrder.h"
#include "base/MediaRecords.h"
#include "engine/net/TcpConnection.h"

namespace engine {

using namespace media;

// The connection parameters every 2.0 link holds, filled by its owner before
// connecting (400 bytes, the natural layout of these fields).
struct LinkConfig {
    char host[256];
    uint16_t port;
    uint16_t channel;
    uint16_t streamNumber;
    uint16_t connectTimeout;   // seconds
    uint16_t loginParameter;
    char user[64];
    char password[64];
    uint32_t receiveTimeoutMs; // every owner fills in 5000
};
static_assert(sizeof(LinkConfig) == 400);

constexpr uint32_t kLinkReceiveTimeoutMs = 5000;

// Link states.
enum : int {
    kLinkClosed = 0,
    kLinkConnected = 1,
    kLinkRefused = 2,
    kLinkLoggedIn = 3,
    kLinkStreaming = 4,
};

// Status codes the links keep (0 = no error).
enum : int {
    kStreamLoginNoConnection = 201,
    kStreamConnectFailed = 202,
    kStreamLoginRefused = 203,
    kStreamLoginWrongState = 204,
    kControlSocketError = 300,
    kControlLoginNoConnection = 301,
    kControlConnectOrLoginFailed = 302,
    kControlLoginWrongState = 304,
};

// Control packet commands.
constexpr uint32_t kCmdKeepAlive = 0x30;
constexpr uint32_t kCmdEndSession = 0x31;
constexpr uint32_t kCmdDigitalOutput = 0x32;
constexpr uint32_t kCmdLinkStarted = 0x33;
constexpr uint32_t kCmdAdapter11 = 0x36;
constexpr uint32_t kCmdAudioToDevice = 55;
constexpr uint32_t kCmdStreamControl = 0x11111111;

constexpr uint8_t kControlMagic[4] = {'V', 'E', 'X', 'o'};
constexpr size_t kControlHeaderSize = 12;
constexpr size_t kControlPayloadLimit = 4096;
constexpr size_t kLoginBlockSize = 128;
constexpr size_t kStreamPrefixSize = 12;

// Login link kinds (offset 32 of a control link's request).
constexpr uint32_t kLoginKindControl = 1;
constexpr uint32_t kLoginKindAudioControl = 2;

// Fills a link's parameters from a MediaConfig: host, the given port and
// stream number, channel, connect time-out, login parameter, user, password
// and the 5000 ms receive time-out. Texts are cut to their fields.
void FillLinkConfig(LinkConfig& link, const MediaConfig& media, int port, int streamNumber);

// The 128-byte login request of the stream link.
void BuildStreamLogin(const LinkConfig& link, uint8_t out[kLoginBlockSize]);
// The 128-byte login request of a control link: the link kind at 32 and the
// 16-bit value at 60 (the channel, or the stream number for audio control).
void BuildControlLogin(const LinkConfig& link, uint32_t kind, uint16_t value60, uint8_t out[kLoginBlockSize]);

enum class LoginOutcome {
    Accepted,       // whole reply with result byte 0
    Refused,        // request not sent whole, or the reply's result is not 0
    ReceiveFailed,  // the reply did not arrive whole (time-out or lost link)
};
// Sends the request in one call and reads the 128-byte reply.
LoginOutcome ExchangeLogin(CTCPConnection& link, const uint8_t request[kLoginBlockSize],
                           uint8_t reply[kLoginBlockSize]);

// The control links' connect step: state 1, or state 0 with 302.
bool ConnectControlLink(CTCPConnection& link, const LinkConfig& config, int& linkState, int& statusCode);
// The control links' login from state 1: state 3, or state 4 with 302 when
// refused, or the socket error when the reply did not arrive whole.
bool LoginControlLink(CTCPConnection& link, const LinkConfig& config, uint32_t kind, uint16_t value60,
                      int& linkState, int& statusCode);

// A control packet header: false when the magic differs.
bool ParseControlHeader(const uint8_t header[kControlHeaderSize], uint32_t& command, uint32_t& payloadLength);
// Builds one control packet; 0 when the payload exceeds kControlPayloadLimit
// or does not fit `capacity`.
size_t BuildControlPacket(uint32_t command, const void* payload, size_t length, uint8_t* out, size_t capacity);

// A stream packet prefix: false when the start code is missing. `total` is
// 12 + the announced length (64-bit: a hostile length cannot wrap).
bool ParseStreamPrefix(const uint8_t prefix[kStreamPrefixSize], uint64_t& total);
// Server packets on the stream link that the viewer echoes back.
inline bool IsEchoedStreamType(uint8_t type) { return type >= 0x20 && type <= 0x22; }

// Sends a control packet with one send, serialised by `sendLock` so that an
// owner's command and a receive thread's keep-alive never interleave.
bool SendControlPacket(CTCPConnection& link, std::mutex& sendLock, uint32_t command, const void* payload,
                       size_t length);

}  // namespace engine
