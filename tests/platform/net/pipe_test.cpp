// Named pipes: whole messages in order, the writer's distinct outcomes, the
// message size limit, stale socket files, strangers turned away, and the
// notice when serving stops on its own.
#include "platform/net/Pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFolder.h"
#include "platform/sync/Event.h"
#include "platform/fs/Paths.h"

namespace {

using namespace platform;
using testing_support::TestFolder;

struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    Event* hold = nullptr;  // when set, the first message waits for it
    void* stopNotice = nullptr;

    static void Receive(void* user, uint8_t* bytes, uint32_t length) {
        auto* inbox = static_cast<Inbox*>(user);
        bytes[length] = 0;  // the room for a terminator is there
        {
            std::lock_guard<std::mutex> guard(inbox->lock);
            inbox->messages.emplace_back(reinterpret_cast<char*>(bytes), length);
            inbox->changed.notify_all();
        }
        if (inbox->hold != nullptr) inbox->hold->Wait(kInfinite);
    }

    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return messages.size() >= count; });
    }
};

struct StopNotice {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> reasons;

    static void Stopped(void* user, const char* why) {
        auto* inbox = static_cast<Inbox*>(user);
        auto* notice = static_cast<StopNotice*>(inbox->stopNotice);
        std::lock_guard<std::mutex> guard(notice->lock);
        notice->reasons.emplace_back(why);
        notice->changed.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return !reasons.empty(); });
    }
};

TEST(Pipe, ARemovedSocketFileStopsServingWithANotice) {
    TestFolder folder;
    Inbox inbox;
    StopNotice notice;
    inbox.stopNotice = &notice;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe4", Inbox::Receive, &inbox, StopNotice::Stopped));
    EXPECT_TRUE(server.IsServing());
    EXPECT_EQ(SendPipeMessage("WallPipe4", "SET,a"), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));

    // Writers find the name no more: the server cannot be reached and says so.
    ASSERT_EQ(unlink(PipePath("WallPipe4").c_str()), 0);
    ASSERT_TRUE(notice.Wait());
    EXPECT_NE(notice.reasons[0].find("socket file"), std::string::npos);
    EXPECT_FALSE(server.IsServing());
    EXPECT_TRUE(server.IsOpen());
    EXPECT_EQ(SendPipeMessage("WallPipe4", "SET,b"), PipeSendResult::kNobodyListening);

    // A new server takes the name; closing the stopped one leaves it alone.
    Inbox second;
    PipeServer next;
    ASSERT_TRUE(next.Open("WallPipe4", Inbox::Receive, &second));
    server.Close();
    EXPECT_EQ(SendPipeMessage("WallPipe4", "SET,c"), PipeSendResult::kSent);
    ASSERT_TRUE(second.WaitFor(1));
    EXPECT_EQ(second.messages[0], "SET,c");
    std::lock_guard<std::mutex> guard(notice.lock);
    EXPECT_EQ(notice.reasons.size(), 1u);
    EXPECT_EQ(inbox.messages.size(), 1u);
}

TEST(Pipe, CloseGivesNoStopNotice) {
    TestFolder folder;
    Inbox inbox;
    StopNotice notice;
    inbox.stopNotice = &notice;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe5", Inbox::Receive, &inbox, StopNotice::Stopped));
    server.Close();
    EXPECT_FALSE(server.IsServing());
    std::lock_guard<std::mutex> guard(notice.lock);
    EXPECT_TRUE(notice.reasons.empty());
}

TEST(Pipe, PipeNameOfTable) {
    EXPECT_EQ(PipeNameOf("\\\\.\\Pipe\\WallPipe3").value(), "WallPipe3");
    EXPECT_EQ(PipeNameOf("\\\\.\\PIPE\\WallServerPipe").value(), "WallServerPipe");
    EXPECT_FALSE(PipeNameOf("WallPipe3").has_value());
    EXPECT_FALSE(PipeNameOf("\\\\.\\Pipe\\").has_value());
    EXPECT_FALSE(PipeNameOf("\\\\.\\Pipe\\a/b").has_value());
    EXPECT_FALSE(PipeNameOf("\\\\.\\Pipe\\..").has_value());
    EXPECT_FALSE(IsValidPipeName(""));
    EXPECT_TRUE(IsValidPipeName("WallPipe12"));
}

TEST(Pipe, MessagesArriveWholeAndInOrder) {
    TestFolder folder;
    Inbox inbox;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe3", Inbox::Receive, &inbox));
    struct stat info {};
    ASSERT_EQ(stat(PipePath("WallPipe3").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));

    const std::string first = "SET,<Screen id=\"3\"><Windows/></Screen>,15";
    EXPECT_EQ(SendPipeMessage("WallPipe3", first), PipeSendResult::kSent);
    EXPECT_EQ(SendPipeMessage("WallPipe3", "DELETEALL,"), PipeSendResult::kSent);
    std::string biggest(kPipeMessageLimit, 'u');
    biggest.replace(0, 7, "UPDATE,");
    EXPECT_EQ(SendPipeMessage("WallPipe3", biggest), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(3));
    EXPECT_EQ(inbox.messages[0], first);
    EXPECT_EQ(inbox.messages[1], "DELETEALL,");
    EXPECT_EQ(inbox.messages[2], biggest);

    server.Close();
    server.Close();
    EXPECT_NE(stat(PipePath("WallPipe3").c_str(), &info), 0);  // the socket file is gone
    EXPECT_EQ(SendPipeMessage("WallPipe3", "DELETEALL,"), PipeSendResult::kNobodyListening);
    EXPECT_EQ(inbox.messages.size(), 3u);
}

