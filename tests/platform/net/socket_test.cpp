// The client socket: connects by name and address family, times out, sends
// without SIGPIPE, and is woken by a shutdown from another thread.
#include "platform/net/Socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"

namespace {

using platform::SendRoom;
using platform::Socket;
using testing_support::LoopbackListener;

// One listener serves both rounds, while each round makes its own client, so the connect by name
// does not lean on state left by the connect by address.
TEST(Socket, ConnectsSendsAndReceivesOverIPv4AndNames) {
    LoopbackListener server;
    ASSERT_TRUE(server.ok);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Socket client;
        ASSERT_TRUE(client.Connect(host, server.port, 5000)) << host;
        // Close-on-exec keeps a program started by exec from inheriting the connection and holding
        // it open.
        EXPECT_NE(fcntl(client.Fd(), F_GETFD) & FD_CLOEXEC, 0);
        int peer = server.Accept();
        ASSERT_GE(peer, 0);
        // This holds for the localhost round too, so the client must end up on IPv4 even where the
        // name also resolves to ::1.
        EXPECT_EQ(platform::PeerAddressText(peer), "127.0.0.1");
        ASSERT_TRUE(client.SendAll("hello", 5));
        // Eight zeroed bytes with only five read leave a terminator in place for the string
        // comparison.
        char text[8] = {};
        ASSERT_EQ(read(peer, text, 5), 5);
        EXPECT_STREQ(text, "hello");
        ASSERT_EQ(write(peer, "ok", 2), 2);
        // Recv hands over what has arrived instead of waiting to fill the buffer: 2 bytes come
        // back though 8 were asked for.
        EXPECT_EQ(client.Recv(text, sizeof text, 5000), 2);
        EXPECT_EQ(client.Recv(text, sizeof text, 10), -2);  // nothing more: time-out
        close(peer);
        EXPECT_EQ(client.Recv(text, sizeof text, 5000), 0);  // peer closed
    }
}

TEST(Socket, ConnectsOverIPv6) {
    LoopbackListener server(AF_INET6);
    if (!server.ok) GTEST_SKIP() << "no IPv6 loopback";
    Socket client;
    ASSERT_TRUE(client.Connect("::1", server.port, 5000));
    int peer = server.Accept();
    EXPECT_EQ(platform::PeerAddressText(peer), "::1");
    close(peer);
    // The brackets that URLs put around an IPv6 address are accepted as well. Nobody accepts this
    // second connection; the system completes it in the listener's queue, which is enough for
    // Connect to succeed.
    Socket bracketed;
    EXPECT_TRUE(bracketed.Connect("[::1]", server.port, 5000));
}

TEST(Socket, RefusedAndUnknownHostsFail) {
    uint16_t freePort;
    {
        // The block ends the listener's life before its port is used, so the connect below meets a
        // port that was valid a moment ago but has no listener.
        LoopbackListener server;
        freePort = server.port;
    }
    Socket client;
    EXPECT_FALSE(client.Connect("127.0.0.1", freePort, 2000));
    EXPECT_FALSE(client.IsOpen());
    // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
    // properly set up network.
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 80, 2000));
}

TEST(Socket, SendToAClosedPeerFailsWithoutSignal) {
    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    // Lingering switched on with a time of zero makes close() drop the connection with a reset
    // instead of an orderly end.
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(peer);
    std::string block(1 << 20, 'x');
    bool failed = false;
    // Early sends may still succeed, because the data only has to fit the local buffers before the
    // reset is noticed. Up to 50 blocks of 1 MiB are tried, and the first failure ends the loop.
    for (int i = 0; i < 50 && !failed; ++i) failed = !client.SendAll(block.data(), block.size());
    EXPECT_TRUE(failed);  // and the process is still here
}

