// One track received over UDP: the RTP and RTCP socket pair (an even/odd
// unicast pair chosen by the system, or the multicast group of the SDP),
// the RTP receive thread feeding the track receiver, and the RTCP thread
// that reads sender reports and sends receiver reports.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/bitstream/FrameBin.h"
#include "engine/rtsp/RtpTrackReceiver.h"
#include "engine/rtsp/Sdp.h"
#include "platform/net/UdpSocket.h"

namespace engine {

// True for an IPv4 or IPv6 multicast address text.
bool IsMulticastAddress(const std::string& address);

class CRTPMediaSession {
public:
    static constexpr uint32_t kReceiveTimeoutMs = 3000;
    static constexpr int kReceiveBufferBytes = 1 << 20;

    explicit CRTPMediaSession(CPtrFrameBinEx* frameBin);
    ~CRTPMediaSession();
    CRTPMediaSession(const CRTPMediaSession&) = delete;
    CRTPMediaSession& operator=(const CRTPMediaSession&) = delete;

    // Chooses the track's transport mode, opens the sockets and fills the
    // own port pair that SETUP sends. `ipv6`: the control connection's family.
    bool Prepare(SdpTrack& track, int trackIndex, bool ipv6, bool jpegLayout);
    // After SETUP: RTP and RTCP sockets take datagrams only from the
    // server's address (and its ports when the answer named them).
    bool TieToServer(const SdpTrack& track, const std::string& serverAddress);
    void SetExpectedSequence(uint16_t sequence) { receiver.SetExpectedSequence(sequence); }

    bool Start();
    // Asks both threads to end without waiting.
    void SignalStop();
    // Ends both threads and closes the sockets.
    void Stop();

    int TrackIndex() const { return trackIndex; }
    const RtpTrackReceiver& Receiver() const { return receiver; }
    uint16_t RtpPort() const { return rtp ? rtp->LocalPort() : 0; }

private:
    bool OpenUnicastPair(bool ipv6);
    bool OpenMulticast(const std::string& group, int port);
    void RtpLoop();
    void RtcpLoop();
    void SendReport();

    RtpTrackReceiver receiver;
    std::unique_ptr<platform::UdpSocket> rtp;
    std::unique_ptr<platform::UdpSocket> rtcp;
    platform::UdpPeer reportPeer;
    bool rtcpConnected = false;
    int trackIndex = -1;
    int kind = kTrackNone;
    uint32_t ownSsrc = 0;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> reportsSent{0};
    std::thread rtpThread;
    std::thread rtcpThread;
    std::vector<uint8_t> packet;  // one datagram; sized once for the largest
};

}  // namespace engine
