// The wall server running in this process on a port the system picks, with
// raw sockets as peers: shut-down under load, peers that vanish or stall,
// oversized header blocks and connections the peer asks to close.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with its segment counts

#include <arpa/inet.h>
#include <vector>

#include "server/DorivanServer/DorivanServer.h"
#include "server/Service/HttpUserService.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"
#include "tests/server/InProcessServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for a condition; false when it did not come within a generous bound.
template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class LiveServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing_support::MakeServerFolder("dorivan-live");
        testing_support::WriteServerConfig(dir);
        std::ofstream(dir / "webroot" / "index.html") << "<html>hello</html>";
        std::ofstream big(dir / "webroot" / "big.bin", std::ios::binary);
        big << std::string(8 << 20, 'b');
        big.close();
        testing_support::StartServer(dir, server, port);
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(dir);
    }
    int Connect() const { return testing_support::ConnectLoopback(port); }
    static void Send(int fd, const std::string& text) { testing_support::SendAll(fd, text); }
    // Everything until the peer's end (or 20 s of silence).
    static std::string ReadToEnd(int fd) {
        std::string all;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return all + "<timeout>";
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return all;
            all.append(buf, static_cast<size_t>(n));
        }
    }

    fs::path dir;
    std::unique_ptr<CDorivanServer> server;
    uint16_t port = 0;
};

TEST_F(LiveServer, CloseUnderLoadReturnsAndNoCallbackFollows) {
    std::vector<int> peers;
    for (int i = 0; i < 200; ++i) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        if (i % 3 == 0) Send(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");  // never read
        else if (i % 3 == 1) Send(fd, "GET /index.html HT");                     // half a request
        peers.push_back(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return server->Clients().Count() == 200; }));
    server->Close();
    EXPECT_EQ(server->Clients().Count(), 0u);
    uint64_t after = CDorivanServer::DispatchCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(CDorivanServer::DispatchCount(), after);
    for (int fd : peers) ::close(fd);
}

TEST_F(LiveServer, PeerResetMidFileEmptiesClientRegistry) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ASSERT_EQ(server->Clients().Count(), 1u);
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);  // a reset, in the middle of the file
    EXPECT_TRUE(WaitFor([&] { return server->Clients().Count() == 0; }));
}

// Files sent from the file in parts that grow while the peer keeps up: every
// byte arrives, in order, across part boundaries, for a peer that reads at
// once and for one that reads in small sips (whose parts stay small), and
// for sizes on either side of a part.
TEST_F(LiveServer, FilesInGrowingPartsArriveWholeAtAnyReadingPace) {
    const uint32_t part = CHTTPUserClient::kFilePartBytes;
    const size_t sizes[] = {CHTTPUserClient::kChunkBytes + 1, part, part + 1, 9 * part - 1,
                            (5u << 20) + 777, CHTTPUserClient::kMaxFilePartBytes * 2 + 3};
    auto content = [](size_t size, size_t salt) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + salt) >> 13);
        return bytes;
    };
    for (size_t i = 0; i < std::size(sizes); ++i)
        std::ofstream(dir / "webroot" / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
            << content(sizes[i], i);
    // One answer of a kept connection: its head, then exactly its length.
    auto readAnswer = [](int fd, std::chrono::milliseconds sip) {
        std::string all;
        char buf[32768];
        size_t headEnd = std::string::npos;
        size_t length = 0;
        for (;;) {
            if (headEnd != std::string::npos && all.size() >= headEnd + length) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return std::string("<timeout>");
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::string("<closed>");
            all.append(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = all.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                const size_t at = all.find("Content-Length: ");
                if (at == std::string::npos || at > headEnd) return std::string("<no length>");
                length = std::strtoull(all.c_str() + at + 16, nullptr, 10);
            }
            if (sip.count() > 0) std::this_thread::sleep_for(sip);
        }
        return all.substr(headEnd == std::string::npos ? 0 : headEnd);
    };
    for (const auto sip : {0ms, 1ms}) {
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < std::size(sizes); ++i) {
                Send(fd, "GET /f" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: x\r\n\r\n");
                const std::string body = readAnswer(fd, sip);
                ASSERT_EQ(body.size(), sizes[i]) << "file " << i << ", sip " << sip.count() << " ms: " << body.substr(0, 40);
                ASSERT_TRUE(body == content(sizes[i], i)) << "file " << i << ", sip " << sip.count() << " ms";
            }
        }
        ::close(fd);
    }
}

