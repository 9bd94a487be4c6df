// The RTSP control dialogue (see RtspSession.h).
#include "engine/rtsp/RtspSession.h"

#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Codec.h"
#include "base/HttpHead.h"
#include "base/Text.h"
#include "platform/system/System.h"

namespace engine {

// Runs the client side of an RTSP dialogue over the inherited TCP connection: a request is written
// as text, its answer is gathered in one stream buffer, checked, handed to a callback and then
// removed from the buffer. Request does this for the public calls and repeats a request after a
// 401 when it has credentials to send. SETUP yields the session id that later requests carry, so
// it comes before PLAY, and TEARDOWN is sent only while playing. The dialogue lock keeps requests,
// keep-alives and closing from mixing their CSeq numbers and buffered bytes.
int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// The names stand in the order of the Method enum, whose value is an unchecked index here; a new
// method needs its name at the same position.
const char* MethodName(int method) {
    static constexpr const char* kNames[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN", "GET_PARAMETER"};
    return kNames[method];
}

}  // namespace

// The storage starts uninitialised; streamFill alone tells how many bytes are valid.
CRTSPSession::CRTSPSession() : stream(new uint8_t[kStreamCapacity + 1]) {}

CRTSPSession::~CRTSPSession() = default;

bool CRTSPSession::SetUrl(const char* text) {
    if (!text || !ParseRtspUrl(text, url)) return false;
    // Reached only after a good parse, so a refused URL leaves the earlier request target in
    // place.
    requestUrl = RequestUrlOf(url);
    return true;
}

bool CRTSPSession::ConnectControl(int timeoutSeconds) {
    if (IsConnected() || url.host.empty()) return false;
    std::string host = url.host;
    // An IPv6 literal loses its URL brackets before connecting: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!Connect(host.c_str(), url.port, timeoutSeconds)) return false;
    SetReceiveTimeout(answerTimeoutMs);
    SetSendTimeout(10000);
    // Bytes left from an earlier connection must not be read as the start of a new answer.
    streamFill = 0;
    return true;
}

void CRTSPSession::Close() {
    // Waits for a request running on another thread, so the buffer and session state do not change
    // under it.
    std::lock_guard<std::recursive_mutex> guard(dialogueLock);
    CTCPConnection::Close();
    // Session id and challenge end with the connection; kept, they would put stale Session and
    // Authorization lines into the next dialogue.
    sessionId.clear();
    authKind = 0;
    challenge = base::DigestChallenge{};
    playing = false;
    streamFill = 0;
}

std::string CRTSPSession::AuthorizationLine(Method method, const std::string& target) {
    if (authKind == 1) return "Authorization: " + base::BuildBasicAuthorization(url.user, url.password) + "\r\n";
    if (authKind == 2) {
        // The digest covers the method and the URI, so the line is built anew for each request and
        // target must equal the URI of the request line.
        std::string value = base::BuildDigestAuthorization(target, url.user, challenge, MethodName(static_cast<int>(method)),
                                                           url.password, {}, cnonceSource);
        if (!value.empty()) return "Authorization: " + value + "\r\n";
    }
    return {};
}

// Builds the text with the current cseq but does not advance it; the callers do that. The extra
// headers are pasted in as they are, so each must end with its own CRLF. The Session line appears
// once SETUP has stored an id.
std::string CRTSPSession::BuildRequest(Method method, const std::string& target, const std::string& headers) {
    std::string text;
    text.reserve(512);
    text += MethodName(static_cast<int>(method));
    text += ' ';
    text += target;
    text += " RTSP/" + std::to_string(versionMajor) + "." + std::to_string(versionMinor) + "\r\n";
    text += "CSeq: " + std::to_string(cseq) + "\r\n";
    if (method == Method::Describe) text += "Accept: application/sdp\r\n";
    text += headers;
    if (!sessionId.empty()) text += "Session: " + sessionId + "\r\n";
    text += AuthorizationLine(method, target);
    text += "User-Agent: " + userAgent + "\r\n\r\n";
    return text;
}

bool CRTSPSession::SendRequestText(const std::string& text) { return Send(text.data(), text.size()); }

// Drops bytes from the front and moves the rest down: with 100 buffered, consuming 60 leaves 40 at
// offset 0. A count at or above the fill empties the buffer.
void CRTSPSession::ConsumeStream(size_t bytes) {
    if (bytes >= streamFill) {
        streamFill = 0;
        return;
    }
    std::memmove(stream.get(), stream.get() + bytes, streamFill - bytes);
    streamFill -= bytes;
}

int64_t CRTSPSession::AnswerDeadline() const {
    // The largest value keeps the remaining time positive, so the deadline never ends the wait.
    if (answerTimeoutMs == 0) return INT64_MAX;  // no time-out asked for
    // The tunnel waits through a few receive time-outs; the others through none.
    return platform::MonotonicMs() + (TimeoutEndsAnswer() ? 1 : 3) * static_cast<int64_t>(answerTimeoutMs);
}

// Loops over the buffer: drop whole media frames, skip stray bytes, return an answer if it is
// complete, else receive more. The answer stays at the front of the buffer, and the caller
// consumes it after use.
size_t CRTSPSession::ReadAnswer(bool* hasLength, int64_t deadline) {
    for (;;) {
        uint8_t* data = stream.get();
        // Media frames that come before the answer are not ours to keep here.
        while (streamFill >= 4 && data[0] == '$') {
            // The frame is a 4-byte head plus the big-endian length in bytes 2 and 3: a length of
            // 1500 makes 1504 bytes to drop.
            const size_t frame = 4 + static_cast<size_t>(base::ReadBe16(data + 2));
            // A partial frame stays; its leading '$' bypasses both checks below, so the loop goes
            // on to receive the rest.
            if (streamFill < frame) break;
            ConsumeStream(frame);
        }
        if (streamFill > 0 && data[0] != '$' && streamFill >= 5 &&
            !base::StartsWithNoCase(std::string_view(reinterpret_cast<char*>(data), 5), "RTSP/")) {
            std::string_view buffered(reinterpret_cast<char*>(data), streamFill);
            size_t at = base::FindNoCase(buffered, "RTSP/");
            size_t dollar = buffered.find('$');
            // Resume at whichever comes first, a media frame or an answer, so that neither is
            // skipped.
            if (dollar != std::string_view::npos && (at == std::string_view::npos || dollar < at)) at = dollar;
            // With neither found, the last 4 bytes stay, as they may be the start of an "RTSP/"
            // cut by the receive; at least 5 are buffered, so each pass still drops something.
            ConsumeStream(at == std::string_view::npos ? streamFill - 4 : at);
            continue;
        }
        if (streamFill >= 5 && data[0] != '$') {
            std::string_view buffered(reinterpret_cast<char*>(data), streamFill);
            long length = AnswerLength(buffered, kMaxAnswer);
            // A negative length ends the read; zero means the answer is not complete yet and more
            // bytes are needed.
            if (length < 0) return 0;
            if (length > 0) {
                if (hasLength) {
                    std::string_view value;
                    *hasLength = AnswerHeader(buffered.substr(0, static_cast<size_t>(length)), "Content-Length", value);
                }
                return static_cast<size_t>(length);
            }
        }
        // A full buffer without a complete answer cannot make progress, so this is a failure.
        if (streamFill >= kStreamCapacity) return 0;
        data[streamFill] = 0;
        const int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) return 0;
        // One receive waits for the shorter of the time-out and the time left: with 1200 ms left
        // of 5000 it waits 1200. A time-out of 0 is passed on as 0.
        const uint32_t wait = answerTimeoutMs == 0 || left > answerTimeoutMs ? answerTimeoutMs : static_cast<uint32_t>(left);
        const int got = ReceiveFor(data + streamFill, static_cast<int>(kStreamCapacity - streamFill), wait);
        if (got == kReceiveTimedOut) {
            // A session whose time-outs do not end the answer keeps receiving until the deadline.
            if (TimeoutEndsAnswer() || platform::MonotonicMs() >= deadline) return 0;
            continue;
        }
        if (got <= 0) return 0;
        streamFill += static_cast<size_t>(got);
    }
}

