// The vendor TCP 2.0 control link of the camera control adapter: no thread
// of its own; its owner polls it for the camera's packets and sends the
// keep-alives.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/net/TcpConnection.h"

namespace engine {

class CVideoControl20 : public CTCPConnection {
public:
    CVideoControl20();
    ~CVideoControl20() override;  // disconnects first

    void SetLinkConfig(const LinkConfig& config) { linkConfig = config; }
    const LinkConfig& GetLinkConfig() const { return linkConfig; }

    bool ConnectLink();              // state 1, or state 0 with 302
    bool Login();                    // link kind 1: state 3
    void KeepAlive();                // command 48; a short send disconnects
    // Reads one control packet into the link's 4096-byte buffer and hands it
    // out with its capacity. Results: the packet's total length; 0 when the
    // receive time-out expired (what was read is kept for the next call);
    // -1 after disconnecting when the link failed, the magic differs or the
    // packet would exceed 4096 bytes.
    int ReadPacket(uint8_t** buffer, int* capacity);
    bool Send(uint32_t command, const void* payload, int length);
    using CTCPConnection::Send;  // the raw byte send stays reachable
    void Disconnect();               // 49 when open, 100 ms pause, close, state 0

    int StatusCode() const { return statusCode; }
    int State() const { return linkState; }

    static constexpr int kPacketLimit = 4096;

private:
    void ResetPacket() { packetHave = 0; }

    int statusCode = 0;
    int linkState = kLinkClosed;
    LinkConfig linkConfig{};
    uint8_t* packetBuffer = nullptr;
    int packetCapacity = 0;
    size_t packetHave = 0;   // bytes of the packet being read
    std::mutex sendLock;
};

}  // namespace engine
