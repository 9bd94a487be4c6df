// The engine's small HTTP/1.1 client: one request at a time over one TCP
// connection, Basic and Digest authorization, and raw access to the bytes
// behind the response head, so that a caller can keep reading an endless
// multipart body or keep writing an endless upload. The head and challenge
// parsers work on memory, so they can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/TcpConnection.h"

namespace engine {

// Header identifiers; ids without a name are never sent nor looked for.
enum HttpHeaderId : int {
    kHttpCacheControl = 0,
    kHttpConnection = 1,
    kHttpDate = 2,
    kHttpKeepAlive = 3,
    kHttpPragma = 4,
    kHttpTransferEncoding = 6,
    kHttpAllow = 10,
    kHttpContentLength = 11,
    kHttpContentType = 12,
    kHttpContentEncoding = 13,
    kHttpContentLanguage = 14,
    kHttpContentLocation = 15,
    kHttpContentMD5 = 16,
    kHttpContentRange = 17,
    kHttpLastModified = 19,
    kHttpAccept = 20,
    kHttpAcceptEncoding = 22,
    kHttpAcceptLanguage = 23,
    kHttpAcceptRanges = 24,
    kHttpAuthorization = 25,
    kHttpHost = 29,
    kHttpIfModifiedSince = 31,
    kHttpIfNoneMatch = 32,
    kHttpReferer = 37,
    kHttpRange = 38,
    kHttpUserAgent = 41,
    kHttpETag = 45,
    kHttpServer = 49,
    kHttpWWWAuthenticate = 52,
    kHttpSessionCookie = 53,
    kHttpIcyMetaData = 55,
};
constexpr int kHttpHeaderCount = 56;

// "Content-Length:" style name with its colon; "" for an id without a name.
const char* HttpHeaderName(int id);

enum AuthScheme : int32_t { kAuthNone = 0, kAuthBasic = 1, kAuthDigest = 2 };

// A server's Digest challenge and the client's running state for it.
struct DigestChallenge {
    std::string cnonce;
    uint32_t nc = 0;          // requests answered under this nonce
    std::string qop;          // "auth", "auth-int" or empty
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;    // as the server wrote it; empty when absent
    bool hasAlgorithm = false;
    bool hasOpaque = false;
};

// Longest challenge value kept; a longer one makes the challenge unusable.
constexpr size_t kMaxChallengeValue = 1023;

// Parses the value of a WWW-Authenticate line that begins "Digest". Keys are
// matched case-insensitively as whole auth-params (so "cnonce=" is never
// taken for "nonce="). False when no nonce came or a value is too long.
bool ParseDigestChallenge(std::string_view challenge, DigestChallenge& record);

// The 32-digit response of RFC 7616 (MD5 and MD5-sess) for the record's
// current nc and cnonce; empty when user, password or nonce is missing or the
// algorithm is not an MD5 one. auth-int hashes an empty entity body.
std::string ComputeDigestResponse(const DigestChallenge& record, std::string_view user,
                                  std::string_view password, std::string_view method,
                                  std::string_view uri);

// The Authorization value for the next request under the challenge: nc in
// hex (incremented here), a fresh cnonce from the system's random source,
// qop, algorithm and opaque echoed. Empty when it cannot be built.
std::string BuildDigestAuthorization(std::string_view uri, std::string_view user,
                                     DigestChallenge& record, std::string_view method,
                                     std::string_view password);

// "Basic " + Base64("user:password"); empty for a null user.
std::string BuildBasicAuthorization(const char* user, const char* password);

// Decodes Base64 over itself, skipping characters outside the alphabet; an
// unfinished group at the end is copied unchanged behind the decoded bytes and
// its size stored in `pending`. Result: decoded bytes plus pending.
int Base64DecodeInPlace(char* buffer, int length, int* pending);

// Turns "%XX" into one byte; stops after 255 output bytes (no terminator
// then), otherwise terminates the output. `output` holds at least 256 bytes.
void PercentDecode(const char* source, int length, char* output, int* outputLength);

// End of a response head: the offset behind CR LF CR LF or LF LF, or 0.
size_t FindResponseHeadEnd(const char* data, size_t length);

// Value of the header `name` (with its colon) in a head: the name must start a
// line and is matched without regard to case; leading spaces are skipped and
// the value runs to the line end. False when absent.
bool FindHeaderValue(std::string_view head, std::string_view name, std::string_view& value);

// A parsed response head.
struct HttpResponseHead {
    int status = 0;
    int major = 0;
    int minor = 0;
    std::string reason;
    std::array<std::string, kHttpHeaderCount> headers;
    std::array<bool, kHttpHeaderCount> present{};

