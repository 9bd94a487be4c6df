// The vendor TCP 2.0 control link with its own receive thread: logs in,
// keeps the session alive and hands every packet the camera sends to the
// owner's control-data callback (used by the vendor TCP 2.0 and multicast
// 2.0 adapters and by the camera command channel of the RTSP/HTTP adapters).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/net/ControlCallback.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/net/TcpConnection.h"

namespace engine {

class CVideoControl_2_0 : public CTCPConnection {
public:
    CVideoControl_2_0();
    // Ends the session first (Disconnect).
    ~CVideoControl_2_0() override;

    void SetLinkConfig(const LinkConfig& config) { linkConfig = config; }
    const LinkConfig& GetLinkConfig() const { return linkConfig; }

    // Connects: state 1, or state 0 with 302.
    bool ConnectLink();
    // Logs in (link kind 1) and starts the receive thread: state 3, then 4
    // once the thread runs. A thread left from an earlier login: 300.
    bool LoginAndStart();
    // Set before login; may be changed later (taken under a lock).
    void SetCallback(void* user, ControlDataCallBack callback) { controlCallback.Set(user, callback); }
    // Clears the running flag and waits for the thread.
    void StopThread();
    // Clears the running flag only: the thread ends after its current receive.
    void SignalStop() { running = false; }
    // One control packet; true when every byte was sent.
    bool Send(uint32_t command, const void* payload, int length);
    using CTCPConnection::Send;  // the raw byte send stays reachable
    // Command 49 when open, 100 ms pause, thread stopped, socket closed, state 0.
    void Disconnect();

    int StatusCode() const { return statusCode.load(); }
    int State() const { return linkState.load(); }
    bool Running() const { return running.load(); }

private:
    void ReceiveLoop();
    // Reads `size` bytes under the rule of three misses; 1 done, 0 gave up
    // with nothing read (idle), -1 failed (link lost, or gave up part-way).
    int ReadWhole(uint8_t* into, size_t size);

    std::atomic<int> statusCode{0};
    std::atomic<int> linkState{kLinkClosed};
    LinkConfig linkConfig{};
    std::thread receiveThread;
    std::atomic<bool> running{false};
    uint8_t packetBuffer[kControlHeaderSize + kControlPayloadLimit]{};

    ControlCallbackSlot controlCallback;
    std::mutex sendLock;  // owner commands and keep-alives are whole packets
};

}  // namespace engine