// A large file leaves in full segments: handed to the socket 64 KB at a
// time, it would leave a short packet behind each 64 KB (twice the packets
// over loopback, whose segments are a little under 64 KB). The head and the
// file's short last segment go too, without waiting for a timer. Only
// segments with data count: a loaded machine adds pure acknowledgements and
// window updates, and a reader slow to empty its buffer shortens a few
// segments to the window it offers, far fewer than the fault doubles.
TEST_F(LiveServer, LargeFilesLeaveInFullSegments) {
    constexpr size_t kSize = (3u << 20) + 12345;
    std::ofstream(dir / "webroot" / "large.bin", std::ios::binary) << std::string(kSize, 'z');
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 3; ++round) {
        tcp_info before{};
        socklen_t length = sizeof before;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &before, &length), 0);
        Send(fd, "GET /large.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string all;
        size_t headEnd = std::string::npos;
        char buf[1 << 16];
        while (headEnd == std::string::npos || all.size() < headEnd + kSize) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 20000), 0) << "round " << round << ": " << all.size() << " bytes";
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            all.append(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = all.find("\r\n\r\n")) != std::string::npos) headEnd += 4;
        }
        ASSERT_EQ(all.size(), headEnd + kSize);
        tcp_info after{};
        length = sizeof after;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &after, &length), 0);
        ASSERT_GT(after.tcpi_rcv_mss, 0u);
        const size_t full = (all.size() + after.tcpi_rcv_mss - 1) / after.tcpi_rcv_mss;
        const size_t segments = after.tcpi_data_segs_in - before.tcpi_data_segs_in;
        EXPECT_LE(segments, full + full / 2)
            << "round " << round << ": " << all.size() << " bytes in segments of " << after.tcpi_rcv_mss;
    }
    ::close(fd);
}

