// The send-only vendor TCP 2.0 audio control link (see AudioVideoControl20.h).
#include "engine/QTCP20/AudioVideoControl20.h"

#include <chrono>
#include <thread>

namespace engine {

CAudioVideoControl20::CAudioVideoControl20() = default;

CAudioVideoControl20::~CAudioVideoControl20() { Disconnect(); }

bool CAudioVideoControl20::ConnectLink() {
    if (!Connect(linkConfig.host, linkConfig.port, linkConfig.connectTimeout)) {
        linkState = kLinkClosed;
        statusCode = kControlConnectOrLoginFailed;
        return false;
    }
    SetReceiveTimeout(linkConfig.receiveTimeoutMs);
    linkState = kLinkConnected;
    statusCode = 0;
    return true;
}

bool CAudioVideoControl20::Login() {
    if (linkState != kLinkConnected) {
        statusCode = linkState > kLinkConnected ? kControlLoginWrongState : kControlLoginNoConnection;
        return false;
    }
    uint8_t request[kLoginBlockSize];
    uint8_t reply[kLoginBlockSize];
    BuildControlLogin(linkConfig, kLoginKindAudioControl, linkConfig.streamNumber, request);
    switch (ExchangeLogin(*this, request, reply)) {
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
    statusCode = kControlSocketError;
    return false;
}

bool CAudioVideoControl20::Send(uint32_t command, const void* payload, int length) {
    if (length < 0) return false;
    return SendControlPacket(*this, sendLock, command, payload, static_cast<size_t>(length));
}

void CAudioVideoControl20::Disconnect() {
    // The pause lets the camera read the end of session before the close;
    // with nothing sent there is nothing to wait for.
    if (IsConnected() && Send(kCmdEndSession, nullptr, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Close();
    linkState = kLinkClosed;
}

}  // namespace engine
