// The monitor list: no X display means no monitors; under a real X server
// (Xvfb with one monitor, Xorg's dummy driver with two RandR monitors) the
// list matches what `xrandr --listmonitors` reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "platform/window/Monitors.h"
#include "tests/support/FakeDisplay.h"
#include "tests/support/XServer.h"

using testing_support::Describe;
using testing_support::FakeDisplay;
using testing_support::ListedMonitors;
using testing_support::MakeTwoMonitors;
using testing_support::StartDummyServer;
using testing_support::XServer;

namespace {

std::vector<platform::MonitorInfo> Snapshot(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    const platform::CMonitors monitors;
    std::vector<platform::MonitorInfo> result;
    for (int i = 0; i < monitors.GetCount(); ++i) {
        platform::MonitorInfo info;
        EXPECT_TRUE(monitors.GetMonitor(i).GetMonitorInfo(info));
        result.push_back(info);
    }
    return result;
}

TEST(Monitors, NoDisplayMeansNoMonitors) {
    ::unsetenv("DISPLAY");
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
    ::setenv("DISPLAY", "", 1);
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
    ::setenv("DISPLAY", "/nonexistent/socket:77", 1);
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
}

TEST(Monitors, IndexOutsideTheListIsRefused) {
    const platform::CMonitors monitors({{"\\\\.\\DISPLAY1", true, 0, 0, 10, 10}});
    EXPECT_EQ(monitors.GetCount(), 1);
    platform::MonitorInfo info;
    EXPECT_TRUE(monitors.GetMonitor(0).GetMonitorInfo(info));
    EXPECT_TRUE(info.primary);
    EXPECT_THROW(monitors.GetMonitor(-1), std::invalid_argument);
    EXPECT_THROW(monitors.GetMonitor(1), std::invalid_argument);
    EXPECT_FALSE(platform::CMonitor().GetMonitorInfo(info));
}

TEST(Monitors, NearestMonitor) {
    const platform::CMonitors monitors({
        {"\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080},
        {"\\\\.\\DISPLAY2", false, 1920, 0, 3840, 1080},
    });
    struct Row {
        int left, top, right, bottom;
        const char* expected;
    };
    const Row rows[] = {
        {1800, 100, 2600, 500, "\\\\.\\DISPLAY2"},  // mostly on the second
        {100, 100, 2000, 500, "\\\\.\\DISPLAY1"},
        {5000, 0, 5100, 10, "\\\\.\\DISPLAY2"},     // off every monitor: the nearest
        {-500, -500, -400, -400, "\\\\.\\DISPLAY1"},
    };
    for (const Row& row : rows) {
        platform::MonitorInfo info;
        ASSERT_TRUE(monitors.GetNearestMonitor(row.left, row.top, row.right, row.bottom).GetMonitorInfo(info));
        EXPECT_EQ(info.deviceName, row.expected) << row.left;
    }
    platform::MonitorInfo info;
    EXPECT_FALSE(platform::CMonitors(std::vector<platform::MonitorInfo>{}).GetNearestMonitor(0, 0, 1, 1).GetMonitorInfo(info));
}

TEST(Monitors, ADisplayThatNeverAnswersIsGivenUp) {
    {
        FakeDisplay silent(false);
        ASSERT_TRUE(silent.Ready());
        ::setenv("DISPLAY", silent.Display().c_str(), 1);
        // At the time-out: nothing, which is not an empty list.
        platform::CMonitorQuery query;
        EXPECT_FALSE(query.Read(std::chrono::milliseconds(300)).has_value());
        EXPECT_EQ(silent.accepted.load(), 1);
        // A snapshot with no answer has no monitors; it waits for the read that
        // is stuck rather than starting another, so readers never pile up.
        EXPECT_EQ(platform::CMonitors().GetCount(), 0);
        EXPECT_EQ(silent.accepted.load(), 1);

        // A Cancel from another thread ends a read that would wait a minute.
        auto reading = std::async(std::launch::async, [&] { return query.Read(std::chrono::minutes(1)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        query.Cancel();
        ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(reading.get().has_value());
        // After a Cancel every read gives up at once.
        EXPECT_FALSE(query.Read(std::chrono::minutes(1)).has_value());
        EXPECT_EQ(silent.accepted.load(), 1);
    }
    // The read left behind ends once the display is gone: wait for it, so
    // that it does not run on while the test program exits.
    EXPECT_TRUE(platform::CMonitorQuery().Read(std::chrono::seconds(20)).has_value());
}

TEST(Monitors, ADisplayThatHangsUpHasNoMonitors) {
    FakeDisplay closing(true);
    ASSERT_TRUE(closing.Ready());
    ::setenv("DISPLAY", closing.Display().c_str(), 1);
    platform::CMonitorQuery query;
    const auto found = query.Read(std::chrono::seconds(20));
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(closing.accepted.load(), 1);
}

TEST(Monitors, OneMonitorUnderXvfb) {
    XServer server("xvfb");
    if (!server.Start("Xvfb -screen 0 1280x1024x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    const auto listed = ListedMonitors(server.Display());
    // Under heavy parallel load a fresh Xvfb has now and then given an empty
    // list to its very first client; look again before judging.
    auto snapshot = Snapshot(server.Display());
    for (int attempt = 0; attempt < 50 && snapshot.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        snapshot = Snapshot(server.Display());
    }
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(Describe(snapshot), Describe(listed));
    EXPECT_EQ(snapshot[0].deviceName, "\\\\.\\DISPLAY1");
    EXPECT_EQ(snapshot[0].right, 1280);
    EXPECT_EQ(snapshot[0].bottom, 1024);
}

TEST(Monitors, TwoMonitorsUnderXorgDummy) {
    XServer server("xorg");
    if (!StartDummyServer(server)) GTEST_SKIP() << "Xorg with the dummy driver did not start";
    ASSERT_TRUE(MakeTwoMonitors(server));
    const auto listed = ListedMonitors(server.Display());
    const auto snapshot = Snapshot(server.Display());
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(Describe(snapshot), Describe(listed));
    EXPECT_EQ(Describe(snapshot), "\\\\.\\DISPLAY1 0,0,1920,1080\n\\\\.\\DISPLAY2 1920,0,3840,1080\n");
}

}  // namespace
