// The vendor TCP 2.0 control link of the camera control adapter with audio:
// logs in as an audio link and only sends (keep-alives, audio to the device).
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/net/TcpConnection.h"

namespace engine {

class CAudioVideoControl20 : public CTCPConnection {
public:
    CAudioVideoControl20();
    ~CAudioVideoControl20() override;  // disconnects first

    void SetLinkConfig(const LinkConfig& config) { linkConfig = config; }
    const LinkConfig& GetLinkConfig() const { return linkConfig; }

    bool ConnectLink();   // state 1, or state 0 with 302
    bool Login();         // link kind 2 with the stream number: state 3
    bool Send(uint32_t command, const void* payload, int length);
    using CTCPConnection::Send;  // the raw byte send stays reachable
    void Disconnect();    // 49 when open, 100 ms pause, close, state 0

    int StatusCode() const { return statusCode; }
    int State() const { return linkState; }

private:
    int statusCode = 0;
    int linkState = kLinkClosed;
    LinkConfig linkConfig{};
    std::mutex sendLock;
};

}  // namespace engine
