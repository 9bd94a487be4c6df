// Display commands and display program starts: the command texts byte for
// byte as a pipe server receives them, a start only when nobody listens on the
// screen's pipe (never for a busy pipe or an oversize message), one start per
// screen at a time, children reaped, programs for screens 1 to 256 only, a
// program that ends soon after its start not started again until a growing
// wait has passed, and the launcher that runs starts off the requesting
// thread, delivers the command that found no program (or a busy one) once
// the pipe takes it (the newest per screen, once), and is joined when it
// stops.
#include "server/Service/DisplayPipe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/Event.h"
#include "platform/fs/Paths.h"
#include "platform/net/Pipe.h"
#include "platform/process/Process.h"
#include "server/Utility/SystemConfig.h"

using namespace wall;

namespace fs = std::filesystem;
using platform::PipeSendResult;

namespace {

struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    platform::Event* hold = nullptr;

    static void Receive(void* user, uint8_t* bytes, uint32_t length) {
        auto* inbox = static_cast<Inbox*>(user);
        {
            std::lock_guard<std::mutex> guard(inbox->lock);
            inbox->messages.emplace_back(reinterpret_cast<char*>(bytes), length);
            inbox->changed.notify_all();
        }
        if (inbox->hold != nullptr) inbox->hold->Wait(platform::kInfinite);
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return messages.size() >= count; });
    }
};

template <class Condition>
bool WaitUntil(Condition condition) {
    for (int i = 0; i < 4000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class DisplayPipe : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dorivan-display-pipe-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        host = root / "host";
        fs::create_directories(host);
        ::setenv("DORIVAN_ROOT", (root / "root").c_str(), 1);
        ::setenv("DORIVAN_PIPE_DIR", (root / "pipes").c_str(), 1);
        ::setenv("DORIVAN_REGISTRY", (root / "registry.xml").c_str(), 1);
        ::setenv("DORIVAN_HOST_DIR", host.c_str(), 1);
        // The fake display program records its arguments, one file per
        // start, and stays up without listening, as a real one loading its
        // page does.
        const fs::path program = host / kDisplayProgramName;
        std::ofstream(program) << "#!/bin/sh\n"
                                  "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started-$$.tmp\"\n"
                                  "mv \"$(dirname \"$0\")/started-$$.tmp\" \"$(dirname \"$0\")/started-$$\"\n"
                                  "exec sleep 60 </dev/null >/dev/null 2>&1\n";
        fs::permissions(program, fs::perms::owner_all);
        // Ends seen by earlier tests of this process are forgotten.
        SetDisplayRestartPolicy({});
    }
    void TearDown() override {
        SetDisplayRestartPolicy({});
        // Every fake program started, including those a later start replaced.
        for (const auto& entry : fs::directory_iterator(host)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("started-", 0) == 0) ::kill(std::atoi(name.c_str() + 8), SIGKILL);
        }
        for (int screen : used) {
            const int pid = DisplayProgramPid(screen);
            if (pid > 0) ::kill(pid, SIGKILL);
            EXPECT_TRUE(WaitUntil([&] { return DisplayProgramPid(screen) == 0; }));
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The argument lists of the starts so far.
    std::vector<std::string> Starts() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(host)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("started-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            found.push_back(text.str());
        }
        return found;
    }
    // A write followed by the start that a failed one calls for, as the
    // launcher runs it.
    PipeSendResult SendThenStart(std::string_view command, int screen) {
        used.push_back(screen);
        const PipeSendResult outcome = SendPipeCommand(command, screen);
        if (CallsForStart(outcome)) StartDisplayProgram(host.string(), screen);
        return outcome;
    }

    fs::path root, host;
    std::vector<int> used;
};