// Picks the scheme for the next attempt from the WWW-Authenticate lines. The first usable Digest
// returns at once, while Basic is just noted, so their order in the head does not matter.
bool CRTSPSession::TakeChallenge(std::string_view head) {
    std::string_view line, block;
    if (!base::SplitFirstLine(head, true, line, block)) return false;
    base::HeaderLines lines(block);
    base::HeaderLine header;
    bool basic = false;
    while (lines.Next(header)) {
        if (header.kind != base::HeaderLine::kField || !base::EqualsNoCase(header.name, "WWW-Authenticate")) continue;
        if (base::StartsWithNoCase(header.value, "Digest")) {
            base::DigestChallenge parsed;
            // A Digest that cannot be parsed or computed is passed over, which leaves a later
            // Digest or Basic to be chosen.
            if (base::ParseDigestChallenge(header.value, parsed) &&
                base::DigestAlgorithmSupported(parsed.algorithm)) {
                challenge = std::move(parsed);
                authKind = 2;
                return true;
            }
        } else if (base::StartsWithNoCase(header.value, "Basic")) {
            basic = true;
        }
    }
    // Digest is preferred when both are offered: it keeps the password off the wire.
    if (basic) {
        authKind = 1;
        return true;
    }
    return false;
}

// Holds the lock from sending to consuming the answer, so no other request or keep-alive can come
// between. True needs status 200, a matching session for SETUP and PLAY, and a handler, if given,
// that accepts the answer.
bool CRTSPSession::Request(Method method, const std::string& target, const std::string& headers,
                           const AnswerHandler& onOk) {
    std::lock_guard<std::recursive_mutex> guard(dialogueLock);
    if (!IsConnected()) return false;
    int challenges = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string text = BuildRequest(method, target, headers);
        const int sentCSeq = cseq;
        if (!SendRequestText(text)) return false;
        size_t length = 0;
        std::string_view head, body;
        bool hasLength = false;
        // Set once per attempt, so skipped keep-alive answers do not extend the wait.
        const int64_t deadline = AnswerDeadline();
        for (;;) {
            length = ReadAnswer(&hasLength, deadline);
            if (length == 0) return false;
            std::string_view answer(reinterpret_cast<char*>(stream.get()), length);
            // The answer to a keep-alive that nobody waited for.
            if (keepAliveCSeq >= 0 && AnswerCSeq(answer) == keepAliveCSeq) {
                keepAliveCSeq = -1;
                ConsumeStream(length);
                continue;
            }
            break;
        }
        std::string_view answer(reinterpret_cast<char*>(stream.get()), length);
        size_t headEnd = base::FindHeadEnd(answer.data(), answer.size(), 0, true);
        head = answer.substr(0, headEnd);
        body = answer.substr(headEnd);
        // A description sent without a length is what arrived with its head.
        if (!hasLength && method == Method::Describe) {
            body = std::string_view(reinterpret_cast<char*>(stream.get()) + headEnd, streamFill - headEnd);
            // Taking the whole fill as the length lets ConsumeStream remove the body along with
            // its head.
            length = streamFill;
        }
        const int status = AnswerStatus(head);
        const long answerCSeq = AnswerCSeq(head);
        // An answer to another request must not be taken for this one; OPTIONS alone is accepted
        // with a different or missing CSeq.
        if (method != Method::Options && answerCSeq != sentCSeq) {
            ConsumeStream(length);
            return false;
        }
        // Advanced before the status is looked at, so a repeat after a 401 goes out under a new
        // number.
        ++cseq;
        if (status == 200) {
            if (method == Method::Setup || method == Method::Play) {
                std::string_view value;
                SessionValue session;
                if (!AnswerHeader(head, "Session", value) || !ParseSessionHeader(value, session)) {
                    ConsumeStream(length);
                    return false;
                }
                // The first SETUP adopts the server's id and time-out; later SETUPs and PLAY must
                // name the same id or they fail.
                if (method == Method::Setup && sessionId.empty()) {
                    sessionId = session.id;
                    sessionTimeout = session.timeoutSeconds;
                } else if (session.id != sessionId) {
                    ConsumeStream(length);
                    return false;
                }
            }
            // The handler runs before the bytes are consumed, because head and body are views into
            // the stream buffer.
            const bool ok = !onOk || onOk(head, body);
            ConsumeStream(length);
            return ok;
        }
        ConsumeStream(length);
        // Two 401 answers may be followed by a repeat; the third ends the request.
        if (status != 401 || ++challenges > 2) return false;
        if (url.user.empty()) return false;  // nothing to answer a challenge with
        if (method != Method::Play && method != Method::Teardown && !TakeChallenge(head)) return false;
        // PLAY and TEARDOWN take no new challenge, so without a scheme from an earlier request a
        // repeat would carry no credentials.
        if (authKind == 0) return false;
    }
    return false;
}

