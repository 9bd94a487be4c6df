// The inbound pipe "\\.\Pipe\WallServerPipe": an "UPDATE," description is
// stored and announced (the verb in any case, the largest message whole),
// anything else is ignored and changes nothing, and a writer of another user
// is turned away.
#include "server/Service/NamePipeService.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "server/Utility/SystemConfig.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "platform/fs/Paths.h"
#include "platform/net/Pipe.h"
#include "server/DataSource/DataSourceManager.h"

using namespace wall;

namespace fs = std::filesystem;
using platform::PipeSendResult;

namespace {

// Only the id and the text of "primary" vary. Description(2, "YES") gives id "2", the name
// "\\.\DISPLAY2" and primary "YES" as written, so a test can see how the service turns that text
// into its stored form.
std::string Description(int id, const char* primary = "true") {
    return "<ScreenInfo><Screens><Screen id=\"" + std::to_string(id) + "\" name=\"\\\\.\\DISPLAY" +
           std::to_string(id) + "\" primary=\"" + primary +
           "\" sequence=\"1\" rect=\"0,0,1920,1080\"/></Screens></ScreenInfo>";
}

// Gives every test its own folder, data and open service. The environment variables are set before
// the service is built, so that the pipe and the files land in that folder and not in a real
// installation.
class InboundPipe : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/dorivan-inbound-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ::setenv("DORIVAN_ROOT", (root / "root").c_str(), 1);
        ::setenv("DORIVAN_PIPE_DIR", (root / "pipes").c_str(), 1);
        ::setenv("DORIVAN_REGISTRY", (root / "registry.xml").c_str(), 1);
        ::setenv("DORIVAN_HOST_DIR", root.c_str(), 1);
        fs::create_directories(root / "DataSource");
        data.Screens().LoadScreenConfig((root / "DataSource").string());
        // The callback touches nothing but the counter, which is atomic because the tests poll it
        // while the service may be raising it.
        service = std::make_unique<CNamePipeService>(config, data, sources, [this] { ++announced; });
        ASSERT_EQ(service->Open(CNamePipeService::kPipeName), 1);
    }
    void TearDown() override {
        // The service goes first: its callback holds "this", and it was built on the data and the
        // folder that are taken down after it.
        service.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // kSent says only that the message was handed over. An ignored message gets it too, so a test
    // learns of acceptance through WaitAnnounced.
    PipeSendResult Send(const std::string& message) { return platform::SendPipeMessage("WallServerPipe", message); }
    // Polls for at most 4000 x 5 ms, about 20 seconds, and ends as soon as the count is reached.
    // More announcements than asked for also pass, so a test that needs an exact number compares
    // the counter itself.
    bool WaitAnnounced(int count) {
        for (int i = 0; i < 4000 && announced.load() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return announced.load() >= count;
    }
    // The node points into the caller's document, which must outlive it. An id that is not listed
    // gives an empty node, which tests as false.
    pugi::xml_node Screen(pugi::xml_document& list, int id) {
        data.Screens().GetScreenList(list);
        return list.child("ScreenList").child("Screens").find_child_by_attribute("Screen", "id",
                                                                                 std::to_string(id).c_str());
    }

    fs::path root;
    SystemConfig config;
    CDataSourceManager data;
    CMediaSourceBin sources;
    std::atomic<int> announced{0};
    // Declared last so that it is destroyed first, before the counter and the data it uses, even
    // without TearDown.
    std::unique_ptr<CNamePipeService> service;
};

TEST_F(InboundPipe, UpdateIsStoredAndAnnounced) {
    ASSERT_EQ(Send("UPDATE," + Description(2, "YES")), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(1));
    pugi::xml_document list;
    pugi::xml_node screen = Screen(list, 2);
    ASSERT_TRUE(screen);
    EXPECT_STREQ(screen.attribute("name").value(), "\\\\.\\DISPLAY2");
    // "YES" went in and "true" is stored: the value is normalized, not copied.
    EXPECT_STREQ(screen.attribute("primary").value(), "true");
    EXPECT_STREQ(screen.attribute("status").value(), "1");
    EXPECT_STREQ(screen.attribute("rect").value(), "0,0,1920,1080");
    // On disk too.
    pugi::xml_document file;
    // Read straight after the announcement, so the file has to be written before the callback
    // runs.
    ASSERT_TRUE(file.load_file((root / "DataSource" / "ScreenConfig.xml").c_str()));
    EXPECT_TRUE(file.child("ScreenConfig").child("Screens").find_child_by_attribute("Screen", "id", "2"));
}

TEST_F(InboundPipe, TheVerbIgnoresCaseAndMessagesApplyInOrder) {
    ASSERT_EQ(Send("update," + Description(3, "false")), PipeSendResult::kSent);
    ASSERT_EQ(Send("Update," + Description(3, "true")), PipeSendResult::kSent);
    // Both messages must be in before the check. Applied the other way round, they would leave
    // primary at "false".
    ASSERT_TRUE(WaitAnnounced(2));
    pugi::xml_document list;
    EXPECT_STREQ(Screen(list, 3).attribute("primary").value(), "true");
}

TEST_F(InboundPipe, EverythingElseIsIgnored) {
    // Those that carry a screen use id 4, so one wrongly accepted would show up in the list. The
    // last carries none and could be caught only by the count.
    const std::string ignored[] = {
        "SET," + Description(4),                                   // another verb
        "UPDATE" + Description(4),                                 // no comma
        std::string(300, 'U') + "," + Description(4),            // a verb past its limit
        "UPDATE,<ScreenInfo><Screens><Screen id=\"4\"",            // not XML
        "UPDATE,<ScreenList><Screens/></ScreenList>",              // not a description
    };
    for (const std::string& message : ignored) ASSERT_EQ(Send(message), PipeSendResult::kSent);
    // Messages are handled in order: once this one is in, the others were seen.
    ASSERT_EQ(Send("UPDATE," + Description(5)), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(1));
    pugi::xml_document list;
    EXPECT_FALSE(Screen(list, 4));
    EXPECT_TRUE(Screen(list, 5));
    EXPECT_EQ(announced.load(), 1);
}

TEST_F(InboundPipe, ScreensOfAnyIdAreStored) {
    // The ids come unsorted and go beyond one byte, where 257 would turn into 1 and 300 into 44.
    for (int id : {300, 0, 257, 100000}) ASSERT_EQ(Send("UPDATE," + Description(id)), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(4));
    pugi::xml_document list;
    // A description marks every screen it does not list absent.
    EXPECT_STREQ(Screen(list, 300).attribute("status").value(), "0");
    EXPECT_STREQ(Screen(list, 0).attribute("status").value(), "0");
    EXPECT_STREQ(Screen(list, 257).attribute("status").value(), "0");
    EXPECT_STREQ(Screen(list, 100000).attribute("status").value(), "1");
    // A screen marked absent keeps its other values.
    EXPECT_STREQ(Screen(list, 300).attribute("rect").value(), "0,0,1920,1080");
    pugi::xml_document file;
    ASSERT_TRUE(file.load_file((root / "DataSource" / "ScreenConfig.xml").c_str()));
    std::string ids;
    for (pugi::xml_node screen : file.child("ScreenConfig").child("Screens").children("Screen"))
        ids += std::string(screen.attribute("id").value()) + " ";
    // The file is ordered by id as a number, not by arrival. Sorted as text, 100000 would stand
    // before 257.
    EXPECT_EQ(ids, "0 257 300 100000 ");
}

TEST_F(InboundPipe, TheLargestMessageIsHandledWhole) {
    std::string message = "UPDATE," + Description(6);
    // Blanks after the root element are legal XML, so the padding brings the message to the exact
    // limit without changing its meaning.
    message += std::string(platform::kPipeMessageLimit - message.size(), ' ');
    ASSERT_EQ(message.size(), platform::kPipeMessageLimit);
    ASSERT_EQ(Send(message), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(1));
    pugi::xml_document list;
    EXPECT_TRUE(Screen(list, 6));
}

TEST_F(InboundPipe, AWriterOfAnotherUserIsTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Open the way on the file system, so that only the peer check stands.
    ::chmod(root.c_str(), 0755);
    ::chmod(platform::PipeFolder().c_str(), 0755);
    ::chmod(platform::PipePath("WallServerPipe").c_str(), 0777);
    // Everything the child needs is made before fork().
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = platform::PipePath("WallServerPipe");
    std::strcpy(address.sun_path, path.c_str());
    const std::string stranger = "UPDATE," + Description(9);
    // The child has only the calling thread, and a heap lock held by another thread at this moment
    // would stay locked in it. It therefore makes system calls only and leaves by _exit, which
    // skips destructors and the test framework.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit codes 2 and 3 tell a failed change of user from a failed connection.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // The service may already have closed the connection, so the result does not matter.
        // Without MSG_NOSIGNAL a SIGPIPE could kill the child and fail the WIFEXITED check.
        const ssize_t ignored = ::send(fd, stranger.data(), stranger.size(), MSG_NOSIGNAL);
        (void)ignored;
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);  // it reached the socket
    // A message from the permitted user shows that the service still works after turning the
    // stranger away.
    ASSERT_EQ(Send("UPDATE," + Description(8)), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(1));
    service->Close();
    pugi::xml_document list;
    EXPECT_TRUE(Screen(list, 8));
    EXPECT_FALSE(Screen(list, 9));
    EXPECT_EQ(announced.load(), 1);
}

TEST_F(InboundPipe, ASecondServiceCannotTakeTheName) {
    CNamePipeService second(config, data, sources, {});
    EXPECT_EQ(second.Open(CNamePipeService::kPipeName), 0);
    // Send uses this short form for the same pipe, but Open takes only the full one.
    EXPECT_EQ(second.Open("WallServerPipe"), 0);  // not a pipe name
    // The failed attempts must leave the first service listening.
    EXPECT_EQ(Send("UPDATE," + Description(2)), PipeSendResult::kSent);
    ASSERT_TRUE(WaitAnnounced(1));
}

}  // namespace