TEST(Socket, ShutdownWakesABlockedReceive) {
    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    // The start value 99 is no result the test accepts, so a reader that never stored one cannot
    // pass.
    long result = 99;
    std::thread reader([&] {
        char byte;
        // With the largest 32-bit time-out, the wait cannot run out during the test, so only the
        // shutdown can end it.
        result = client.Recv(&byte, 1, 0xFFFFFFFFu);
    });
    // The pause lets the reader block in Recv first. Should it be late, a receive on a socket
    // already shut down also reports the end of the stream, so the result is still 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.ShutdownBoth();
    // Joining before the check makes the reader's write to result visible here without a lock.
    reader.join();
    EXPECT_EQ(result, 0);
    close(peer);
}

// One client goes through all three attempts, so each Connect must replace what the last one left:
// first a lookup error, then a refusal with no lookup error but a text, and finally a success that
// clears the text.
TEST(Socket, FailedConnectsTellWhy) {
    Socket client;
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 80, 2000));
    // Without a reachable name server the resolver can only say "try again".
    EXPECT_TRUE(client.LastLookupError() == platform::LookupError::HostNotFound ||
                client.LastLookupError() == platform::LookupError::TryAgain)
        << static_cast<int>(client.LastLookupError());
    EXPECT_FALSE(client.LastError().empty());

    uint16_t freePort;
    {
        LoopbackListener server;
        freePort = server.port;
    }
    EXPECT_FALSE(client.Connect("127.0.0.1", freePort, 2000));
    EXPECT_EQ(client.LastLookupError(), platform::LookupError::None);  // resolved; refused
    EXPECT_FALSE(client.LastError().empty());

    LoopbackListener server;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    EXPECT_EQ(client.LastLookupError(), platform::LookupError::None);
    EXPECT_TRUE(client.LastError().empty());
}

TEST(Socket, BufferSizes) {
    Socket closed;
    EXPECT_FALSE(closed.SetReceiveBufferSize(65536));
    // Zero is accepted on an open socket further down; here it fails because there is no socket to
    // apply it to.
    EXPECT_FALSE(closed.SetSendBufferSize(0));
    EXPECT_EQ(closed.ReceiveBufferSize(), -1);
    EXPECT_EQ(closed.SendBufferSize(), -1);

    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    const int defaultReceive = client.ReceiveBufferSize();
    ASSERT_GT(defaultReceive, 0);
    EXPECT_TRUE(client.SetReceiveBufferSize(0));  // leaves the size as it is
    EXPECT_EQ(client.ReceiveBufferSize(), defaultReceive);
    EXPECT_FALSE(client.SetReceiveBufferSize(-1));
    EXPECT_FALSE(client.SetSendBufferSize(-1));
    ASSERT_TRUE(client.SetReceiveBufferSize(20000));
    ASSERT_TRUE(client.SetSendBufferSize(20000));
    const int smallReceive = client.ReceiveBufferSize();
    const int smallSend = client.SendBufferSize();
    // Only a lower bound is checked, since Linux doubles the requested size for its own
    // bookkeeping: 20000 is typically reported as 40000. The system may also cap a large request,
    // so the 150000 case is compared with the smaller size and not with an exact number.
    EXPECT_GE(smallReceive, 20000);
    EXPECT_GE(smallSend, 20000);
    ASSERT_TRUE(client.SetReceiveBufferSize(150000));
    ASSERT_TRUE(client.SetSendBufferSize(150000));
    EXPECT_GT(client.ReceiveBufferSize(), smallReceive);
    EXPECT_GT(client.SendBufferSize(), smallSend);
    int peer = server.Accept();
    close(peer);
}

// The room a send buffer has: most of it while nothing waits, little once a
// peer that reads nothing has let it fill; nothing for no socket.
TEST(Socket, SendRoomShrinksAsTheBufferFills) {
    EXPECT_EQ(SendRoom(-1), 0u);
    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    ASSERT_GE(peer, 0);
    // Setting the size by hand also stops Linux from growing the buffer by itself, so the size
    // read next stays a fixed measure for the room.
    ASSERT_TRUE(client.SetSendBufferSize(65536));
    const size_t size = static_cast<size_t>(client.SendBufferSize());
    const size_t empty = SendRoom(client.Fd());
    EXPECT_GT(empty, size / 2);
    EXPECT_LE(empty, size);
    std::string block(16 << 20, 'x');
    size_t sent = 0;
    // The peer never reads, so the 16 MiB block must use up the buffers and then the time limit.
    // The count in sent serves only the failure message below.
    EXPECT_FALSE(client.SendAll(block.data(), block.size(), 200, &sent));
    EXPECT_LT(SendRoom(client.Fd()), empty / 2) << sent << " bytes sent";
    close(peer);
}

