// The control link of a vendor TCP 1.0 session: joins the session with the
// key, reads the camera's settings, sends commands and keep-alives, and
// hands the camera's notices to the owner's control-data callback from its
// own receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/MediaRecords.h"
#include "engine/net/ControlCallback.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/net/TcpConnection.h"
#include "platform/sync/Event.h"

namespace engine {

class CVideoControl10 {
public:
    enum : int { kClosed = 0, kConnected = 1, kLoggedIn = 4 };
    static constexpr int kConnectFailed = 302;
    // Seconds of a clock; tests step it by hand.
    using Clock = int64_t (*)();

    explicit CVideoControl10(LinkLostFlag& linkLost);
    ~CVideoControl10();
    CVideoControl10(const CVideoControl10&) = delete;
    CVideoControl10& operator=(const CVideoControl10&) = delete;

    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    void SetSessionKey(uint32_t key) { sessionKey = key; }
    void SetCallback(void* user, ControlDataCallBack callback) { controlCallback.Set(user, callback); }
    void SetClock(Clock clock) { now = clock; }
    void SetModelFlag(bool set) { modelFlag = set; }
    bool ModelFlag() const { return modelFlag.load(); }
    void SetClosing(bool set) { closing = set; }

    bool Connect();
    bool Login();
    // False when no answer came (the output is then left alone, or zeroed
    // while the link is closed).
    bool GetVideoInfo(VideoInfo10* out);
    bool PrepareStream();
    bool StartVideo();
    bool GetMotion(MotionInfo* out);
    bool SetMotion(const MotionInfo& info);
    bool SendCommand(uint32_t code, void* payload, size_t length);
    void Disconnect();

    StatusBytes ReadStatus() const;
    // Clears the motion byte only while it still holds what the last frame
    // carried: a notice that came in since then waits for the next frame.
    void ClearMotion(uint8_t shown);

    bool IsConnected() const { return connection.IsConnected(); }
    int State() const { return linkState.load(); }
    int StatusCode() const { return statusCode.load(); }
    bool Running() const { return running.load(); }

private:
    bool SendPacket(uint32_t command, const void* payload, size_t length);
    bool Request(uint32_t command, const void* payload, size_t length);
    void ReceiveLoop();
    // A payload: 1 whole, -1 failed or a second time-out.
    int ReadWhole(uint8_t* into, size_t size);
    bool KeepAliveCheck();
    void Dispatch(uint32_t code, uint32_t length);

    LinkLostFlag& linkLost;
    Clock now;
    std::atomic<bool> modelFlag{false};
    std::atomic<int> statusCode{0};
    std::atomic<int> linkState{kClosed};
    CTCPConnection connection;
    MediaConfig mediaConfig{};
    uint32_t sessionKey = 0;
    std::atomic<uint32_t> result[2]{};
    std::thread receiveThread;
    platform::Event replied{true, false};
    std::atomic<bool> running{false};
    std::atomic<bool> keepAlive{false};
    std::atomic<int64_t> lastCheck{0};
    std::atomic<int64_t> lastReply{0};
    std::atomic<bool> closing{false};
    bool firstHeaderSent = false;  // receive thread only

    std::mutex replyLock;  // guards videoInfo and motionInfo
    VideoInfo10 videoInfo{};
    MotionInfo motionInfo{};

    ControlCallbackSlot controlCallback;

    mutable std::mutex statusLock;  // guards statusBytes
    StatusBytes statusBytes;

    std::mutex sendLock;  // owner commands and keep-alives are whole packets
    uint8_t packet[kTcp10HeaderSize + kTcp10PayloadLimit]{};
    uint8_t noticeCopy[kTcp10HeaderSize + kTcp10PayloadLimit]{};
};

}  // namespace engine
