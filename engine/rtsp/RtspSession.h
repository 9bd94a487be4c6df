// The RTSP/1.0 control dialogue (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN
// and the keep-alive request) over one TCP connection, with Basic and Digest
// authorization and the CSeq and Session checks. The interleaved and
// tunnelled sessions derive from it and change only how bytes travel (Send
// and ReceiveFor of the connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/Digest.h"
#include "engine/net/TcpConnection.h"
#include "engine/rtsp/RtspText.h"
#include "engine/rtsp/Sdp.h"

namespace engine {

class CRTSPSession : public CTCPConnection {
public:
    // Largest answer (head plus body).
    static constexpr size_t kMaxAnswer = 65536;
    // The stream buffer holds an answer or an interleaved frame of up to
    // 65,535 bytes with what follows it.
    static constexpr size_t kStreamCapacity = 2 * 65540;
    static constexpr int kDefaultSessionTimeout = 60;

    CRTSPSession();
    ~CRTSPSession() override;

    // Splits the URL into credentials, host, port and path; false when it is
    // not an rtsp:// URL or carries bytes that would split a request line.
    bool SetUrl(const char* url);
    void SetUserAgent(std::string agent) { userAgent = std::move(agent); }
    void SetVersion(int major, int minor) { versionMajor = major; versionMinor = minor; }

    virtual bool ConnectControl(int timeoutSeconds);
    bool Options(int* publicBits);
    bool Describe(SdpDescription& description);
    // Sends the Transport line of the track's mode and own port pair; reads
    // the client and server pairs of the answer into the track.
    bool Setup(SdpTrack& track);
    // Gives the tracks named by RTP-Info their first sequence numbers.
    bool Play(std::span<SdpTrack> tracks);
    bool Teardown();
    virtual void Close();

    // Keep-alive: GET_PARAMETER when the server offers it, else OPTIONS, at
    // half the session's time-out. `awaitAnswer` reads the answer (nobody
    // else reads the connection); otherwise the reader of the stream skips it.
    bool SendKeepAlive(bool awaitAnswer);
    int KeepAliveIntervalSeconds() const;

    bool Playing() const { return playing; }
    int64_t PlayStartTime() const { return playStartTime; }
    int64_t RangeDuration() const { return rangeDuration; }
    void ClearRangeDuration() { rangeDuration = 0; }
    const RtspUrl& Url() const { return url; }

protected:
    enum class Method { Options, Describe, Setup, Play, Teardown, GetParameter };
    using AnswerHandler = std::function<bool(std::string_view head, std::string_view body)>;

    // One request with its 401 retries. `target` the URI of the request line.
    bool Request(Method method, const std::string& target, const std::string& headers, const AnswerHandler& onOk);
    std::string BuildRequest(Method method, const std::string& target, const std::string& headers);
    std::string AuthorizationLine(Method method, const std::string& target);
    bool TakeChallenge(std::string_view head);
    // Sends a whole request; the tunnel encodes it for its POST connection.
    virtual bool SendRequestText(const std::string& text);
    // Reads until an answer is complete at the front of the stream buffer;
    // its length, or 0 on failure or once the deadline (steady milliseconds)
    // passed. Interleaved frames and bytes before "RTSP/" are dropped on the way.
    size_t ReadAnswer(bool* hasLength, int64_t deadline);
    // When an answer awaited from now must be complete: a server that drips
    // its bytes must not hold the caller longer than a silent one.
    int64_t AnswerDeadline() const;
    // Whether a receive time-out while an answer is awaited ends the wait.
    virtual bool TimeoutEndsAnswer() const { return true; }
    void ConsumeStream(size_t bytes);
    virtual std::string TargetFor(const SdpTrack& track) const;

    RtspUrl url;
    std::string requestUrl;
    std::string userAgent = "USER TEST CLIENT";
    int versionMajor = 1, versionMinor = 0;
    uint32_t answerTimeoutMs = 5000;

    // Request state: the caller's thread, and the keep-alive sender, under dialogueLock.
    std::recursive_mutex dialogueLock;
    int cseq = 0;
    int keepAliveCSeq = -1;  // CSeq of a keep-alive whose answer nobody waits for
    std::string sessionId;
    int sessionTimeout = 0;
    int authKind = 0;  // 0 none, 1 Basic, 2 Digest
    base::DigestChallenge challenge;
    base::CnonceSource cnonceSource;
    int publicMethods = 0;

    std::atomic<bool> playing{false};
    int64_t playStartTime = 0;
    int64_t rangeDuration = 0;

    // Answers and, for the interleaved variants, the media after PLAY.
    std::unique_ptr<uint8_t[]> stream;
    size_t streamFill = 0;
};

// Current UTC seconds.
int64_t NowSeconds();

}  // namespace engine