bool CRTSPSession::Options(int* bits) {
    // Cleared first, so a failed request or an answer without a Public header reports 0 instead of
    // older bits.
    publicMethods = 0;
    bool ok = Request(Method::Options, requestUrl, {}, [&](std::string_view head, std::string_view) {
        std::string_view value;
        if (AnswerHeader(head, "Public", value)) publicMethods = ParsePublicMethods(value);
        return true;
    });
    if (bits) *bits = publicMethods;
    return ok;
}

bool CRTSPSession::Describe(SdpDescription& description) {
    // Cleared first, so a failure leaves an empty description and not the previous one.
    description = SdpDescription{};
    return Request(Method::Describe, requestUrl, {}, [&](std::string_view, std::string_view body) {
        description = ParseSdp(body);
        rangeDuration = description.rangeDuration;
        return true;
    });
}

// An absolute control URL is used as it stands, an empty one or "*" means the whole presentation,
// and a relative one is appended: "track1" gives the request URL plus "/track1".
std::string CRTSPSession::TargetFor(const SdpTrack& track) const {
    if (base::StartsWithNoCase(track.control, "rtsp://")) return track.control;
    if (track.control.empty() || track.control == "*") return requestUrl;
    return requestUrl + "/" + track.control;
}

bool CRTSPSession::Setup(SdpTrack& track) {
    std::string transport;
    // The pair holds UDP ports or, in interleaved mode, channel numbers: 0 and 1 give
    // "interleaved=0-1".
    const std::string pair = std::to_string(track.ownPort[0]) + "-" + std::to_string(track.ownPort[1]);
    switch (track.transportMode) {
        case kModeUnicast: transport = "Transport: RTP/AVP;unicast;client_port=" + pair + "\r\n"; break;
        case kModeMulticast:
            if (track.connectionAddress.empty()) return false;
            // Without ports of our own the server names the group's ports.
            transport = track.ownPort[0] > 0 ? "Transport: RTP/AVP;multicast;client_port=" + pair + "\r\n"
                                             : std::string("Transport: RTP/AVP;multicast\r\n");
            break;
        case kModeInterleaved: transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + pair + "\r\n"; break;
        default: return false;
    }
    return Request(Method::Setup, TargetFor(track), transport, [&](std::string_view head, std::string_view) {
        std::string_view value;
        TransportValue parsed;
        // Without a readable Transport header the track keeps its earlier ports and destination,
        // and still counts as set up.
        if (AnswerHeader(head, "Transport", value) && ParseTransport(value, parsed)) {
            track.clientPort[0] = parsed.clientPort[0];
            track.clientPort[1] = parsed.clientPort[1];
            track.serverPort[0] = parsed.serverPort[0];
            track.serverPort[1] = parsed.serverPort[1];
            track.destination = parsed.destination;
        }
        track.setUp = true;
        return true;
    });
}

