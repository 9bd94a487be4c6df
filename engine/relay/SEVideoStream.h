// The stream link to a relay server: logs in, opens the source and reads
// the frames the server forwards, answering its own requests (settings,
// begin, end and current time, file information) from the messages that
// arrive between frames. It has no thread: the fetching thread reads all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/MediaRecords.h"
#include "engine/net/TcpConnection.h"
#include "engine/relay/RelayProtocol.h"
#include "platform/sync/Event.h"

namespace engine {

class CSEVideoStream {
public:
    enum : int { kClosed = 0, kLoggedIn = 1, kRefused = 2, kStreaming = 4 };
    enum : int {
        kLoginRefused = 2,
        kOpenNotLoggedIn = 201,
        kConnectFailed = 202,
        kOpenRefused = 203,
        kOpenWrongState = 204,
        kSocketError = -1,
    };
    // Milliseconds of a steady clock; tests step it by hand.
    using Clock = int64_t (*)();

    CSEVideoStream();
    virtual ~CSEVideoStream();
    CSEVideoStream(const CSEVideoStream&) = delete;
    CSEVideoStream& operator=(const CSEVideoStream&) = delete;

    void SetEngineConfig(const EngineConfig& config) { engineConfig = config; }
    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    void SetVideoTransformConfig(const VideoTransformConfig& config) { transform = config; }
    void SetClock(Clock clock) { now = clock; }

    bool Login();
    bool Open();
    bool OpenLong(const void* extra, size_t length);
    void Stop();
    void CloseLink();

    // The next media frame: its length; 0 nothing within 15 s; -2 a frame
    // stalled; -1 end of stream or the link is gone.
    int ReadFrame(void* buffer, int size);
    int ReadFrameInPlace(uint8_t** frame, int* capacity);

    bool SendCommand(CommandRecord* command);
    void GetVideoConfig(VideoConfig* out);
    void GetMotionInfo(MotionInfo* out);
    bool SetVideoConfig(const VideoConfig& config);
    bool SetMotionInfo(const MotionInfo& info);
    bool SetTransferFlag(uint8_t flag);
    int GetBeginTime();
    int GetEndTime();
    int GetCurrentTime();
    bool GetFileInfo(void* block64);
    bool GetRawFileInfo(RawFileInfo* info);

    int State() const { return linkState.load(); }
    int StatusCode() const { return statusCode.load(); }
    bool Streaming() const { return streaming.load(); }
    CTCPConnection& Connection() { return *link; }
    // Lets fuzzing drive the reader from memory.
    void UseConnection(std::unique_ptr<CTCPConnection> connection) { link = std::move(connection); }
    // Marks the link as streaming without an open (fuzzing the reader).
    void ForceStreamingForTest() {
        streaming = true;
        linkState = kStreaming;
    }
    // Feeds one whole non-frame message to the dispatcher (fuzzing): true
    // when it was handled, false for a media frame.
    bool DispatchForTest(const uint8_t* message, size_t length) { return Dispatch(message, length) != kMedia; }

private:
    enum Outcome { kHandled, kEnd, kMedia, kSkipped };
    bool Send(uint32_t type, const void* payload, size_t length);
    bool OpenWith(const SEPacketPtr& packet);
    int Read(uint8_t* callerBuffer, size_t callerSize, uint8_t** frame, int* capacity);
    int ReadExact(uint8_t* into, size_t size, int64_t& deadline, int timeoutResult);
    Outcome Dispatch(const uint8_t* message, size_t length);
    void WakeWaiters();
    int WaitTime(platform::Event& event, uint32_t request, std::atomic<int32_t>& cache, int milliseconds, bool clearFirst);
    int Failed();

    std::atomic<int> linkState{kClosed};
    std::atomic<int> statusCode{0};
    MediaConfig mediaConfig{};
    EngineConfig engineConfig{};
    VideoTransformConfig transform{};
    std::atomic<bool> streaming{false};
    std::atomic<bool> paused{false};
    Clock now;
    std::unique_ptr<CTCPConnection> link = std::make_unique<CTCPConnection>();

    std::mutex cacheLock;  // guards videoCache, motionCache and fileBlock
    VideoConfig videoCache;
    MotionInfo motionCache{};
    RawFileInfoBlock fileBlock{};
    std::atomic<int32_t> beginTime{0}, endTime{0}, currentTime{0};
    platform::Event videoEvent{true, false}, motionEvent{true, false}, beginEvent{true, false},
        endEvent{true, false}, currentEvent{true, false}, fileEvent{true, false};

    std::unique_ptr<uint8_t[]> frameBuffer;
    size_t frameCapacity = 0;
    uint8_t small[256]{};  // settings and times between frames
};

}  // namespace engine
