// The engine's HTTP/1.1 client session and its authorization helpers (see
// HttpClientSession.h).
#include "engine/HttpClientSession.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/Codec.h"
#include "platform/System.h"

namespace engine {

namespace {

// The index is the header's id, shared by request and response. An empty name marks an id without
// a header: ParseResponseHead does not match it and SendRequest does not write it. The colon is
// part of the name, since parsing compares names up to and including it and sending adds just a
// space behind it. Moving an entry changes the meaning of its id.
constexpr const char* kHeaderNames[kHttpHeaderCount] = {
    "Cache-Control:", "Connection:", "Date:", "Keep-Alive:", "Pragma:", "", "Transfer-Encoding:", "", "", "",
    "Allow:", "Content-Length:", "Content-Type:", "Content-Encoding:", "Content-Language:",
    "Content-Location:", "Content-MD5:", "Content-Range:", "", "Last-Modified:",
    "Accept:", "", "Accept-Encoding:", "Accept-Language:", "Accept-Ranges:", "Authorization:", "", "", "",
    "Host:", "", "If-Modified-Since:", "If-None-Match:", "", "", "", "", "Referer:", "Range:", "", "",
    "User-Agent:", "", "", "", "ETag:", "", "", "", "Server:", "", "", "WWW-Authenticate:",
    "x-sessioncookie:", "", "Icy-MetaData:",
};

// Milliseconds on the steady clock, so a change of the system's time neither shortens nor
// stretches a deadline built from it.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Folds ASCII letters without asking the locale, so protocol words compare the same on any system.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The length is tested first; a text shorter than the prefix is no match.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool HasLineBreak(std::string_view text) {
    return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

// Escapes '"' and '\' for a quoted-string.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Two lower-case digits a byte, high half first: 0x4f gives "4f", and the 16 random bytes of a
// cnonce give 32 characters.
std::string HexText(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Splits head lines; each line without its CR LF (or LF).
template <typename F>
void ForEachLine(std::string_view head, F&& f) {
    // `f` gets views into `head` and stops the walk by returning false. A last line without LF is
    // still handed over, and the blank line that closes a head arrives as an empty view.
    size_t pos = 0;
    while (pos < head.size()) {
        size_t eol = head.find('\n', pos);
        size_t end = eol == std::string_view::npos ? head.size() : eol;
        size_t lineEnd = end;
        if (lineEnd > pos && head[lineEnd - 1] == '\r') --lineEnd;
        if (!f(head.substr(pos, lineEnd - pos))) return;
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
}

std::string_view TrimSpaces(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Strict decimal number; false for anything else or a value above `limit`.
bool ParseDecimal(std::string_view text, int64_t limit, int64_t& out) {
    text = TrimSpaces(text);
    // Eighteen digits at most, so `v` cannot overflow: the largest value is 10^18 - 1, below the
    // int64_t limit. Signs, inner spaces and empty text are refused, and `out` is written only on
    // success.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > limit) return false;
    out = v;
    return true;
}

}  // namespace

// An id out of range and an id without a name both give "", so the result can be printed or tested
// without a null check.
const char* HttpHeaderName(int id) {
    if (id < 0 || id >= kHttpHeaderCount) return "";
    return kHeaderNames[id];
}

// ---------------------------------------------------------------------------
// Digest and Basic.

bool ParseDigestChallenge(std::string_view text, DigestChallenge& record) {
    // Starts from a fresh record, so nothing of an earlier challenge stays, its cnonce and count
    // included. The word "Digest" in front is optional. False means a value was too long or a
    // quote was left open, or that there is no nonce; the record may then be partly filled.
    record = DigestChallenge{};
    text = TrimSpaces(text);
    if (StartsNoCase(text, "Digest")) text.remove_prefix(6);
    bool haveRealm = false, haveNonce = false;
    std::string qopList;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
        std::string_view key = text.substr(keyStart, i - keyStart);
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        // In `nonce="b", Basic realm="c"` the key "Basic" is followed by a space and an 'r', not
        // by '=', so the parameters of the second scheme do not overwrite those already read.
        if (key.empty() || i >= text.size() || text[i] != '=') break;  // another scheme begins
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                // A backslash takes the next character literally, so an escaped quote does not end
                // the value. Quote() puts the escapes back when the value is sent.
                if (c == '\\' && i < text.size()) {
                    value += text[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
                // Checked while the value grows, so an endless quoted string is dropped early; the
                // check behind the branches covers unquoted values.
                if (value.size() > kMaxChallengeValue) return false;
            }
            if (!closed) return false;
        } else {
            size_t start = i;
            while (i < text.size() && text[i] != ',' && text[i] != ' ' && text[i] != '\t') ++i;
            value.assign(text.substr(start, i - start));
        }
        if (value.size() > kMaxChallengeValue) return false;
        if (EqualsNoCase(key, "realm")) {
            record.realm = value;
            haveRealm = true;
        } else if (EqualsNoCase(key, "nonce")) {
            record.nonce = value;
            haveNonce = true;
        } else if (EqualsNoCase(key, "opaque")) {
            record.opaque = value;
            record.hasOpaque = true;
        } else if (EqualsNoCase(key, "algorithm")) {
            record.algorithm = value;
            record.hasAlgorithm = true;
        } else if (EqualsNoCase(key, "qop")) {
            qopList = value;
        }
    }
    // Prefer "auth": "auth-int" needs the body's hash, which an endless
    // upload cannot give.
    bool auth = false, authInt = false;
    size_t p = 0;
    // The `<=` lets the last token be followed by one step past the end: "auth,auth-int" has 13
    // characters, the tokens start at 0 and 5, and p = 14 ends the loop. An empty list gives one
    // empty token, which matches neither word.
    while (p <= qopList.size()) {
        size_t comma = qopList.find(',', p);
        if (comma == std::string::npos) comma = qopList.size();
        std::string_view token = TrimSpaces(std::string_view(qopList).substr(p, comma - p));
        if (EqualsNoCase(token, "auth")) auth = true;
        if (EqualsNoCase(token, "auth-int")) authInt = true;
        p = comma + 1;
    }
    // An empty qop selects the older form of the response, without count and cnonce.
    record.qop = auth ? "auth" : (authInt ? "auth-int" : "");
    if (!haveRealm) record.realm = "/";
    return haveNonce && !record.nonce.empty();
}

// A challenge that names no algorithm counts as MD5. Others, such as SHA-256, are refused here,
// which lets TakeChallenge go on to the next offer.
static bool DigestAlgorithmSupported(const DigestChallenge& record) {
    return !record.hasAlgorithm || EqualsNoCase(record.algorithm, "MD5") ||
           EqualsNoCase(record.algorithm, "MD5-sess");
}

// Computes from the record as it stands: `cnonce` and `nc` must already hold what the header will
// carry. An empty result means that no response can be given (no user, nonce, method or uri, or an
// unsupported algorithm).
std::string ComputeDigestResponse(const DigestChallenge& record, std::string_view user,
                                  std::string_view password, std::string_view method,
                                  std::string_view uri) {
    if (user.empty() || record.nonce.empty() || !DigestAlgorithmSupported(record)) return {};
    std::string ha1 = base::Md5Hex(std::string(user) + ":" + record.realm + ":" + std::string(password));
    // The session variant hashes the first hash again with both nonces, so its result changes with
    // the cnonce.
    if (EqualsNoCase(record.algorithm, "MD5-sess"))
        ha1 = base::Md5Hex(ha1 + ":" + record.nonce + ":" + record.cnonce);
    if (method.empty() || uri.empty()) return {};
    std::string a2 = std::string(method) + ":" + std::string(uri);
    if (EqualsNoCase(record.qop, "auth-int")) a2 += ":" + base::Md5Hex("");
    std::string ha2 = base::Md5Hex(a2);
    if (!record.qop.empty()) {
        char nc[16];
        // Eight hex digits, 1 as "00000001". BuildDigestAuthorization writes the count in the same
        // format; the server hashes the text it receives, so the two must stay alike.
        std::snprintf(nc, sizeof nc, "%08x", record.nc);
        return base::Md5Hex(ha1 + ":" + record.nonce + ":" + nc + ":" + record.cnonce + ":" + record.qop +
                                ":" + ha2);
    }
    return base::Md5Hex(ha1 + ":" + record.nonce + ":" + ha2);
}

std::string BuildDigestAuthorization(std::string_view uri, std::string_view user, DigestChallenge& record,
                                     std::string_view method, std::string_view password) {
    // Tested before the record is touched, so a challenge that cannot be answered does not use up
    // a count.
    if (user.empty() || record.nonce.empty() || !DigestAlgorithmSupported(record)) return {};
    uint8_t random[16];
    if (!platform::RandomBytes(random)) return {};
    // The new cnonce and the raised count are stored before the response is computed, because
    // ComputeDigestResponse reads both from the record. The record must therefore outlive the
    // request: the next one with the same nonce needs a higher count.
    record.cnonce = HexText(random, sizeof random);
    ++record.nc;
    std::string response = ComputeDigestResponse(record, user, password, method, uri);
    if (response.empty()) return {};
    std::string out = "Digest username=" + Quote(user) + ", realm=" + Quote(record.realm) +
                      ", nonce=" + Quote(record.nonce) + ", uri=" + Quote(uri);
    if (record.hasAlgorithm) out += ", algorithm=" + record.algorithm;
    out += ", response=\"" + response + "\"";
    // Sent only when the challenge offered a qop, matching the choice of formula in
    // ComputeDigestResponse.
    if (!record.qop.empty()) {
        char nc[16];
        std::snprintf(nc, sizeof nc, "%08x", record.nc);
        out += ", qop=" + record.qop + ", nc=" + nc + ", cnonce=\"" + record.cnonce + "\"";
    }
    if (record.hasOpaque) out += ", opaque=" + Quote(record.opaque);
    return out;
}

// "a" and "b" give "Basic YTpi". The user is cut to 255 bytes and the whole pair to 511; a null
// password counts as empty, a missing user gives an empty result.
std::string BuildBasicAuthorization(const char* user, const char* password) {
    if (!user || !*user) return {};
    std::string pair = std::string(user).substr(0, 255) + ":" + std::string(password ? password : "");
    if (pair.size() > 511) pair.resize(511);
    return "Basic " + base::Base64Encode(pair);
}

// Decodes over its own input: four characters become at most three bytes, so writing does not
// overtake reading. Characters of an unfinished last group are kept undecoded behind the bytes and
// counted in `pending`, and the result includes them: "YTpiYW" gives "a:b" followed by "YW",
// pending 2, result 5.
int Base64DecodeInPlace(char* buffer, int length, int* pending) {
    if (pending) *pending = 0;
    if (!buffer || length <= 0) return 0;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 64;
        return -1;
    };
    int out = 0;
    char group[4];
    int inGroup = 0;
    for (int i = 0; i < length; ++i) {
        int v = value(buffer[i]);
        // Line breaks and other characters outside the alphabet are skipped, even within a group.
        if (v < 0) continue;
        group[inGroup++] = buffer[i];
        if (inGroup < 4) continue;
        int g[4];
        for (int k = 0; k < 4; ++k) {
            int x = value(group[k]);
            // Padding takes part in the group as 64 but must add no bits, so it becomes 0 here.
            g[k] = x == 64 ? 0 : x;
        }
        uint32_t bits = (g[0] << 18) | (g[1] << 12) | (g[2] << 6) | g[3];
        int bytes = 3;
        // Padding tells how many bytes are real: "YWI=" gives two ("ab"), and a group ending in
        // "==" gives one.
        if (group[3] == '=') bytes = group[2] == '=' ? 1 : 2;
        buffer[out++] = static_cast<char>(bits >> 16);
        if (bytes > 1) buffer[out++] = static_cast<char>(bits >> 8);
        if (bytes > 2) buffer[out++] = static_cast<char>(bits);
        inGroup = 0;
    }
    // Copied from `group` and not from the input, where skipped characters may lie between them.
    for (int k = 0; k < inGroup; ++k) buffer[out + k] = group[k];
    if (pending) *pending = inGroup;
    return out + inGroup;
}

// "a%20b" becomes "a b"; a '%' without two characters behind it is copied as it is, and so is a
// '+'. Decoding stops once 255 bytes are written. A null source gives an empty string.
void PercentDecode(const char* source, int length, char* output, int* outputLength) {
    int out = 0;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    int i = 0;
    while (source && i < length) {
        // Both digits must lie within `length`, so nothing behind the source is read.
        if (source[i] == '%' && i + 2 < length) {
            output[out++] = static_cast<char>((hex(source[i + 1]) << 4) | hex(source[i + 2]));
            i += 3;
        } else {
            output[out++] = source[i++];
        }
        if (out >= 255) {
            if (outputLength) *outputLength = out;
            return;
        }
    }
    output[out] = '\0';
    if (outputLength) *outputLength = out;
}

// ---------------------------------------------------------------------------
// Head parsing.

size_t FindResponseHeadEnd(const char* data, size_t length) {
    for (size_t i = 0; i + 1 < length; ++i) {
        if (data[i] != '\n') continue;
        if (data[i + 1] == '\n') return i + 2;
        if (i + 2 < length && data[i + 1] == '\r' && data[i + 2] == '\n' && i > 0 && data[i - 1] == '\r')
            return i + 3;
    }
    return 0;
}

// `name` must include its colon, since the value is taken from right behind it. `value` points
// into `head` and lives no longer than that; the first match wins, and without one `value` is left
// as it was.
bool FindHeaderValue(std::string_view head, std::string_view name, std::string_view& value) {
    bool found = false;
    bool first = true;
    ForEachLine(head, [&](std::string_view line) {
        if (first) {  // the status line or part delimiter is no header
            first = false;
            if (!StartsNoCase(line, name)) return true;
        }
        if (StartsNoCase(line, name)) {
            value = TrimSpaces(line.substr(name.size()));
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

void HttpResponseHead::Clear() {
    status = major = minor = 0;
    reason.clear();
    for (auto& h : headers) h.clear();
    present.fill(false);
}

// A header that is absent and one that is present but empty look alike here; `present` tells them
// apart. The view holds until the head is cleared or parsed again.
std::string_view HttpResponseHead::Header(int id) const {
    if (id < 0 || id >= kHttpHeaderCount || !present[id]) return {};
    return headers[id];
}

bool ParseResponseHead(std::string_view head, HttpResponseHead& out) {
    out.Clear();
    // 13 is the length of "HTTP/1.1 200 ", the shortest usual status line with its second space.
    if (head.size() < 13 || head.substr(0, 5) != "HTTP/") return false;
    size_t eol = head.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 - 5 >= 32) return false;
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the version is the three characters from
    // 5 and the status the three from 9.
    std::string_view version = line.substr(5, sp1 - 5);
    size_t dot = version.find('.');
    int64_t major = 0, minor = 0;
    if (dot == std::string_view::npos || !ParseDecimal(version.substr(0, dot), 99, major) ||
        !ParseDecimal(version.substr(dot + 1), 99, minor))
        return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    // The space behind the status is required even when the reason is empty.
    if (sp2 == std::string_view::npos || sp2 - sp1 - 1 >= 32) return false;
    int64_t status = 0;
    if (!ParseDecimal(line.substr(sp1 + 1, sp2 - sp1 - 1), 999, status) || status < 100) return false;
    out.major = static_cast<int>(major);
    out.minor = static_cast<int>(minor);
    out.status = static_cast<int>(status);
    out.reason.assign(line.substr(sp2 + 1));
    bool first = true;
    ForEachLine(head, [&](std::string_view l) {
        if (first) {
            first = false;
            return true;
        }
        size_t colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return true;
        std::string_view name = l.substr(0, colon + 1);
        for (int id = 0; id < kHttpHeaderCount; ++id) {
            const char* known = kHeaderNames[id];
            // The first of repeated headers is kept. That is why TakeChallenge reads the raw
            // lines: a second WWW-Authenticate would be lost here.
            if (!*known || out.present[id] || !EqualsNoCase(name, known)) continue;
            out.headers[id].assign(TrimSpaces(l.substr(colon + 1)));
            out.present[id] = true;
            break;
        }
        return true;
    });
    return true;
}

// ---------------------------------------------------------------------------
// Session.

CSimpleHttpSession::CSimpleHttpSession() { receiveBuffer[0] = '\0'; }

CSimpleHttpSession::~CSimpleHttpSession() { Close(); }

bool CSimpleHttpSession::Connect(const char* host, int portNumber, int timeoutSeconds) {
    if (!host) return false;
    // Host and port are kept for Reconnect, and the host for SetRequest, which copies it into the
    // Host header; connect before setting the request.
    hostName.assign(host, strnlen(host, 255));
    port = portNumber;
    received = 0;
    return CTCPConnection::Connect(hostName.c_str(), portNumber, timeoutSeconds);
}

// Drops the old connection and its unread bytes but keeps the request, credentials and challenge,
// so SendRequest can repeat the same request, for instance after a 401.
bool CSimpleHttpSession::Reconnect(int timeoutSeconds) {
    Close();
    received = 0;
    return CTCPConnection::Connect(hostName.c_str(), port, timeoutSeconds);
}

bool CSimpleHttpSession::SetRequest(const char* methodText, const char* uriText) {
    received = 0;
    // Cleared before the checks, so after a refused request SendRequest finds no method and sends
    // nothing. The headers go as well: SetHeader belongs after this call. Credentials, scheme and
    // challenge stay.
    method.clear();
    uri.clear();
    for (auto& h : requestHeaders) h.clear();
    if (!methodText || std::strlen(methodText) >= 32) return false;
    std::string_view target = uriText ? uriText : "/";
    // A line break or space would split the request line or smuggle headers.
    if (HasLineBreak(target) || target.find(' ') != std::string_view::npos || target.empty()) return false;
    method = methodText;
    uri.assign(target);
    requestHeaders[kHttpUserAgent] = "QHTTP";
    requestHeaders[kHttpHost] = hostName;
    return true;
}

bool CSimpleHttpSession::SetHeader(int id, const char* text) {
    if (id < 0 || id >= kHttpHeaderCount || !text) return false;
    // A line break in the value would end the header and begin another one. An empty text is
    // accepted and takes the header out of the request.
    if (HasLineBreak(text)) return false;
    requestHeaders[id] = text;
    return true;
}

// Null clears the user or the password, whereas SetPassword leaves the old password in place on
// null.
void CSimpleHttpSession::SetCredentials(const char* userText, const char* passwordText) {
    user.assign(userText ? userText : "", userText ? strnlen(userText, 255) : 0);
    password.assign(passwordText ? passwordText : "", passwordText ? strnlen(passwordText, 511) : 0);
}

void CSimpleHttpSession::SetPassword(const char* passwordText) {
    if (passwordText) password.assign(passwordText, strnlen(passwordText, 511));
}

bool CSimpleHttpSession::SendRequest() {
    if (method.empty()) return false;
    // The authorization is built anew at each send, since a Digest needs a fresh cnonce and count.
    // It replaces a value given through SetHeader; when none can be built, the header stays as it
    // was.
    if (scheme == kAuthBasic) {
        std::string value = BuildBasicAuthorization(user.c_str(), password.c_str());
        if (!value.empty()) requestHeaders[kHttpAuthorization] = value;
    } else if (scheme == kAuthDigest) {
        std::string value = BuildDigestAuthorization(uri, user, challenge, method, password);
        if (!value.empty()) requestHeaders[kHttpAuthorization] = value;
    }
    requestHead.clear();
    requestHead += method;
    requestHead += ' ';
    requestHead += uri;
    requestHead += " HTTP/1.1\r\n";
    for (int id = 0; id < kHttpHeaderCount; ++id) {
        if (!*kHeaderNames[id] || requestHeaders[id].empty()) continue;
        requestHead += kHeaderNames[id];
        requestHead += ' ';
        requestHead += requestHeaders[id];
        requestHead += "\r\n";
    }
    requestHead += "\r\n";
    // Checked before sending, so a head that is too long leaves nothing on the wire.
    if (requestHead.size() > kMaxRequestHead) return false;
    return Send(requestHead.data(), requestHead.size());
}

// Needed between two responses: ReadResponse sets `bodyDelimitedByClose` but does not clear it,
// and a stale one would keep CanReuseConnection false.
void CSimpleHttpSession::ResetResponse() {
    response.Clear();
    errorBody.clear();
    bodyDelimitedByClose = false;
}

// Waits for the shorter of the time left and the session's own timeout, where 0 means none: with
// 5000 ms left and a timeout of 2000 it waits 2000. A timeout can thus come before the deadline,
// and callers check the clock themselves. A deadline already past still gets 1 ms.
int CSimpleHttpSession::ReceiveUntil(void* buffer, int size, int64_t deadlineMs) {
    int64_t left = deadlineMs - NowMs();
    if (left < 1) left = 1;
    uint32_t wait = static_cast<uint32_t>(left);
    if (receiveTimeoutMs != 0 && receiveTimeoutMs < wait) wait = receiveTimeoutMs;
    if (!IsConnected()) return kReceiveClosed;
    long got = socket.Recv(buffer, static_cast<size_t>(size), wait);
    if (got > 0) return static_cast<int>(got);
    // A timeout leaves the connection open; any other result without data closes it.
    if (got == -2) return kReceiveTimedOut;
    Close();
    return kReceiveClosed;
}

int CSimpleHttpSession::ReadResponse() {
    // One deadline covers the head and the body of an error, so a server sending a byte at a time
    // cannot stretch it.
    const int64_t deadline = NowMs() + 5000;
    size_t headEnd = 0;
    for (;;) {
        headEnd = FindResponseHeadEnd(receiveBuffer, static_cast<size_t>(received));
        if (headEnd) break;
        // The buffer is full and holds no complete head; there is no room to go on.
        if (received >= kReceiveBufferSize) return 0;
        int got = ReceiveUntil(receiveBuffer + received, kReceiveBufferSize - received, deadline);
        if (got == kReceiveTimedOut) {
            if (NowMs() >= deadline) return 0;
            continue;
        }
        if (got < 0) return 0;
        received += got;
    }
    std::string_view head(receiveBuffer, headEnd);
    if (!ParseResponseHead(head, response)) return 0;
    const int status = response.status;
    // Must come before the head is moved out of the buffer, because TakeChallenge reads it there.
    if (status == 401 && retryOnChallenge) TakeChallenge();
    // What arrived behind the head is the start of the body; it moves to the front, where ReadBody
    // looks first.
    std::memmove(receiveBuffer, receiveBuffer + headEnd, static_cast<size_t>(received) - headEnd);
    received -= static_cast<int>(headEnd);

    // The body of a 200 is left to ReadBody. For other statuses a body of known length is read
    // here, which frees the connection for the next request.
    if (status != 200) {
        std::string_view lengthText = response.Header(kHttpContentLength);
        bool chunked = StartsNoCase(TrimSpaces(response.Header(kHttpTransferEncoding)), "chunked");
        int64_t length = 0;
        if (response.present[kHttpContentLength] && !chunked) {
            if (!ParseDecimal(lengthText, INT32_MAX, length)) return 0;
            if (length > kMaxErrorBody) return 0;
            while (received < length) {
                int got = ReceiveUntil(receiveBuffer + received, kReceiveBufferSize - received, deadline);
                if (got == kReceiveTimedOut && NowMs() < deadline) continue;
                if (got < 0) break;
                received += got;
            }
            // With a length of 20 and 26 bytes buffered, 20 go to `errorBody` and 6 stay for the
            // next read. If the connection ended early, what came is kept and the connection is
            // marked as not reusable.
            int take = received < length ? received : static_cast<int>(length);
            errorBody.assign(receiveBuffer, static_cast<size_t>(take));
            std::memmove(receiveBuffer, receiveBuffer + take, static_cast<size_t>(received - take));
            received -= take;
            if (take < length) bodyDelimitedByClose = true;
        } else if (status != 204 && status != 304 && status >= 200) {
            bodyDelimitedByClose = true;  // chunked or until the close: not read here
        }
    }
    return status;
}

void CSimpleHttpSession::TakeChallenge() {
    // A server may offer several schemes and algorithms; an MD5 Digest is
    // taken over Basic, and a Digest we cannot compute is passed over.
    std::string_view head(receiveBuffer, static_cast<size_t>(received));
    // Limits the search to the head; the buffer may already hold body bytes that look like a
    // header.
    size_t end = FindResponseHeadEnd(receiveBuffer, static_cast<size_t>(received));
    if (end) head = head.substr(0, end);
    bool sawBasic = false;
    bool tookDigest = false;
    ForEachLine(head, [&](std::string_view line) {
        if (!StartsNoCase(line, "WWW-Authenticate:")) return true;
        // 17 is the length of "WWW-Authenticate:" with its colon.
        std::string_view value = TrimSpaces(line.substr(17));
        if (StartsNoCase(value, "Digest")) {
            DigestChallenge parsed;
            if (ParseDigestChallenge(value, parsed) && DigestAlgorithmSupported(parsed)) {
                challenge = parsed;
                tookDigest = true;
                return false;
            }
        } else if (StartsNoCase(value, "Basic")) {
            sawBasic = true;
        }
        return true;
    });
    // Without a usable offer the scheme and challenge stay as they were.
    if (tookDigest)
        scheme = kAuthDigest;
    else if (sawBasic)
        scheme = kAuthBasic;
}

// An empty header counts as missing. The pointer leads into the stored response and holds until
// that is reset or parsed again.
bool CSimpleHttpSession::GetResponseHeader(int id, const char** value, int* length) const {
    std::string_view v = response.Header(id);
    if (v.empty()) return false;
    if (value) *value = v.data();
    if (length) *length = static_cast<int>(v.size());
    return true;
}

// Judges by the connection and the head alone; whether the body of a 200 was read to its end is
// for the caller to know.
bool CSimpleHttpSession::CanReuseConnection() const {
    if (!IsConnected() || bodyDelimitedByClose) return false;
    std::string_view connection = response.Header(kHttpConnection);
    std::string lowered(connection);
    for (char& c : lowered) c = Lower(c);
    if (lowered.find("close") != std::string::npos) return false;
    // HTTP/1.0 closes after a response unless the server says keep-alive; in 1.1 staying open is
    // the default.
    if (response.major == 1 && response.minor == 0 && !StartsNoCase(connection, "keep-alive")) return false;
    return true;
}

int CSimpleHttpSession::ReadBody(void* buffer, int size) {
    if (!buffer || size < 0) return kReceiveClosed;
    // Buffered bytes go out first and alone, so a read may return less than `size` although more
    // is waiting on the socket.
    if (received > 0) {
        int take = received < size ? received : size;
        std::memcpy(buffer, receiveBuffer, static_cast<size_t>(take));
        std::memmove(receiveBuffer, receiveBuffer + take, static_cast<size_t>(received - take));
        received -= take;
        return take;
    }
    if (size == 0) return 0;
    return Receive(buffer, size);
}

bool CSimpleHttpSession::WaitReadable() {
    // Bytes already buffered count as readable, and the read below may write to the start of the
    // buffer only because it is empty.
    if (received > 0) return true;
    if (!IsConnected()) return false;
    // A peek without a syscall of our own: what arrives is kept for ReadResponse.
    long got = socket.Recv(receiveBuffer, kReceiveBufferSize, 1);
    if (got > 0) {
        received = static_cast<int>(got);
        return true;
    }
    if (got == -2) return false;
    Close();
    // A connection found closed counts as readable, so the caller goes on to read and learns of
    // the end there instead of waiting on.
    return true;
}

}  // namespace engine
