// The one HTTP GET of the tree, over libcurl: Basic or Digest credentials,
// no proxies and no redirects. HttpGetStream hands the answer's head and
// body to the caller as they arrive (a log that streams, a stop flag, a
// bound); the buffer forms below it are what every camera CGI request and
// the player's server commands go through, the answer stored zero-terminated.
// A request goes out three times at most (without credentials, with them,
// and once more for a nonce the server calls stale); a server that still
// challenges it is answered by its last refusal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

struct HttpStreamRequest {
    std::string host;      // name or address; an IPv6 literal with or without brackets
    int port = 80;
    std::string user;      // empty: no credentials are sent
    std::string password;
    std::string verb = "GET";
    std::string target;    // path and query, from its "/"
    long connectTimeoutMs = 0;  // 0: the library's own
    // A read that waits this long ends the transfer as TimedOut: a request's
    // first byte from when it went out (each request libcurl makes, without
    // credentials, with them, once more for a stale nonce, waits afresh),
    // each later byte or head line from the one before. An answer that keeps
    // coming goes on. Checked about once a second; 0: none.
    long receiveTimeoutMs = 0;
    // With a connect time-out too, the whole exchange, all its requests
    // together, ends as TimedOut once it has taken what they may at the
    // least pace (ExchangeBoundMs with this time-out): an answer dripping a
    // byte now and then still ends, one that brings 64 KiB per time-out or
    // more goes on. 0: no such bound.
    long answerTimeoutMs = 0;
    // Body bytes handed to the reader at most; an answer with more ends the
    // transfer as Bounded once the rest arrives. 0: no bound.
    size_t maxBodyBytes = 0;
    // Cleared by another thread: the transfer stops (also while the peer is
    // silent or still being connected to) within about a second and ends as
    // Stopped. Null: it runs to its end.
    const std::atomic<bool>* keepGoing = nullptr;
};

// Bytes of answers the reader never sees (a 401 ahead of its credential
// retry, whose body libcurl reads and drops) that are taken at most; past
// them the transfer ends as Failed.
constexpr size_t kMaxSkippedBody = 65536;

// The head of the final answer (the one after a Digest or Basic retry, or
// the answer to the last request allowed).
struct HttpStreamHead {
    long status = 0;
    std::string_view contentType;  // the Content-Type value, empty when absent
    int64_t contentLength = -1;    // -1 when not announced
};

struct HttpStreamReader {
    // Once, as soon as the final answer's head is whole, before any body
    // byte; false: nothing more is wanted (the exchange ends there). A 401
    // libcurl may yet answer with the credentials is handed on only with its
    // first body byte or at the transfer's end; the body of a refusal that
    // ends the exchange by the bound on its requests is not handed on.
    std::function<bool(const HttpStreamHead& head)> head;
    // The body of the final answer, piece by piece; false: nothing more is wanted.
    std::function<bool(std::string_view bytes)> body;
};

enum class HttpStreamEnd {
    Complete,  // the answer ended as its head said (or with the connection)
    Reader,    // the reader wanted no more
    Bounded,   // the body passed maxBodyBytes
    Stopped,   // keepGoing was cleared
    TimedOut,  // no connection in time, a read that waited past the receive
               // time-out, or an exchange past its whole bound
    Cut,       // the connection ended before the body its head announced
    Failed,    // refused request, no answer, or a broken one
};

struct HttpStreamResult {
    HttpStreamEnd end = HttpStreamEnd::Failed;
    // Of the last answer head that came whole; 0 when none did (a status
    // line alone, or a head cut off or timed out, is no answer).
    long status = 0;
};

// One request, its answer streamed to `reader` (either callback may be
// empty). Fails at once, without a connection, for a host that holds
// anything but a name's or address's characters, a port outside 1..65535,
// a verb that is no token or a target that does not start with "/" or holds
// a space, CR, LF or NUL.
HttpStreamResult HttpGetStream(const HttpStreamRequest& request, const HttpStreamReader& reader);

constexpr int kUrlHostSize = 256;
constexpr int kUrlUserSize = 256;
constexpr int kUrlPasswordSize = 256;
constexpr int kUrlPathSize = 1024;
constexpr int kContentTypeSize = 256;

// Splits "http://[user[:password]@]host[:port][/path]". Outputs: host (256),
// user (256), password (256), path (1024); any output may be null. False for
// another scheme or a part too long for its field.
bool ParseHttpURL(const char* url, char* host, int* port, char* user, char* password, char* path);

// GET of `path` from host:port. Status 200: the Content-Type (cut to 256
// bytes with its terminator) and Content-Length when present, and the body,
// at most bufferSize - 1 bytes so that it stays zero-terminated; 204: true,
// nothing read; any other status (whose body is not read) or a failed,
// broken or timed-out transfer: false. Each read waits the receive time-out
// at most, and the exchange as a whole is bounded (ExchangeBoundMs with the
// receive time-out): an answer that keeps coming is read whole. The buffer
// is cleared first and the received length is 0 on failure.
bool HttpGetData(const char* host, int port, const char* user, const char* password, const char* path,
                 char* contentType, int* contentLength, char* buffer, int* receivedLength, int bufferSize,
                 int connectTimeoutSeconds, int receiveTimeoutSeconds);

// HttpGetData with its own content-type buffer; false with the received
// length 0 when host, port or path is missing.
bool HttpGetDataEx(const char* host, char* buffer, const char* user, const char* password, int port,
                   const char* path, int* receivedLength, int bufferSize, int connectTimeoutSeconds,
                   int receiveTimeoutSeconds);

// ParseHttpURL, then HttpGetData with 10-second time-outs.
bool HttpGetURL(const char* url, char* buffer, int* receivedLength, int bufferSize);

}  // namespace engine
