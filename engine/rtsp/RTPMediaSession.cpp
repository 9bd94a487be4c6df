// UDP track session (see RTPMediaSession.h).
#include "engine/rtsp/RTPMediaSession.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "engine/rtsp/Rtcp.h"

namespace engine {

// Receives one track over a pair of UDP sockets, with one thread for RTP and one for RTCP. Prepare
// opens the sockets and writes the own ports into the track, TieToServer applies the SETUP answer,
// and Start runs the threads, so they have to be called in that order. Datagrams go from RtpLoop
// into the receiver, and RtcpLoop reads the receiver's sequence and loss state back for its
// reports. A multicast track without a usable port opens its sockets only in TieToServer. Stop
// joins both threads before it frees the sockets they use.
bool IsMulticastAddress(const std::string& address) {
    if (address.find(':') != std::string::npos) return address.size() >= 2 && (address[0] == 'f' || address[0] == 'F') &&
                                                        (address[1] == 'f' || address[1] == 'F');
    const int first = std::atoi(address.c_str());
    return first >= 224 && first <= 239;
}

// The buffer holds 65536 bytes, more than a UDP datagram can carry, so it is never resized while
// receiving.
CRTPMediaSession::CRTPMediaSession(CPtrFrameBinEx* frameBin) : receiver(frameBin), packet(65536) {
    std::random_device random;
    ownSsrc = random();
}

// Both threads use this object, and destroying a std::thread that is still joinable ends the
// process, so they are joined here.
CRTPMediaSession::~CRTPMediaSession() { Stop(); }

bool CRTPMediaSession::OpenUnicastPair(bool ipv6) {
    const std::string any = ipv6 ? "::" : "0.0.0.0";
    // Port 0 lets the system choose, and its neighbour may be taken. Both sockets of a failed
    // attempt close at the end of the pass, and the next one asks for a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto first = std::make_unique<platform::UdpSocket>();
        if (!first->Open(0, any)) return false;
        const uint16_t port = first->LocalPort();
        if (port == 0) return false;
        // RTP takes the even port of the pair, RTCP the odd one.
        const uint16_t other = (port & 1) ? static_cast<uint16_t>(port - 1) : static_cast<uint16_t>(port + 1);
        auto second = std::make_unique<platform::UdpSocket>();
        // Port 0 would ask the system for a free choice again instead of the neighbour, so it is
        // ruled out, as is 65535.
        if (other != 0 && other != 65535 && second->Open(other, any)) {
            // The socket opened first may hold either half: 50001 makes it RTCP and 50000 goes to
            // RTP, while 50000 makes it RTP and 50001 goes to RTCP.
            if (port & 1) {
                rtp = std::move(second);
                rtcp = std::move(first);
            } else {
                rtp = std::move(first);
                rtcp = std::move(second);
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool CRTPMediaSession::OpenMulticast(const std::string& group, int port) {
    // Address shared so that several viewers of one group on a host can bind its port.
    rtp = std::make_unique<platform::UdpSocket>();
    rtcp = std::make_unique<platform::UdpSocket>();
    const std::string any = group.find(':') != std::string::npos ? "::" : "0.0.0.0";
    // The RTCP port is the RTP port plus one. Both callers check that the port is from 1 to 65534,
    // so the sum fits in 16 bits.
    return rtp->Open(static_cast<uint16_t>(port), any, true) && rtp->JoinGroup(group) &&
           rtcp->Open(static_cast<uint16_t>(port + 1), any, true) && rtcp->JoinGroup(group);
}

bool CRTPMediaSession::Prepare(SdpTrack& track, int index, bool ipv6, bool jpegLayout) {
    // An object that already holds sockets is refused; Stop has to release them before it can be
    // prepared again.
    if (running || rtp) return false;
    if (track.mediaTransport != 1) return false;
    if (IsMulticastAddress(track.connectionAddress)) {
        track.transportMode = kModeMulticast;
        trackIndex = index;
        receiver.Configure(track, jpegLayout, false);
        // A description without the group's port leaves it to the SETUP
        // answer; the group is joined then.
        if (track.mediaPort <= 0 || track.mediaPort >= 65535) {
            track.ownPort[0] = track.ownPort[1] = 0;
            return true;
        }
        if (!OpenMulticast(track.connectionAddress, track.mediaPort)) return false;
    } else {
        track.transportMode = kModeUnicast;
        if (!OpenUnicastPair(ipv6)) return false;
    }
    rtp->SetReceiveBufferSize(kReceiveBufferBytes);
    rtcp->SetReceiveBufferSize(kReceiveBufferBytes);
    // The ports are read back from the sockets because the system chose them in the unicast case.
    track.ownPort[0] = rtp->LocalPort();
    track.ownPort[1] = rtcp->LocalPort();
    if (track.ownPort[0] <= 0 || track.ownPort[1] <= 0) return false;
    trackIndex = index;
    kind = track.kind;
    receiver.Configure(track, jpegLayout, false);
    return true;
}

bool CRTPMediaSession::TieToServer(const SdpTrack& track, const std::string& serverAddress) {
    // This is the multicast case that Prepare left open. The group and port now come from the
    // SETUP answer, with the description's address as the fallback group.
    if (!rtp && track.transportMode == kModeMulticast) {
        const std::string& group = track.destination.empty() ? track.connectionAddress : track.destination;
        if (!IsMulticastAddress(group) || track.clientPort[0] <= 0 || track.clientPort[0] >= 65535 ||
            !OpenMulticast(group, track.clientPort[0]))
            return false;
        rtp->SetReceiveBufferSize(kReceiveBufferBytes);
        rtcp->SetReceiveBufferSize(kReceiveBufferBytes);
    }
    if (!rtp || !rtcp) return false;
    // Reports go to the server's RTCP port when the answer named one, else to our own RTCP port
    // number, else to the client port of the answer.
    const int reportPort =
        track.serverPort[1] > 0 ? track.serverPort[1] : track.ownPort[1] > 0 ? track.ownPort[1] : track.clientPort[1];
    if (!reportPeer.Set(serverAddress, static_cast<uint16_t>(reportPort))) return false;
    // Multicast sockets stay unconnected, so SendReport addresses each report to reportPeer.
    if (track.transportMode == kModeMulticast) return true;
    platform::UdpPeer server;
    if (track.serverPort[0] > 0 && server.Set(serverAddress, static_cast<uint16_t>(track.serverPort[0]))) {
        if (!rtp->ConnectTo(server)) return false;
    } else if (server.Set(serverAddress, 0)) {
        rtp->AcceptOnlyFrom(server);
    }
    if (track.serverPort[1] > 0) {
        // If connecting fails, the flag stays false and SendReport falls back to SendTo with the
        // same peer.
        rtcpConnected = rtcp->ConnectTo(reportPeer);
    } else {
        rtcp->AcceptOnlyFrom(reportPeer);
    }
    return true;
}

bool CRTPMediaSession::Start() {
    // Assigning to a thread that is still joinable would end the process, so a session whose
    // threads have not been joined is refused.
    if (running || rtpThread.joinable() || !rtp) return false;
    // Set before the threads start, as both loops test it first and would otherwise end at once.
    running = true;
    rtpThread = std::thread([this] { RtpLoop(); });
    rtcpThread = std::thread([this] { RtcpLoop(); });
    return true;
}

void CRTPMediaSession::SignalStop() {
    running = false;
    // Without the wake-up a thread could sit in Receive until its time-out, 3 seconds for RTP and
    // 1 second for RTCP.
    if (rtp) rtp->Wake();
    if (rtcp) rtcp->Wake();
}

void CRTPMediaSession::Stop() {
    SignalStop();
    if (rtpThread.joinable()) rtpThread.join();
    if (rtcpThread.joinable()) rtcpThread.join();
    // Only after both joins: the loops use these pointers without a lock.
    rtp.reset();
    rtcp.reset();
    trackIndex = -1;
}

void CRTPMediaSession::RtpLoop() {
    while (running) {
        bool truncated = false;
        const long got = rtp->Receive(packet.data(), packet.size(), kReceiveTimeoutMs, nullptr, &truncated);
        // Silence does not end the session here; the time-out only lets the loop look at running
        // again.
        if (got == platform::UdpSocket::kTimedOut) continue;
        if (got == platform::UdpSocket::kWoken) break;
        if (got < 0) {
            // A refused report can leave an error on a connected socket; it is not the stream's end.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // A short, cut or foreign datagram is dropped; the stream goes on.
        if (truncated || got <= 12) continue;
        receiver.OnRtp(packet.data(), static_cast<size_t>(got));
    }
}

void CRTPMediaSession::SendReport() {
    // Until a source is known there is no SSRC to report on, and reportsSent stays unchanged.
    if (!receiver.SourceKnown()) return;
    uint8_t report[kReceiverReportLength];
    // The last sequence number is one below the expected one, and the cast keeps the wrap in 16
    // bits: expected 0 gives 65535.
    const uint32_t highest = static_cast<uint16_t>(receiver.ExpectedSequence() - 1);
    BuildReceiverReport(report, ownSsrc, receiver.SourceSsrc(), highest,
                        static_cast<uint32_t>(receiver.Counts().lostPackets.load()));
    const bool sent = rtcpConnected ? rtcp->Send(report, sizeof report) : rtcp->SendTo(report, sizeof report, reportPeer);
    if (sent) ++reportsSent;
}

void CRTPMediaSession::RtcpLoop() {
    using Clock = std::chrono::steady_clock;
    uint8_t datagram[2048];
    auto interval = std::chrono::seconds(3);
    Clock::time_point lastReport{};
    bool first = true;
    while (running) {
        // The one-second time-out also paces the report timer below, so a report can go out up to
        // about a second late on a quiet socket.
        const long got = rtcp->Receive(datagram, sizeof datagram, 1000);
        if (got == platform::UdpSocket::kWoken) break;
        if (got == platform::UdpSocket::kError) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (got > 0) (void)HasSenderReportFrom(datagram, static_cast<size_t>(got), receiver.SourceSsrc());
        const auto now = Clock::now();
        // The first pass only starts the clock, so the first report is due 3 seconds later.
        if (first) {
            lastReport = now;
            first = false;
            continue;
        }
        if (now - lastReport < interval) continue;
        lastReport = now;
        const uint64_t before = reportsSent;
        SendReport();
        // SendReport returns nothing, so the counter tells whether a report went out. Until one
        // does, attempts repeat every 3 seconds; after that they come every 6.
        if (reportsSent != before) interval = std::chrono::seconds(6);
    }
}

}  // namespace engine
