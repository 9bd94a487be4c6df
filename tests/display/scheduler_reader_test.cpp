// The page watch's reading thread: the window thread takes the newest
// reading without ever waiting for a read, however long one hangs; the
// watch's own reading finds the page's processes among this program's
// children, and the window thread's accounting from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "display/SchedulerReader.h"
#include "platform/process/Process.h"
#include "platform/system/System.h"
#include "tests/support/TestFolder.h"

namespace {

using display::CSchedulerReader;
using display::SchedulerMark;

// A read that hangs from its second time on until released, as a read of a
// busy process's files can in the kernel.
struct HangingRead {
    std::mutex lock;
    std::condition_variable changed;
    int reads = 0;
    bool released = false;
};

TEST(SchedulerReader, AReadThatHangsHoldsNoOneWhoAsksForTheNewestReading) {
    auto hanging = std::make_shared<HangingRead>();
    auto reader = std::make_unique<CSchedulerReader>(
        [hanging] {
            std::unique_lock<std::mutex> held(hanging->lock);
            SchedulerMark mark;
            mark.own = platform::SchedulerTime{static_cast<uint64_t>(++hanging->reads), 0};
            hanging->changed.notify_all();
            if (hanging->reads > 1) hanging->changed.wait(held, [&] { return hanging->released; });
            return mark;
        },
        std::chrono::milliseconds(1));
    {
        std::unique_lock<std::mutex> held(hanging->lock);
        ASSERT_TRUE(hanging->changed.wait_for(held, std::chrono::seconds(60), [&] { return hanging->reads >= 2; }));
    }
    // The second read hangs: the first reading is the newest, at once, as
    // often as it is asked for.
    for (int i = 0; i < 100; ++i) {
        const auto latest = reader->Latest();
        ASSERT_TRUE(latest.has_value());
        ASSERT_TRUE(latest->mark.own.has_value());
        EXPECT_EQ(latest->mark.own->ranNs, 1u);
    }
    // Nor does its end wait for the read.
    reader.reset();
    const std::lock_guard<std::mutex> held(hanging->lock);
    hanging->released = true;
    hanging->changed.notify_all();
}

TEST(SchedulerReader, ReadingsFollowOneAnother) {
    auto reads = std::make_shared<std::atomic<int>>(0);
    CSchedulerReader reader(
        [reads] {
            SchedulerMark mark;
            mark.own = platform::SchedulerTime{static_cast<uint64_t>(++*reads), 0};
            return mark;
        },
        std::chrono::milliseconds(1));
    std::optional<display::SchedulerReading> earlier;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        earlier = reader.Latest();
        if (earlier && earlier->mark.own->ranNs >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(earlier.has_value());
    std::optional<display::SchedulerReading> later;
    while (std::chrono::steady_clock::now() < deadline) {
        later = reader.Latest();
        if (later->mark.own->ranNs > earlier->mark.own->ranNs + 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(later->mark.own->ranNs, earlier->mark.own->ranNs + 2);
    EXPECT_GT(later->atUs, earlier->atUs);
}

TEST(SchedulerReader, TheWatchsReadingFindsThePagesProcessesAndTheWindowThread) {
    testing_support::TestFolder folder;
    // A child of this program with the page's program file's name.
    const std::string page = folder.path + "/WebKitWebProcess";
    std::filesystem::copy_file("/bin/sleep", page);
    std::filesystem::permissions(page, std::filesystem::perms::owner_all);
    const int pid = platform::SpawnProcess(page, {"60"});
    ASSERT_GT(pid, 0);
    const uint32_t window = platform::CurrentThreadId();
    // Read from another thread, as the reader does.
    SchedulerMark mark;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::thread([&] { mark = CSchedulerReader::ReadPageAndThread(window); }).join();
        if (!mark.page.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(mark.page.size(), 1u);
    EXPECT_EQ(mark.page[0].first, pid);
    EXPECT_FALSE(mark.page[0].second.empty());
    ASSERT_TRUE(mark.own.has_value());
    EXPECT_GT(mark.own->ranNs, 0u);
    EXPECT_TRUE(platform::EndSpawnedProcess(pid, std::chrono::milliseconds(100)));
    EXPECT_TRUE(CSchedulerReader::ReadPageAndThread(window).page.empty());
}

}  // namespace
