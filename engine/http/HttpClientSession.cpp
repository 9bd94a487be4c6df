// The engine's HTTP/1.1 client session and its response parser (see
// HttpClientSession.h).
#include "engine/http/HttpClientSession.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "base/Text.h"
#include "platform/system/System.h"

namespace engine {

namespace {

// Whether a header id can be sent: in range and named.
bool IsNamedHeader(int id) { return base::HttpHeaderName(id) != nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Head parsing.

void HttpResponseHead::Clear() {
    status = major = minor = 0;
    reason.clear();
    for (auto& h : headers) h.clear();
    present.fill(false);
}

// An empty view can mean an id out of range, a header that is absent, or one sent without a value;
// only present tells the last two apart.
std::string_view HttpResponseHead::Header(int id) const {
    if (id < 0 || id >= base::kHttpHeaderCount || !present[id]) return {};
    return headers[id];
}

bool ParseResponseHead(std::string_view head, HttpResponseHead& out) {
    out.Clear();
    std::string_view statusLine, block, reason;
    if (!base::SplitFirstLine(head, true, statusLine, block) ||
        !base::ParseStatusLine(statusLine, "HTTP", out.major, out.minor, out.status, reason)) {
        // The status line may have been parsed in part, so the head is emptied again rather than
        // left with a stray version or status.
        out.Clear();
        return false;
    }
    // Reason and values are copied because head may be a view into a buffer that the caller shifts
    // afterwards, as ReadResponse does.
    out.reason.assign(reason);
    base::HeaderLines lines(block);
    base::HeaderLine line;
    while (lines.Next(line)) {
        // The first field of a given id wins and repeats are dropped, which is why TakeChallenge
        // walks the raw head again for further WWW-Authenticate lines.
        if (line.kind != base::HeaderLine::kField || line.id < 0 || out.present[line.id]) continue;
        out.headers[line.id].assign(line.value);
        out.present[line.id] = true;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Session.

CSimpleHttpSession::CSimpleHttpSession() { receiveBuffer[0] = '\0'; }

CSimpleHttpSession::~CSimpleHttpSession() { Close(); }

// Keeps host and port for Reconnect and for the Host header, so it has to come before SetRequest.
// A host name longer than 255 bytes is cut.
bool CSimpleHttpSession::Connect(const char* host, int portNumber, int timeoutSeconds) {
    if (!host) return false;
    hostName.assign(host, strnlen(host, 255));
    port = portNumber;
    received = 0;
    return CTCPConnection::Connect(hostName.c_str(), portNumber, timeoutSeconds);
}

// Request, headers, credentials and the challenge taken survive, so SendRequest can repeat the
// request on the new connection. Bytes buffered from the old connection are dropped, as they would
// be read as the start of the next answer.
bool CSimpleHttpSession::Reconnect(int timeoutSeconds) {
    Close();
    received = 0;
    return CTCPConnection::Connect(hostName.c_str(), port, timeoutSeconds);
}

// Starts a request from nothing: earlier headers, Authorization included, and unread buffered
// bytes are gone. On failure method stays empty, and that makes SendRequest refuse.
bool CSimpleHttpSession::SetRequest(const char* methodText, const char* uriText) {
    received = 0;
    method.clear();
    uri.clear();
    for (auto& h : requestHeaders) h.clear();
    if (!methodText || std::strlen(methodText) >= 32) return false;
    std::string_view target = uriText ? uriText : "/";
    // A line break or space would split the request line or smuggle headers.
    if (base::HasLineBreak(target) || target.find(' ') != std::string_view::npos || target.empty()) return false;
    method = methodText;
    uri.assign(target);
    requestHeaders[base::kHttpUserAgent] = "QHTTP";
    requestHeaders[base::kHttpHost] = hostName;
    return true;
}

// Call it after SetRequest, which clears all headers. An empty text takes the header out of the
// request, since SendRequest skips empty values.
bool CSimpleHttpSession::SetHeader(int id, const char* text) {
    if (!IsNamedHeader(id) || !text) return false;
    if (base::HasLineBreak(text)) return false;
    requestHeaders[id] = text;
    return true;
}

// A null user or password becomes empty here, whereas SetPassword keeps the old password on null.
void CSimpleHttpSession::SetCredentials(const char* userText, const char* passwordText) {
    user.assign(userText ? userText : "", userText ? strnlen(userText, 255) : 0);
    password.assign(passwordText ? passwordText : "", passwordText ? strnlen(passwordText, 511) : 0);
}

void CSimpleHttpSession::SetPassword(const char* passwordText) {
    if (passwordText) password.assign(passwordText, strnlen(passwordText, 511));
}

// Authorization is built at each sending from the scheme that TakeChallenge chose, because a
// Digest answer depends on the method, the URI and the challenge. The usual round is SendRequest,
// ReadResponse giving 401, then SendRequest again with the answer.
bool CSimpleHttpSession::SendRequest() {
    if (method.empty()) return false;
    if (scheme == kAuthBasic) {
        std::string value = base::BuildBasicAuthorization(user, password);
        if (!value.empty()) requestHeaders[base::kHttpAuthorization] = value;
    } else if (scheme == kAuthDigest) {
        // Requests carry no body of known length (GETs, endless uploads): an
        // auth-int answer hashes the empty body.
        std::string value = base::BuildDigestAuthorization(uri, user, challenge, method, password);
        if (!value.empty()) requestHeaders[base::kHttpAuthorization] = value;
    }
    requestHead.clear();
    requestHead += method;
    requestHead += ' ';
    requestHead += uri;
    requestHead += " HTTP/1.1\r\n";
    for (int id = 0; id < base::kHttpHeaderCount; ++id) {
        if (requestHeaders[id].empty() || !IsNamedHeader(id)) continue;
        requestHead += base::HttpHeaderName(id);
        // Only a space is added after the name, so the names in the header table have to bring
        // their own colon.
        requestHead += ' ';
        requestHead += requestHeaders[id];
        requestHead += "\r\n";
    }
    requestHead += "\r\n";
    // Checked before anything is sent, so a head that is too long leaves the connection untouched.
    if (requestHead.size() > kMaxRequestHead) return false;
    return Send(requestHead.data(), requestHead.size());
}

// Belongs before each new answer: ReadResponse resets neither errorBody nor bodyDelimitedByClose.
// The receive buffer is left alone, since it may already hold the start of that answer.
void CSimpleHttpSession::ResetResponse() {
    response.Clear();
    errorBody.clear();
    bodyDelimitedByClose = false;
}

// Waits for the shorter of the time left and receiveTimeoutMs. A time-out therefore doesn't mean
// that the deadline has passed, and callers look at the clock themselves. Any other failure closes
// the connection.
int CSimpleHttpSession::ReceiveUntil(void* buffer, int size, int64_t deadlineMs) {
    int64_t left = deadlineMs - platform::MonotonicMs();
    // Even past the deadline one short try is made, which picks up bytes that have already
    // arrived.
    if (left < 1) left = 1;
    uint32_t wait = static_cast<uint32_t>(left);
    if (receiveTimeoutMs != 0 && receiveTimeoutMs < wait) wait = receiveTimeoutMs;
    if (!IsConnected()) return kReceiveClosed;
    long got = socket.Recv(buffer, static_cast<size_t>(size), wait);
    if (got > 0) return static_cast<int>(got);
    if (got == -2) return kReceiveTimedOut;
    Close();
    return kReceiveClosed;
}

// Returns the status, or 0 when no usable answer came. The body of a 200 or 206 is left to
// ReadBody, with whatever part came along with the head at the front of receiveBuffer; a short
// error body of known length goes to errorBody.
int CSimpleHttpSession::ReadResponse() {
    const int64_t deadline = platform::MonotonicMs() + 5000;
    size_t headEnd = 0;
    size_t scanned = 0;
    for (;;) {
        headEnd = base::FindHeadEnd(receiveBuffer, static_cast<size_t>(received), scanned, true);
        if (headEnd) break;
        // Tells the next search how much has been looked at, so a head that comes in many small
        // pieces isn't searched from its start each time.
        scanned = static_cast<size_t>(received);
        // The buffer is full and still holds no end of a head, so there is no room to read on.
        if (received >= kReceiveBufferSize) return 0;
        int got = ReceiveUntil(receiveBuffer + received, kReceiveBufferSize - received, deadline);
        if (got == kReceiveTimedOut) {
            if (platform::MonotonicMs() >= deadline) return 0;
            continue;
        }
        if (got < 0) return 0;
        received += got;
    }
    std::string_view head(receiveBuffer, headEnd);
    if (!ParseResponseHead(head, response)) return 0;
    const int status = response.status;
    // Must come before the move below: head is a view into receiveBuffer, and its bytes are
    // overwritten there.
    if (status == 401 && retryOnChallenge) TakeChallenge(head);
    // With 1000 bytes received and a head of 300, the 700 body bytes move to the front and
    // received becomes 700.
    std::memmove(receiveBuffer, receiveBuffer + headEnd, static_cast<size_t>(received) - headEnd);
    received -= static_cast<int>(headEnd);

    // A 206 carries the body asked for as a 200 does (the stream readers ask
    // for "bytes=0-"): it stays for the caller too.
    if (status != 200 && status != 206) {
        std::string_view lengthText = response.Header(base::kHttpContentLength);
        bool chunked = base::StartsWithNoCase(response.Header(base::kHttpTransferEncoding), "chunked");
        // Chunked coding overrides a Content-Length, so the length is used only without it.
        if (response.present[base::kHttpContentLength] && !chunked) {
            std::optional<uint64_t> parsed = base::ParseDecimal(lengthText, INT32_MAX);
            // The error body is gathered in receiveBuffer, so kMaxErrorBody must not exceed that
            // buffer's size.
            if (!parsed || *parsed > static_cast<uint64_t>(kMaxErrorBody)) return 0;
            const int length = static_cast<int>(*parsed);
            while (received < length) {
                int got = ReceiveUntil(receiveBuffer + received, kReceiveBufferSize - received, deadline);
                if (got == kReceiveTimedOut && platform::MonotonicMs() < deadline) continue;
                // On a close or at the deadline, the part that did arrive is still handed over as
                // the error body.
                if (got < 0) break;
                received += got;
            }
            // More than the body may have come: with length 100 and 130 bytes received, 100 go to
            // errorBody and 30 stay for the next answer.
            int take = received < length ? received : length;
            errorBody.assign(receiveBuffer, static_cast<size_t>(take));
            std::memmove(receiveBuffer, receiveBuffer + take, static_cast<size_t>(received - take));
            received -= take;
            // The rest of the body could still arrive and be taken for the next head, so
            // CanReuseConnection has to refuse this connection.
            if (take < length) bodyDelimitedByClose = true;
        } else if (status != 204 && status != 304 && status >= 200) {
            // Answers 1xx, 204 and 304 have no body and don't get here, so they don't rule out
            // reuse.
            bodyDelimitedByClose = true;  // chunked or until the close: not read here
        }
    }
    return status;
}

// Sets the scheme and challenge that the next SendRequest answers with. If nothing usable is
// offered, both keep their earlier values.
void CSimpleHttpSession::TakeChallenge(std::string_view head) {
    // A server may offer several schemes and algorithms; an MD5 Digest is
    // taken over Basic, and a Digest we cannot compute is passed over.
    std::string_view statusLine, block;
    if (!base::SplitFirstLine(head, true, statusLine, block)) return;
    bool sawBasic = false;
    bool tookDigest = false;
    base::HeaderLines lines(block);
    base::HeaderLine line;
    // Ends at the first Digest that can be computed. A Basic offer is only noted, so the order in
    // which the server lists the two doesn't matter.
    while (!tookDigest && lines.Next(line)) {
        if (line.kind != base::HeaderLine::kField || line.id != base::kHttpWWWAuthenticate) continue;
        if (base::StartsWithNoCase(line.value, "Digest")) {
            base::DigestChallenge parsed;
            if (base::ParseDigestChallenge(line.value, parsed) && base::DigestAlgorithmSupported(parsed.algorithm)) {
                challenge = parsed;
                tookDigest = true;
            }
        } else if (base::StartsWithNoCase(line.value, "Basic")) {
            sawBasic = true;
        }
    }
    if (tookDigest)
        scheme = kAuthDigest;
    else if (sawBasic)
        scheme = kAuthBasic;
}

// The pointer goes into response and holds only until that is cleared or parsed anew. A header
// sent with an empty value counts as missing.
bool CSimpleHttpSession::GetResponseHeader(int id, const char** value, int* length) const {
    std::string_view v = response.Header(id);
    if (v.empty()) return false;
    if (value) *value = v.data();
    if (length) *length = static_cast<int>(v.size());
    return true;
}

// Judges only by the head and by how the error body ended. Whether the body of a 200 or 206 has
// been read to its end is for the caller to know.
bool CSimpleHttpSession::CanReuseConnection() const {
    if (!IsConnected() || bodyDelimitedByClose) return false;
    std::string_view connection = response.Header(base::kHttpConnection);
    if (base::FindNoCase(connection, "close") != std::string_view::npos) return false;
    // HTTP/1.0 closes after an answer unless keep-alive is stated, while HTTP/1.1 stays open
    // unless close is.
    if (response.major == 1 && response.minor == 0 && !base::StartsWithNoCase(connection, "keep-alive"))
        return false;
    return true;
}

// Hands out what ReadResponse left over before touching the socket, and never mixes the two in one
// call, so it doesn't wait while bytes are at hand. With 700 bytes buffered and size 512, the
// calls give 512, then 188, then fresh data.
int CSimpleHttpSession::ReadBody(void* buffer, int size) {
    if (!buffer || size < 0) return kReceiveClosed;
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

// True means that ReadResponse won't have to wait for its first bytes, either because some are
// buffered or because the connection has just ended.
bool CSimpleHttpSession::WaitReadable() {
    if (received > 0) return true;
    if (!IsConnected()) return false;
    // A peek without a syscall of our own: what arrives is kept for ReadResponse.
    long got = socket.Recv(receiveBuffer, kReceiveBufferSize, 1);
    if (got > 0) {
        received = static_cast<int>(got);
        return true;
    }
    if (got == -2) return false;
    // Reports true so that the caller goes on to ReadResponse and learns of the close there; later
    // calls return false, as the connection is gone.
    Close();
    return true;
}

}  // namespace engine