TEST_F(LiveServer, IdleMidRequestIsClosed) {
    SessionDeadlines quick;
    quick.header = quick.body = quick.send = quick.drain = 300ms;
    server->HttpService()->SetDeadlines(quick);
    int idle = Connect();
    int quiet = Connect();
    ASSERT_GE(idle, 0);
    Send(idle, "GET /index.html HTTP/1.1\r\nHo");
    EXPECT_EQ(ReadToEnd(idle), "");  // closed without an answer
    // A connection that has sent nothing is not in the middle of a request.
    Send(quiet, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[256];
    EXPECT_GT(::recv(quiet, buf, sizeof buf, 0), 0);
    ::close(idle);
    ::close(quiet);
}

// Every deadline closes what it guards: a connection that never sends a
// byte, one idle after its answer, and a header block trickled a byte at a
// time (progress does not extend the header deadline).
TEST_F(LiveServer, DeadlinesCloseIdleAndTricklingConnections) {
    SessionDeadlines quick;
    quick.header = quick.idle = 600ms;
    server->HttpService()->SetDeadlines(quick);
    int silent = Connect();
    int kept = Connect();
    int trickle = Connect();
    ASSERT_GE(silent, 0);
    ASSERT_GE(kept, 0);
    ASSERT_GE(trickle, 0);
    Send(kept, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[256];
    ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n\r\n";
    bool closedEarly = false;
    for (char c : request) {
        if (::send(trickle, &c, 1, MSG_NOSIGNAL) != 1) {
            closedEarly = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closedEarly || ReadToEnd(trickle).empty()) << "the trickled header block was answered";
    EXPECT_EQ(ReadToEnd(silent), "");
    EXPECT_EQ(ReadToEnd(kept), "");
    EXPECT_TRUE(WaitFor([&] { return server->Clients().Count() == 0; }));
    ::close(silent);
    ::close(kept);
    ::close(trickle);
}

// Past the cap for one address, that address's new connections are closed at
// once; another address is served, and room comes back as connections go.
TEST_F(LiveServer, CapPerAddressRefusesOnlyThatAddress) {
    CHttpUserService* service = server->HttpService();
    service->SetCaps({100, 3});
    auto connectFrom = [&](const char* source) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return fd;
    };
    int held[3];
    for (int& fd : held) fd = connectFrom("127.0.0.2");
    ASSERT_TRUE(WaitFor([&] { return service->AdmittedFrom("127.0.0.2") == 3; }));
    int refused = connectFrom("127.0.0.2");
    EXPECT_EQ(ReadToEnd(refused), "");  // closed at once, unanswered
    ::close(refused);
    int served = connectFrom("127.0.0.1");
    Send(served, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadToEnd(served).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ::close(served);
    ::close(held[0]);
    ASSERT_TRUE(WaitFor([&] { return service->AdmittedFrom("127.0.0.2") == 2; }));
    int again = connectFrom("127.0.0.2");
    Send(again, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadToEnd(again).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ::close(again);
    ::close(held[1]);
    ::close(held[2]);
    EXPECT_TRUE(WaitFor([&] { return service->Admitted() == 0; }));
}

// Connections reset right after their connect give their slot back: the
// address they were charged to must not leak one slot per reset until the
// address is locked out.
TEST_F(LiveServer, ConnectionsResetAtOnceGiveTheirSlotBack) {
    CHttpUserService* service = server->HttpService();
    service->SetCaps({1000, 2});
    // Several peers at once, so that resets land while connections are
    // being accepted.
    std::vector<std::thread> peers;
    for (int t = 0; t < 8; ++t) {
        peers.emplace_back([this] {
            for (int i = 0; i < 6000; ++i) {
                int fd = Connect();
                if (fd < 0) continue;
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
            }
        });
    }
    for (auto& peer : peers) peer.join();
    EXPECT_TRUE(WaitFor([&] { return service->Admitted() == 0; }))
        << service->Admitted() << " slots still charged, " << service->AdmittedFrom("127.0.0.1")
        << " of them to 127.0.0.1";
    EXPECT_EQ(service->AdmittedFrom("127.0.0.1"), 0u);
    int fd = Connect();
    Send(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ReadToEnd(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "127.0.0.1 is locked out";
    ::close(fd);
}

// A peer that pipelines requests and reads no answer: once an answer cannot
// leave, the server takes no more of its bytes, so what it holds of them stays
// within one receive's room; the requests wait in the peer's socket. When the
// peer reads again, every request is answered, in order.
TEST_F(LiveServer, PipelinedRequestsWaitInTheSocketWhileAnAnswerIsPending) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    socklen_t length = 0;
    sockaddr_storage address = testing_support::LoopbackAddress(AF_INET, port, &length);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'p') + "\r\n\r\n";
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += request;

    // Push until the peer's send has stayed blocked for a while.
    uint64_t pushed = 0;
    for (int blockedPolls = 0; blockedPolls < 3 && pushed < (64u << 20);) {
        const size_t at = pushed % burst.size();
        ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pushed += static_cast<uint64_t>(n);
            blockedPolls = 0;
            continue;
        }
        ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "send: " << errno;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) == 0) ++blockedPolls;
    }
    std::vector<uint32_t> ids;
    server->Clients().CollectIds(ids);
    ASSERT_EQ(ids.size(), 1u);
    size_t held = 0;
    {
        CClientOperator op(server->Clients(), ids[0]);
        auto* client = static_cast<CHTTPUserClient*>(op.Get());
        ASSERT_NE(client, nullptr);
        platform::CScopeLockEx guard(client->Lock());
        held = client->ReceivedData().Filled();
    }
    EXPECT_LT(held, size_t{64} << 10) << "the server read " << held << " bytes ahead of its answers ("
                                      << pushed << " pushed)";

    // The rest of the request under way, then one that ends the connection;
    // every request gets its answer.
    const size_t partial = pushed % request.size();
    const std::string rest =
        (partial ? request.substr(partial) : std::string()) +
        "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const uint64_t requests = pushed / request.size() + (partial ? 1 : 0) + 1;
    std::thread finisher([&] { Send(fd, rest); });
    const std::string status = "HTTP/1.1 200 OK\r\n";
    uint64_t answers = 0;
    std::string tail;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        tail.append(buf, static_cast<size_t>(n));
        for (size_t at = tail.find(status); at != std::string::npos; at = tail.find(status, at + 1)) ++answers;
        tail.erase(0, tail.size() > status.size() ? tail.size() - status.size() + 1 : 0);
    }
    finisher.join();
    EXPECT_EQ(answers, requests);
    ::close(fd);
}