TEST_F(DisplayPipe, CommandTextsByteForByte) {
    const std::string screen = "<Screen id=\"3\"><Windows><Window id=\"1\"/></Windows></Screen>";
    struct Row {
        std::string made, expected;
    };
    const Row rows[] = {
        {DisplayCommand::Make(DisplayCommand::kSet, screen, 15), "SET," + screen + ",15"},
        {DisplayCommand::Make(DisplayCommand::kSet, screen, 0), "SET," + screen},
        {DisplayCommand::Make(DisplayCommand::kSet, screen, -4), "SET," + screen},
        {DisplayCommand::Make(DisplayCommand::kUpdate, screen, 1), "UPDATE," + screen + ",1"},
        {DisplayCommand::Make(DisplayCommand::kUpdate, screen), "UPDATE," + screen},
        {DisplayCommand::Make(DisplayCommand::kDelete, "<Screen id=\"3\"><Windows><Window id=\"2\"/></Windows></Screen>"),
         "DELETE,<Screen id=\"3\"><Windows><Window id=\"2\"/></Windows></Screen>"},
        {DisplayCommand::Make(DisplayCommand::kDeleteAll, ""), "DELETEALL,"},
        {DisplayCommand::EnlargeWindow(0), "ENLARGEWINDOW,0"},
        {DisplayCommand::EnlargeWindow(12), "ENLARGEWINDOW,12"},
    };
    EXPECT_EQ(DisplayPipeName(3), "\\\\.\\Pipe\\WallPipe3");
    EXPECT_EQ(DisplayPipeName(256), "\\\\.\\Pipe\\WallPipe256");

    // The pipe server of screen 3 receives exactly these bytes, one message each.
    Inbox inbox;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open(*platform::PipeNameOf(DisplayPipeName(3)), Inbox::Receive, &inbox));
    for (const Row& row : rows) {
        EXPECT_EQ(row.made, row.expected);
        EXPECT_EQ(SendPipeCommand(row.made, 3), PipeSendResult::kSent);
    }
    ASSERT_TRUE(inbox.WaitFor(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(inbox.messages[i], rows[i].expected);
    server.Close();
    EXPECT_TRUE(Starts().empty());
}

TEST_F(DisplayPipe, NobodyListeningStartsTheProgramOnceWithItsArguments) {
    // Waits long enough that no test outlasts one.
    DisplayRestartPolicy patient;
    patient.firstWait = patient.longestWait = std::chrono::hours(1);
    SetDisplayRestartPolicy(patient);
    EXPECT_EQ(SendThenStart("SET,<Screen id=\"3\"/>", 3), PipeSendResult::kNobodyListening);
    const int pid = DisplayProgramPid(3);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    EXPECT_EQ(Starts()[0], "3\n\\\\.\\Pipe\\WallPipe3\n");

    // While it comes up (running, not listening yet), later failed writes
    // start nothing more.
    EXPECT_EQ(SendThenStart("UPDATE,<Screen id=\"3\"/>", 3), PipeSendResult::kNobodyListening);
    EXPECT_EQ(SendThenStart("ENLARGEWINDOW,2", 3), PipeSendResult::kNobodyListening);
    EXPECT_EQ(DisplayProgramPid(3), pid);
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_TRUE(platform::IsSpawnedProcessRunning(pid));

    // It dies without ever listening: it is reaped. Ended this soon after its
    // start, it is taken for a broken display: failed writes start nothing
    // until its wait has passed, and then the next one starts a new one.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return DisplayProgramPid(3) == 0; }));
    EXPECT_FALSE(platform::IsSpawnedProcessRunning(pid));
    EXPECT_EQ(::kill(pid, 0), -1);  // no zombie left
    EXPECT_EQ(SendThenStart("SET,<Screen id=\"3\"/>", 3), PipeSendResult::kNobodyListening);
    EXPECT_EQ(DisplayProgramPid(3), 0);
    EXPECT_EQ(Starts().size(), 1u);
    SetDisplayRestartPolicy({});  // as if the wait were over
    EXPECT_EQ(SendThenStart("SET,<Screen id=\"3\"/>", 3), PipeSendResult::kNobodyListening);
    EXPECT_GT(DisplayProgramPid(3), 0);
    EXPECT_NE(DisplayProgramPid(3), pid);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }));
}

