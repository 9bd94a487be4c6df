// The time rules of one HTTP exchange over libcurl, which may make several
// requests for one call (without credentials, with them, once more for a
// nonce the server calls stale), shared by the streaming GET and by backup,
// restore and upload:
//  - each read waits the receive time-out at most: a request's first byte
//    is waited for from when it goes out, or for a request with a body from
//    when the server has taken it, and each later byte from the one before;
//    an answer that keeps coming is not cut, however long it takes;
//  - the whole exchange is bounded by what all its requests may take at the
//    least pace, so that a server dripping a byte now and then, or taking
//    one, cannot hold the call for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace engine {

// Requests one exchange makes at most: the first without credentials, the
// answer to its challenge, and one more when the server calls that nonce
// stale. libcurl would go on answering for as long as a server keeps calling
// its nonces stale; the exchange ends instead with the last refusal.
inline constexpr int kMostRequests = 3;

// The least of a body a server must take, or send, per time-out on average:
// one that keeps moving a few bytes now and then cannot hold an exchange for
// good, nor can any sequence of requests.
inline constexpr uint64_t kLeastPerTimeOut = 65536;

// What the whole exchange may take, in milliseconds: each of its requests
// its connect time-out, a time-out for every 64-KiB piece of the body it
// sends at the least pace and one for its answer; one time-out more for
// every whole 64-KiB piece received so far (an answer that comes at the
// least pace or faster goes on); and a little slack for the checks, which
// come about once a second. 0 (no bound) when either time-out is 0.
long ExchangeBoundMs(long connectMs, long timeOutMs, uint64_t sentBytes, uint64_t receivedBytes = 0);

// The reads and the whole bound of one exchange, from its start.
class ExchangeClock {
public:
    using Clock = std::chrono::steady_clock;

    // receiveMs: the longest wait of one read (0: none). boundMs: the
    // time-out the whole bound is counted in (ExchangeBoundMs; 0: none),
    // with `sentBytes` the body each request sends.
    ExchangeClock(long connectMs, long receiveMs, long boundMs, uint64_t sentBytes,
                  Clock::time_point start = Clock::now());

    // A request goes out (libcurl's pre-request callback, called for every
    // request it makes): its first read waits from now, or, when it has a
    // body to send, from WaitFrom.
    void RequestGoesOut(bool sendsBody, Clock::time_point now = Clock::now());
    // The server has taken the request's body: the answer is waited for
    // from `now`. Only the first call after RequestGoesOut counts.
    void WaitFrom(Clock::time_point now = Clock::now());
    // Something of an answer came: a head line (no body bytes) or
    // `bodyBytes` of a body.
    void Arrived(uint64_t bodyBytes, Clock::time_point now = Clock::now());

    // Whether the read under way has waited its time-out; never while the
    // request's body is being sent.
    bool ReadOverdue(Clock::time_point now = Clock::now()) const;
    // Whether the whole exchange has passed its bound.
    bool ExchangeOverdue(Clock::time_point now = Clock::now()) const;

private:
    long connectMs;
    long receiveMs;
    long boundMs;
    uint64_t sentBytes;
    Clock::time_point start;
    uint64_t received = 0;  // body bytes of every answer so far
    // Whether the answer is waited for (the request's body, if any, taken),
    // and until when the read under way may wait.
    bool waiting = false;
    std::optional<Clock::time_point> readDeadline;
};

}  // namespace engine