// Out of descriptors, a writer cannot be taken for a while; the server waits
// and tries again rather than giving up its name, and the writer's message
// arrives once descriptors are free.
TEST(Pipe, RunningOutOfDescriptorsPausesAcceptingAndKeepsTheSocket) {
    TestFolder folder;
    Inbox inbox;
    StopNotice notice;
    inbox.stopNotice = &notice;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallServerPipe", Inbox::Receive, &inbox, StopNotice::Stopped));
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int fd : filler) close(fd);
        _exit(SendPipeMessage("WallServerPipe", "UPDATE,storm") == PipeSendResult::kSent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several refused accepts

    struct stat info {};
    EXPECT_EQ(stat(PipePath("WallServerPipe").c_str(), &info), 0);
    EXPECT_TRUE(server.IsServing());
    for (int fd : filler) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0], "UPDATE,storm");
    EXPECT_TRUE(notice.reasons.empty());
    server.Close();
}

TEST(Pipe, WriterOutcomesAreDistinct) {
    TestFolder folder;
    EXPECT_EQ(SendPipeMessage("WallPipe1", "UPDATE,x"), PipeSendResult::kNobodyListening);
    EXPECT_EQ(SendPipeMessage("WallPipe1", std::string(kPipeMessageLimit + 1, 'x')), PipeSendResult::kTooLarge);
    EXPECT_EQ(SendPipeMessage("bad/name", "UPDATE,x"), PipeSendResult::kFailed);
    EXPECT_EQ(SendPipeMessage("WallPipe1", ""), PipeSendResult::kFailed);

    // A server that takes nothing more: its queue of writers fills up.
    Inbox inbox;
    Event hold(true, false);
    inbox.hold = &hold;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe1", Inbox::Receive, &inbox));
    ASSERT_EQ(SendPipeMessage("WallPipe1", "first"), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    int sent = 1;
    bool busy = false;
    for (int i = 0; i < 1000 && !busy; ++i) {
        PipeSendResult result = SendPipeMessage("WallPipe1", "queued " + std::to_string(i));
        if (result == PipeSendResult::kSent) {
            ++sent;
        } else {
            EXPECT_EQ(result, PipeSendResult::kBusy);
            busy = true;
        }
    }
    EXPECT_TRUE(busy);
    hold.Set();
    // Every message that was reported sent is delivered, in order.
    ASSERT_TRUE(inbox.WaitFor(static_cast<size_t>(sent)));
    server.Close();
    ASSERT_EQ(inbox.messages.size(), static_cast<size_t>(sent));
    for (int i = 1; i < sent; ++i) EXPECT_EQ(inbox.messages[i], "queued " + std::to_string(i - 1));
}

TEST(Pipe, StaleSocketIsReplacedButALiveServerKeepsItsName) {
    TestFolder folder;
    ASSERT_TRUE(CreatePipeFolder());
    // A socket file whose server died.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PipePath("WallServerPipe");
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    EXPECT_EQ(SendPipeMessage("WallServerPipe", "UPDATE,x"), PipeSendResult::kNobodyListening);

    Inbox inbox;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallServerPipe", Inbox::Receive, &inbox));
    PipeServer second;
    EXPECT_FALSE(second.Open("WallServerPipe", Inbox::Receive, &inbox));
    EXPECT_EQ(SendPipeMessage("WallServerPipe", "UPDATE,y"), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.messages[0], "UPDATE,y");
    second.Close();
    // The refused second server did not remove the live server's socket.
    EXPECT_EQ(SendPipeMessage("WallServerPipe", "UPDATE,z"), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(2));
}

TEST(Pipe, ANameThatExistsAlwaysHasAListener) {
    // A writer (or a second server probing for a live one) that finds the
    // name must never find it without a listener, or it takes a starting
    // server for a dead one. Each round's server stays open, so a refusal
    // can only come from the moment the name appeared.
    TestFolder folder;
    ASSERT_TRUE(CreatePipeFolder());
    constexpr int kRounds = 100;
    std::atomic<int> round{0};
    std::atomic<int> refused{0};
    std::thread writer([&] {
        for (int current; (current = round.load()) < kRounds;) {
            std::string path = PipePath("Race" + std::to_string(current));
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                round.compare_exchange_strong(current, current + 1);
            } else if (errno == ECONNREFUSED) {
                ++refused;
            }
            close(fd);
        }
    });
    Inbox inbox;
    std::vector<std::unique_ptr<PipeServer>> servers;
    for (int i = 0; i < kRounds; ++i) {
        servers.push_back(std::make_unique<PipeServer>());
        ASSERT_TRUE(servers.back()->Open("Race" + std::to_string(i), Inbox::Receive, &inbox));
        while (round.load() == i) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(refused, 0);
}

TEST(Pipe, WritersOfAnotherUserAreTurnedAway) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TestFolder folder;
    Inbox inbox;
    PipeServer server;
    ASSERT_TRUE(server.Open("WallPipe2", Inbox::Receive, &inbox));
    // Open the way on the file system, so that only the peer check stands.
    chmod(folder.path.c_str(), 0755);
    chmod(PipeFolder().c_str(), 0755);
    chmod(PipePath("WallPipe2").c_str(), 0777);
    // Everything the child needs is made before fork(): it only makes calls
    // that are safe in the child of a threaded process.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PipePath("WallPipe2");
    std::strcpy(address.sun_path, path.c_str());
    static const char kStranger[] = "UPDATE,stranger";
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
        ssize_t ignored = send(fd, kStranger, sizeof kStranger - 1, MSG_NOSIGNAL);
        (void)ignored;
        close(fd);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // it reached the socket
    EXPECT_EQ(SendPipeMessage("WallPipe2", "UPDATE,owner"), PipeSendResult::kSent);
    ASSERT_TRUE(inbox.WaitFor(1));
    server.Close();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0], "UPDATE,owner");
}

}  // namespace