TEST_F(DisplayPipe, TheWaitAfterQuickEndsDoublesUpToAMinute) {
    struct Row {
        int quickExits;
        long long waitMs;
    };
    const Row rows[] = {{0, 0},      {1, 1000},     {2, 2000},     {3, 4000},      {4, 8000},     {5, 16000},
                        {6, 32000},  {7, 60000},    {8, 60000},    {32, 60000},    {-1, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(DisplayRestartWait(row.quickExits).count(), row.waitMs) << row.quickExits;
    }
}

TEST_F(DisplayPipe, AProgramThatEndsAtOnceIsNotStartedInALoop) {
    // This display records its start, one file each, and ends at once.
    std::ofstream(host / kDisplayProgramName) << "#!/bin/sh\n"
                                                 "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ended-$$.tmp\"\n"
                                                 "mv \"$(dirname \"$0\")/ended-$$.tmp\" \"$(dirname \"$0\")/ended-$$\"\n";
    auto ended = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(host)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("ended-", 0) == 0 && name.find(".tmp") == std::string::npos) ++count;
        }
        return count;
    };
    // The first start, then a hundred failed writes after it ended: with a
    // wait longer than the test, none starts it again.
    DisplayRestartPolicy patient;
    patient.firstWait = patient.longestWait = std::chrono::hours(1);
    SetDisplayRestartPolicy(patient);
    EXPECT_EQ(SendThenStart("SET,a", 5), PipeSendResult::kNobodyListening);
    ASSERT_TRUE(WaitUntil([&] { return ended() == 1 && DisplayProgramPid(5) == 0; }));
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(SendThenStart("SET,b", 5), PipeSendResult::kNobodyListening);
        EXPECT_EQ(DisplayProgramPid(5), 0);
    }
    EXPECT_EQ(ended(), 1u);
    // Another screen has a wait of its own.
    used.push_back(6);
    EXPECT_GT(StartDisplayProgram(host.string(), 6), 0);
    ASSERT_TRUE(WaitUntil([&] { return ended() == 2 && DisplayProgramPid(6) == 0; }));

    // A program that ran for longer than counts as soon is started again at
    // once: here every run is long enough.
    DisplayRestartPolicy lenient = patient;
    lenient.quickExit = std::chrono::milliseconds(0);
    SetDisplayRestartPolicy(lenient);
    for (size_t round = 3; round <= 5; ++round) {
        EXPECT_EQ(SendThenStart("SET,c", 5), PipeSendResult::kNobodyListening);
        ASSERT_TRUE(WaitUntil([&] { return ended() == round && DisplayProgramPid(5) == 0; }));
    }
}

TEST_F(DisplayPipe, ConcurrentFailedWritesStartOneProgram) {
    std::vector<std::thread> writers;
    used.push_back(8);
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&] {
            if (CallsForStart(SendPipeCommand("SET,<Screen id=\"8\"/>", 8))) StartDisplayProgram(host.string(), 8);
        });
    }
    for (std::thread& writer : writers) writer.join();
    ASSERT_GT(DisplayProgramPid(8), 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(DisplayPipe, AProgramThatWasReachedAndStoppedListeningIsReplaced) {
    EXPECT_EQ(SendThenStart("SET,a", 7), PipeSendResult::kNobodyListening);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    const int first = DisplayProgramPid(7);
    ASSERT_GT(first, 0);
    // Its pipe comes up and a command reaches it...
    Inbox inbox;
    auto server = std::make_unique<platform::PipeServer>();
    ASSERT_TRUE(server->Open("WallPipe7", Inbox::Receive, &inbox));
    EXPECT_EQ(SendThenStart("SET,b", 7), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    // ...then nobody listens any more while it stays up: the next failed
    // write ends it, and a start follows once the back-off allows.
    server.reset();
    EXPECT_EQ(SendThenStart("SET,c", 7), PipeSendResult::kNobodyListening);
    EXPECT_FALSE(platform::IsSpawnedProcessRunning(first));
    EXPECT_EQ(DisplayProgramPid(7), 0);
    EXPECT_EQ(Starts().size(), 1u);
    SetDisplayRestartPolicy({});  // as if the wait were over
    EXPECT_EQ(SendThenStart("SET,d", 7), PipeSendResult::kNobodyListening);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }));
    EXPECT_NE(DisplayProgramPid(7), first);
}

