// The program's surroundings: shared libraries and their symbols, the stop
// signals, SIGPIPE and the descriptor limit.
#include "platform/process/Host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(SharedLibrary, FindsAndCallsAnExportedFunction) {
    platform::SharedLibrary library;
    ASSERT_TRUE(library.Load("libm.so.6")) << library.Error();
    EXPECT_TRUE(library.IsLoaded());
    auto root = library.Find<double (*)(double)>("sqrt");
    ASSERT_NE(root, nullptr) << library.Error();
    EXPECT_EQ(root(81.0), 9.0);
    EXPECT_EQ(library.Error(), "");

    // A missing symbol says which; the library stays usable.
    EXPECT_EQ(library.Symbol("no_such_symbol_here"), nullptr);
    EXPECT_NE(library.Error().find("no_such_symbol_here"), std::string::npos) << library.Error();
    EXPECT_NE(library.Symbol("cbrt"), nullptr);

    // Moved, the handle goes with it.
    platform::SharedLibrary moved(std::move(library));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_EQ(library.Symbol("sqrt"), nullptr);
    EXPECT_FALSE(library.Error().empty());
    EXPECT_NE(moved.Symbol("sqrt"), nullptr);
}

TEST(SharedLibrary, LoadFailureGivesTheLoadersText) {
    platform::SharedLibrary library;
    EXPECT_FALSE(library.Load("/nonexistent/folder/libnothing.so"));
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_NE(library.Error().find("/nonexistent/folder/libnothing.so"), std::string::npos) << library.Error();

    // A file that is no library.
    char pattern[] = "/tmp/dorivan-host-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path fake = fs::path(pattern) / "libfake.so";
    std::ofstream(fake) << "not an ELF file";
    EXPECT_FALSE(library.Load(fake.string()));
    EXPECT_FALSE(library.Error().empty());
    fs::remove_all(pattern);
}

// The signals restored to what they were when the test began.
class StopSignals : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0); }
    void TearDown() override {
        // Nothing may stay pending once they are unblocked.
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM));
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    sigset_t before;
};

TEST_P(StopSignals, WaitReturnsTheSignalThatCame) {
    ASSERT_EQ(platform::BlockStopSignals(), 0);
    // Aimed at this thread, so no other thread of the test program can take it.
    ASSERT_EQ(pthread_kill(pthread_self(), GetParam()), 0);
    int which = 0;
    EXPECT_EQ(platform::WaitForStopSignal(&which), 0);
    EXPECT_EQ(which, GetParam());
}

TEST_P(StopSignals, ThreadsStartedAfterwardsKeepThemBlocked) {
    ASSERT_EQ(platform::BlockStopSignals(), 0);
    std::optional<bool> blocked;
    std::thread([&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, GetParam()) == 1;
    }).join();
    EXPECT_EQ(blocked, true);
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StopSignals, ::testing::Values(SIGINT, SIGTERM));

// A write to a socket whose peer has gone, without MSG_NOSIGNAL: 0 when it
// failed with EPIPE and the process lived on.
int WriteToClosedPeer() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 3;
    ::close(pair[1]);
    const ssize_t written = ::write(pair[0], "x", 1);
    return written == -1 && errno == EPIPE ? 0 : 1;
}

TEST(HostDeathTest, BrokenPipeKillsUnlessIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WriteToClosedPeer()), ::testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EXIT(std::_Exit(platform::IgnoreBrokenPipe() == 0 ? WriteToClosedPeer() : 2), ::testing::ExitedWithCode(0),
                "");
}

// A fatal signal, sent from outside or made by the code, writes its line and
// still ends the process by that signal. The sanitizers report SIGSEGV,
// SIGBUS and SIGFPE themselves (and end with their own status), so those
// are checked for the line alone.
TEST(HostDeathTest, AFatalSignalIsToldAndStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int number;
        const char* line;
        bool sanitizerTakesIt;
    };
    const Case cases[] = {{SIGABRT, "host_test: ended by SIGABRT\n", false},
                          {SIGILL, "host_test: ended by SIGILL\n", false},
                          {SIGSEGV, "host_test: ended by SIGSEGV\n", true},
                          {SIGBUS, "host_test: ended by SIGBUS\n", true},
                          {SIGFPE, "host_test: ended by SIGFPE\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto sent = [&] {
            if (platform::ReportFatalSignals("host_test") != 0) std::_Exit(2);
            ::kill(::getpid(), c.number);
            std::_Exit(3);  // not reached: the signal ends the process
        };
        if (c.sanitizerTakesIt) EXPECT_DEATH(sent(), c.line);
        else EXPECT_EXIT(sent(), ::testing::KilledBySignal(c.number), c.line);
    }
    // A fault of the code itself: the line, then the fault as before (the
    // default or the sanitizer's report).
    EXPECT_DEATH(
        {
            if (platform::ReportFatalSignals("host_test") != 0) std::_Exit(2);
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) std::_Exit(4);
            *static_cast<volatile int*>(page) = 1;
            std::_Exit(3);
        },
        "host_test: ended by SIGSEGV\n");
    // A program that never asked: no line.
    EXPECT_EXIT(::raise(SIGILL), ::testing::KilledBySignal(SIGILL), "^$");
}

// The soft limit the call should reach from a hard limit.
rlim_t Ceiling(rlim_t hard) {
    if (hard != RLIM_INFINITY) return hard;
    unsigned long open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> open;
    return open;
}

TEST(Host, DescriptorLimitRisesToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    uint64_t reached = 0;
    EXPECT_EQ(platform::RaiseDescriptorLimit(&reached), 0);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, Ceiling(before.rlim_max));
    EXPECT_EQ(reached, now.rlim_cur);
    EXPECT_EQ(now.rlim_max, before.rlim_max);
    // Already there: nothing changes, and the call still says where it stands.
    EXPECT_EQ(platform::RaiseDescriptorLimit(&reached), 0);
    EXPECT_EQ(reached, now.rlim_cur);
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Host, OpenDescriptorCountFollowsOpensAndCloses) {
    const uint64_t before = platform::OpenDescriptorCount();
    ASSERT_GT(before, 0u);  // standard input, output and error at least
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(platform::OpenDescriptorCount(), before + 2);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(platform::OpenDescriptorCount(), before);
}

TEST(HostDeathTest, DescriptorLimitStopsAtALoweredHardLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: a hard limit once lowered cannot come back up without privilege.
    auto child = [] {
        rlimit limit{};
        limit.rlim_cur = 50;
        limit.rlim_max = 200;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        uint64_t reached = 0;
        if (platform::RaiseDescriptorLimit(&reached) != 0) return 4;
        getrlimit(RLIMIT_NOFILE, &limit);
        return reached == 200 && limit.rlim_cur == 200 && limit.rlim_max == 200 ? 0 : 1;
    };
    EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
