// The time rules of an HTTP exchange (see ExchangeTime.h).
#include "engine/http/ExchangeTime.h"

#include <climits>

namespace engine {

namespace {

// Slack beyond the time-outs for the answer's checks, which come about once
// a second.
constexpr uint64_t kCheckSlackMs = 2000;

}  // namespace

long ExchangeBoundMs(long connectMs, long answerMs, uint64_t bodyBytes) {
    if (connectMs <= 0 || answerMs <= 0) return 0;
    const uint64_t pieces = bodyBytes / kLeastTakenPerTimeOut + (bodyBytes % kLeastTakenPerTimeOut != 0);
    // Wide enough for any body and time-out; cut to what a long holds.
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(kMostRequests) *
            (static_cast<unsigned __int128>(connectMs) + static_cast<unsigned __int128>(answerMs) * (pieces + 1)) +
        kCheckSlackMs;
    return ms >= static_cast<unsigned __int128>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

void AnswerClock::RequestGoesOut(bool sendsBody) {
    deadline.reset();
    if (!sendsBody) WaitFrom(Clock::now());
}

void AnswerClock::WaitFrom(Clock::time_point when) {
    if (answerMs <= 0 || deadline) return;
    deadline = when + std::chrono::milliseconds(answerMs);
}

bool AnswerClock::Overdue(Clock::time_point now) const { return deadline && now >= *deadline; }

}  // namespace engine