// A program that stays up and never opens its pipe is ended once its start
// grace is over, before the next is started: however many commands fail,
// each screen has one program at most.
TEST_F(DisplayPipe, AProgramThatNeverOpensItsPipeIsEndedBeforeAnotherStarts) {
    DisplayRestartPolicy quick;
    quick.startGrace = std::chrono::milliseconds(300);
    quick.firstWait = quick.longestWait = std::chrono::milliseconds(0);
    SetDisplayRestartPolicy(quick);
    const int screens[] = {11, 12, 13, 14};
    std::vector<int> started;
    auto liveOf = [&](const std::vector<int>& pids) {
        return std::count_if(pids.begin(), pids.end(), [](int pid) { return platform::IsSpawnedProcessRunning(pid); });
    };
    for (int round = 0; round < 4; ++round) {
        for (int screen : screens) {
            for (int write = 0; write < 3; ++write) {
                EXPECT_EQ(SendThenStart("SET,<Screen/>", screen), PipeSendResult::kNobodyListening);
            }
            const int pid = DisplayProgramPid(screen);
            ASSERT_GT(pid, 0) << "round " << round << " screen " << screen;
            if (std::find(started.begin(), started.end(), pid) == started.end()) started.push_back(pid);
        }
        EXPECT_EQ(liveOf(started), static_cast<long>(std::size(screens))) << "round " << round;
        std::this_thread::sleep_for(2 * quick.startGrace);
    }
    // Each round started a new program per screen and ended the one before.
    EXPECT_EQ(started.size(), 4 * std::size(screens));

    // With a back-off in place, the program ended for not serving its pipe
    // is not followed by another until the wait has passed.
    DisplayRestartPolicy patient = quick;
    patient.firstWait = patient.longestWait = std::chrono::hours(1);
    SetDisplayRestartPolicy(patient);
    std::this_thread::sleep_for(2 * quick.startGrace);
    for (int write = 0; write < 3; ++write) {
        EXPECT_EQ(SendThenStart("SET,<Screen/>", 11), PipeSendResult::kNobodyListening);
    }
    EXPECT_EQ(DisplayProgramPid(11), 0);
    EXPECT_EQ(liveOf(started), static_cast<long>(std::size(screens)) - 1);
}

TEST_F(DisplayPipe, ABusyPipeStartsNothing) {
    Inbox inbox;
    platform::Event hold(true, false);
    inbox.hold = &hold;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe6", Inbox::Receive, &inbox));
    ASSERT_EQ(SendThenStart("SET,first", 6), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    // The program takes nothing more: writers queue until its queue is full.
    PipeSendResult outcome = PipeSendResult::kSent;
    for (int i = 0; i < 1000 && outcome == PipeSendResult::kSent; ++i) {
        outcome = SendThenStart("SET,queued " + std::to_string(i), 6);
    }
    EXPECT_EQ(outcome, PipeSendResult::kBusy);
    EXPECT_EQ(DisplayProgramPid(6), 0);
    hold.Set();
    server.Close();
    EXPECT_TRUE(Starts().empty());
}

TEST_F(DisplayPipe, AnOversizeMessageStartsNothing) {
    const std::string huge = "UPDATE," + std::string(platform::kPipeMessageLimit, 'x');
    // Whether or not a program listens, the message is refused whole.
    EXPECT_EQ(SendThenStart(huge, 9), PipeSendResult::kTooLarge);
    Inbox inbox;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe9", Inbox::Receive, &inbox));
    EXPECT_EQ(SendThenStart(huge, 9), PipeSendResult::kTooLarge);
    // The largest message that fits goes through whole.
    const std::string biggest = huge.substr(0, platform::kPipeMessageLimit);
    EXPECT_EQ(SendThenStart(biggest, 9), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0], biggest);
    server.Close();
    EXPECT_EQ(DisplayProgramPid(9), 0);
    EXPECT_TRUE(Starts().empty());
}

TEST_F(DisplayPipe, ProgramsStartOnlyForScreens1To256) {
    struct Row {
        long long screen;
        PipeSendResult written;  // with nobody listening
    };
    // Screens above 256 are screens like any other for their commands; only
    // their programs are never started.
    const Row rows[] = {{0, PipeSendResult::kFailed},
                        {-1, PipeSendResult::kFailed},
                        {257, PipeSendResult::kNobodyListening},
                        {300, PipeSendResult::kNobodyListening},
                        {2147483648LL, PipeSendResult::kNobodyListening}};
    for (const Row& row : rows) {
        EXPECT_EQ(SendPipeCommand("SET,x", row.screen), row.written) << row.screen;
        EXPECT_EQ(StartDisplayProgram(host.string(), row.screen), 0) << row.screen;
        EXPECT_EQ(DisplayProgramPid(row.screen), 0) << row.screen;
    }
    EXPECT_TRUE(Starts().empty());
    Inbox inbox;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe300", Inbox::Receive, &inbox));
    EXPECT_EQ(SendPipeCommand("SET,y", 300), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0], "SET,y");
    // The bounds themselves are display screens.
    EXPECT_EQ(SendThenStart("SET,z", 1), PipeSendResult::kNobodyListening);
    EXPECT_GT(DisplayProgramPid(1), 0);
    EXPECT_EQ(SendThenStart("SET,z", 256), PipeSendResult::kNobodyListening);
    EXPECT_GT(DisplayProgramPid(256), 0);
}

