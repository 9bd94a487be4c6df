// The wall server under concurrent use: event subscribers that come and go,
// wall changes, reads and live checks all at once, and a shut-down while
// subscribers are still streaming. Run under ThreadSanitizer it shows data
// races and lock-order cycles; in any build it must finish without hanging.
// Also the lock orders between sessions, media sources and their registry,
// shown deterministically with the locks held by the test.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "server/DorivanServer/DorivanServer.h"
#include "tests/server/MessageSourceFixture.h"
#include "server/MediaSource/EventMessage.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Service/HttpUserService.h"
#include "server/Service/MessageSourceService.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"
#include "tests/server/InProcessServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// admin:a, the default account.
constexpr const char* kAuth = "Authorization: Basic YWRtaW46YQ==\r\n";

class ConcurrentServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing_support::MakeServerFolder("dorivan-conc");
        ::unsetenv("DISPLAY");
        testing_support::WriteServerConfig(
            dir, "<Authentication><UseBase64>1</UseBase64><UseDigest>1</UseDigest></Authentication>");
        std::ofstream(dir / "DataSource" / "ScreenConfig.xml")
            << "<ScreenConfig><Screens>"
               "<Screen id=\"1\" name=\"one\" layoutproto=\"1\" enlargewindow=\"0:0\"><Windows/></Screen>"
               "<Screen id=\"2\" name=\"two\" layoutproto=\"1\" enlargewindow=\"0:0\"><Windows/></Screen>"
               "</Screens></ScreenConfig>";
        // Live checks as often as possible, so that they meet everything else.
        CMessageSource::SetLiveCheckPeriodForTest(2);
        testing_support::StartServer(dir, server, port);
    }
    void TearDown() override {
        server.reset();
        CMessageSource::SetLiveCheckPeriodForTest(CMessageSource::kLiveCheckMs);
        fs::remove_all(dir);
    }
    int Connect() const { return testing_support::ConnectLoopback(port); }
    static void Send(int fd, const std::string& text) { testing_support::SendAll(fd, text); }
    // Reads until `what` arrived, the peer ended or 20 s of silence.
    static std::string ReadUntil(int fd, const std::string& what) {
        std::string all;
        char buf[16384];
        while (all.find(what) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // One request on its own connection; the status line of the answer.
    std::string Request(const std::string& text) const {
        int fd = Connect();
        if (fd < 0) return "";
        Send(fd, text);
        std::string answer = ReadUntil(fd, "\r\n\r\n");
        ::close(fd);
        return answer.substr(0, answer.find("\r\n"));
    }
    static std::string Post(const std::string& route, const std::string& body) {
        return "POST /Media/Dorivan/" + route + " HTTP/1.1\r\nHost: x\r\n" + kAuth +
               "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string Get(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
    }

    fs::path dir;
    std::unique_ptr<CDorivanServer> server;
    uint16_t port = 0;
};

TEST_F(ConcurrentServer, SubscribersChangesReadsAndLiveChecksTogether) {
    constexpr int kRounds = 12;
    std::atomic<int> events{0};
    std::vector<std::thread> threads;
    // Subscribers that wait for an event, and ones that leave at once.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int fd = Connect();
                if (fd < 0) continue;
                Send(fd, Get("/Media/Message"));
                if ((i + t) % 3 != 0 && ReadUntil(fd, "</Message>").find("</Message>") != std::string::npos) ++events;
                ::close(fd);
            }
        });
    }
    // Changes: stored, announced, sent to pipes nobody listens on.
    threads.emplace_back([&] {
        const std::string windows =
            "<WindowConfig><Screens><Screen id=\"1\" layoutproto=\"4\"><Windows><Window id=\"1\">"
            "<Connection><Password>x</Password></Connection></Window></Windows></Screen></Screens></WindowConfig>";
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(Request(Post("Monitor/setWindowConfig", windows)), "HTTP/1.1 204 No Content");
            Request(Get("/Media/Dorivan/deleteWindowConfig?screenid=1&windowid=1"));
        }
    });
    // Reads.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(Request(Get("/Media/Dorivan/getScreenConfig?screenid=1")), "HTTP/1.1 200 OK");
            Request(Get("/Media/Dorivan/getWindowConfig?screenid=2&decode=1"));
            Request(Get("/Media/Dorivan/getScreenList?response_format=json"));
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_GT(events.load(), 0);
}

TEST_F(ConcurrentServer, CloseWhileSubscribersStream) {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        Send(fd, Get("/Media/Message"));
        fds.push_back(fd);
    }
    for (int fd : fds) EXPECT_NE(ReadUntil(fd, "</Message>").find("</Message>"), std::string::npos);
    // Events keep flowing while the server goes down.
    std::atomic<bool> stop{false};
    std::thread poster([&] {
        while (!stop) Request(Get("/Media/Dorivan/deleteWindowConfig?screenid=2"));
    });
    std::this_thread::sleep_for(20ms);
    server->Close();
    stop = true;
    poster.join();
    EXPECT_EQ(server->Clients().Count(), 0u);
    for (int fd : fds) ::close(fd);
}

