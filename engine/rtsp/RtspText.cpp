// The texts of the RTSP dialogue (see RtspText.h).
#include "engine/rtsp/RtspText.h"

#include <optional>

#include "base/Codec.h"
#include "base/HttpHead.h"
#include "base/Text.h"
#include "base/Url.h"

namespace engine {

namespace {

// Turns the texts of an RTSP exchange into checked values and builds the URL that request lines
// name. Everything works on the caller's memory and shares no state. AnswerLength tells where an
// answer ends; AnswerStatus, AnswerHeader and AnswerCSeq then read its head, and the Session,
// Public, Transport and RTP-Info parsers take a header's value alone. ParamValue picks single
// parameters out for them. ParseRtspUrl, ParseSessionHeader and ParseTransport reset their result
// first and fill it as they go, so after false it may be partly filled.
bool HasUnsafeByte(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// A parameter value of Transport or RTP-Info: up to a blank, ';', ',' or the end.
std::string_view ParamValue(std::string_view text, std::string_view name) {
    // The name is passed with its '=', so the value starts right behind the match. An absent
    // parameter and an empty one both give an empty view.
    size_t at = 0;
    for (;;) {
        at = base::FindNoCase(text, name, at);
        if (at == std::string_view::npos) return {};
        // A whole parameter name only: "port=" must not match in "client_port=".
        if (at == 0 || text[at - 1] == ';' || text[at - 1] == ' ') break;
        // Steps past the rejected match, so the search moves on and must end.
        at += name.size();
    }
    std::string_view value = text.substr(at + name.size());
    size_t end = value.find_first_of(" ;,\r\n");
    return value.substr(0, end);
}

// "5000-5001" fills both numbers. A lone "5000" is accepted only without needDash and leaves
// pair[1] as it was. pair[0] is written before the second number is checked, so it can change even
// when the result is false.
bool ParsePair(std::string_view value, int pair[2], bool needDash) {
    size_t dash = value.find('-');
    if (dash == std::string_view::npos && needDash) return false;
    std::optional<uint64_t> low = base::ParseDecimal(value.substr(0, dash), 65535);
    if (!low) return false;
    pair[0] = static_cast<int>(*low);
    if (dash != std::string_view::npos) {
        std::optional<uint64_t> high = base::ParseDecimal(value.substr(dash + 1), 65535);
        if (!high) return false;
        pair[1] = static_cast<int>(*high);
    }
    return true;
}

}  // namespace

bool ParseRtspUrl(std::string_view url, RtspUrl& out) {
    out = RtspUrl{};
    base::UrlParts parts;
    if (!base::SplitUrl(url, "rtsp://", parts)) return false;
    if (parts.hasUserInfo) {
        // The limits apply to the still encoded text, while the byte check below must follow
        // decoding, because "%0D" becomes a CR only then.
        if (parts.user.size() > 255 || parts.password.size() > 255) return false;
        out.user = base::UrlDecode(parts.user);
        out.password = base::UrlDecode(parts.password);
        if (HasUnsafeByte(out.user) || HasUnsafeByte(out.password)) return false;
    }
    if (!parts.path.empty()) {
        std::string path = base::RequestTarget(parts.path);
        if (path.size() > 1023 || HasUnsafeByte(path)) return false;
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        for (char c : path)
            if (c == ' ' || static_cast<unsigned char>(c) < 0x20) return false;
        out.path = std::move(path);
    }
    std::string_view host = parts.host;
    if (host.empty() || host.size() > 255 || HasUnsafeByte(host)) return false;
    for (char c : host)
        if (c == ' ') return false;
    out.host = std::string(host);
    // "host:" with nothing behind the colon counts as no port: the default stays and portGiven
    // remains false. An explicit 554 sets portGiven, so RequestUrlOf repeats it.
    if (parts.hasPort && !parts.port.empty()) {
        std::optional<uint64_t> number = base::ParseDecimal(parts.port, 65535);
        if (!number || *number == 0) return false;
        out.port = static_cast<int>(*number);
        out.portGiven = true;
    }
    return true;
}

std::string RequestUrlOf(const RtspUrl& url) {
    std::string text = "rtsp://" + url.host;
    if (url.portGiven) text += ":" + std::to_string(url.port);
    if (url.path != "/") text += url.path;
    return text;
}

// With a head of 100 bytes and a Content-Length of 50, 120 buffered bytes give 0 and 150 or more
// give 150. Bytes behind the answer are not counted, so the caller can go on from there.
long AnswerLength(std::string_view buffered, size_t capacity) {
    size_t headEnd = base::FindHeadEnd(buffered.data(), buffered.size(), 0, true);
    // A full buffer without the end of a head can take no more bytes, so waiting would never
    // finish.
    if (headEnd == 0) return buffered.size() >= capacity ? -1 : 0;
    std::string_view head = buffered.substr(0, headEnd);
    std::string_view lengthText;
    // Without a Content-Length the answer ends with its head.
    uint64_t bodyLength = 0;
    if (AnswerHeader(head, "Content-Length", lengthText)) {
        // Bounding the number by capacity refuses a huge length before it enters the sum below.
        std::optional<uint64_t> parsed = base::ParseDecimal(lengthText, capacity);
        if (!parsed) return -1;
        bodyLength = *parsed;
    }
    if (headEnd + bodyLength > capacity) return -1;
    if (buffered.size() < headEnd + bodyLength) return 0;
    return static_cast<long>(headEnd + bodyLength);
}

// The protocol version and the reason text are parsed but not passed on, so callers judge by the
// code alone.
int AnswerStatus(std::string_view head) {
    std::string_view line, rest;
    if (!base::SplitFirstLine(head, true, line, rest)) return -1;
    int major = 0, minor = 0, status = 0;
    std::string_view reason;
    if (!base::ParseStatusLine(line, "RTSP", major, minor, status, reason)) return -1;
    return status;
}

bool AnswerHeader(std::string_view head, std::string_view name, std::string_view& value) {
    std::string_view line, block;
    // The status line is cut off first, so that only header lines are searched. The value handed
    // out is a view and owns no text.
    if (!base::SplitFirstLine(head, true, line, block)) return false;
    return base::FindHeaderValue(block, name, value);
}

long AnswerCSeq(std::string_view head) {
    std::string_view value;
    if (!AnswerHeader(head, "CSeq", value)) return -1;
    // The INT32_MAX limit makes the number fit a long even where long has 32 bits.
    std::optional<uint64_t> number = base::ParseDecimal(value, INT32_MAX);
    return number ? static_cast<long>(*number) : -1;
}

// "12345678;timeout=60" gives the id "12345678" and 60 seconds.
bool ParseSessionHeader(std::string_view value, SessionValue& out) {
    out = SessionValue{};
    value = base::TrimBlanks(value);
    size_t end = value.find_first_of(" ;");
    std::string_view id = value.substr(0, end);
    if (id.empty() || id.size() > 255 || HasUnsafeByte(id)) return false;
    out.id = std::string(id);
    if (end != std::string_view::npos) {
        std::string_view timeout = ParamValue(value.substr(end), "timeout=");
        // A time-out that is unreadable or above 86400 leaves 0, and the session is still
        // accepted.
        if (std::optional<uint64_t> seconds = base::ParseDecimal(timeout, 86400)) out.timeoutSeconds = static_cast<int>(*seconds);
    }
    return true;
}

int ParsePublicMethods(std::string_view value) {
    static constexpr struct {
        std::string_view name;
        int bit;
    } kMethods[] = {
        {"OPTIONS", kRtspOptions},   {"DESCRIBE", kRtspDescribe}, {"SETUP", kRtspSetup},
        {"SET_PARAMETER", kRtspSetParameter}, {"TEARDOWN", kRtspTeardown}, {"PLAY", kRtspPlay},
        {"PAUSE", kRtspPause},       {"GET_PARAMETER", kRtspGetParameter},
    };
    // Unknown methods add nothing and repeated ones change nothing. "OPTIONS, DESCRIBE, SETUP"
    // gives 1 | 2 | 4 = 7.
    int bits = 0;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view token = base::Trim(value.substr(0, comma));
        for (const auto& method : kMethods)
            if (token == method.name) bits |= method.bit;
        if (comma == std::string_view::npos) break;
        value = value.substr(comma + 1);
    }
    return bits;
}

bool ParseTransport(std::string_view value, TransportValue& out) {
    out = TransportValue{};
    value = base::Trim(value);
    // Several transports may be offered; the first is the one chosen.
    value = value.substr(0, value.find(','));
    size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return false;
    std::string_view profile = value.substr(0, semicolon);
    // The leading ';' stays in, so params is never empty and substr(1) below is valid.
    std::string_view params = value.substr(semicolon);
    if (base::EqualsNoCase(profile, "RTP/AVP") || base::EqualsNoCase(profile, "RTP/AVP/UDP")) {
        // The parameter right behind the profile decides the mode. Otherwise it is multicast only
        // if that word appears somewhere and "unicast" does not; with neither word it is unicast.
        std::string_view first = params.substr(1);
        if (base::StartsWithNoCase(first, "multicast")) out.mode = 2;
        else if (base::StartsWithNoCase(first, "unicast")) out.mode = 1;
        else out.mode = base::FindNoCase(params, "multicast") != std::string_view::npos &&
                                base::FindNoCase(params, "unicast") == std::string_view::npos
                            ? 2 : 1;
        // client_port must be a full pair; failing that, port= is tried, where a single number is
        // enough.
        if (!ParsePair(ParamValue(params, "client_port="), out.clientPort, true))
            ParsePair(ParamValue(params, "port="), out.clientPort, false);
        ParsePair(ParamValue(params, "server_port="), out.serverPort, true);
        out.destination = std::string(ParamValue(params, "destination="));
    } else if (base::EqualsNoCase(profile, "RTP/AVP/TCP")) {
        out.mode = 3;
        ParsePair(ParamValue(params, "interleaved="), out.clientPort, false);
        // A server may name one channel only: "interleaved=2" becomes the pair 2 and 3.
        if (out.clientPort[1] == 0 && out.clientPort[0] != 0) out.clientPort[1] = out.clientPort[0] + 1;
    } else {
        return false;
    }
    std::string_view ssrc = ParamValue(params, "ssrc=");
    // hasSsrc tells an announced value of 0 from a missing one.
    if (std::optional<uint64_t> number = base::ParseHex(ssrc, UINT32_MAX)) {
        out.ssrc = static_cast<uint32_t>(*number);
        out.hasSsrc = true;
    }
    return true;
}

std::string_view LastPathSegment(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    size_t slash = url.rfind('/');
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

bool NextRtpInfo(std::string_view& rest, std::string_view& lastSegment, uint16_t& seq) {
    for (;;) {
        size_t at = base::FindNoCase(rest, "url=");
        if (at == std::string_view::npos) return false;
        rest = rest.substr(at + 4);
        // The url runs to ';'; the entry to the next "url=" (a url may hold ',').
        size_t next = base::FindNoCase(rest, "url=");
        std::string_view entry = rest.substr(0, next);
        size_t semicolon = entry.find(';');
        if (semicolon == std::string_view::npos) continue;
        std::string_view seqText = ParamValue(entry.substr(semicolon), "seq=");
        std::optional<uint64_t> number = base::ParseDecimal(seqText, 65535);
        // An entry without a usable seq is skipped, not taken as the end of the list.
        if (!number) continue;
        lastSegment = LastPathSegment(entry.substr(0, semicolon));
        seq = static_cast<uint16_t>(*number);
        return true;
    }
}

}  // namespace engine