TEST_F(DisplayPipe, AMissingProgramLeavesNothingBehind) {
    fs::remove(host / kDisplayProgramName);
    EXPECT_EQ(SendThenStart("SET,x", 4), PipeSendResult::kNobodyListening);
    EXPECT_EQ(DisplayProgramPid(4), 0);
    // The next failed write tries again (and fails again, quietly).
    EXPECT_EQ(SendThenStart("SET,x", 4), PipeSendResult::kNobodyListening);
    EXPECT_EQ(DisplayProgramPid(4), 0);
}

// ---- the launcher ----

// A start that waits until the test lets it go, recording each screen.
struct HeldStarts {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<long long> started;
    bool released = false;

    CDisplayLauncher::StartFn Fn() {
        return [this](long long screen) {
            std::unique_lock<std::mutex> guard(lock);
            started.push_back(screen);
            changed.notify_all();
            changed.wait(guard, [this] { return released; });
        };
    }
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return started.size() >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    std::vector<long long> Started() {
        std::lock_guard<std::mutex> guard(lock);
        return started;
    }
};

TEST_F(DisplayPipe, TheLauncherStartsOffTheRequestingThreadOncePerWaitingScreen) {
    SystemConfig config;
    CDisplayLauncher launcher(config);
    HeldStarts held;
    launcher.SetStart(held.Fn());
    // Returns while the start is held: nobody who asks waits for a program.
    launcher.Request(5, PipeSendResult::kNobodyListening);
    ASSERT_TRUE(held.WaitFor(1));
    // Only a pipe nobody listens on calls for a start, and only for a display screen.
    launcher.Request(6, PipeSendResult::kBusy);
    launcher.Request(6, PipeSendResult::kTooLarge);
    launcher.Request(6, PipeSendResult::kFailed);
    launcher.Request(300, PipeSendResult::kNobodyListening);
    launcher.Request(0, PipeSendResult::kNobodyListening);
    // A screen that already waits is queued once; one being started may wait again.
    for (int i = 0; i < 3; ++i) launcher.Request(7, PipeSendResult::kNobodyListening);
    launcher.Request(5, PipeSendResult::kNobodyListening);
    held.Release();
    ASSERT_TRUE(held.WaitFor(3));
    launcher.Stop();
    EXPECT_EQ(held.Started(), (std::vector<long long>{5, 7, 5}));
}

