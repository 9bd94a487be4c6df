// The time rules of one HTTP exchange over libcurl, which may make several
// requests for one call (without credentials, with them, once more for a
// nonce the server calls stale), shared by the streaming GET and by backup,
// restore and upload:
//  - each request has an answer time of its own, counted from when it goes
//    out, or for a request with a body from when the server has taken it;
//  - the whole exchange is bounded by what all its requests may take.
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

// The least of a body a server must take per receive time-out on average:
// one that keeps taking a few bytes now and then cannot hold a request for
// good, nor can any sequence of requests.
inline constexpr uint64_t kLeastTakenPerTimeOut = 65536;

// What the whole exchange may take, in milliseconds: each of its requests
// its connect time-out, a time-out for every 64-KiB piece of the body at
// the least pace and one for its answer, with a little slack for the
// answer's checks, which come about once a second. 0 (no bound) when either
// time-out is 0.
long ExchangeBoundMs(long connectMs, long answerMs, uint64_t bodyBytes);

// The answer time of the request under way.
class AnswerClock {
public:
    using Clock = std::chrono::steady_clock;

    // 0: no answer time.
    explicit AnswerClock(long answerMs) : answerMs(answerMs) {}

    // A request goes out (libcurl's pre-request callback, called for every
    // request it makes): its answer is waited for from now, or once its
    // body is taken (WaitFrom) when it has one to send.
    void RequestGoesOut(bool sendsBody);
    // The server has taken the request's body: its answer is waited for
    // from `when`. Only the first call after RequestGoesOut counts.
    void WaitFrom(Clock::time_point when);
    // Whether the answer of the request under way is overdue.
    bool Overdue(Clock::time_point now = Clock::now()) const;

private:
    long answerMs;
    std::optional<Clock::time_point> deadline;
};

}  // namespace engine
