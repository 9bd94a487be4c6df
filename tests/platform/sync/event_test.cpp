// Events: manual and automatic reset, timed waits and waits on several.
#include "platform/sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using platform::Event;
using platform::kInfinite;

TEST(Event, ManualResetStaysSetUntilReset) {
    // The first argument selects manual reset, the second the initial state.
    Event event(true, false);
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    EXPECT_TRUE(event.Wait(0));
    EXPECT_TRUE(event.Wait(10));
    EXPECT_TRUE(event.IsSet());
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, AutoResetReleasesOneWait) {
    Event event(false, true);
    // The event starts set; this wait takes the signal and clears it, so the next one fails.
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaitTimesOutWithoutSet) {
    Event event(true, false);
    EXPECT_FALSE(event.Wait(20));
}

TEST(Event, WaitWakesWhenSetFromAnotherThread) {
    Event event(false, false);
    // Either order works: if Set runs before the wait, the event stays set until the wait consumes
    // it.
    std::thread setter([&] { event.Set(); });
    EXPECT_TRUE(event.Wait(kInfinite));
    setter.join();
}

TEST(Event, AutoResetHandsEachSetToOneWaiter) {
    Event event(false, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait(kInfinite)) woken++;
        });
    }
    // Four sets for four waiters: a Set on an event that is still set would add nothing, leaving
    // one waiter blocked and the join below hanging.
    for (int i = 0; i < 4; ++i) {
        // Each Set() is consumed before the next, so none is lost to a merge.
        while (event.IsSet()) std::this_thread::yield();
        event.Set();
    }
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_FALSE(event.IsSet());
}

TEST(Event, WaitAnyReportsTheFirstSetEvent) {
    Event a(true, false), b(false, false), c(true, false);
    Event* events[] = {&a, &b, &c};
    EXPECT_EQ(Event::WaitAny(events, 0), -1);
    EXPECT_EQ(Event::WaitAny(events, 15), -1);
    b.Set();
    EXPECT_EQ(Event::WaitAny(events, 0), 1);
    EXPECT_FALSE(b.IsSet());  // automatic reset consumed by the wait
    // c is set before a, yet the wait returns 0: among several set events the lowest index wins,
    // not the earliest Set.
    c.Set();
    a.Set();
    EXPECT_EQ(Event::WaitAny(events, kInfinite), 0);
    EXPECT_TRUE(a.IsSet());  // manual reset stays set
}

TEST(Event, WaitAnyWakesOnALaterSet) {
    Event a(true, false), b(false, false);
    Event* events[] = {&a, &b};
    std::thread setter([&] {
        // Makes it likely that WaitAny is already blocked when b is set; the result is 1 in either
        // order.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        b.Set();
    });
    EXPECT_EQ(Event::WaitAny(events, kInfinite), 1);
    setter.join();
}

}  // namespace