TEST_F(DisplayPipe, StopJoinsTheLauncher) {
    SystemConfig config;
    std::atomic<bool> finished{false};
    {
        CDisplayLauncher launcher(config);
        std::atomic<bool> entered{false};
        // The start ends only once the launcher is told to stop: a Stop that
        // returned before the start ended would find it unfinished.
        launcher.SetStart([&](long long) {
            entered = true;
            while (!launcher.Stopping()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            finished = true;
        });
        launcher.Request(2, PipeSendResult::kNobodyListening);
        ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
        launcher.Request(3, PipeSendResult::kNobodyListening);
        launcher.Stop();
        EXPECT_TRUE(finished.load());
        // Stopped: nothing more is started.
        finished = false;
        launcher.Request(4, PipeSendResult::kNobodyListening);
    }
    EXPECT_FALSE(finished.load());
}

// ---- commands that wait for their screen's program ----

// The pipe server of a display that comes up late: opened by the test once
// the commands are in, as a program opens its pipe once its page stands.
struct LateDisplay {
    Inbox inbox;
    platform::PipeServer server;
    bool Open(int screen) { return server.Open("WallPipe" + std::to_string(screen), Inbox::Receive, &inbox); }
    // The messages before the marker the test writes itself: a command
    // written twice, or one written after it, would show here.
    std::vector<std::string> Before(int screen, const std::string& marker) {
        if (SendPipeCommand(marker, screen) != PipeSendResult::kSent) return {"(marker not sent)"};
        if (!WaitUntil([&] {
                std::lock_guard<std::mutex> guard(inbox.lock);
                return !inbox.messages.empty() && inbox.messages.back() == marker;
            }))
            return {"(marker not received)"};
        std::lock_guard<std::mutex> guard(inbox.lock);
        return std::vector<std::string>(inbox.messages.begin(), inbox.messages.end() - 1);
    }
};

TEST_F(DisplayPipe, TheCommandThatStartsAProgramReachesItOnceItsPipeIsUp) {
    SystemConfig config;
    CDisplayLauncher launcher(config);
    std::atomic<int> starts{0};
    launcher.SetStart([&](long long) { ++starts; });
    EXPECT_EQ(launcher.Send("SET,<Screen id=\"3\"/>,15", 3, true), PipeSendResult::kNobodyListening);
    EXPECT_TRUE(launcher.CommandWaits(3));
    LateDisplay display;
    ASSERT_TRUE(display.Open(3));
    ASSERT_TRUE(display.inbox.WaitFor(1));
    ASSERT_TRUE(WaitUntil([&] { return !launcher.CommandWaits(3); }));
    // Delivered once; the next command goes straight through, after it.
    EXPECT_EQ(launcher.Send("ENLARGEWINDOW,2", 3, true), PipeSendResult::kSent);
    EXPECT_EQ(display.Before(3, "marker"),
              (std::vector<std::string>{"SET,<Screen id=\"3\"/>,15", "ENLARGEWINDOW,2"}));
    launcher.Stop();
    EXPECT_EQ(starts.load(), 0);  // asking for the start stays the caller's
}

TEST_F(DisplayPipe, ACommandThatFindsTheProgramListeningWritesTheWaitingOneFirst) {
    SystemConfig config;
    CDisplayLauncher launcher(config);
    // The launcher's thread is held in the program's start, so it writes
    // nothing again meanwhile.
    std::atomic<bool> starting{false}, release{false};
    launcher.SetStart([&](long long) {
        starting = true;
        while (!release && !launcher.Stopping()) std::this_thread::yield();
    });
    EXPECT_EQ(launcher.Send("SET,<Screen id=\"3\"/>,15", 3, true), PipeSendResult::kNobodyListening);
    launcher.Request(3, PipeSendResult::kNobodyListening);
    ASSERT_TRUE(WaitUntil([&] { return starting.load(); }));
    EXPECT_TRUE(launcher.CommandWaits(3));
    // The program listens now: the next command writes the waiting one, then
    // itself; neither is lost.
    LateDisplay display;
    ASSERT_TRUE(display.Open(3));
    EXPECT_EQ(launcher.Send("ENLARGEWINDOW,4", 3, true), PipeSendResult::kSent);
    EXPECT_FALSE(launcher.CommandWaits(3));
    EXPECT_EQ(display.Before(3, "marker"),
              (std::vector<std::string>{"SET,<Screen id=\"3\"/>,15", "ENLARGEWINDOW,4"}));
    release = true;
    launcher.Stop();
}

TEST_F(DisplayPipe, OfTheCommandsThatWaitForAScreenTheNewestArrivesOnce) {
    SystemConfig config;
    CDisplayLauncher launcher(config);
    // Commands that do not start a program are not kept for a screen that
    // has none coming...
    EXPECT_EQ(launcher.Send("DELETEALL,", 4, false), PipeSendResult::kNobodyListening);
    EXPECT_FALSE(launcher.CommandWaits(4));
    // ...but take the place of one that waits, as every later command does.
    struct Row {
        const char* command;
        bool keptForStart;
    };
    const Row rows[] = {{"SET,first", true}, {"UPDATE,second", true}, {"DELETEALL,", false}, {"SET,newest", true}};
    for (const Row& row : rows) {
        EXPECT_EQ(launcher.Send(row.command, 4, row.keptForStart), PipeSendResult::kNobodyListening) << row.command;
        EXPECT_TRUE(launcher.CommandWaits(4));
    }
    // Screens wait apart from each other; one beyond 256 has no program and
    // keeps nothing.
    EXPECT_EQ(launcher.Send("SET,five", 5, true), PipeSendResult::kNobodyListening);
    EXPECT_EQ(launcher.Send("SET,far", 300, true), PipeSendResult::kNobodyListening);
    EXPECT_FALSE(launcher.CommandWaits(300));
    LateDisplay four, five;
    ASSERT_TRUE(four.Open(4));
    ASSERT_TRUE(five.Open(5));
    ASSERT_TRUE(WaitUntil([&] { return !launcher.CommandWaits(4) && !launcher.CommandWaits(5); }));
    EXPECT_EQ(four.Before(4, "marker"), std::vector<std::string>{"SET,newest"});
    EXPECT_EQ(five.Before(5, "marker"), std::vector<std::string>{"SET,five"});
    launcher.Stop();
}

TEST_F(DisplayPipe, ACommandNotTakenInTimeIsDroppedAndStopDropsTheRest) {
    DisplayRestartPolicy quick;
    quick.startGrace = std::chrono::milliseconds(300);
    SetDisplayRestartPolicy(quick);
    SystemConfig config;
    CDisplayLauncher launcher(config);
    EXPECT_EQ(launcher.Send("SET,late", 6, true), PipeSendResult::kNobodyListening);
    ASSERT_TRUE(WaitUntil([&] { return !launcher.CommandWaits(6); }));
    LateDisplay six;
    ASSERT_TRUE(six.Open(6));
    EXPECT_EQ(six.Before(6, "marker"), std::vector<std::string>{});

    SetDisplayRestartPolicy({});
    EXPECT_EQ(launcher.Send("SET,stopped", 7, true), PipeSendResult::kNobodyListening);
    launcher.Stop();
    EXPECT_FALSE(launcher.CommandWaits(7));
    // Stopped: written once, kept no more.
    EXPECT_EQ(launcher.Send("SET,after", 7, true), PipeSendResult::kNobodyListening);
    EXPECT_FALSE(launcher.CommandWaits(7));
    LateDisplay seven;
    ASSERT_TRUE(seven.Open(7));
    EXPECT_EQ(seven.Before(7, "marker"), std::vector<std::string>{});
}

TEST_F(DisplayPipe, ACommandToABusyProgramArrivesOnceItReadsAgain) {
    Inbox inbox;
    platform::Event hold(true, false);
    inbox.hold = &hold;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe8", Inbox::Receive, &inbox));
    SystemConfig config;
    CDisplayLauncher launcher(config);
    ASSERT_EQ(launcher.Send("SET,first", 8, true), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    // The program takes nothing more for now: writers queue in its backlog
    // until it is full; the command that finds it full waits, and so do the
    // later ones, newest first.
    PipeSendResult outcome = PipeSendResult::kSent;
    int queued = 0;
    for (; queued < 1000 && outcome == PipeSendResult::kSent; ++queued)
        outcome = launcher.Send("SET,queued " + std::to_string(queued), 8, true);
    ASSERT_EQ(outcome, PipeSendResult::kBusy);
    EXPECT_TRUE(launcher.CommandWaits(8));
    EXPECT_EQ(launcher.Send("SET,newest", 8, false), PipeSendResult::kBusy);
    hold.Set();
    ASSERT_TRUE(WaitUntil([&] { return !launcher.CommandWaits(8); }));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(inbox.lock);
        return !inbox.messages.empty() && inbox.messages.back() == "SET,newest";
    }));
    std::lock_guard<std::mutex> guard(inbox.lock);
    // Everything the backlog took, in order, then the newest once.
    ASSERT_EQ(inbox.messages.size(), static_cast<size_t>(queued + 1));
    for (int i = 1; i < queued; ++i) EXPECT_EQ(inbox.messages[i], "SET,queued " + std::to_string(i - 1));
    EXPECT_EQ(DisplayProgramPid(8), 0);
    server.Close();
}

