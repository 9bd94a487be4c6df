// The time rules of an HTTP exchange (see ExchangeTime.h).
#include "engine/http/ExchangeTime.h"

#include <climits>

namespace engine {

namespace {

// Slack beyond the time-outs for the checks, which come about once a second.
constexpr uint64_t kCheckSlackMs = 2000;

}  // namespace

// Each request is charged its connect time-out plus one time-out for its answer and one for each
// piece sent. With connectMs 10000, timeOutMs 30000 and 65537 bytes sent, that is 3 * (10000 +
// 30000 * 3) + 2000 = 302000 ms before anything is received.
long ExchangeBoundMs(long connectMs, long timeOutMs, uint64_t sentBytes, uint64_t receivedBytes) {
    if (connectMs <= 0 || timeOutMs <= 0) return 0;
    using Wide = unsigned __int128;  // wide enough for any body and time-out; cut to what a long holds
    // Sent bytes round up and received bytes round down: 65537 bytes count as two pieces sent but
    // only one received.
    const uint64_t sentPieces = sentBytes / kLeastPerTimeOut + (sentBytes % kLeastPerTimeOut != 0);
    const uint64_t receivedPieces = receivedBytes / kLeastPerTimeOut;
    const Wide ms = static_cast<Wide>(kMostRequests) *
                        (static_cast<Wide>(connectMs) + static_cast<Wide>(timeOutMs) * (Wide{sentPieces} + 1)) +
                    static_cast<Wide>(timeOutMs) * receivedPieces + kCheckSlackMs;
    return ms >= static_cast<Wide>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

ExchangeClock::ExchangeClock(long connectMs, long receiveMs, long boundMs, uint64_t sentBytes,
                             Clock::time_point start)
    : connectMs(connectMs), receiveMs(receiveMs), boundMs(boundMs), sentBytes(sentBytes), start(start) {}

void ExchangeClock::RequestGoesOut(bool sendsBody, Clock::time_point now) {
    // Drops the previous request's deadline, so that time spent sending a body isn't held against
    // the read.
    readDeadline.reset();
    waiting = false;
    if (!sendsBody) WaitFrom(now);
}

void ExchangeClock::WaitFrom(Clock::time_point now) {
    // A repeated call must not push the deadline out.
    if (waiting) return;
    waiting = true;
    if (receiveMs > 0) readDeadline = now + std::chrono::milliseconds(receiveMs);
}

void ExchangeClock::Arrived(uint64_t bodyBytes, Clock::time_point now) {
    received += bodyBytes;
    // Leaves waiting alone: an answer that starts while the body is still going out can't make
    // ReadOverdue true before WaitFrom.
    if (receiveMs > 0) readDeadline = now + std::chrono::milliseconds(receiveMs);
}

bool ExchangeClock::ReadOverdue(Clock::time_point now) const {
    return waiting && readDeadline && now >= *readDeadline;
}

bool ExchangeClock::ExchangeOverdue(Clock::time_point now) const {
    // Worked out afresh at each check, since the bound grows with received while start stays fixed
    // across the exchange's requests.
    const long bound = ExchangeBoundMs(connectMs, boundMs, sentBytes, received);
    return bound > 0 && now - start >= std::chrono::milliseconds(bound);
}

}  // namespace engine