// What a peer has not acknowledged: nothing on an idle link, much once a
// peer that reads nothing has let the buffers fill, nothing again once the
// peer has read it all; -1 for no socket.
TEST(Socket, UnacknowledgedBytesFollowWhatThePeerTakes) {
    EXPECT_EQ(platform::UnacknowledgedBytes(-1), -1);
    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(platform::UnacknowledgedBytes(client.Fd()), 0);
    std::string block(16 << 20, 'x');
    // This count matters after the failed send: it tells the drain loop how many bytes the peer
    // can still expect.
    size_t sent = 0;
    EXPECT_FALSE(client.SendAll(block.data(), block.size(), 200, &sent));
    EXPECT_GT(platform::UnacknowledgedBytes(client.Fd()), 0) << sent << " bytes sent";
    std::vector<char> sink(1 << 20);
    for (size_t read = 0; read < sent;) {
        // The request is capped at what is left, because the client stays open and a read past the
        // last sent byte would block for good. For 2.5 MiB sent, the final request is at most 0.5
        // MiB. The leading :: is needed because the loop variable hides the function read.
        const ssize_t n = ::read(peer, sink.data(), std::min(sink.size(), sent - read));
        // An error or early end leaves the test here; otherwise the loop would never reach sent.
        ASSERT_GT(n, 0);
        read += static_cast<size_t>(n);
    }
    // Acknowledgements can reach the client a little after the peer has read, so the count is
    // polled for up to 30 seconds. The steady clock keeps a change of the system time from
    // stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::UnacknowledgedBytes(client.Fd()) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::UnacknowledgedBytes(client.Fd()), 0);
    close(peer);
}

TEST(Socket, TimedSendGivesUpOnAPeerThatStopsReading) {
    Socket closed;
    // Starting from 99 shows that a failing call also writes the count, here 0.
    size_t sent = 99;
    EXPECT_FALSE(closed.SendAll("x", 1, 100, &sent));
    EXPECT_EQ(sent, 0u);

    LoopbackListener server;
    Socket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port, 5000));
    int peer = server.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(client.SendAll("hello", 5, 1000, &sent));
    EXPECT_EQ(sent, 5u);
    char text[8] = {};
    ASSERT_EQ(read(peer, text, 5), 5);

    // The peer reads no more: far more than both socket buffers hold.
    ASSERT_TRUE(client.SetSendBufferSize(8192));
    std::string block(16 << 20, 'x');
    EXPECT_FALSE(client.SendAll(block.data(), block.size(), 200, &sent));
    // The count must lie strictly between 0 and 16777216: part of the block went out, and the call
    // reports how much although it failed.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, block.size());
    EXPECT_TRUE(client.IsOpen());  // the caller decides what a half-sent message means
    close(peer);
}

TEST(Socket, MoveAndRelease) {
    LoopbackListener server;
    Socket a;
    ASSERT_TRUE(a.Connect("127.0.0.1", server.port, 5000));
    Socket b(std::move(a));
    // The moved-from socket is looked at on purpose: it must count as closed, so that only one
    // object owns the descriptor.
    EXPECT_FALSE(a.IsOpen());
    EXPECT_TRUE(b.IsOpen());
    // Release gives the descriptor up without closing it, so from here the test owns it and has to
    // close it itself.
    int fd = b.Release();
    EXPECT_FALSE(b.IsOpen());
    EXPECT_GE(fd, 0);
    platform::CloseFd(fd);
}

}  // namespace
