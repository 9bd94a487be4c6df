// The utility control's URL splitter and one-shot HTTP GET into a caller's
// buffer, shared by every feature that talks to servers and cameras. The
// GET goes over libcurl: no proxies, no redirects, Basic or Digest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

struct HttpUrl {
    std::string host;      // a bracketed IPv6 host keeps its brackets
    int port = 80;         // 80 when none is given, 0 for a port that is no number
    std::string user;
    std::string password;  // empty when the URL gives none
    std::string path;      // with its query; "/" when the URL has none
};

// Longest parts a caller keeps, in bytes without a terminator. The defaults
// are what most features keep; a feature with other fields passes its own.
struct HttpUrlLimits {
    size_t host = 255;
    size_t user = 63;
    size_t password = 63;
    size_t path = 1023;
};

// Splits "http://[user[:password]@]host[:port][/path]" (the scheme exactly
// so, lower case). The host part ends at the first '/', '?' or '#', so an
// '@' in a path or query never sends the credentials to another host. False
// for another scheme, a malformed host part, a part longer than its limit
// or a port text of more than 31 characters; a port text that is no number
// (or beyond 65535) gives port 0, which every request then refuses.
bool SplitHttpUrl(std::string_view url, HttpUrl& out, const HttpUrlLimits& limits = {});

struct HttpGetRequest {
    std::string host;
    int port = 80;
    std::string user;
    std::string password;
    std::string verb = "GET";
    std::string path;
    int connectTimeoutSeconds = 5;
    // A read that waits this long ends the exchange: the answer's first byte
    // from when its request went out (each request of the exchange, without
    // credentials, with them, once more for a stale nonce, waits afresh),
    // each later one from the one before. An answer that keeps coming goes
    // on; the whole exchange ends once it has taken what its requests may
    // at 64 KiB per time-out (engine::ExchangeBoundMs), so a drip still ends.
    int receiveTimeoutSeconds = 5;
    // Cleared by another thread (the control closing): the exchange ends
    // within about a second, whatever the server does. Null: none.
    const std::atomic<bool>* keepGoing = nullptr;
};

struct HttpGetAnswer {
    std::string contentType;  // the Content-Type header, empty when absent
    int64_t contentLength = 0;  // the Content-Length header, 0 when absent
    size_t bytesRead = 0;
    bool cut = false;  // the server closed before the length it announced
};

// Sends the request and reads a 200 answer into `data`: the announced
// length, but capacity - 1 when the length reaches the capacity, and up to
// the whole capacity when none is announced (until the server closes); an
// answer the server closes early gives what came (`cut` says so). False at
// once without host, port, verb or path; false for any status but 200
// (whose body is not read; redirects are not followed) and for a failed,
// stopped or timed-out exchange. The first byte of `data` is zeroed before
// anything is read.
bool HttpGetToBuffer(const HttpGetRequest& request, HttpGetAnswer& answer, char* data, size_t capacity);

// A GET of `path` into `data`; false with nothing read without host, port or path.
bool HttpGetURLToBuffer(const std::string& host, int port, const std::string& user, const std::string& password,
                        const std::string& path, char* data, size_t* bytesRead, size_t capacity,
                        int connectTimeoutSeconds, int receiveTimeoutSeconds,
                        const std::atomic<bool>* keepGoing = nullptr);

}  // namespace korvane