bool CRTSPSession::Play(std::span<SdpTrack> tracks) {
    return Request(Method::Play, requestUrl, "Range: npt=0.000-\r\n", [&](std::string_view head, std::string_view) {
        std::string_view value;
        if (AnswerHeader(head, "RTP-Info", value)) {
            ForEachRtpInfo(value, [&](std::string_view segment, uint16_t seq) {
                for (SdpTrack& track : tracks) {
                    // RTP-Info entries are matched by the last path segment of the control URL,
                    // and the first track that fits takes the number.
                    if (track.kind == kTrackNone || LastPathSegment(track.control) != segment) continue;
                    track.firstSequence = seq;
                    track.hasFirstSequence = true;
                    break;
                }
            });
        }
        playing = true;
        playStartTime = NowSeconds();
        return true;
    });
}

bool CRTSPSession::Teardown() {
    if (!playing) return false;
    bool ok = Request(Method::Teardown, requestUrl, {}, {});
    // Cleared whatever the answer was, so a second call returns false without sending.
    playing = false;
    return ok;
}

int CRTSPSession::KeepAliveIntervalSeconds() const {
    const int timeout = sessionTimeout > 0 ? sessionTimeout : kDefaultSessionTimeout;
    // Half the time-out leaves room for a late request: 60 gives 30 seconds. A time-out of 1 would
    // halve to 0, so 1 is the least.
    return timeout / 2 > 0 ? timeout / 2 : 1;
}

bool CRTSPSession::SendKeepAlive(bool awaitAnswer) {
    std::lock_guard<std::recursive_mutex> guard(dialogueLock);
    const Method method = (publicMethods & kRtspGetParameter) ? Method::GetParameter : Method::Options;
    if (awaitAnswer) {
        // Any answer will do: a server that refuses the method still saw the session in use.
        const int sent = cseq;
        if (!IsConnected()) return false;
        if (!SendRequestText(BuildRequest(method, requestUrl, {}))) return false;
        ++cseq;
        const int64_t deadline = AnswerDeadline();
        for (;;) {
            const size_t length = ReadAnswer(nullptr, deadline);
            if (length == 0) return false;
            const long answered = AnswerCSeq(std::string_view(reinterpret_cast<char*>(stream.get()), length));
            ConsumeStream(length);
            // Answers with another CSeq are consumed and skipped until ours arrives or the shared
            // deadline passes.
            if (answered == sent) return true;
        }
    }
    // Remembers the number this request is about to carry, so that Request can recognise the late
    // answer and skip it.
    keepAliveCSeq = cseq;
    const bool ok = SendRequestText(BuildRequest(method, requestUrl, {}));
    ++cseq;
    return ok;
}

}  // namespace engine
