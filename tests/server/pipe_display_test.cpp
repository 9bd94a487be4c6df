// Display commands and display program starts: the command texts byte for
// byte as a pipe server receives them, a start only when nobody listens on the
// screen's pipe (never for a busy pipe or an oversize message), one start per
// screen at a time, children reaped, and screen ids from 1 to 256 only.
#include "server/Service/DisplayPipe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Pipe.h"
#include "platform/Process.h"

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
    }
    void TearDown() override {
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
    // A failed write followed by the start that the routes ask for.
    int SendThenStart(std::string_view command, int screen, PipeSendResult* outcome = nullptr) {
        used.push_back(screen);
        const int sent = SendPipeCommand(command, screen, outcome);
        if (!sent) StartDisplayProgram(host.string(), screen);
        return sent;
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
        PipeSendResult outcome = PipeSendResult::kFailed;
        EXPECT_EQ(SendPipeCommand(row.made, 3, &outcome), 1);
        EXPECT_EQ(outcome, PipeSendResult::kSent);
    }
    ASSERT_TRUE(inbox.WaitFor(std::size(rows)));
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(inbox.messages[i], rows[i].expected);
    server.Close();
    EXPECT_TRUE(Starts().empty());
}

TEST_F(DisplayPipe, NobodyListeningStartsTheProgramOnceWithItsArguments) {
    PipeSendResult outcome = PipeSendResult::kSent;
    EXPECT_EQ(SendThenStart("SET,<Screen id=\"3\"/>", 3, &outcome), 0);
    EXPECT_EQ(outcome, PipeSendResult::kNobodyListening);
    const int pid = DisplayProgramPid(3);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    EXPECT_EQ(Starts()[0], "3\n\\\\.\\Pipe\\WallPipe3\n");

    // While it comes up (running, not listening yet), later failed writes
    // start nothing more.
    EXPECT_EQ(SendThenStart("UPDATE,<Screen id=\"3\"/>", 3), 0);
    EXPECT_EQ(SendThenStart("ENLARGEWINDOW,2", 3), 0);
    EXPECT_EQ(DisplayProgramPid(3), pid);
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_TRUE(platform::IsSpawnedProcessRunning(pid));

    // It dies without ever listening: it is reaped, and the next failed write
    // starts a new one.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return DisplayProgramPid(3) == 0; }));
    EXPECT_FALSE(platform::IsSpawnedProcessRunning(pid));
    EXPECT_EQ(::kill(pid, 0), -1);  // no zombie left
    EXPECT_EQ(SendThenStart("SET,<Screen id=\"3\"/>", 3), 0);
    EXPECT_GT(DisplayProgramPid(3), 0);
    EXPECT_NE(DisplayProgramPid(3), pid);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }));
}

TEST_F(DisplayPipe, ConcurrentFailedWritesStartOneProgram) {
    std::vector<std::thread> writers;
    used.push_back(8);
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&] {
            if (!SendPipeCommand("SET,<Screen id=\"8\"/>", 8)) StartDisplayProgram(host.string(), 8);
        });
    }
    for (std::thread& writer : writers) writer.join();
    ASSERT_GT(DisplayProgramPid(8), 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    EXPECT_EQ(Starts().size(), 1u);
}

TEST_F(DisplayPipe, AProgramThatWasReachedAndStoppedListeningIsReplaced) {
    EXPECT_EQ(SendThenStart("SET,a", 7), 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    // Its pipe comes up and a command reaches it...
    Inbox inbox;
    auto server = std::make_unique<platform::PipeServer>();
    ASSERT_TRUE(server->Open("WallPipe7", Inbox::Receive, &inbox));
    EXPECT_EQ(SendThenStart("SET,b", 7), 1);
    ASSERT_TRUE(inbox.WaitFor(1));
    // ...then nobody listens any more: the next failed write starts anew.
    server.reset();
    EXPECT_EQ(SendThenStart("SET,c", 7), 0);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }));
}

TEST_F(DisplayPipe, ABusyPipeStartsNothing) {
    Inbox inbox;
    platform::Event hold(true, false);
    inbox.hold = &hold;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe6", Inbox::Receive, &inbox));
    ASSERT_EQ(SendThenStart("SET,first", 6), 1);
    ASSERT_TRUE(inbox.WaitFor(1));
    // The program takes nothing more: writers queue until its queue is full.
    PipeSendResult outcome = PipeSendResult::kSent;
    for (int i = 0; i < 1000 && outcome == PipeSendResult::kSent; ++i) {
        SendThenStart("SET,queued " + std::to_string(i), 6, &outcome);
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
    PipeSendResult outcome = PipeSendResult::kSent;
    EXPECT_EQ(SendThenStart(huge, 9, &outcome), 0);
    EXPECT_EQ(outcome, PipeSendResult::kTooLarge);
    Inbox inbox;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe9", Inbox::Receive, &inbox));
    EXPECT_EQ(SendThenStart(huge, 9, &outcome), 0);
    EXPECT_EQ(outcome, PipeSendResult::kTooLarge);
    // The largest message that fits goes through whole.
    const std::string biggest = huge.substr(0, platform::kPipeMessageLimit);
    EXPECT_EQ(SendThenStart(biggest, 9), 1);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0], biggest);
    server.Close();
    EXPECT_EQ(DisplayProgramPid(9), 0);
    EXPECT_TRUE(Starts().empty());
}

TEST_F(DisplayPipe, ScreenIdsOutsideOneTo256AreRefused) {
    for (int screen : {0, -1, 257, 1000000}) {
        PipeSendResult outcome = PipeSendResult::kSent;
        EXPECT_EQ(SendPipeCommand("SET,x", screen, &outcome), 0) << screen;
        EXPECT_EQ(outcome, PipeSendResult::kFailed) << screen;
        StartDisplayProgram(host.string(), screen);
        EXPECT_EQ(DisplayProgramPid(screen), 0);
    }
    EXPECT_TRUE(Starts().empty());
    // The bounds themselves are screens.
    Inbox inbox;
    platform::PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe256", Inbox::Receive, &inbox));
    EXPECT_EQ(SendPipeCommand("SET,y", 256), 1);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(SendThenStart("SET,z", 1), 0);
    EXPECT_GT(DisplayProgramPid(1), 0);
}

TEST_F(DisplayPipe, AMissingProgramLeavesNothingBehind) {
    fs::remove(host / kDisplayProgramName);
    EXPECT_EQ(SendThenStart("SET,x", 4), 0);
    EXPECT_EQ(DisplayProgramPid(4), 0);
    // The next failed write tries again (and fails again, quietly).
    EXPECT_EQ(SendThenStart("SET,x", 4), 0);
    EXPECT_EQ(DisplayProgramPid(4), 0);
}

}  // namespace
