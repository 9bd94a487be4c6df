// The login link of a vendor TCP 1.0 session: asks the camera for a session
// key and logs in with MD5 digests of the credentials. Closed once the
// control and video links have joined the session with the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/MediaRecords.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/net/TcpConnection.h"
#include "platform/sync/Event.h"

namespace engine {

class CLoginSession10 {
public:
    // Link states.
    enum : int { kClosed = 0, kConnected = 1, kKeyReceived = 2, kLoggedIn = 4 };
    static constexpr int kConnectFailed = 102;

    explicit CLoginSession10(LinkLostFlag& linkLost);
    ~CLoginSession10();
    CLoginSession10(const CLoginSession10&) = delete;
    CLoginSession10& operator=(const CLoginSession10&) = delete;

    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    bool Connect();
    bool Login();
    void Close();

    uint32_t SessionKey() const { return sessionKey.load(); }
    int State() const { return linkState.load(); }
    int StatusCode() const { return statusCode.load(); }

private:
    void ReceiveLoop();
    // 1 whole; 0 stop (error or loop ended).
    bool ReadWhole(uint8_t* into, size_t size);

    LinkLostFlag& linkLost;
    std::atomic<int> statusCode{0};
    std::atomic<int> linkState{kClosed};
    CTCPConnection connection;
    uint8_t loginRecord[kLoginRecordSize]{};
    MediaConfig mediaConfig{};
    std::atomic<uint32_t> sessionKey{0};
    std::atomic<uint32_t> result[2]{};
    std::thread receiveThread;
    platform::Event replied{true, false};
    std::atomic<bool> running{false};
    uint32_t replyWaitMs = 10000;
    uint8_t payload[kTcp10PayloadLimit]{};
};

}  // namespace engine
