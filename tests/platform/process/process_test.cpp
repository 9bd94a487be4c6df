// Program start: arguments reach the child verbatim (no shell sees them), the
// environment is inherited, our descriptors and blocked signals are not, and
// every child is reaped without touching the SIGCHLD disposition.
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFolder.h"

namespace {

using namespace platform;
using testing_support::TestFolder;

struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    int pid = 0;
    int status = 0;

    ProcessExitFn Fn() {
        return [this](int ended, int endStatus) {
            std::lock_guard<std::mutex> guard(lock);
            pid = ended;
            status = endStatus;
            changed.notify_all();
        };
    }
    bool Wait() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return pid != 0; });
    }
};

std::string WriteScript(const std::string& folder, const std::string& name, const std::string& body) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
    TestFolder folder;
    const std::string out = folder.path + "/args";
    setenv("PROCESS_TEST_OUT", out.c_str(), 1);
    // The script writes each argument followed by a NUL byte, to the file the
    // inherited environment names.
    const std::string script =
        WriteScript(folder.path, "record args", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$PROCESS_TEST_OUT\"\n");
    const std::vector<std::string> arguments = {
        "3", "\\\\.\\Pipe\\WallPipe3", "two words", "$(touch " + folder.path + "/pwned)",
        "a;b|c&d>e", "'single\" double", "*", "", "back`tick`"};
    Ended ended;
    const int pid = SpawnProcess(script, arguments, ended.Fn());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ended.Wait());
    EXPECT_EQ(ended.pid, pid);
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);

    std::string expected;
    for (const std::string& argument : arguments) expected += argument + '\0';
    EXPECT_EQ(ReadAll(out), expected);
    EXPECT_NE(access((folder.path + "/pwned").c_str(), F_OK), 0);
}

TEST(Process, ChildrenAreReapedWithTheirStatus) {
    TestFolder folder;
    const std::string script = WriteScript(folder.path, "exit3", "exit 3\n");
    struct sigaction before {};
    sigaction(SIGCHLD, nullptr, &before);

    Ended ended;
    const int pid = SpawnProcess(script, {}, ended.Fn());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ended.Wait());
    ASSERT_TRUE(WIFEXITED(ended.status));
    EXPECT_EQ(WEXITSTATUS(ended.status), 3);
    EXPECT_EQ(DescribeProcessEnd(ended.status).kind, ProcessEnd::Kind::kExited);
    EXPECT_EQ(DescribeProcessEnd(ended.status).number, 3);
    // Reaped by someone else: nothing is known of the end.
    EXPECT_EQ(DescribeProcessEnd(-1).kind, ProcessEnd::Kind::kUnknown);
    EXPECT_FALSE(IsSpawnedProcessRunning(pid));
    // Reaped already: no zombie is left for anybody to collect.
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(kill(pid, 0), -1);

    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

TEST(Process, ManyChildrenAreAllReaped) {
    TestFolder folder;
    const std::string script = WriteScript(folder.path, "quick", "exit 0\n");
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    std::vector<int> pids;
    for (int i = 0; i < 20; ++i) {
        const int pid = SpawnProcess(script, {std::to_string(i)}, [&](int, int) {
            std::lock_guard<std::mutex> guard(lock);
            ++count;
            changed.notify_all();
        });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return count == 20; }));
    for (int pid : pids) EXPECT_FALSE(IsSpawnedProcessRunning(pid));
}

// The line of /proc/<pid>/status that starts with `key`.
std::string StatusLine(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return line;
    }
    return {};
}

