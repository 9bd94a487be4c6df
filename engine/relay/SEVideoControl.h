// The control link to a relay server: logs in, opens the source, sends
// commands and settings, and runs a receive thread that caches the
// server's settings, hands command answers to the waiting caller and passes
// everything else to the control-data callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/MediaRecords.h"
#include "engine/net/ControlCallback.h"
#include "engine/net/TcpConnection.h"
#include "engine/relay/RelayProtocol.h"
#include "platform/sync/Event.h"

namespace engine {

class CSEVideoControl {
public:
    enum : int { kClosed = 0, kLoggedIn = 1, kRefused = 2, kOpened = 3, kReceiving = 4 };
    enum : int {
        kLoginRefused = 2,
        kThreadPresent = 300,
        kNotLoggedIn = 301,
        kRefusedByServer = 302,
        kWrongState = 304,
        kSocketError = -1,
    };

    CSEVideoControl();
    virtual ~CSEVideoControl();
    CSEVideoControl(const CSEVideoControl&) = delete;
    CSEVideoControl& operator=(const CSEVideoControl&) = delete;

    void SetEngineConfig(const EngineConfig& config) { engineConfig = config; }
    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    void SetCallback(void* user, ControlDataCallBack callback) { controlCallback.Set(user, callback); }

    bool Login();
    bool Open();
    void Stop();
    // Logs out, closes the socket and waits for the receive thread.
    void CloseLink();
    bool SendCommand(CommandRecord* command);
    void GetVideoConfig(VideoConfig* out);
    void GetMotionInfo(MotionInfo* out);
    bool SetVideoConfig(const VideoConfig& config);
    bool SetMotionInfo(const MotionInfo& info);
    bool SetTransferFlag(uint8_t flag);

    int State() const { return linkState.load(); }
    int StatusCode() const { return statusCode.load(); }
    bool Running() const { return running.load(); }
    // Feeds one whole message to the dispatcher (fuzzing).
    void DispatchForTest(const uint8_t* message, size_t length) { Dispatch(message, length); }

private:
    bool Send(uint32_t type, const void* payload, size_t length);
    void ReceiveLoop();
    void Dispatch(const uint8_t* message, size_t length);
    void WakeWaiters();

    std::atomic<int> linkState{kClosed};
    std::atomic<int> statusCode{0};
    MediaConfig mediaConfig{};
    EngineConfig engineConfig{};
    std::atomic<bool> started{false};
    std::thread receiveThread;
    std::atomic<bool> running{false};
    CTCPConnection connection;
    uint8_t receiveBuffer[kRelayHeaderSize + kRelayControlLimit]{};

    std::mutex cacheLock;  // guards videoCache and motionCache
    VideoConfig videoCache;
    MotionInfo motionCache{};
    platform::Event videoEvent{true, false};
    platform::Event motionEvent{true, false};

    std::mutex pendingLock;  // guards pending
    CommandRecord* pending = nullptr;
    platform::Event answerEvent{true, false};

    ControlCallbackSlot controlCallback;
};

}  // namespace engine
