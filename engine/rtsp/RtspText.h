// The texts of the RTSP dialogue: the rtsp:// URL, the fields of an answer
// (status, CSeq, Session, Public, Transport, RTP-Info) and the search for
// where one answer ends in a stream that may also carry interleaved frames.
// Everything here works on memory, so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

constexpr int kDefaultRtspPort = 554;

struct RtspUrl {
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string host;      // an IPv6 literal keeps its brackets
    int port = kDefaultRtspPort;
    bool portGiven = false;
    std::string path = "/";
};

// False for a text that does not begin with "rtsp://", an over-long user or
// password (255), path (1023) or host (255), a port outside 1..65535, or a
// CR, LF or NUL in the decoded user, password or the path: such bytes would
// split the request lines they go into.
bool ParseRtspUrl(std::string_view url, RtspUrl& out);
// "rtsp://host[:port]/path": what request lines name; the port only when the
// URL gave one, credentials never.
std::string RequestUrlOf(const RtspUrl& url);

// Public method bits of an OPTIONS answer.
enum RtspMethodBit : int {
    kRtspOptions = 1,
    kRtspDescribe = 2,
    kRtspSetup = 4,
    kRtspSetParameter = 8,
    kRtspTeardown = 16,
    kRtspPlay = 32,
    kRtspPause = 64,
    kRtspGetParameter = 128,
};

// One answer: head (status line and headers) and its body.
struct RtspAnswer {
    std::string_view head;  // up to and including the blank line
    std::string_view body;  // Content-Length bytes (what arrived, without one)
};

// Where a complete answer starting at byte 0 ends: > 0 its whole length,
// 0 when more bytes are needed, -1 when it can never complete (the head or
// the announced body does not fit into `capacity`, or the length is bad).
long AnswerLength(std::string_view buffered, size_t capacity);

// Status code of the status line "RTSP/x.y nnn ..."; -1 when the line is
// not one.
int AnswerStatus(std::string_view head);
// The value of the first header `name` of the head (case ignored), trimmed.
bool AnswerHeader(std::string_view head, std::string_view name, std::string_view& value);
// CSeq of the answer; -1 when absent or not a number.
long AnswerCSeq(std::string_view head);

// The Session value without its parameters (1..255 characters), and the
// announced time-out in seconds (0 when none).
struct SessionValue {
    std::string id;
    int timeoutSeconds = 0;
};
bool ParseSessionHeader(std::string_view value, SessionValue& out);

// Bits of the comma-separated Public list (tokens compared exactly).
int ParsePublicMethods(std::string_view value);

// The Transport answer of a SETUP.
struct TransportValue {
    int mode = 0;  // 1 unicast UDP, 2 multicast, 3 interleaved; 0 not read
    int clientPort[2] = {0, 0};  // client_port, port or interleaved channels
    int serverPort[2] = {0, 0};
    std::string destination;     // multicast group named by the server
    uint32_t ssrc = 0;
    bool hasSsrc = false;
};
// Reads "RTP/AVP", "RTP/AVP/UDP" and "RTP/AVP/TCP" transports; false (and
// nothing read) for another profile or a value without ";".
bool ParseTransport(std::string_view value, TransportValue& out);

// Visits each "url=...;seq=n" entry of an RTP-Info value with the url's last
// path segment and the sequence number.
template <class Visit>
void ForEachRtpInfo(std::string_view value, Visit&& visit);
bool NextRtpInfo(std::string_view& rest, std::string_view& lastSegment, uint16_t& seq);

template <class Visit>
void ForEachRtpInfo(std::string_view value, Visit&& visit) {
    std::string_view segment;
    uint16_t seq = 0;
    while (NextRtpInfo(value, segment, seq)) visit(segment, seq);
}

// The last path segment of a control or URL ("rtsp://h/a/track1" -> "track1").
std::string_view LastPathSegment(std::string_view url);

}  // namespace engine