// ---- lock order, shown with the locks held --------------------------------

class LockOrder : public MessageSourceFixture {
protected:
    void SetUp() override {
        CMessageSource::SetLiveCheckPeriodForTest(600000);
        root = testing_support::MakeSettingsFolder("dorivan-lockorder");
        ASSERT_FALSE(root.empty());
        OpenMessageSource();
    }
    void TearDown() override {
        MessageSourceFixture::TearDown();
        CMessageSource::SetLiveCheckPeriodForTest(CMessageSource::kLiveCheckMs);
    }
};

// A sink that tells when the delivery has reached it.
class SignallingSink : public CBaseMediaSource {
public:
    SignallingSink(platform::iocp::CompletionObject* io, std::promise<void>& reached)
        : CBaseMediaSource(io, 0), reached(reached) {}
    PushResult PushFrame(int32_t, const void*, uint32_t) override {
        if (!signalled) reached.set_value();
        signalled = true;
        return PushResult::Stored;
    }

private:
    std::promise<void>& reached;
    bool signalled = false;
};

// A route holds its session's lock while it raises an event or subscribes,
// and so takes source and registry locks after a session lock. The delivery
// must therefore never hold a source or registry lock while it waits for a
// session. Here the delivery is stopped at a session whose lock the test
// holds (it reaches the sink first, which it tells), and the test then uses
// the source, the registries and the event path as a route would.
TEST_F(LockOrder, DeliveryWaitingForASessionHoldsNoSourceLock) {
    CHTTPUserClient* busy = NewSession();
    {
        CMediaSourceOperator op(sources, kMessageSourceName, false);
        ASSERT_NE(op.Get(), nullptr);
        op.Get()->AddClient(busy->Id());
        busy->SetFlag(CClient::kFlagSubscribed);
        busy->StartPushStream();
        busy->SetStreaming(true);
    }
    std::promise<void> reached;
    auto sink = std::make_unique<SignallingSink>(&io, reached);
    const uint32_t sinkId = sink->Id();
    sources.AddSource(std::move(sink), sinkId);
    {
        CMediaSourceOperator op(sources, kMessageSourceName, false);
        op.Get()->AddSink(sinkId);
    }
    ASSERT_TRUE(RaiseEvent(sources, "<Message type=\"Event\"><Event id=\"first\"/></Message>"));

    auto held = std::make_unique<platform::CScopeLockEx>(busy->Lock());
    auto delivery = std::async(std::launch::async, [&] { service.DeliverMessage(messageId); });
    reached.get_future().wait();  // the delivery is past the sink, on its way to `busy`

    auto routeSide = std::async(std::launch::async, [&] {
        // What a route does with its session locked.
        RaiseEvent(sources, "<Message type=\"Event\"><Event id=\"second\"/></Message>");
        CMediaSourceOperator op(sources, kMessageSourceName, true);
        if (!op.Get()) return;
        op.Get()->PushCommand(CommandRecord::Make(busy->Id(), kCmdLiveCheck));
        op.Get()->AddClient(0x7fffffff);
        op.Get()->RemoveClient(0x7fffffff);
        std::vector<uint32_t> ids;
        clients.CollectIds(ids);
        CClientOperator session(clients, busy->Id());
    });
    // It must get through while the delivery waits: one that waits for a
    // lock the delivery holds closes a cycle with it.
    const bool routeSideDone = routeSide.wait_for(20s) == std::future_status::ready;
    held.reset();
    routeSide.wait();
    delivery.wait();
    EXPECT_TRUE(routeSideDone);
    testing_support::CompleteSends(io, *busy);
    EXPECT_NE(io.wire.find("id=\"first\""), std::string::npos);
}

// The screen table is read under the data lock: a check for a screen meets
// a reload that replaces every entry (ThreadSanitizer sees it otherwise).
TEST(ScreenTable, ExistsCheckWhileTheTableIsReplaced) {
    const fs::path root = testing_support::MakeSettingsFolder("dorivan-screens");
    ASSERT_FALSE(root.empty());
    std::ofstream(root / "ScreenConfig.xml")
        << "<ScreenConfig><Screens><Screen id=\"1\"><Windows/></Screen><Screen id=\"3\"><Windows/></Screen>"
           "</Screens></ScreenConfig>";
    CScreenConfigDataSource screens;
    screens.LoadScreenConfig(root.string());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            EXPECT_TRUE(screens.ScreenExists(1));
            EXPECT_FALSE(screens.ScreenExists(2));
        }
    });
    for (int i = 0; i < 50; ++i) screens.LoadScreenConfig(root.string());
    stop = true;
    reader.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
