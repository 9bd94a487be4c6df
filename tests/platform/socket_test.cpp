// The client socket: connects by name and address family, times out, sends
// without SIGPIPE, and is woken by a shutdown from another thread.
#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using platform::Socket;

// The constructor leaves the socket listening, so the kernel completes a handshake into the
// backlog by itself. That is why the tests can call Connect first and Accept afterwards on a
// single thread.
struct LoopbackServer {
    explicit LoopbackServer(int family = AF_INET) {
        fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed so that the port stays 0, which makes bind pick a free one; the real number is
        // read back below.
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
        // Stays false when the family is unavailable, since bind then fails; the IPv6 test skips
        // on that.
        ok = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 8) == 0;
        port = platform::LocalPort(fd);
    }
    ~LoopbackServer() { close(fd); }
    int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    int fd;
    bool ok = false;
    uint16_t port = 0;
};

TEST(Socket, ConnectsSendsAndReceivesOverIPv4AndNames) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Socket client;
        ASSERT_TRUE(client.Connect(host, server.port, 5000)) << host;
        EXPECT_NE(fcntl(client.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        int peer = server.Accept();
        ASSERT_GE(peer, 0);
        EXPECT_EQ(platform::PeerAddressText(peer), "127.0.0.1");
        ASSERT_TRUE(client.SendAll("hello", 5));
        // Eight zeroed bytes leave a terminator after the five that are read, as EXPECT_STREQ
        // needs.
        char text[8] = {};
        ASSERT_EQ(read(peer, text, 5), 5);
        EXPECT_STREQ(text, "hello");
        ASSERT_EQ(write(peer, "ok", 2), 2);
        // Recv returns what has arrived, here 2 bytes, rather than waiting to fill all 8.
        EXPECT_EQ(client.Recv(text, sizeof text, 5000), 2);
        EXPECT_EQ(client.Recv(text, sizeof text, 10), -2);  // nothing more: time-out
        close(peer);
        EXPECT_EQ(client.Recv(text, sizeof text, 5000), 0);  // peer closed
    }
}

TEST(Socket, ConnectsOverIPv6) {
    LoopbackServer server(AF_INET6);
    if (!server.ok) GTEST_SKIP() << "no IPv6 loopback";
    Socket client;
    ASSERT_TRUE(client.Connect("::1", server.port, 5000));
    int peer = server.Accept();
    EXPECT_EQ(platform::PeerAddressText(peer), "::1");
    close(peer);
    Socket bracketed;
    // Never accepted: a place in the backlog is enough for Connect to succeed.
    EXPECT_TRUE(bracketed.Connect("[::1]", server.port, 5000));
}

TEST(Socket, RefusedAndUnknownHostsFail) {
    uint16_t freePort;
    {
        // The inner scope closes the listener but keeps its number, leaving a port that was just
        // free and should refuse connections.
        LoopbackServer server;
        freePort = server.port;
    }
    Socket client;
    EXPECT_FALSE(client.Connect("127.0.0.1", freePort, 2000));
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 80, 2000));
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
    LoopbackServer server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    // Lingering for zero seconds makes close reset the connection instead of ending it in order.
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
    std::string block(1 << 20, 'x');
    bool failed = false;
    // Early sends may still fit in the socket buffer before the reset is noticed, so it tries up
    // to 50 blocks of 1 MiB.
    for (int i = 0; i < 50 && !failed; ++i) failed = !client.SendAll(block.data(), block.size());
    EXPECT_TRUE(failed);  // and the process is still here
}

TEST(Socket, ShutdownWakesABlockedReceive) {
    LoopbackServer server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    // A starting value that differs from the expected 0, so the check proves that Recv returned.
    long result = 99;
    std::thread reader([&] {
        char byte;
        result = client.Recv(&byte, 1, 0xFFFFFFFFu);
    });
    // Gives the reader time to block. If it is late, receiving after the shutdown gives 0 as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.ShutdownBoth();
    reader.join();
    EXPECT_EQ(result, 0);
    close(peer);
}

TEST(Socket, MoveAndRelease) {
    LoopbackServer server;
    Socket a;
    ASSERT_TRUE(a.Connect("127.0.0.1", server.port, 5000));
    Socket b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    // Release gives up ownership, so the test must close the descriptor itself.
    int fd = b.Release();
    EXPECT_FALSE(b.IsOpen());
    EXPECT_GE(fd, 0);
    platform::CloseFd(fd);
}

}  // namespace
