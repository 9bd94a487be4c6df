// The vendor TCP 2.0 control link with a receive thread (see VideoControl_2_0.h).
#include "engine/QTCP20/VideoControl_2_0.h"

#include <chrono>

namespace engine {

namespace {
constexpr int kMissesBeforeGivingUp = 3;
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
// The thread waits in short slices so that a stop is seen at once; a miss is
// still one whole receive time-out without data.
constexpr uint32_t kSliceMs = 100;
// A camera that stops reading holds a command or keep-alive at most this long.
constexpr uint32_t kSendTimeoutMs = 10000;
}  // namespace

CVideoControl_2_0::CVideoControl_2_0() = default;

CVideoControl_2_0::~CVideoControl_2_0() { Disconnect(); }

bool CVideoControl_2_0::ConnectLink() {
    if (!Connect(linkConfig.host, linkConfig.port, linkConfig.connectTimeout)) {
        linkState = kLinkClosed;
        statusCode = kControlConnectOrLoginFailed;
        return false;
    }
    SetReceiveTimeout(linkConfig.receiveTimeoutMs);
    SetSendTimeout(kSendTimeoutMs);
    linkState = kLinkConnected;
    statusCode = 0;
    return true;
}

bool CVideoControl_2_0::LoginAndStart() {
    if (receiveThread.joinable()) {
        statusCode = kControlSocketError;
        return false;
    }
    if (linkState != kLinkConnected) {
        statusCode = linkState > kLinkConnected ? kControlLoginWrongState : kControlLoginNoConnection;
        return false;
    }
    uint8_t request[kLoginBlockSize];
    uint8_t reply[kLoginBlockSize];
    BuildControlLogin(linkConfig, kLoginKindControl, linkConfig.channel, request);
    switch (ExchangeLogin(*this, request, reply)) {
    case LoginOutcome::Accepted:
        break;
    case LoginOutcome::Refused:
        linkState = kLinkRefused;
        statusCode = kControlConnectOrLoginFailed;
        return false;
    case LoginOutcome::ReceiveFailed:
        statusCode = kControlSocketError;
        return false;
    }
    running = true;
    linkState = kLinkLoggedIn;
    try {
        receiveThread = std::thread(&CVideoControl_2_0::ReceiveLoop, this);
    } catch (...) {
        running = false;
        statusCode = kControlSocketError;
        return false;
    }
    statusCode = 0;
    return true;
}

void CVideoControl_2_0::StopThread() {
    running = false;
    if (receiveThread.joinable()) receiveThread.join();
}

bool CVideoControl_2_0::Send(uint32_t command, const void* payload, int length) {
    if (length < 0) return false;
    return SendControlPacket(*this, sendLock, command, payload, static_cast<size_t>(length));
}

void CVideoControl_2_0::Disconnect() {
    // The pause lets the camera read the end of session before the close;
    // with nothing sent there is nothing to wait for.
    if (IsConnected() && Send(kCmdEndSession, nullptr, 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    StopThread();
    Close();
    linkState = kLinkClosed;
}

int CVideoControl_2_0::ReadWhole(uint8_t* into, size_t size) {
    size_t have = 0;
    int misses = 0;
    const uint32_t missMs = linkConfig.receiveTimeoutMs ? linkConfig.receiveTimeoutMs : kLinkReceiveTimeoutMs;
    uint32_t waitedMs = 0;
    while (have < size) {
        if (!running) return have == 0 ? 0 : -1;
        int got = ReceiveFor(into + have, static_cast<int>(size - have), kSliceMs);
        if (got == kReceiveTimedOut) {
            waitedMs += kSliceMs;
            if (waitedMs < missMs) continue;
            waitedMs = 0;
            if (++misses >= kMissesBeforeGivingUp) return have == 0 ? 0 : -1;
            continue;
        }
        if (got <= 0) return -1;
        have += static_cast<size_t>(got);
        waitedMs = 0;
    }
    return 1;
}

void CVideoControl_2_0::ReceiveLoop() {
    linkState = kLinkStreaming;
    bool alive = Send(kCmdLinkStarted, nullptr, 0);
    auto lastKeepAlive = std::chrono::steady_clock::now();
    bool keepAliveSent = false;
    while (alive && running && IsConnected()) {
        int header = ReadWhole(packetBuffer, kControlHeaderSize);
        if (header < 0) break;
        if (header == 1) {
            uint32_t command = 0, length = 0;
            if (!ParseControlHeader(packetBuffer, command, length)) break;
            // A payload over the limit cannot be followed: the next header
            // would not carry the magic, so the link ends here.
            if (length > kControlPayloadLimit) break;
            if (length > 0 && ReadWhole(packetBuffer + kControlHeaderSize, length) != 1) break;
            controlCallback.Notify(packetBuffer + 4, static_cast<int>(8 + length));
        }
        auto now = std::chrono::steady_clock::now();
        if (!keepAliveSent || now - lastKeepAlive > kKeepAliveInterval) {
            if (!Send(kCmdKeepAlive, nullptr, 0)) break;
            lastKeepAlive = now;
            keepAliveSent = true;
        }
    }
    running = false;
    statusCode = kControlSocketError;
    uint32_t notice = kControlLinkDropped;
    controlCallback.Notify(&notice, 4);
}

}  // namespace engine
