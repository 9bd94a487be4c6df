// The wall API's routing on one connection, packet by packet, read off the
// wire it writes: the route table, POST bodies collected across packets and
// dispatched once, bodies longer than announced, which answers end the
// connection, multipart framing, screens of any id, a change stored before
// its screen is told, display programs started without holding up the
// answer, posted documents of another root or nested too deep refused
// whole, a change too large to store refused, a screen repeated in one body
// told once, and the requester's address as the API writes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "server/Utility/SystemConfig.h"
#include "tests/support/FakeIo.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/WallRoutes.h"
#include "base/Codec.h"
#include "platform/net/Pipe.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace {

namespace fs = std::filesystem;

// Feeds raw HTTP bytes to a real client object on one end of a socket pair and judges the routing
// by the text that the recording I/O object gathers in io.wire. A test builds a request with
// PostHead or Get and hands it to Packet, which parses and routes it against the shared context
// and finishes the pending sends before the test looks at the wire. The configuration store and
// its file live as long as the test, while NewConnection replaces only the client and the wire, so
// changes made by one request are seen by later connections. RefusedPosts builds on this fixture
// to compare the stored file and screen 1's pipe before and after a request. The peer address test
// at the end needs neither and works on loopback sockets.
class WallRoutes : public ::testing::Test {
protected:
    // The folder and its file have to exist before the two loads, and the connection comes last so
    // that a test starts with a loaded store and an empty wire. Screen 1 has no layout while
    // screen 300 carries "far", which lets the tests tell their answers apart.
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-routes");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "DataSource");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before LoadScreenConfig reads the file.
        std::ofstream(root / "DataSource" / "ScreenConfig.xml")
            << "<ScreenConfig><Screens><Screen id=\"1\"><Windows/></Screen>"
               "<Screen id=\"300\" layoutproto=\"far\"><Windows/></Screen></Screens></ScreenConfig>";
        config.useBase64 = 1;
        config.hostFolder = root.string();
        data.UserGroups().LoadUserConfig((root / "DataSource").string());
        data.Screens().LoadScreenConfig((root / "DataSource").string());
        NewConnection();
    }
    // The launcher is stopped first, while the connection and the folder still exist; the folder
    // goes last, once nothing here uses it.
    void TearDown() override {
        context.launcher.Stop();
        CloseConnection();
        fs::remove_all(root);
    }
    void NewConnection() {
        // The old pair must be closed first because socketpair overwrites both descriptors, which
        // would otherwise be lost while still open.
        CloseConnection();
        // Clearing the wire makes Statuses count only the answers of the new connection.
        io.wire.clear();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The client works on fds[0]; fds[1] is kept open as its peer until CloseConnection.
        client = std::make_unique<CHTTPUserClient>(&io, fds[0], 77);
        ASSERT_TRUE(client->Register());
    }
    // The client goes before the descriptor it was built on is closed. Setting each entry to -1
    // makes a repeated call harmless, as does the first call from SetUp, which finds both entries
    // at -1.
    void CloseConnection() {
        client.reset();
        for (int& fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // One received packet: every complete request in it routed in order, as
    // the HTTP service takes them, until the connection is closing.
    void Packet(const std::string& bytes) {
        http::RequestReader& reader = client->ReceivedData();
        // A packet larger than the space offered is copied in several pieces, each reported
        // through OnReceived before the next. Parsing starts only when the whole packet has been
        // handed over.
        for (size_t taken = 0; taken < bytes.size();) {
            // Asked for again in each round, since OnReceived has advanced the reader after the
            // previous piece.
            uint8_t* at = reader.FreeSpace();
            const size_t n = std::min(reader.SpaceBytes(), bytes.size() - taken);
            // With no space left n would be 0 and the loop would make no progress; the assertion
            // leaves the helper instead.
            ASSERT_GT(n, 0u);
            std::memcpy(at, bytes.data() + taken, n);
            client->OnReceived(0, static_cast<uint32_t>(n));
            taken += n;
        }
        // Once an answer has marked the connection as closing, bytes left in the reader are not
        // parsed, so a request behind such an answer gets no reply.
        while (!client->Closing()) {
            http::Request* request = nullptr;
            const http::ParseStatus status = client->ParseRequest(&request);
            if (status == http::ParseStatus::Bad) client->SendSimpleResponse(400, "Bad Request", "text/html", 0, true);
            // An incomplete request ends the loop and its bytes wait for the next Packet call. A
            // bad one ends it too, after its 400 has been queued.
            if (status != http::ParseStatus::Complete || !request) break;
            wall::RouteRequest(*client, *request, context);
            // The answer's sends are completed before the next request is parsed, which keeps the
            // answers on the wire in the order of the requests.
            CompleteSends();
            if (client->ReceivedData().Parsed()) break;
        }
        // Covers the 400 for a bad request, which leaves the loop before the call inside it is
        // reached.
        CompleteSends();
    }
    // A record taken from the I/O object belongs to this helper: OnSent needs it alive, so it is
    // deleted only afterwards. Taking records until none is left also picks up a send that OnSent
    // itself queues.
    void CompleteSends() {
        while (auto* record = io.TakeSend()) {
            client->OnSent(record);
            delete record;
        }
    }
    // The header line ends with its own line break, so it can be spliced between other header
    // lines.
    static std::string Credentials() { return "Authorization: Basic " + base::Base64Encode("admin:a") + "\r\n"; }
    // The length is what the head announces, not a measured one; tests pass a different number to
    // provoke a mismatch or to send no body. The head ends with the blank line, so a body can be
    // appended directly.
    std::string PostHead(const std::string& path, size_t length, const std::string& type = "text/xml") {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + Credentials() + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // Credentials already ends its line, so the last line break here is the blank line that closes
    // the header block.
    std::string Get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + Credentials() + "\r\n";
    }
    // The status codes on the wire, in order.
    std::vector<int> Statuses() const {
        std::vector<int> found;
        // "HTTP/1.1 " is 9 characters long, so at + 9 is the first digit of the code, and atoi
        // stops at the space behind it. For "HTTP/1.1 204 No Content" it yields 204.
        for (size_t at = io.wire.find("HTTP/1.1 "); at != std::string::npos; at = io.wire.find("HTTP/1.1 ", at + 1))
            found.push_back(std::atoi(io.wire.c_str() + at + 9));
        return found;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping hits count: "aa" is
        // found twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path root;
    SystemConfig config;
    CDataSourceManager data;
    CMediaSourceBin sources;
    // Built from the three members above it, so it has to stay declared after them: members are
    // initialised in the order of declaration.
    wall::RouteContext context{config, data, sources, nullptr};
    FakeIo io;
    // -1 marks an end that is not open, which CloseConnection relies on.
    int fds[2] = {-1, -1};
    // Declared after io, which it points to, so it would also be destroyed before io without
    // TearDown.
    std::unique_ptr<CHTTPUserClient> client;
};

TEST_F(WallRoutes, BodyInThreePacketsIsDispatchedOnceAfterTheLast) {
    const std::string body = "<LayoutConfig><Screens><Screen id=\"1\" layoutproto=\"3x3\"/></Screens></LayoutConfig>";
    // The body is 82 bytes long and arrives as 10, 30 and 42. The empty wire after the first two
    // packets shows that nothing is answered or dispatched early.
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", body.size()) + body.substr(0, 10));
    EXPECT_EQ(io.wire, "");
    Packet(body.substr(10, 30));
    EXPECT_EQ(io.wire, "");
    Packet(body.substr(40));
    EXPECT_EQ(Count(io.wire, "HTTP/1.1 "), 1u) << io.wire;
    // rfind with position 0 can match only at the very start, so this asks whether the wire begins
    // with that status line.
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
    pugi::xml_document layout;
    // Reads the change back from the store, so a 204 without a stored layout would not pass.
    ASSERT_TRUE(data.Screens().GetLayoutConfig(layout, 1));
    EXPECT_STREQ(layout.child("LayoutConfig").child("Screens").child("Screen").attribute("layoutproto").value(), "3x3");
}

TEST_F(WallRoutes, BodyLongerThanAnnouncedIs400AndKeepsNothing) {
    // Eleven bytes follow a head that announces ten. Only the start of the wire is compared, so
    // this fixes what the first answer is, not how many follow.
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", 10) + "0123456789X");
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
    EXPECT_EQ(client->GetBodyLength(), 0u);
}

TEST_F(WallRoutes, OverTheLimitIs413BeforeAnyBody) {
    // Set after the context was built, so the test also relies on the context seeing later changes
    // to this config.
    config.maxPostBody = 100;
    // One byte over the limit of 100, and no body byte is sent: the 413 has to come from the
    // announced length alone.
    Packet(PostHead("/Media/Dorivan/setWindowConfig", 101));
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 413 ", 0), 0u) << io.wire;
    EXPECT_EQ(client->GetBodyLength(), 0u);
}

TEST_F(WallRoutes, CredentialsAreJudgedBeforeTheBody) {
    std::string head = PostHead("/Media/Dorivan/setWindowConfig", 5000);
    // Basic and its space are 6 characters, so the first four characters of the encoded
    // credentials are replaced. The text keeps its length and remains valid base64, but the user
    // name decodes to something else.
    head.replace(head.find("Basic ") + 6, 4, "AAAA");  // wrong credentials
    // None of the 5000 announced bytes is sent, so a server that waited for the body before
    // checking the credentials would leave the wire empty.
    Packet(head);
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
}

TEST_F(WallRoutes, MultipartBoundaryWithAFurtherParameter) {
    const std::string part = "--zz\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>\r\n";
    std::string head = PostHead("/Media/Message", 0, "multipart/x-mixed-replace; boundary=zz;charset=x");
    // PostHead always writes a Content-Length line, which an open multipart stream does not have.
    // Calling it with length 0 makes the line exactly the text measured here.
    head.erase(head.find("Content-Length"), std::strlen("Content-Length: 0\r\n"));
    // One whole part and the first 7 bytes of the next, which are the boundary, its line break and
    // the letter C.
    Packet(head + part + part.substr(0, 7));
    // The stored boundary has the two leading dashes added and stops at the semicolon, so the
    // charset parameter is no part of it.
    EXPECT_STREQ(client->Boundary(), "--zz");
    EXPECT_EQ(io.wire, "");  // parts are consumed, the stream stays open
    // The first part has left the reader and the 7 bytes of the unfinished one are still there.
    EXPECT_EQ(client->ReceivedData().Filled(), 7u);
    // Completes the second part and then offers a line with another boundary. As the wire then
    // begins with 400, the two good parts have produced no answer of their own.
    Packet(part.substr(7) + "--yy\r\n");
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 400 ", 0), 0u) << io.wire;
}

TEST_F(WallRoutes, EveryRouteOfTheTable) {
    struct Row {
        const char* method;
        const char* path;
        bool authenticated;
        int statusWithoutCredentials;
    };
    // The rows also fix how paths are compared: letter case is ignored, /media/messageXYZ still
    // counts as the message path, but getProductInfoX is not getProductInfo. An unknown name below
    // /Media/Dorivan gives 401 and not 404 while credentials are missing.
    const Row rows[] = {
        {"GET", "/index.html", false, 404},  // static files; none served here
        {"GET", "/", false, 404},
        {"GET", "/Media/Message", true, 401},
        {"GET", "/media/messageXYZ", true, 401},
        {"GET", "/Media/Dorivan/getScreenConfig", true, 401},
        {"GET", "/Media/Dorivan/getScreenList", true, 401},
        {"GET", "/MEDIA/DORIVAN/GETLAYOUTCONFIG", true, 401},
        {"GET", "/Media/Dorivan/getWindowConfig", true, 401},
        {"GET", "/Media/Dorivan/deleteWindowConfig", true, 401},
        {"GET", "/Media/Dorivan/enlargeWindow", true, 401},
        {"GET", "/Media/Dorivan/getNothing", true, 401},
        {"GET", "/Media/Product/getProductInfo", false, 200},
        {"GET", "/media/product/GETPRODUCTINFO", false, 200},
        {"GET", "/Media/Product/getProductInfoX", false, 404},
        {"GET", "/Media/Other", false, 404},
        {"POST", "/Media/Dorivan/updateLayoutConfig", true, 401},
        {"POST", "/Media/Dorivan/setWindowConfig", true, 401},
        {"POST", "/Media/Dorivan/updateWindowConfig", true, 401},
        {"POST", "/media/dorivan/display", true, 401},
        {"POST", "/Media/Dorivan/Monitor/setWindowConfig", true, 401},
        {"POST", "/Media/Dorivan/other", true, 401},
        {"POST", "/Media/Message", true, 401},
        {"POST", "/SYS/SystemMgmt/anything", true, 401},
        {"POST", "/other", false, 404},
        {"PUT", "/Media/Dorivan/getScreenList", false, 405},
        {"HEAD", "/", false, 405},
        {"OPTIONS", "/Media/Message", false, 405},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        RouteInfo route;
        const bool routed = FindRoute(row.method, row.path, route);
        // In this table 405 stands for a method the router does not take, the one case where
        // FindRoute must fail. An unknown path such as /other is still routed and gets its 404
        // later.
        EXPECT_EQ(routed, row.statusWithoutCredentials != 405);
        if (routed) {
            EXPECT_EQ(route.authenticated, row.authenticated);
        }
        // Each row needs its own wire, and an earlier answer may have ended its connection.
        NewConnection();
        const std::string body = "<LayoutConfig/>";
        const bool post = std::string(row.method) == "POST";
        // No credentials are sent. The POST rows can share one body although it does not suit each
        // path, because the expected answers, 401 and 404, do not depend on it.
        Packet(std::string(row.method) + " " + row.path + " HTTP/1.1\r\nHost: x\r\n" +
               (post ? "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body
                     : std::string("\r\n")));
        EXPECT_EQ(Statuses(), std::vector<int>{row.statusWithoutCredentials}) << io.wire;
    }
}

TEST_F(WallRoutes, UnknownWallPathsAre404WithCredentials) {
    // Screen 300 exists, so the 404 is due to the path and not to the screen.
    Packet(Get("/Media/Dorivan/getNothing?screenid=300"));
    const std::string body = "<WindowConfig/>";
    Packet(PostHead("/Media/Dorivan/nothing", body.size()) + body);
    // Two codes on one wire also show that the first 404 left the connection open for the POST
    // behind it.
    EXPECT_EQ(Statuses(), (std::vector<int>{404, 404})) << io.wire;
}

TEST_F(WallRoutes, ScreensAbove256AreReadLikeAnyOther) {
    struct Row {
        const char* target;
        int status;
        const char* shows;  // a text the answer holds, or null
    };
    // The rows share one store and run in order, so the reads of screen 300 come before the row
    // that deletes its windows. For a screen that is not configured, reading gives 500 while
    // enlarging gives 404; without a screenid the configuration answer includes screen 300 as
    // well.
    const Row rows[] = {
        {"/Media/Dorivan/getScreenList?screenid=300", 200, "id=\"300\""},
        {"/Media/Dorivan/getScreenConfig?screenid=300", 200, "layoutproto=\"far\""},
        {"/Media/Dorivan/getLayoutConfig?screenid=300", 200, "layoutproto=\"far\""},
        {"/Media/Dorivan/getWindowConfig?screenid=300&decode=1", 200, "<Windows"},
        {"/Media/Dorivan/getScreenConfig?screenid=301", 500, nullptr},
        {"/Media/Dorivan/getWindowConfig?screenid=100000", 500, nullptr},
        {"/Media/Dorivan/getScreenConfig", 200, "id=\"300\""},
        {"/Media/Dorivan/deleteWindowConfig?screenid=300", 204, nullptr},
        {"/Media/Dorivan/enlargeWindow?screenid=300&windowid=2", 204, nullptr},
        {"/Media/Dorivan/enlargeWindow?screenid=301&windowid=2", 404, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        NewConnection();
        Packet(Get(row.target));
        EXPECT_EQ(Statuses(), std::vector<int>{row.status}) << io.wire;
        if (row.shows) {
            EXPECT_NE(io.wire.find(row.shows), std::string::npos) << io.wire;
        }
    }
    pugi::xml_document stored;
    ASSERT_TRUE(data.Screens().GetLayoutConfig(stored, 300));
    // The part behind the colon is the windowid of the request that was accepted, 2.
    EXPECT_STREQ(stored.child("LayoutConfig").child("Screens").child("Screen").attribute("enlargewindow").value(),
                 "1:2");
}

// A pipe server standing in for a screen's display program.
struct PipeInbox {
    // Guards messages, which the pipe's callback fills while the test polls them.
    std::mutex lock;
    std::vector<std::string> messages;
    // Static so that it fits the pipe's plain callback; the inbox comes back through the user
    // pointer. The bytes are copied with their explicit length, so a zero byte does not cut a
    // message short.
    static void Receive(void* user, uint8_t* bytes, uint32_t length) {
        auto* inbox = static_cast<PipeInbox*>(user);
        std::lock_guard<std::mutex> guard(inbox->lock);
        inbox->messages.emplace_back(reinterpret_cast<char*>(bytes), length);
    }
    // The messages up to the marker the test writes itself: the pipe hands
    // them on in the order they were written.
    std::vector<std::string> Before(const char* name, const std::string& marker) {
        // A failure is returned as a list with one telling text. It differs from the lists the
        // tests expect, so the comparison fails and prints the reason.
        if (platform::SendPipeMessage(name, marker) != platform::PipeSendResult::kSent) return {"(marker not sent)"};
        // 4000 rounds of 5 ms give the marker at least 20 seconds to arrive.
        for (int i = 0; i < 4000; ++i) {
            {
                // The lock covers only this inner block. Held through the sleep, it would keep
                // Receive from adding the awaited message.
                std::lock_guard<std::mutex> guard(lock);
                // Messages stay in the inbox, so a later call returns the earlier markers as well.
                // Each marker on the same inbox therefore needs its own text: a repeated one could
                // match the old entry before newer messages have arrived.
                if (!messages.empty() && messages.back() == marker)
                    return std::vector<std::string>(messages.begin(), messages.end() - 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {"(marker not received)"};
    }
};

TEST_F(WallRoutes, EnlargeWindowThatCannotBeStoredTellsTheScreenNothing) {
    PipeInbox inbox;
    platform::PipeServer pipe;
    // With the pipe open from the start, a command sent too early would land in the inbox, and no
    // program start is needed to deliver one.
    ASSERT_TRUE(pipe.Open("WallPipe1", PipeInbox::Receive, &inbox));
    std::atomic<int> starts{0};
    context.launcher.SetStart([&](long long) { ++starts; });
    // The store's rewrite has nowhere to go.
    fs::rename(root / "DataSource", root / "DataSource.gone");
    Packet(Get("/Media/Dorivan/enlargeWindow?screenid=1&windowid=4"));
    EXPECT_EQ(Statuses(), std::vector<int>{500}) << io.wire;
    EXPECT_EQ(inbox.Before("WallPipe1", "marker"), std::vector<std::string>{});
    // Stopped before the counter is read, so that a late start cannot follow the check.
    context.launcher.Stop();
    EXPECT_EQ(starts.load(), 0);
    pugi::xml_document stored;
    ASSERT_TRUE(data.Screens().GetLayoutConfig(stored, 1));
    // A missing attribute converts to false in pugixml. The refused change must therefore be
    // absent from the store in memory as well, not only from the file.
    EXPECT_FALSE(stored.child("LayoutConfig").child("Screens").child("Screen").attribute("enlargewindow"));

    // Once it can be stored, the screen is told.
    fs::rename(root / "DataSource.gone", root / "DataSource");
    NewConnection();
    Packet(Get("/Media/Dorivan/enlargeWindow?screenid=1&windowid=4"));
    EXPECT_EQ(Statuses(), std::vector<int>{204}) << io.wire;
    // The first marker is still in the inbox, so it precedes the command. The single command is
    // the one from the second request; the refused one has left no trace even now.
    EXPECT_EQ(inbox.Before("WallPipe1", "marker 2"), (std::vector<std::string>{"marker", "ENLARGEWINDOW,4"}));
}

TEST_F(WallRoutes, AChangeIsAnsweredWithoutWaitingForAProgramStart) {
    // The start is held until the test has seen the answer; a start on the
    // request's own thread would hold the answer back until it gave up.
    std::mutex lock;
    // Used in both directions: the start reports that it has begun, and the test reports that it
    // may end.
    std::condition_variable changed;
    std::vector<long long> started;
    bool released = false, finished = false;
    context.launcher.SetStart([&](long long screen) {
        std::unique_lock<std::mutex> guard(lock);
        started.push_back(screen);
        changed.notify_all();
        // Waiting gives up the lock, so the test can take it and look at the shared variables. The
        // limit of 20 seconds lets the start end even if the release does not come.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
        finished = true;
    });
    const std::string body =
        "<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"1\"><Connection><HostName>h</HostName>"
        "</Connection></Window></Windows></Screen><Screen id=\"300\"><Windows/></Screen></Screens></WindowConfig>";
    Packet(PostHead("/Media/Dorivan/setWindowConfig", body.size()) + body);
    EXPECT_EQ(Statuses(), std::vector<int>{204}) << io.wire;
    {
        std::unique_lock<std::mutex> guard(lock);
        // The start can finish only after the release below or after its timeout. If it had run
        // within the request, Packet would have returned only after those 20 seconds, with
        // finished already true.
        EXPECT_FALSE(finished);
        // Nobody listens on screen 1's pipe: its program is started; none
        // is ever started for screen 300.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return !started.empty(); }));
        // Set under the lock, which the end of this block then gives up. The start needs that lock
        // again to return from its wait, so the block has to end before the launcher is stopped.
        released = true;
        changed.notify_all();
    }
    context.launcher.Stop();
    // Read without the lock, which is possible because the launcher has been stopped. The body
    // also names screen 300, so a start for it would show up here.
    EXPECT_EQ(started, std::vector<long long>{1});
}

TEST_F(WallRoutes, OnePostShowsAScreenWhoseProgramComesUpLater) {
    std::atomic<int> starts{0};
    context.launcher.SetStart([&](long long) { ++starts; });
    struct Row {
        const char* path;
        const char* verb;
    };
    // Each change that starts a program reaches it once its pipe is up.
    const Row rows[] = {{"/Media/Dorivan/setWindowConfig?duration=15", "SET,"},
                        {"/Media/Dorivan/updateWindowConfig", "UPDATE,"},
                        {"/Media/Dorivan/display?duration=3", "UPDATE,"}};
    // The counter of starts runs on over the rows, so the expected number grows with it: 1, 2,
    // then 3.
    int expectedStarts = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string body =
            "<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"1\"><Connection><HostName>h</HostName>"
            "</Connection></Window></Windows></Screen></Screens></WindowConfig>";
        NewConnection();
        Packet(PostHead(row.path, body.size()) + body);
        EXPECT_EQ(Statuses(), std::vector<int>{204}) << io.wire;
        // No pipe is open at this point, so the 204 has been given while the command is still held
        // by the launcher.
        ASSERT_TRUE(context.launcher.CommandWaits(1));
        ++expectedStarts;
        // The start happens apart from the request, so it is polled for up to about 20 seconds
        // before being compared.
        for (int i = 0; i < 4000 && starts.load() < expectedStarts; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(starts.load(), expectedStarts);
        // Declared before the pipe, so the pipe is destroyed first and its callback does not
        // outlive the inbox. Both end with the row, which leaves the next row without a listener
        // again.
        PipeInbox inbox;
        platform::PipeServer pipe;
        ASSERT_TRUE(pipe.Open("WallPipe1", PipeInbox::Receive, &inbox));
        // The marker may be written only after the waiting command has been handed on. Otherwise
        // it could overtake the command, and Before would return an empty list.
        for (int i = 0; i < 4000 && context.launcher.CommandWaits(1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<std::string> got = inbox.Before("WallPipe1", "marker");
        // Fatal, because the next lines index the first entry.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(row.verb, 0), 0u) << got[0];
        EXPECT_NE(got[0].find("<HostName>h</HostName>"), std::string::npos) << got[0];
    }
}

TEST_F(WallRoutes, APostReadWholeKeepsTheConnection) {
    const std::string body = "<LayoutConfig><Screens><Screen id=\"1\" layoutproto=\"2x2\"/></Screens></LayoutConfig>";
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", body.size()) + body.substr(0, 9));
    Packet(body.substr(9));
    EXPECT_NE(io.wire.find("Connection: keep-alive\r\n"), std::string::npos) << io.wire;
    EXPECT_FALSE(client->Closing());
    Packet(Get("/Media/Dorivan/getLayoutConfig?screenid=1"));
    // Both codes stand on the same wire, so the second request was answered on the connection that
    // took the split POST.
    EXPECT_EQ(Statuses(), (std::vector<int>{204, 200})) << io.wire;
    EXPECT_NE(io.wire.find("layoutproto=\"2x2\""), std::string::npos);
}

// A POST that no route takes is answered from its header block: its body is
// never collected, so the connection ends; an upload is judged by its
// credentials wherever it is posted.
TEST_F(WallRoutes, UnroutedPostsAreAnsweredFromTheirHeadAndUploadsNeedCredentials) {
    for (const char* path : {"/x", "/Media/Other", "/SYS/SystemMgmt/x"}) {
        SCOPED_TRACE(path);
        NewConnection();
        // None of the 4194304 announced bytes is sent, so whatever is on the wire was decided from
        // the head.
        Packet(PostHead(path, 4194304));
        EXPECT_EQ(Statuses(), std::vector<int>{404}) << io.wire;
        EXPECT_NE(io.wire.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(client->GetBodyLength(), 0u);
        EXPECT_TRUE(client->Closing());
    }
    for (const char* type : {"multipart/x-mixed-replace; boundary=zz", "multipart/form-data; boundary=zz"}) {
        SCOPED_TRACE(type);
        NewConnection();
        // Written out by hand because PostHead would add credentials. The path /x alone would give
        // 404, so the 401 shows that the multipart type is judged before the path.
        Packet(std::string("POST /x HTTP/1.1\r\nHost: x\r\nContent-Type: ") + type +
               "\r\n\r\n--zz\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>\r\n");
        EXPECT_EQ(Statuses(), std::vector<int>{401}) << io.wire;
        EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
    }
}

// Bytes behind an announced body are the next request, not more body: a POST
// and a GET in one packet get two answers on a connection that stays.
TEST_F(WallRoutes, ARequestBehindAPostBodyIsTheNextRequest) {
    const std::string body = "<LayoutConfig><Screens><Screen id=\"1\" layoutproto=\"3x3\"/></Screens></LayoutConfig>";
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", body.size()) + body +
           Get("/Media/Dorivan/getLayoutConfig?screenid=1"));
    // The order matters as much as the codes: the GET runs after the change and has to show the
    // new layout below.
    EXPECT_EQ(Statuses(), (std::vector<int>{204, 200})) << io.wire;
    EXPECT_NE(io.wire.find("layoutproto=\"3x3\""), std::string::npos);
    EXPECT_FALSE(client->Closing());
}

TEST_F(WallRoutes, APostWhoseBodyWasNotReadWholeClosesTheConnection) {
    struct Row {
        const char* name;
        std::string bytes;
        int status;
    };
    // Length 0 makes the line that PostHead writes match the text erased next, leaving a head that
    // announces no body at all.
    std::string noLength = PostHead("/Media/Dorivan/updateLayoutConfig", 0);
    noLength.erase(noLength.find("Content-Length"), std::strlen("Content-Length: 0\r\n"));
    // The document is exactly 15 bytes long, so this request is complete and differs from an
    // ordinary one only in its version.
    std::string http10 = PostHead("/Media/Dorivan/updateLayoutConfig", 15) + "<LayoutConfig/>";
    // The first match is in the request line, and both version texts have 8 characters, so nothing
    // else moves.
    http10.replace(http10.find("HTTP/1.1"), 8, "HTTP/1.0");
    // The first two rows are refused, one for announcing 5 << 20 = 5242880 bytes and one for
    // announcing none. The last two are carried out with 204 and still end the connection, because
    // the client asked for that or speaks HTTP/1.0.
    const Row rows[] = {
        {"over the limit", PostHead("/Media/Dorivan/setWindowConfig", 5 << 20), 413},
        {"no length", noLength + "<LayoutConfig/>", 400},
        {"asked to close", "POST /Media/Dorivan/updateLayoutConfig HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                               Credentials() + "Content-Type: text/xml\r\nContent-Length: 15\r\n\r\n<LayoutConfig/>",
         204},
        {"HTTP/1.0", http10, 204},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewConnection();
        Packet(row.bytes);
        // A valid request sent afterwards must stay unanswered, which the single status below
        // confirms.
        Packet(Get("/Media/Dorivan/getScreenList"));
        EXPECT_EQ(Statuses(), std::vector<int>{row.status}) << io.wire;
        EXPECT_NE(io.wire.find("Connection: close\r\n"), std::string::npos) << io.wire;
        EXPECT_TRUE(client->Closing());
    }
}

TEST_F(WallRoutes, ARefusedPartIsAnsweredOnceAndEndsTheConnection) {
    std::string head = PostHead("/Media/Message", 0, "multipart/x-mixed-replace; boundary=zz");
    head.erase(head.find("Content-Length"), std::strlen("Content-Length: 0\r\n"));
    // A part without Content-Length: what follows its 400 is no request.
    Packet(head + "--zz\r\nContent-Type: text/xml\r\n\r\nGET /Media/Other HTTP/1.1\r\nHost: x\r\n\r\n");
    // Had the text behind the part been taken as a request, its path would have added a 404 to the
    // list.
    EXPECT_EQ(Statuses(), std::vector<int>{400}) << io.wire;
    EXPECT_NE(io.wire.find("Connection: close\r\n"), std::string::npos) << io.wire;
    EXPECT_TRUE(client->Closing());
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
}

// ---- posted documents -------------------------------------------------------

// The POST routes of the wall API with the root each one's document must have.
struct PostRoute {
    const char* path;
    const char* root;
};
// The tests of refused documents run through the whole table, so a route added here is also
// checked for its root and for the nesting limit.
const PostRoute kPostRoutes[] = {
    {"/Media/Dorivan/updateLayoutConfig", "LayoutConfig"},
    {"/Media/Dorivan/setWindowConfig", "WindowConfig"},
    {"/Media/Dorivan/updateWindowConfig", "WindowConfig"},
    {"/Media/Dorivan/display", "WindowConfig"},
    {"/Media/Dorivan/Monitor/setWindowConfig", "WindowConfig"},
};

// The content is inserted as it is, without escaping, so that elements can be nested by nesting
// calls.
std::string Element(const std::string& name, const std::string& content) {
    return "<" + name + ">" + content + "</" + name + ">";
}

// Chain(2) gives "<a><a></a></a>". The opening tags fill the first 3 * depth characters, so that
// index is the inside of the deepest element.
std::string Chain(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

// What a refused POST must leave alone: the file, the screens' pipes and the
// display programs.
class RefusedPosts : public WallRoutes {
protected:
    void SetUp() override {
        WallRoutes::SetUp();
        // Windows that a wiping change would take away.
        ASSERT_TRUE(data.Screens().UpdateWindowConfig(
            Parse("<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"4\"><Connection><HostName>kept"
                  "</HostName></Connection></Window></Windows></Screen></Screens></WindowConfig>")));
        // Opened only after the windows above were stored, so the inbox starts empty, as the first
        // comparison with the empty marker list requires.
        ASSERT_TRUE(pipe.Open("WallPipe1", PipeInbox::Receive, &inbox));
        context.launcher.SetStart([this](long long) { ++starts; });
        // Taken last, because storing those windows has rewritten the file.
        stored = StoredFile();
    }
    static pugi::xml_document Parse(const std::string& text) {
        pugi::xml_document document;
        // Not a fatal assertion, since those cannot be used in a function that returns a value.
        EXPECT_TRUE(document.load_string(text.c_str()));
        return document;
    }
    // Read in binary, so the comparison is byte for byte. A file that cannot be opened gives an
    // empty string and so differs from a stored configuration.
    std::string StoredFile() const {
        std::ifstream file(root / "DataSource" / "ScreenConfig.xml", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // One POST on a fresh connection; its status.
    int Post(const std::string& path, const std::string& body) {
        // A refusal may have ended the previous connection, and a cleared wire leaves just this
        // request's answer to count.
        NewConnection();
        Packet(PostHead(path, body.size()) + body);
        const std::vector<int> statuses = Statuses();
        // No answer or more than one gives -1, which equals no status code, so the caller's
        // comparison fails.
        return statuses.size() == 1 ? statuses[0] : -1;
    }
    // The file as it was, and nothing on screen 1's pipe but the markers of
    // the earlier checks.
    void ExpectNothingChanged() {
        EXPECT_EQ(StoredFile(), stored);
        // The number of entries only grows, so each marker gets a name not used before on this
        // inbox.
        const std::string marker = "marker " + std::to_string(markers.size());
        // Compared before the new marker is added, because Before leaves out the one it has just
        // written. The first check expects an empty list, the second expects "marker 0" alone.
        EXPECT_EQ(inbox.Before("WallPipe1", marker), markers);
        markers.push_back(marker);
        EXPECT_EQ(starts.load(), 0);
    }
    // After a change that was taken: its state is the one to keep from now.
    void Accepted() {
        stored = StoredFile();
        const std::string marker = "marker " + std::to_string(markers.size());
        // Takes over everything received so far, including the commands of the accepted change.
        // With one earlier check this gives "marker 0" and then the commands, and the new marker
        // follows.
        markers = inbox.Before("WallPipe1", marker);
        markers.push_back(marker);
    }

    // Declared before the pipe so that it is destroyed after it and the callback keeps a valid
    // target.
    PipeInbox inbox;
    platform::PipeServer pipe;
    std::atomic<int> starts{0};
    std::string stored;
    std::vector<std::string> markers;
};

TEST_F(RefusedPosts, ADocumentWithAnotherRootIs400AndChangesNothing) {
    // Carries both a layout and a window that differ from the stored ones, so a document taken by
    // mistake would show in the file whichever part the route applies.
    const std::string screens =
        "<Screens><Screen id=\"1\" layoutproto=\"9x9\"><Windows><Window id=\"5\"/></Windows></Screen></Screens>";
    for (const PostRoute& route : kPostRoutes) {
        const std::string root = route.root;
        // A root that is right for other routes of the table but wrong for this one.
        const std::string other = root == "LayoutConfig" ? "WindowConfig" : "LayoutConfig";
        std::string lower = root;
        // The cast to unsigned char is needed because tolower is undefined for negative character
        // values.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The list covers more than wrong names: letter case counts, a root inside a comment is
        // none, a bare declaration has no root, and a second element behind a correct root spoils
        // the document.
        const std::string bodies[] = {
            "<x/>",
            Element("x", screens),
            Element(other, screens),
            Element("ScreenConfig", screens),
            Element(lower, screens),
            Element("Screens", "<Screen id=\"1\"/>"),
            "<!-- " + Element(root, screens) + " -->",
            "<?xml version=\"1.0\"?>",
            "<?xml version=\"1.0\"?><!-- nothing -->",
            Element(root, screens) + Element(root, ""),
            Element(root, screens) + "<x/>",
        };
        for (const std::string& body : bodies) {
            SCOPED_TRACE(std::string(route.path) + " " + body);
            EXPECT_EQ(Post(route.path, body), 400) << io.wire;
            // Checked after each body, so a change is reported under the body that caused it.
            ExpectNothingChanged();
        }
    }
    // The same screens under each route's own root are taken.
    for (const PostRoute& route : kPostRoutes) {
        SCOPED_TRACE(route.path);
        // The counterpart to the refusals: as the same screens are accepted here, the 400s above
        // were due to the root.
        EXPECT_EQ(Post(route.path, Element(route.root, screens)), 204) << io.wire;
    }
}

TEST_F(RefusedPosts, DocumentsNestedDeeperThan64ElementsAre400AndChangeNothing) {
    struct Row {
        int levels;  // of the whole document, its root included
        int status;
    };
    // WindowConfig/Screens/Screen/Windows/Window hold the chain.
    const Row rows[] = {{65, 400}, {66, 400}, {1000, 400}, {20000, 400}, {64, 204}};
    for (const PostRoute& route : kPostRoutes) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(route.path) + " " + std::to_string(row.levels) + " levels");
            // Five elements enclose the chain, so 65 levels need a chain of 60 and the permitted
            // 64 need one of 59.
            const std::string chain = Chain(row.levels - 5);
            const std::string body =
                Element(route.root, "<Screens><Screen id=\"1\"><Windows><Window id=\"4\">" + chain +
                                        "</Window></Windows></Screen></Screens>");
            if (row.status == 204) {
                EXPECT_EQ(Post(route.path, body), 204) << io.wire;
                // The accepted document has changed the file and may have sent commands, so the
                // next route needs this new baseline.
                Accepted();
                continue;
            }
            EXPECT_EQ(Post(route.path, body), 400) << io.wire;
            ExpectNothingChanged();
        }
    }
    // Text in the deepest element allowed is no further level.
    const std::string chain = Chain(59);
    // Index 177, just behind the last of the 59 opening tags.
    const size_t innermost = 59 * 3;
    EXPECT_EQ(Post("/Media/Dorivan/setWindowConfig",
                   Element("WindowConfig", "<Screens><Screen id=\"1\"><Windows><Window id=\"4\">" +
                                               chain.substr(0, innermost) + "text" + chain.substr(innermost) +
                                               "</Window></Windows></Screen></Screens>")),
              204);
}

TEST_F(RefusedPosts, AChangeWhoseFileWouldNotLoadAgainIs500AndKeepsThePreviousState) {
    // Leaves 256 bytes of room above the present file. The changes below each bring 4096
    // characters and cannot fit, while a short layout attribute can.
    data.Screens().SetFileLimit(stored.size() + 256);
    const std::string big = "<Extra>" + std::string(4096, 'x') + "</Extra>";
    const std::string screens =
        "<Screens><Screen id=\"1\"><Windows><Window id=\"4\">" + big + "</Window></Windows></Screen></Screens>";
    for (const char* path : {"/Media/Dorivan/setWindowConfig", "/Media/Dorivan/Monitor/setWindowConfig"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Post(path, Element("WindowConfig", screens)), 500) << io.wire;
        ExpectNothingChanged();
    }
    // Here the size sits in an attribute, so the layout route meets the same limit without storing
    // windows.
    const std::string layout = "<Screens><Screen id=\"1\" layoutproto=\"" + std::string(4096, 'y') + "\"/></Screens>";
    EXPECT_EQ(Post("/Media/Dorivan/updateLayoutConfig", Element("LayoutConfig", layout)), 500) << io.wire;
    ExpectNothingChanged();
    // A change that fits goes through.
    EXPECT_EQ(Post("/Media/Dorivan/updateLayoutConfig",
                   Element("LayoutConfig", "<Screens><Screen id=\"1\" layoutproto=\"3x3\"/></Screens>")),
              204);
    EXPECT_NE(StoredFile().find("layoutproto=\"3x3\""), std::string::npos);
}

TEST_F(WallRoutes, AScreenRepeatedInOneBodyIsChangedAndToldOnceAsItsLastEntry) {
    std::atomic<int> starts{0};
    context.launcher.SetStart([&](long long) { ++starts; });
    struct Row {
        const char* path;
        const char* root;
        const char* verb;
    };
    const Row rows[] = {
        {"/Media/Dorivan/updateLayoutConfig", "LayoutConfig", "UPDATE,"},
        {"/Media/Dorivan/setWindowConfig", "WindowConfig", "SET,"},
        {"/Media/Dorivan/updateWindowConfig", "WindowConfig", "UPDATE,"},
    };
    // A multiple of 3, so screens 1 to 3 get 200 entries each and the last three entries belong to
    // them in that order.
    constexpr int kEntries = 600;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // Fresh pipes for screens 1 to 3 per route.
        PipeInbox inboxes[3];
        // Declared after the inboxes and so destroyed before them. The end of each row closes the
        // pipes, which lets the next row open the same names again.
        platform::PipeServer pipes[3];
        for (int n = 0; n < 3; ++n)
            ASSERT_TRUE(pipes[n].Open("WallPipe" + std::to_string(n + 1), PipeInbox::Receive, &inboxes[n]));
        // 600 entries for screens 1, 2, 3 in turn; entry i carries layout and window "i".
        std::string screens;
        for (int i = 0; i < kEntries; ++i) {
            const std::string n = std::to_string(i);
            // Entry 0 goes to screen 1, entry 4 to screen 2 and entry 599 to screen 3.
            screens += "<Screen id=\"" + std::to_string(i % 3 + 1) + "\" layoutproto=\"L" + n +
                       "\"><Windows><Window id=\"" + n + "\"><Connection><HostName>h" + n +
                       "</HostName></Connection></Window></Windows></Screen>";
        }
        const std::string body = Element(row.root, "<Screens>" + screens + "</Screens>");
        NewConnection();
        Packet(PostHead(row.path, body.size()) + body);
        EXPECT_EQ(Statuses(), std::vector<int>{204}) << io.wire.substr(0, 200);
        for (int n = 0; n < 3; ++n) {
            SCOPED_TRACE("screen " + std::to_string(n + 1));
            const std::vector<std::string> got = inboxes[n].Before(("WallPipe" + std::to_string(n + 1)).c_str(), "marker");
            // Exactly one command for 200 entries; the check is fatal because the entry is indexed
            // next.
            ASSERT_EQ(got.size(), 1u) << (got.empty() ? "" : got.back().substr(0, 200));
            const std::string& command = got[0];
            // Screen 1 (n = 0) ends with entry 597, since 597 % 3 is 0; screens 2 and 3 end with
            // 598 and 599.
            const std::string last = std::to_string(kEntries - 3 + n);
            EXPECT_EQ(command.rfind(row.verb, 0), 0u) << command.substr(0, 200);
            EXPECT_NE(command.find("layoutproto=\"L" + last + "\""), std::string::npos) << command.substr(0, 200);
            // The space in the pattern keeps the enclosing Screens element from being counted.
            EXPECT_EQ(Count(command, "<Screen "), 1u);
        }
    }
    // Screen 1 is stored: the last entry's layout (updateLayoutConfig) and
    // windows (setWindowConfig) alone.
    pugi::xml_document stored;
    ASSERT_TRUE(data.Screens().GetWindowConfig(stored, 1));
    pugi::xml_node screen = stored.child("WindowConfig").child("Screens").child("Screen");
    EXPECT_STREQ(screen.attribute("layoutproto").value(), "L597");
    std::vector<std::string> windows;
    for (pugi::xml_node window : screen.child("Windows").children("Window")) windows.push_back(window.attribute("id").value());
    // The third route posted window 597 once more, so this also shows that the repeat has not
    // added a second entry.
    EXPECT_EQ(windows, std::vector<std::string>{"597"});
    context.launcher.Stop();
    // The three pipes were open during each request, so no program had to be started.
    EXPECT_EQ(starts.load(), 0);
}

TEST(WallPeerAddress, Ipv6InBracketsIpv4Plain) {
    // IPv4 comes first, so it has already been checked if the test is skipped for lack of IPv6.
    for (int family : {AF_INET, AF_INET6}) {
        int listener = ::socket(family, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        // Zeroed, so the port is 0 and the system picks a free one.
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(listener);
            // Skipping returns from the test at once, which is why the listener is closed before
            // it.
            GTEST_SKIP() << "no loopback for family " << family;
        }
        ASSERT_EQ(::listen(listener, 1), 0);
        // Replaces port 0 in the address by the one the system chose; connect below needs it.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        int peer = ::socket(family, SOCK_STREAM, 0);
        // The system completes the connection through the listen queue, so connecting before
        // accept does not block this single thread.
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), length), 0);
        int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        FakeIo io;
        {
            // Lives in its own block, so it is gone before the accepted socket is closed.
            CHTTPUserClient client(&io, accepted, 1);
            char text[256];
            ASSERT_EQ(wall::PeerAddressText(client, text, sizeof text), 1);
            EXPECT_STREQ(text, family == AF_INET ? "127.0.0.1" : "[::1]");
        }
        ::close(accepted);
        ::close(peer);
        ::close(listener);
    }
}

}  // namespace