TEST(Process, BlockedSignalsIgnoredSignalsAndDescriptorsAreNotInherited) {
    // A descriptor opened without close-on-exec, SIGTERM blocked and SIGPIPE
    // ignored, as the host program has them for its own sigwait.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_GE(dup2(leaked, 57), 0);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old);
    struct sigaction ignore {}, oldPipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &oldPipe);

    Ended ended;
    const int pid = SpawnProcess("/bin/sleep", {"30"}, ended.Fn());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    close(57);
    close(leaked);
    ASSERT_GT(pid, 0);
    // The start returns once the program runs, so this is sleep's own state.
    EXPECT_EQ(StatusLine(pid, "SigBlk:"), "SigBlk:\t0000000000000000");
    // (glibc keeps its two internal real-time signals out of the defaults.)
    const unsigned long long ignored = std::stoull(StatusLine(pid, "SigIgn:").substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u);
    // The program may still hold a file of its own start-up (its locale) for
    // a moment; an inherited descriptor would stay, so look until it settles.
    std::vector<std::string> descriptors;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        descriptors.clear();
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            descriptors.push_back(entry.path().filename().string());
        }
        if (descriptors.size() <= 3u) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), "57"), 0);
    EXPECT_LE(descriptors.size(), 3u);
    EXPECT_TRUE(IsSpawnedProcessRunning(pid));

    // SIGTERM is not blocked in the child: it ends it.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(ended.Wait());
    ASSERT_TRUE(WIFSIGNALED(ended.status));
    EXPECT_EQ(WTERMSIG(ended.status), SIGTERM);
}

TEST(Process, AMissingProgramIsAnError) {
    TestFolder folder;
    const size_t before = SpawnedProcessCount();
    errno = 0;
    EXPECT_EQ(SpawnProcess(folder.path + "/no such program", {"1"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(SpawnProcess("", {}), -1);
    EXPECT_EQ(SpawnedProcessCount(), before);
}

// A program that obeys SIGTERM ends with it; one that ignores it is killed
// once the grace has passed. Either way it has been reaped when the call
// returns, and its exit function sees the signal that ended it.
TEST(Process, EndingAProgramTermsThenKills) {
    TestFolder folder;
    // The grace of a program that obeys is generous: a loaded machine may be
    // slow to run it to its end, and the call returns as soon as it has ended.
    struct Row {
        const char* name;
        const char* body;
        int signal;
        std::chrono::milliseconds grace;
    } rows[] = {
        {"obeys", "touch \"$0.ready\"\nexec sleep 60\n", SIGTERM, std::chrono::seconds(60)},
        // An ignored signal stays ignored across exec.
        {"ignores", "trap '' TERM\ntouch \"$0.ready\"\nexec sleep 60\n", SIGKILL, std::chrono::milliseconds(500)},
    };
    for (const Row& row : rows) {
        Ended ended;
        const int pid = SpawnProcess(WriteScript(folder.path, row.name, row.body), {}, ended.Fn());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(IsSpawnedProcessRunning(pid));
        // Once the shell has come this far, its trap is in place.
        const std::string ready = folder.path + "/" + row.name + ".ready";
        for (int i = 0; i < 2000 && !std::filesystem::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(std::filesystem::exists(ready)) << row.name;
        EXPECT_TRUE(EndSpawnedProcess(pid, row.grace)) << row.name;
        EXPECT_FALSE(IsSpawnedProcessRunning(pid)) << row.name;
        EXPECT_EQ(kill(pid, 0), -1) << row.name;  // reaped, no zombie
        ASSERT_TRUE(ended.Wait());
        ASSERT_TRUE(WIFSIGNALED(ended.status)) << row.name;
        EXPECT_EQ(WTERMSIG(ended.status), row.signal) << row.name;
        EXPECT_EQ(DescribeProcessEnd(ended.status).kind, ProcessEnd::Kind::kSignalled) << row.name;
        EXPECT_EQ(DescribeProcessEnd(ended.status).number, row.signal) << row.name;
        EXPECT_EQ(DescribeProcessEnd(ended.status).endAsked, row.signal == SIGTERM) << row.name;
        // Gone: a second end finds nothing to end.
        EXPECT_FALSE(EndSpawnedProcess(pid, std::chrono::milliseconds(10))) << row.name;
    }
    EXPECT_FALSE(EndSpawnedProcess(0, std::chrono::milliseconds(10)));
    EXPECT_FALSE(EndSpawnedProcess(getpid(), std::chrono::milliseconds(10)));  // not a child of ours
}

}  // namespace
