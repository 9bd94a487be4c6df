// The one HTTP exchange of backup, restore and image upload: a GET or a POST
// with a body, Basic or Digest, no proxies, no redirects, whose answer body
// is read with a bound (and can be ended early by the caller), over within
// its time-outs whatever the server does. A request is made three times at
// most (without credentials, with them, and once more for a nonce the
// server calls stale); a server that challenges it still is answered by its
// last refusal, its body read as any refusal's.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct BackupHttpRequest {
    std::string host;  // a bracketed IPv6 host keeps its brackets
    int port = 80;
    std::string user;
    std::string password;
    std::string verb = "GET";  // "GET" or "POST"
    std::string path;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string_view body;             // sent with a POST
    int connectTimeoutSeconds = 60;
    // A read that waits this long ends the exchange: the answer's first byte
    // from when the server took the request (with its body), each later one
    // from the one before; so does a body the server stops taking for this
    // long. Each request (without credentials, with them, once more for a
    // stale nonce) waits afresh. What keeps coming goes on; with a connect
    // time-out too, the whole exchange ends once it has taken what its
    // requests may at 64 KiB per time-out, sent or received
    // (engine::ExchangeBoundMs): a drip still ends.
    int receiveTimeoutSeconds = 60;
    // The most bytes kept of a 200 or 204 answer, and of any other answer;
    // the rest is not read.
    size_t bodyLimit = 0;
    size_t refusalLimit = 0;
    // Asked after each piece of a 200 or 204 answer with what came so far;
    // true ends the reading there (the answer counts as whole).
    std::function<bool(std::string_view received)> enough;
    // Cleared by another thread (the control closing): the exchange ends
    // within about a second. Null: none.
    const std::atomic<bool>* keepGoing = nullptr;
};

struct BackupHttpAnswer {
    int status = 0;  // 0: no answer's head came whole
    std::string contentType;
    std::string body;  // at most bodyLimit (refusalLimit) bytes
    bool cut = false;  // the answer had more than that
};

// True when the server answered and its answer was read whole, up to the
// bound (`cut` then says so) or until `enough`; false for a request that
// could not be made or sent, a time-out, a stop, or an answer broken off,
// with whatever status came.
bool BackupExchange(const BackupHttpRequest& request, BackupHttpAnswer& answer);

}  // namespace korvane
