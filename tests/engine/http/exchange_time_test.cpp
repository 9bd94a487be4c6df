// The time rules of one exchange on a clock the test moves: a read waits the
// receive time-out from the last thing that came (for a request with a body,
// from when the server took it), each request waits afresh, and the whole
// exchange's bound grows only with each 64 KiB that arrive, so a drip whose
// every read is in time still ends.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <vector>

#include "engine/http/ExchangeTime.h"

namespace {

using namespace engine;
using std::chrono::milliseconds;
using Clock = ExchangeClock::Clock;

TEST(ExchangeTime, AReadWaitsTheTimeOutFromWhatCameLast) {
    const Clock::time_point t0{};
    ExchangeClock clock(1000, 2000, 0, 0, t0);
    EXPECT_FALSE(clock.ReadOverdue(t0 + milliseconds(60000)));  // nothing asked yet
    clock.RequestGoesOut(false, t0);
    EXPECT_FALSE(clock.ReadOverdue(t0 + milliseconds(1999)));
    EXPECT_TRUE(clock.ReadOverdue(t0 + milliseconds(2000)));
    // A steady answer: every piece in time, however long the whole takes.
    for (int piece = 1; piece <= 100; ++piece) {
        const auto at = t0 + milliseconds(1500 * piece);
        EXPECT_FALSE(clock.ReadOverdue(at));
        clock.Arrived(piece % 2 ? 10 : 0, at);  // body bytes, or a head line
    }
    const auto last = t0 + milliseconds(150000);
    EXPECT_FALSE(clock.ReadOverdue(last + milliseconds(1999)));
    EXPECT_TRUE(clock.ReadOverdue(last + milliseconds(2000)));
    // The next request waits afresh.
    clock.RequestGoesOut(false, last + milliseconds(3000));
    EXPECT_FALSE(clock.ReadOverdue(last + milliseconds(4999)));
    EXPECT_TRUE(clock.ReadOverdue(last + milliseconds(5000)));
    EXPECT_FALSE(clock.ExchangeOverdue(last));  // no whole bound asked for
}

TEST(ExchangeTime, ARequestWithABodyWaitsFromWhenTheServerTookIt) {
    const Clock::time_point t0{};
    ExchangeClock clock(1000, 2000, 2000, 1 << 20, t0);
    clock.RequestGoesOut(true, t0);
    clock.Arrived(0, t0 + milliseconds(100));  // an early head line while sending
    EXPECT_FALSE(clock.ReadOverdue(t0 + milliseconds(30000)));
    clock.WaitFrom(t0 + milliseconds(30000));
    clock.WaitFrom(t0 + milliseconds(31000));  // only the first counts
    EXPECT_FALSE(clock.ReadOverdue(t0 + milliseconds(31999)));
    EXPECT_TRUE(clock.ReadOverdue(t0 + milliseconds(32000)));
}

TEST(ExchangeTime, TheWholeBoundGrowsWithEachPieceThatArrives) {
    struct Row {
        long connectMs, timeOutMs;
        uint64_t sent, received;
        long bound;
    };
    const std::vector<Row> rows = {
        // Three requests of connect + answer, and 2 s for the checks.
        {1000, 2000, 0, 0, 11000},
        {1000, 2000, 0, 65535, 11000},
        {1000, 2000, 0, 65536, 13000},
        {1000, 2000, 0, 10 * 65536 + 1, 31000},
        // A body sent: a time-out per piece begun, in each request.
        {1000, 2000, 1, 0, 17000},
        {1000, 2000, 65537, 65536, 25000},
        {0, 2000, 0, 0, 0},
        {1000, 0, 0, 0, 0},
        {LONG_MAX, LONG_MAX, UINT64_MAX, UINT64_MAX, LONG_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.connectMs << " " << row.timeOutMs << " " << row.sent << " "
                                          << row.received);
        EXPECT_EQ(ExchangeBoundMs(row.connectMs, row.timeOutMs, row.sent, row.received), row.bound);
    }

    // A drip of a byte a second: no read waits its time-out, yet the
    // exchange ends at its bound; 64 KiB more would have earned it a
    // time-out more.
    const Clock::time_point t0{};
    ExchangeClock drip(1000, 2000, 2000, 0, t0);
    drip.RequestGoesOut(false, t0);
    int second = 1;
    for (; !drip.ExchangeOverdue(t0 + milliseconds(1000 * second)); ++second) {
        ASSERT_LT(second, 1000);
        EXPECT_FALSE(drip.ReadOverdue(t0 + milliseconds(1000 * second)));
        drip.Arrived(1, t0 + milliseconds(1000 * second));
    }
    EXPECT_EQ(second, 11);
    drip.Arrived(65536, t0 + milliseconds(11000));
    EXPECT_FALSE(drip.ExchangeOverdue(t0 + milliseconds(12999)));
    EXPECT_TRUE(drip.ExchangeOverdue(t0 + milliseconds(13000)));
}

}  // namespace
