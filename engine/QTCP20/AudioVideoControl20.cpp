// The send-only vendor TCP 2.0 audio control link (see AudioVideoControl20.h).
#include "engine/QTCP20/AudioVideoControl20.h"

#include <chrono>
#include <thread>

namespace engine {

CAudioVideoControl20::CAudioVideoControl20() = default;

CAudioVideoControl20::~CAudioVideoControl20() { Disconnect(); }

bool CAudioVideoControl20::ConnectLink() {
    return ConnectControlLink(*this, linkConfig, linkState, statusCode);
}

bool CAudioVideoControl20::Login() {
    return LoginControlLink(*this, linkConfig, kLoginKindAudioControl, linkConfig.streamNumber, linkState, statusCode);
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