// A connection that waited long enough to give its buffers back is served as
// before: a request larger than the reader's first room, in pieces, and a
// whole file.
TEST_F(LiveServer, AConnectionServesAgainAfterGivingItsMemoryBack) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    std::this_thread::sleep_for(3500ms);  // past the 2 s after which an idle connection gives memory back
    const std::string big = "GET /big.bin HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(3000, 'f') +
                            "\r\nConnection: close\r\n\r\n";
    Send(fd, big.substr(0, 100));
    std::this_thread::sleep_for(50ms);
    Send(fd, big.substr(100));
    const std::string answer = ReadToEnd(fd);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 80);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(answer.size() - body - 4, size_t{8} << 20);
    ::close(fd);
}

TEST_F(LiveServer, OversizedHeaderBlockGets431AndClose) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, "GET / HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a'));
    std::string answer = ReadToEnd(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer.substr(0, 80);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    ::close(fd);
}

TEST_F(LiveServer, ConnectionCloseAndHttp10EndAfterTheAnswer) {
    for (const char* request : {"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                "GET /index.html HTTP/1.0\r\n\r\n"}) {
        int fd = Connect();
        ASSERT_GE(fd, 0);
        Send(fd, request);
        std::string answer = ReadToEnd(fd);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
        EXPECT_EQ(answer.substr(answer.size() - 18), "<html>hello</html>");
        ::close(fd);
    }
}

TEST_F(LiveServer, DuplicateContentLengthIsBadRequest) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, "GET /index.html HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab");
    std::string answer = ReadToEnd(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
    ::close(fd);
}

TEST(ServerStart, ConfigThatDoesNotParseFailsTheStart) {
    const fs::path dir = testing_support::MakeServerFolder("dorivan-badcfg");
    std::ofstream(dir / "config.xml") << "<Configuration><DorivanServer><Enable>1";
    CDorivanServer server;
    server.SetHostFolderForTest(dir.string());
    EXPECT_EQ(server.Open(), 0);
    EXPECT_EQ(server.HttpPort(), 0);
    fs::remove_all(dir);
}

TEST(ServerStart, DisabledServerStartsWithoutListener) {
    const fs::path dir = testing_support::MakeServerFolder("dorivan-off");
    std::ofstream(dir / "config.xml") << "<Configuration><DorivanServer><Enable>0</Enable></DorivanServer></Configuration>";
    CDorivanServer server;
    server.SetHostFolderForTest(dir.string());
    EXPECT_EQ(server.Open(), 1);
    EXPECT_EQ(server.HttpPort(), 0);
    server.Close();
    server.Close();  // twice is harmless
    fs::remove_all(dir);
}

}  // namespace
