// The receivers of a camera's multicast video: datagrams reassembled into
// frames. Version 1.0 frames are raw MPEG-4 behind a 16-byte sub-header and
// become FrameHeader frames here; version 2.0 datagrams carry whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/MediaRecords.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/multicast/MulticastConnection.h"

namespace engine {

// The group, port and sender a receiver joins with, from a MediaConfig.
struct MulticastTarget {
    std::string group;
    uint16_t port = 0;
    std::string sender;  // the camera; empty takes any sender
    int connectTimeout = 0;
};
MulticastTarget MulticastTargetOf(const MediaConfig& config);

class CMultiCastVideoStream10 {
public:
    enum : int { kClosed = 0, kJoined = 1, kReceiving = 4 };
    enum : int { kStartNoConnection = 201, kJoinFailed = 202, kStartWrongState = 204 };

    explicit CMultiCastVideoStream10(LinkLostFlag& linkLost);
    virtual ~CMultiCastVideoStream10();

    void SetMediaConfig(const MediaConfig& config) { mediaConfig = config; }
    void SetVideoInfo(const VideoInfo10& info) { videoInfo = info; }
    StatusBytes& CopiedStatus() { return status; }

    bool Open();
    bool Start();
    // A frame into buffer: its length; -2 time-out; -3 too small (dropped);
    // -1 the socket failed or the frame holds no picture.
    int ReadFrame(uint8_t* buffer, size_t capacity);
    void Close();

    int ProbedResolution() const { return probedResolution; }
    int ProbedFrameRate() const { return probedFrameRate; }
    int State() const { return linkState; }
    int StatusCode() const { return statusCode; }
    CMulticastConnection& Connection() { return connection; }

    // Builds the frame of a reassembled 1.0 picture (sub-header and MPEG-4).
    int BuildFrame(const uint8_t* picture, size_t size, uint8_t* buffer, size_t capacity);

private:
    bool Probe(int connectTimeout);

    LinkLostFlag& linkLost;
    int statusCode = 0;
    int linkState = kClosed;
    std::unique_ptr<uint8_t[]> frame;     // reassembly
    std::unique_ptr<uint8_t[]> datagram;  // one receive
    MediaConfig mediaConfig{};
    VideoInfo10 videoInfo{};
    CMulticastConnection connection{5000};
    StatusBytes status{0, 3, 1};
    uint8_t keyTime[4]{};
    uint8_t keyZone = 0;
    int probedResolution = 0;
    int probedFrameRate = 0;
    int probedHigh = 0;
};

class CMultiCastVideoStream20 {
public:
    CMultiCastVideoStream20();
    virtual ~CMultiCastVideoStream20();

    void SetTarget(const MulticastTarget& target) { this->target = target; }
    bool Join();
    // A frame into the caller's buffer: its length; -3 too small; -2, -1.
    int ReadFrame(uint8_t* buffer, size_t capacity);
    // A frame in the receiver's own buffer, handed out with its capacity.
    int ReadFrame2(uint8_t** buffer, int* capacity);
    void Close();
    int State() const { return linkState; }
    CMulticastConnection& Connection() { return connection; }

    // Reassembly step on one datagram (what ReadFrame does per receive):
    // the frame length when it completed, 0 when more is needed, -3 when
    // the frame would not fit (dropped).
    int Take(const uint8_t* data, size_t length, uint8_t*& out, size_t& outCapacity, bool grow);

private:
    int Read(uint8_t* callerBuffer, size_t callerCapacity, uint8_t** own, int* ownCapacity);

    int linkState = 0;
    MulticastTarget target;
    CMulticastConnection connection{8000};
    std::unique_ptr<uint8_t[]> datagram;
    std::unique_ptr<uint8_t[]> frameBuffer;
    size_t frameCapacity = 0;
    uint8_t expected = 1;
    size_t have = 0;
    bool dropping = false;  // the rest of a frame that could not be kept
};

}  // namespace engine