    void Clear();
    std::string_view Header(int id) const;
};

// Parses a head (status line and header lines, up to the empty line). False
// when it is malformed: no "HTTP/" start, no CR LF after the status line, a
// status line without reason phrase, a status out of 100..999.
bool ParseResponseHead(std::string_view head, HttpResponseHead& out);

// Longest Content-Length of a non-200 answer that is read (and kept as the
// error body) rather than refused.
constexpr int kMaxErrorBody = 65534;

// Where a body reader takes the bytes behind a response head: the session,
// or memory in tests and fuzzing. > 0 bytes, -2 receive time-out (poll
// again), -1 end of the stream or failure.
class IBodySource {
public:
    virtual ~IBodySource() = default;
    virtual int ReadBody(void* buffer, int size) = 0;
};

class CSimpleHttpSession : public CTCPConnection, public IBodySource {
public:
    static constexpr int kReceiveBufferSize = 65536;
    static constexpr size_t kMaxRequestHead = 65536;

    CSimpleHttpSession();
    ~CSimpleHttpSession() override;

    // Keeps host (up to 255 characters) and port for the Host header and for a
    // reconnection, then connects. The caller sets the receive time-out.
    bool Connect(const char* host, int port, int timeoutSeconds) override;
    // Closes and connects again to the host and port of the last Connect.
    bool Reconnect(int timeoutSeconds);

    // Starts a new request; false for a method of 32 characters or more.
    bool SetRequest(const char* method, const char* uri);
    bool SetHeader(int id, const char* text);
    void SetCredentials(const char* user, const char* password);
    void SetPassword(const char* password);  // only when one is given

    // Writes the request head (with the Authorization of the current scheme).
    bool SendRequest();
    void ResetResponse();
    // Receives and parses one response head; its status, or 0 when no head
    // came within 5 seconds or it was malformed.
    int ReadResponse();
    bool GetResponseHeader(int id, const char** value, int* length) const;
    const HttpResponseHead& Response() const { return response; }
    // The body of the last non-200 answer (when it announced a length).
    const std::string& ErrorBody() const { return errorBody; }
    // Whether the connection can carry another request after the last answer:
    // still open, not "Connection: close", an HTTP/1.0 answer only with
    // keep-alive, and the answer's body fully consumed.
    bool CanReuseConnection() const;

    // Bytes behind the head: buffered ones first, then straight from the
    // socket (> 0 bytes, -2 receive time-out, -1 failure or closed).
    int ReadBody(void* buffer, int size) override;
    int Buffered() const { return received; }
    // True when an answer (or the end of the connection) is waiting.
    bool WaitReadable();

    AuthScheme scheme = kAuthBasic;
    bool retryOnChallenge = true;
    DigestChallenge challenge;

    const std::string& HostName() const { return hostName; }
    int Port() const { return port; }
    const std::string& Method() const { return method; }

private:
    int ReceiveUntil(void* buffer, int size, int64_t deadlineMs);
    void TakeChallenge();

    // Request.
    std::string method;
    std::string uri;
    std::array<std::string, kHttpHeaderCount> requestHeaders;
    std::string requestHead;

    // Response.
    HttpResponseHead response;
    std::string errorBody;
    bool bodyDelimitedByClose = false;

    // Credentials and target.
    std::string user;
    std::string password;
    std::string hostName;
    int port = 80;

    // Receive buffer.
    char receiveBuffer[kReceiveBufferSize + 1];
    int received = 0;
};

}  // namespace engine
