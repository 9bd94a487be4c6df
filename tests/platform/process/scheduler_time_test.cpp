// The kernel's scheduler accounting of threads, and this program's children
// found by their program file's name.
#include "platform/process/SchedulerTime.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process/Process.h"
#include "platform/system/System.h"
#include "tests/support/TestFolder.h"

namespace {

using namespace platform;

// Each reading is taken after the one it is compared with (start, now, byId, own). The thread
// keeps running between reads, so the counters can only grow, and the checks ask for "at least",
// not for equal values.
TEST(SchedulerTime, CountsWhatAThreadRan) {
    const auto start = OwnThreadSchedulerTime();
    ASSERT_TRUE(start.has_value());
    // Run until the kernel has counted 20 ms more of this thread (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<SchedulerTime> now = start;
    // Volatile keeps the compiler from dropping a loop whose result nobody uses.
    volatile uint64_t spin = 0;
    // The goal is counted run time, not elapsed time: on a busy machine the thread waits more and
    // the loop just lasts longer. An empty reading ends the loop too, and the assertion below
    // reports it.
    while (now && now->ranNs < start->ranNs + 20'000'000 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        now = OwnThreadSchedulerTime();
    }
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(now->ranNs, start->ranNs + 20'000'000);
    EXPECT_GE(now->waitedNs, start->waitedNs);

    // The same thread, read by its ids and among its process's threads.
    const int tid = static_cast<int>(CurrentThreadId());
    const auto byId = ThreadSchedulerTime(getpid(), tid);
    ASSERT_TRUE(byId.has_value());
    EXPECT_GE(byId->ranNs, now->ranNs);
    const auto threads = ProcessSchedulerTimes(getpid());
    const auto own = std::find_if(threads.begin(), threads.end(), [&](const ThreadTime& t) { return t.tid == tid; });
    // The lines below dereference the iterator, so a missing entry has to end the test here.
    ASSERT_NE(own, threads.end());
    EXPECT_GE(own->time.ranNs, byId->ranNs);
    EXPECT_TRUE(own->runnable);  // it runs as it reads
    // The process's main thread is among them too.
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [](const ThreadTime& t) { return t.tid == getpid(); }));
}

TEST(SchedulerTime, ASleepingThreadIsNotRunnable) {
    // Zero means the sleeper has not yet stored its id; the main thread yields until it has. Both
    // atomics are captured by reference, so they must outlive the thread.
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        tid = static_cast<int>(CurrentThreadId());
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    while (tid == 0) std::this_thread::yield();
    // Asleep nearly all the time: seen so within a bounded number of reads.
    bool seenAsleep = false;
    // The sleeper wakes briefly every 50 ms, so one read may catch it running. Up to 200 reads, 10
    // ms apart, give about two seconds, and a single sighting is enough.
    for (int i = 0; i < 200 && !seenAsleep; ++i) {
        for (const ThreadTime& t : ProcessSchedulerTimes(getpid()))
            if (t.tid == tid && !t.runnable) seenAsleep = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The flag must be set before the join, or the sleeper would loop forever and the join would
    // not return.
    done = true;
    sleeper.join();
    EXPECT_TRUE(seenAsleep);
}

TEST(SchedulerTime, NothingOfAThreadOrProcessThatIsNot) {
    // 0x7ffffff0 is 2147483632, far above the highest id Linux hands out, so no thread or process
    // can have it.
    EXPECT_FALSE(ThreadSchedulerTime(getpid(), 0x7ffffff0).has_value());
    EXPECT_FALSE(ThreadSchedulerTime(0x7ffffff0, 0x7ffffff0).has_value());
    EXPECT_TRUE(ProcessSchedulerTimes(0x7ffffff0).empty());
    // The second argument caps the number of entries; the main thread alone already fills a cap of
    // 1.
    EXPECT_EQ(ProcessSchedulerTimes(getpid(), 1).size(), 1u);
}

TEST(SchedulerTime, FindsOwnChildrenByTheirProgramFilesName) {
    testing_support::TestFolder folder;
    // Program files named alike, one with what a process's status line
    // puts around its name.
    const std::string plain = folder.path + "/dorivan-sleeper";
    // The kernel's short process name holds 15 characters, exactly the length of
    // "dorivan-sleeper", so both children carry the same one. Only the full file name tells them
    // apart.
    const std::string odd = folder.path + "/dorivan-sleeper) S 1 (x";
    std::filesystem::copy_file("/bin/sleep", plain);
    std::filesystem::copy_file("/bin/sleep", odd);
    std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
    std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
    const int first = SpawnProcess(plain, {"60"});
    const int second = SpawnProcess(odd, {"60"});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Started programs show their file once they have replaced the starter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int> found, foundOdd;
    while (std::chrono::steady_clock::now() < deadline) {
        found = ChildProcessesNamed("dorivan-sleeper");
        foundOdd = ChildProcessesNamed("dorivan-sleeper) S 1 (x");
        if (!found.empty() && !foundOdd.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whole vectors are compared, so the child with the longer name must not turn up under the
    // shorter one.
    EXPECT_EQ(found, std::vector<int>{first});
    EXPECT_EQ(foundOdd, std::vector<int>{second});
    // Neither a part of the name nor the program the file was copied from counts as a match.
    EXPECT_TRUE(ChildProcessesNamed("sleep").empty());
    EXPECT_TRUE(ChildProcessesNamed("dorivan-sleeper", 0).empty());
    // Their threads are counted too.
    EXPECT_FALSE(ProcessSchedulerTimes(first).empty());
    EXPECT_TRUE(EndSpawnedProcess(first, std::chrono::milliseconds(100)));
    EXPECT_TRUE(EndSpawnedProcess(second, std::chrono::milliseconds(100)));
    EXPECT_TRUE(ChildProcessesNamed("dorivan-sleeper").empty());
}

TEST(SchedulerTime, FindsChildrenWhoseStartingThreadEnded) {
    testing_support::TestFolder folder;
    const std::string program = folder.path + "/dorivan-orphan";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    int pid = 0;
    // The join makes sure the starting thread is gone before the search begins, and also makes its
    // write to pid visible here.
    std::thread([&] { pid = SpawnProcess(program, {"60"}); }).join();
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<int> found;
    while (std::chrono::steady_clock::now() < deadline) {
        found = ChildProcessesNamed("dorivan-orphan");
        if (!found.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(found, std::vector<int>{pid});
    EXPECT_TRUE(EndSpawnedProcess(pid, std::chrono::milliseconds(100)));
}

}  // namespace
