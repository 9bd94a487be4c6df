// RTSP with the media interleaved on the control connection ("$", channel,
// 16-bit length, RTP or RTCP packet), and the base of the tunnelled variant.
// After PLAY one receive thread owns the connection: it hands RTP packets to
// the track receivers, skips answers to its own keep-alive requests, and
// sends those requests at half the server's session time-out.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/bitstream/FrameBin.h"
#include "engine/rtsp/RtpTrackReceiver.h"
#include "engine/rtsp/RtspSession.h"
#include "engine/rtsp/Sdp.h"

namespace engine {

// The described tracks and the receivers of the set-up ones.
class CBaseRTSPParser {
public:
    struct ReceiveEntry {
        int trackIndex = -1;
        int rtpChannel = 0;
        int rtcpChannel = 1;
        std::unique_ptr<RtpTrackReceiver> receiver;
    };

    virtual ~CBaseRTSPParser() = default;
    std::vector<SdpTrack>& Tracks() { return description.tracks; }
    const std::vector<ReceiveEntry>& ReceiveList() const { return receiveList; }

protected:
    SdpDescription description;
    std::vector<ReceiveEntry> receiveList;
};

class CRTSPMediaSession : public CRTSPSession, public CBaseRTSPParser {
public:
    static constexpr int kSilenceLimitSeconds = 10;

    CRTSPMediaSession(CPtrFrameBinEx* frameBin, bool jpegLayout);
    ~CRTSPMediaSession() override;

    bool ConnectControl(int timeoutSeconds) override;
    bool DescribeTracks() { return Describe(description); }
    // SETUP of one described track over the connection (channels 0-1 for
    // video, 2-3 for audio); on success it joins the receive list.
    bool SetupTrack(int index);
    // PLAY, then the receive thread; the thread is stopped again when PLAY fails.
    bool PlayAndReceive();
    bool StartReceiving();
    void StopReceiving();
    // Asks the thread to end without waiting.
    void SignalStop() { running = false; }
    void Close() override;

    bool LinkLost() const { return linkLost.load(); }
    bool Receiving() const { return running.load(); }

protected:
    enum class ReadResult { Frame, TimedOut, Failed, Ended };
    // The next interleaved frame from the stream buffer or the connection.
    ReadResult ReadFrame(int& channel, const uint8_t*& data, size_t& length);
    virtual void ReceiveLoop();
    // The tunnel waits through time-outs and skips empty frames.
    virtual bool Tunnelled() const { return false; }
    virtual uint32_t SliceMilliseconds() const { return 500; }
    void Dispatch(int channel, const uint8_t* data, size_t length);

    CPtrFrameBinEx* bin;
    bool jpegLayout;
    std::atomic<bool> running{false};
    std::atomic<bool> linkLost{false};
    std::thread receiveThread;
    size_t readPos = 0;  // start of unread bytes in the stream buffer
};

}  // namespace engine
