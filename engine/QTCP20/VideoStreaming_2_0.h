// The stream link of the vendor TCP 2.0 adapter: logs in and reads the
// camera's stream packets (a 12-byte prefix, then the rest of a FrameHeader
// and the payload), echoing the server packets the camera expects back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/net/TcpConnection.h"

namespace engine {

class CVideoStreaming_2_0 : public CTCPConnection {
public:
    CVideoStreaming_2_0();
    ~CVideoStreaming_2_0() override;

    void SetLinkConfig(const LinkConfig& config) { linkConfig = config; }
    const LinkConfig& GetLinkConfig() const { return linkConfig; }

    // Connects to the configured host and port: state 1, or state 0 with 202.
    bool ConnectLink();
    // Logs in; accepted with a non-zero session id: state 4, the id stored.
    bool Login(uint32_t* sessionId);

    // Reads one stream packet into the link's own buffer and hands it out
    // with its capacity. Results: the packet's total length; -2 when the
    // receive time-out expired (what was read so far is kept, and the next
    // call goes on with it); -1 when the link is gone, the start code is
    // missing (socket kept) or the packet is over the frame limit.
    int GetOneFrame2(uint8_t** buffer, int* capacity);
    // As GetOneFrame2, copied into the caller's buffer; -3 when it does not
    // fit (the packet is dropped).
    int ReadFrame(void* buffer, int capacity);
    // A control packet with command 0x11111111 and the payload (may be empty).
    bool Send(const void* payload, int length);
    using CTCPConnection::Send;  // the raw byte send stays reachable

    int StatusCode() const { return statusCode; }
    int State() const { return linkState; }

private:
    int ReadPacket(bool logErrors);
    void ResetPacket();
    void DropLink();
    void WriteErrorLine(int receiveResult, int line);

    int statusCode = 0;
    int linkState = kLinkClosed;
    LinkConfig linkConfig{};
    uint8_t* frameBuffer = nullptr;
    int frameCapacity = 0;

    // The packet being read; kept across receive time-outs.
    uint8_t prefix[kStreamPrefixSize]{};
    size_t prefixHave = 0;
    bool inBody = false;
    size_t packetTotal = 0;
    size_t bodyHave = 0;

    std::mutex sendLock;  // echoes and owner commands are whole packets
};

}  // namespace engine
