// The engine's small HTTP/1.1 client: one request at a time over one TCP
// connection, Basic and Digest authorization, and raw access to the bytes
// behind the response head, so that a caller can keep reading an endless
// multipart body or keep writing an endless upload. Header names, head
// parsing and the authorization texts are the base's; the response parser
// works on memory, so it can be tested and fuzzed without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Digest.h"
#include "base/HttpHead.h"
#include "engine/net/TcpConnection.h"

namespace engine {

enum AuthScheme : int32_t { kAuthNone = 0, kAuthBasic = 1, kAuthDigest = 2 };

// A parsed response head.
struct HttpResponseHead {
    int status = 0;
    int major = 0;
    int minor = 0;
    std::string reason;
    // By base::HttpHeaderId; the first line of a name wins.
    std::array<std::string, base::kHttpHeaderCount> headers;
    std::array<bool, base::kHttpHeaderCount> present{};

    void Clear();
    std::string_view Header(int id) const;
};

// Parses a head (status line and header lines, up to the empty line). False
// when it is malformed: no "HTTP/" start, no line end after the status line,
// a status line without the blank before the reason, a status out of
// 100..999. Lines may end in LF alone.
bool ParseResponseHead(std::string_view head, HttpResponseHead& out);

// Longest Content-Length of an answer other than 200 and 206 that is read
// (and kept as the error body) rather than refused.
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
    // `id` is a base::HttpHeaderId with a name.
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
    // The body of the last answer other than 200 and 206 (when it announced
    // a length).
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
    base::DigestChallenge challenge;

    const std::string& HostName() const { return hostName; }
    int Port() const { return port; }
    const std::string& Method() const { return method; }

private:
    int ReceiveUntil(void* buffer, int size, int64_t deadlineMs);
    void TakeChallenge(std::string_view headerBlock);

    // Request.
    std::string method;
    std::string uri;
    std::array<std::string, base::kHttpHeaderCount> requestHeaders;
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
