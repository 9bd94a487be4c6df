// The processor load and the CPU watchdog: /proc/stat texts (a fixture and
// the live file), the sampler's history with a scripted reader and clock,
// and the watchdog's events with a scripted load, its passes counted rather
// than timed.
#include "utility/system/CpuWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "utility/system/CpuLoad.h"

namespace {

using namespace korvane::machine;
using korvane::Note;

// The example of the proc(5) manual page: a two-processor machine.
constexpr const char* kProcStat =
    "cpu  2255 34 2290 22625563 6290 127 456 0 0 0\n"
    "cpu0 1132 34 1441 11311718 3675 127 438 0 0 0\n"
    "cpu1 1123 0 849 11313845 2614 0 18 0 0 0\n"
    "intr 114930548 113199788 3 0 5 263 0 4 [... 'intr' continues]\n"
    "ctxt 1990473\n"
    "btime 1062191376\n"
    "processes 2915\n"
    "procs_running 1\n"
    "procs_blocked 0\n";

TEST(ProcStat, TheCpuLineSummed) {
    const std::optional<CpuTimes> times = ParseProcStat(kProcStat);
    ASSERT_TRUE(times);
    EXPECT_EQ(times->total, 2255u + 34 + 2290 + 22625563 + 6290 + 127 + 456);
    EXPECT_EQ(times->idle, 22625563u + 6290);

    struct Row {
        const char* text;
        std::optional<uint64_t> total, idle;
    } rows[] = {
        {"cpu  1 2 3 4\n", 10, 4},                           // an old kernel's four fields
        {"cpu  1 2 3 4 5 6 7 8 100 200\n", 36, 9},           // guest time is inside user and nice
        {"cpu0 1 2 3 4\ncpu  5 5 5 5\n", 20, 5},             // the summary line, wherever it stands
        {"cpu  1 2 3\n", std::nullopt, std::nullopt},        // too few
        {"cpu  1 2 x 4\n", std::nullopt, std::nullopt},
        {"cpu  1 2 3 -4\n", std::nullopt, std::nullopt},
        {"cpu  99999999999999999999 1 1 1\n", std::nullopt, std::nullopt},
        {"intr 1 2 3\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        const std::optional<CpuTimes> parsed = ParseProcStat(row.text);
        ASSERT_EQ(parsed.has_value(), row.total.has_value()) << row.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->total, *row.total) << row.text;
        EXPECT_EQ(parsed->idle, *row.idle) << row.text;
    }
}

TEST(ProcStat, FromAFileAndLive) {
    testing_support::TestFolder folder;
    const std::string path = folder.path + "/stat";
    std::ofstream(path) << kProcStat;
    ASSERT_TRUE(ReadProcStat(path));
    EXPECT_EQ(ReadProcStat(path)->idle, ParseProcStat(kProcStat)->idle);
    EXPECT_FALSE(ReadProcStat(folder.path + "/none"));

    // The kernel's counters only grow, and idle time is part of the total.
    const std::optional<CpuTimes> first = ReadProcStat();
    ASSERT_TRUE(first);
    EXPECT_GT(first->total, 0u);
    EXPECT_LE(first->idle, first->total);
    const std::optional<CpuTimes> second = ReadProcStat();
    ASSERT_TRUE(second);
    EXPECT_GE(second->total, first->total);
    EXPECT_GE(second->idle, first->idle);
}

// A sampler over a script of readings and a clock the test moves.
struct ScriptedSampler {
    std::vector<CpuTimes> readings;
    size_t next = 0;
    int64_t now = 1000;
    CCpuLoadSampler sampler{[this]() -> std::optional<CpuTimes> {
                                if (next >= readings.size()) return std::nullopt;
                                return readings[next++];
                            },
                            [this] { return now; }};
};

TEST(CpuLoadSampler, FirstGivesZeroThenTheMeanOfTheLastFive) {
    ScriptedSampler s;
    // Each step: 100 ticks, of which `busy` not idle.
    uint64_t total = 0, idle = 0;
    s.readings.push_back({total, idle});
    for (int busy : {10, 20, 30, 40, 50, 60, 100, 0}) {
        total += 100;
        idle += static_cast<uint64_t>(100 - busy);
        s.readings.push_back({total, idle});
    }
    s.now += 200;
    EXPECT_EQ(s.sampler.Sample(), 0);  // starts the history
    const int means[] = {10, 15, 20, 25, 30, 40, 56, 50};
    for (int mean : means) {
        s.now += 250;
        EXPECT_EQ(s.sampler.Sample(), mean);
    }
}

TEST(CpuLoadSampler, TooSoonGivesTheLastMeanAndReadsNothing) {
    ScriptedSampler s;
    s.readings = {{0, 0}, {100, 20}, {200, 20}};
    EXPECT_EQ(s.sampler.Sample(), 0);  // under 200 ms since the sampler was made
    EXPECT_EQ(s.next, 0u);
    s.now += 200;
    EXPECT_EQ(s.sampler.Sample(), 0);
    s.now += 200;
    EXPECT_EQ(s.sampler.Sample(), 80);
    s.now += 199;
    EXPECT_EQ(s.sampler.Sample(), 80);
    EXPECT_EQ(s.next, 2u);
    s.now += 1;
    EXPECT_EQ(s.sampler.Sample(), 90);  // (80 + 100) / 2
}

TEST(CpuLoadSampler, CountersThatDoNotGrowGiveNoLoad) {
    ScriptedSampler s;
    s.readings = {{1000, 500}, {1000, 500}, {900, 400}, {1100, 900}};
    for (int expected : {0, 0, 0, 0}) {
        s.now += 200;
        EXPECT_EQ(s.sampler.Sample(), expected);
    }
    s.now += 200;
    EXPECT_EQ(s.sampler.Sample(), 0);  // no reading: the last mean
}

// Waits for the worker to leave (it was told to); false if it never does.
bool Ended(const CCpuWatchdog& watchdog) {
    for (int i = 0; i < 30000 && watchdog.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !watchdog.Running();
}

// The watchdog with a scripted load; its pass function ends the run after a
// given number of passes, so every count below is exact.
struct WatchdogRun {
    korvane_test::EventRecorder recorder;
    std::atomic<int> samples{0};
    std::atomic<int> passes{0};
    int load = 0;
    int stopAfter = 0;
    std::function<void(int)> onPass;
    std::unique_ptr<CCpuWatchdog> watchdog;

    WatchdogRun() {
        WatchdogSettings settings;
        settings.sample = [this] {
            ++samples;
            return load;
        };
        settings.pass = [this] {
            const int n = ++passes;
            if (onPass) onPass(n);
            if (n == stopAfter) watchdog->Disable();
        };
        watchdog = std::make_unique<CCpuWatchdog>(recorder, settings);
    }
    // Runs `passes` passes and waits for the worker to end.
    void Run(int16_t limit, int16_t interval, int passCount) {
        stopAfter = passes + passCount;
        watchdog->Enable(limit, interval);
        ASSERT_TRUE(Ended(*watchdog));
    }
};

TEST(CpuWatchdog, SamplesEveryIntervalAndFiresAtOrAboveTheLimit) {
    struct Row {
        int load;
        int16_t limit;
        int16_t interval;
        int passes;
        int samples;
        int events;
    } rows[] = {
        {90, 80, 1000, 30, 5, 5},    // a sample every six passes (1200 ms)
        {80, 80, 1000, 29, 4, 4},    // at the limit fires
        {79, 80, 1000, 30, 5, 0},
        {90, 80, 199, 7, 7, 7},      // below one pass: every pass
        {90, 80, 200, 8, 4, 4},      // exactly one pass: every second pass
        {90, 80, -5, 3, 3, 3},
        {0, 0, 0, 4, 4, 4},          // a limit of 0 fires on every check
        {100, 101, 0, 4, 4, 0},      // above 100 never fires
    };
    for (const Row& row : rows) {
        WatchdogRun run;
        run.load = row.load;
        run.Run(row.limit, row.interval, row.passes);
        EXPECT_EQ(run.samples.load(), row.samples) << row.load << " " << row.limit << " " << row.interval;
        EXPECT_EQ(run.recorder.Count(Note::Cpu), static_cast<size_t>(row.events))
            << row.load << " " << row.limit << " " << row.interval;
        for (const std::string& text : run.recorder.Texts(Note::Cpu)) EXPECT_EQ(text, "1");
    }
}

TEST(CpuWatchdog, ANewLimitCountsFromTheNextSample) {
    WatchdogRun run;
    run.load = 50;
    run.onPass = [&](int n) {
        if (n == 3) run.watchdog->SetLimit(40);
        if (n == 6) run.watchdog->Enable(60, 0);  // while running: only new values
    };
    run.Run(80, 0, 8);
    // Passes 1-3 under 80, 4-6 under 40, 7-8 under 60: a sample each pass.
    EXPECT_EQ(run.samples.load(), 8);
    EXPECT_EQ(run.recorder.Count(Note::Cpu), 3u);
}

TEST(CpuWatchdog, ClosingSendsNothingAndARestartRunsAgain) {
    WatchdogRun run;
    run.load = 100;
    run.recorder.SetClosing(true);
    run.Run(0, 0, 3);
    EXPECT_EQ(run.samples.load(), 3);
    EXPECT_EQ(run.recorder.Events().size(), 0u);
    run.recorder.SetClosing(false);
    run.Run(0, 0, 2);
    EXPECT_EQ(run.recorder.Count(Note::Cpu), 2u);
}

TEST(CpuWatchdog, DisableEndsTheRealPauseAtOnce) {
    // The watchdog's own 200 ms passes, over a scripted load.
    korvane_test::EventRecorder recorder;
    CCpuWatchdog watchdog(recorder, WatchdogSettings{[] { return 100; }, {}});
    recorder.onSend = [&](Note, const std::string&) { watchdog.Disable(); };
    watchdog.Enable(0, 0);
    ASSERT_TRUE(recorder.WaitFor(Note::Cpu, 1));
    ASSERT_TRUE(Ended(watchdog));
    EXPECT_EQ(recorder.Count(Note::Cpu), 1u);
}

TEST(CpuWatchdog, TheProcessSamplerReadsTheMachine) {
    // Samples more than 200 ms apart, each a share of the machine's time.
    CCpuLoadSampler& sampler = SharedCpuLoadSampler();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(210));
        const int load = sampler.Sample();
        EXPECT_GE(load, 0);
        EXPECT_LE(load, 100);
    }
}

}  // namespace
