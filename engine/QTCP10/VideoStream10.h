// The video link of a vendor TCP 1.0 session: joins the session with the
// key and turns each video packet (16-byte sub-header, MPEG-4 data) into a
// FrameHeader frame, written straight into the caller's buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/MediaRecords.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/net/TcpConnection.h"

namespace engine {

class CVideoStream {
public:
    enum : int { kClosed = 0, kConnected = 1, kRefused = 2, kLoggedIn = 4 };
    enum : int { kLoginNoConnection = 201, kConnectFailed = 202, kLoginRefused = 203, kLoginWrongState = 204 };

    CVideoStream() = default;
    virtual ~CVideoStream() = default;
    CVideoStream(const CVideoStream&) = delete;
    CVideoStream& operator=(const CVideoStream&) = delete;

    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    void SetSessionKey(uint32_t key) { sessionKey = key; }
    void SetVideoInfo(const VideoInfo10& info) { videoInfo = info; }
    const VideoInfo10& GetVideoInfo() const { return videoInfo; }
    // The adapter copies the control link's bytes in before each read.
    StatusBytes& CopiedStatus() { return status; }
    bool FirstFrameRead() const { return firstFrame; }

    bool Connect();
    bool Login();
    // The 33-byte start packet within 5 seconds of the call.
    bool AwaitStart();
    // One frame into buffer: its length; -2 receive time-out (a frame cut
    // by it is dropped); -3 the frame does not fit (the packet is dropped);
    // -1 the link failed or the packet holds no picture.
    int ReadFrame(uint8_t* buffer, size_t capacity);
    void Close();
    // Safe from another thread while a read runs: closes the link, and the
    // read returns -1 and clears what it kept of the packet it was in.
    void Stop();

    bool IsConnected() const { return link->IsConnected(); }
    int State() const { return linkState; }
    int StatusCode() const { return statusCode; }
    CTCPConnection& Connection() { return *link; }
    // Lets fuzzing drive the reader from memory.
    void UseConnection(std::unique_ptr<CTCPConnection> connection) { link = std::move(connection); }

private:
    int ReadExact(uint8_t* into, size_t size);  // 1, kReceiveTimedOut (the unread part owed to skipRemaining), -1
    bool Drain();                               // discards skipRemaining; false on time-out or failure
    int Fail();

    int statusCode = 0;
    std::atomic<int> linkState{kClosed};
    uint32_t sessionKey = 0;
    VideoInfo10 videoInfo{};
    MediaConfig mediaConfig{};
    std::unique_ptr<CTCPConnection> link = std::make_unique<CTCPConnection>();
    StatusBytes status{0, 3, 0};
    bool firstFrame = false;
    uint32_t sequence = 0;
    uint64_t skipRemaining = 0;  // bytes of a dropped packet still on the wire
    size_t headerHave = 0;       // bytes of the next packet header already read
    uint8_t lead[kTcp10VideoLead]{};
};

}  // namespace engine