TEST_F(DisplayPipe, AnEndByItselfWithStatus0OrAskedForIsNoCallForAStartAgain) {
    // Wait statuses as the reaper hands them over: exit code in the second
    // byte, or the signal that ended the program.
    struct Row {
        int waitStatus;
        bool again;
    } rows[] = {
        {0, false},               // left its monitor, or its window was closed
        {1 << 8, true},           // gave up: its pipe stopped, no monitor, no display
        {3 << 8, true},
        {SIGKILL, true},          // killed
        {SIGSEGV | 0x80, true},   // crashed, with a core
        {SIGABRT, true},
        {SIGTERM, false},         // asked to end, by a session that stops or a user
        {SIGINT, false},
        {SIGHUP, false},
        {-1, true},               // reaped by someone else: not known
    };
    for (const Row& row : rows) EXPECT_EQ(DisplayEndCallsForStart(row.waitStatus), row.again) << row.waitStatus;
}

// What the launcher tells of a screen's program, in order.
struct ProgramStates {
    std::mutex lock;
    std::vector<std::pair<long long, bool>> told;
    CDisplayLauncher::ProgramStateFn Fn() {
        return [this](long long screen, bool running) {
            std::lock_guard<std::mutex> guard(lock);
            told.emplace_back(screen, running);
        };
    }
    std::vector<std::pair<long long, bool>> Told() {
        std::lock_guard<std::mutex> guard(lock);
        return told;
    }
};

