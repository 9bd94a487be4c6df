// The latest-job worker: jobs asked for while one runs collapse into the
// newest, which runs next; a stop drops it and ends the running one; once
// closed nothing starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/LatestJobWorker.h"

namespace {

using namespace std::chrono_literals;

// What the worker ran, and a gate the first job waits at.
struct Log {
    std::mutex lock;
    std::vector<int> ran;
    std::atomic<bool> firstStarted{false};
    std::atomic<bool> open{false};

    void Add(int job) {
        std::lock_guard guard(lock);
        ran.push_back(job);
    }
    std::vector<int> Ran() {
        std::lock_guard guard(lock);
        return ran;
    }
};

void WaitFor(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(1ms);
}

TEST(LatestJobWorker, JobsAskedForMeanwhileCollapseIntoTheNewest) {
    Log log;
    platform::CLatestJobWorker<int> worker([&](const int& job, const std::atomic<bool>& keep) {
        EXPECT_TRUE(keep.load()) << job;
        if (job == 1) {
            log.firstStarted = true;
            WaitFor(log.open);
        }
        log.Add(job);
    });
    ASSERT_TRUE(worker.Post(1));
    WaitFor(log.firstStarted);
    for (int job : {2, 3, 4}) EXPECT_TRUE(worker.Post(job));
    log.open = true;
    worker.Wait();
    EXPECT_EQ(log.Ran(), (std::vector<int>{1, 4}));
}

TEST(LatestJobWorker, StopDropsTheWaitingJobAndEndsTheRunningOne) {
    Log log;
    platform::CLatestJobWorker<int> worker([&](const int& job, const std::atomic<bool>& keep) {
        if (job == 1) {
            log.firstStarted = true;
            WaitFor(log.open);
            if (keep.load()) return;  // would mean the stop did not reach it
        }
        log.Add(job);
    });
    ASSERT_TRUE(worker.Post(1));
    WaitFor(log.firstStarted);
    EXPECT_TRUE(worker.Post(2));
    worker.Stop();
    log.open = true;
    worker.Wait();
    EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
    // A job after the stop runs with its flag set again.
    EXPECT_TRUE(worker.Post(3));
    worker.Wait();
    EXPECT_EQ(log.Ran(), (std::vector<int>{1, 3}));
}

TEST(LatestJobWorker, TheLastJobAskedForAlwaysRuns) {
    // Posts land while the thread of the job before is still ending: each is
    // started or kept, never lost.
    std::atomic<int> last{0};
    platform::CLatestJobWorker<int> worker([&](const int& job, const std::atomic<bool>&) { last = job; });
    for (int round = 1; round <= 200; ++round) {
        for (int job = round * 10; job < round * 10 + 3; ++job) ASSERT_TRUE(worker.Post(job));
        worker.Wait();
        ASSERT_EQ(last.load(), round * 10 + 2);
    }
}

TEST(LatestJobWorker, ClosedWorkerStartsNothing) {
    Log log;
    {
        platform::CLatestJobWorker<int> worker([&](const int& job, const std::atomic<bool>& keep) {
            log.firstStarted = true;
            while (keep.load()) std::this_thread::sleep_for(1ms);
            log.Add(job);
        });
        ASSERT_TRUE(worker.Post(1));
        WaitFor(log.firstStarted);
        worker.Close();
        EXPECT_FALSE(worker.Post(2));
        // The destructor waits for the running job, which the close ended.
    }
    EXPECT_EQ(log.Ran(), (std::vector<int>{1}));
}

}  // namespace