TEST_F(DisplayPipe, AProgramThatEndsUnaskedIsStartedAgainWithoutACommand) {
    // This display stays up until the test writes the status it is to end
    // with into "end-<pid>".
    std::ofstream(host / kDisplayProgramName)
        << "#!/bin/sh\n"
           "here=\"$(dirname \"$0\")\"\n"
           "printf '%s\\n' \"$@\" > \"$here/started-$$.tmp\"\n"
           "mv \"$here/started-$$.tmp\" \"$here/started-$$\"\n"
           "while [ ! -s \"$here/end-$$\" ]; do sleep 0.02; done\n"
           "exit \"$(cat \"$here/end-$$\")\"\n";
    DisplayRestartPolicy quick;
    quick.firstWait = std::chrono::milliseconds(100);
    SetDisplayRestartPolicy(quick);
    SystemConfig config;
    config.hostFolder = host.string();
    auto launcher = std::make_unique<CDisplayLauncher>(config);
    ProgramStates states;
    launcher->SetProgramState(states.Fn());
    const int screen = 9;
    used.push_back(screen);
    auto toldFor = [&](size_t count) { return WaitUntil([&] { return states.Told().size() == count; }); };
    auto endWith = [&](int pid, int status) {
        std::ofstream(host / ("end-" + std::to_string(pid))) << status;
    };

    launcher->Request(screen, SendPipeCommand("SET,a", screen));
    ASSERT_TRUE(toldFor(1));
    const int first = DisplayProgramPid(screen);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));  // it has come up

    // Killed, or ended with an error: started again, with no command, after
    // the wait of a quick end; each is told.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(toldFor(3)) << states.Told().size();
    const int second = DisplayProgramPid(screen);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    endWith(second, 1);
    ASSERT_TRUE(toldFor(5)) << states.Told().size();
    const int third = DisplayProgramPid(screen);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, second);
    EXPECT_EQ(states.Told(), (std::vector<std::pair<long long, bool>>{
                                 {screen, true}, {screen, false}, {screen, true}, {screen, false}, {screen, true}}));
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 3; })) << Starts().size();

    // Ended by itself with status 0 (its window left its monitor): told,
    // not started again.
    endWith(third, 0);
    ASSERT_TRUE(toldFor(6));
    EXPECT_EQ(states.Told().back(), std::make_pair(static_cast<long long>(screen), false));
    EXPECT_FALSE(launcher->RestartWaits(screen));
    EXPECT_EQ(DisplayProgramPid(screen), 0);

    // A start again that waits when the launcher stops never comes, and a
    // program that ends after the stop tells nobody and starts nothing.
    DisplayRestartPolicy patient;
    patient.firstWait = patient.longestWait = std::chrono::hours(1);
    SetDisplayRestartPolicy(patient);
    launcher->Request(screen, SendPipeCommand("SET,b", screen));
    ASSERT_TRUE(toldFor(7));
    const int fourth = DisplayProgramPid(screen);
    ASSERT_GT(fourth, 0);
    endWith(fourth, 2);
    ASSERT_TRUE(toldFor(8));
    EXPECT_TRUE(launcher->RestartWaits(screen));
    launcher->Request(11, SendPipeCommand("SET,c", 11));
    used.push_back(11);
    ASSERT_TRUE(toldFor(9));
    const int other = DisplayProgramPid(11);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 5; }));
    launcher->Stop();
    EXPECT_FALSE(launcher->RestartWaits(screen));
    ASSERT_EQ(::kill(other, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return DisplayProgramPid(11) == 0; }));
    launcher.reset();
    EXPECT_EQ(states.Told().size(), 9u);
    EXPECT_EQ(Starts().size(), 5u);
    EXPECT_EQ(DisplayProgramPid(screen), 0);
}

TEST_F(DisplayPipe, TheLauncherStartsTheProgramOfTheHostFolder) {
    SystemConfig config;
    config.hostFolder = host.string();
    CDisplayLauncher launcher(config);
    used.push_back(12);
    launcher.Request(12, SendPipeCommand("SET,<Screen id=\"12\"/>", 12));
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    EXPECT_EQ(Starts()[0], "12\n\\\\.\\Pipe\\WallPipe12\n");
    EXPECT_GT(DisplayProgramPid(12), 0);
}

}  // namespace
