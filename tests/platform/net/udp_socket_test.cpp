// The UDP socket: datagrams both ways, time-outs and wake-ups, the sender
// filters (connected peer, accepted address), shared ports, and zero-length
// and oversize datagrams.
#include "platform/net/UdpSocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using platform::UdpPeer;
using platform::UdpSocket;

// The check is an EXPECT because a fatal ASSERT returns without a value and cannot be used in a
// function that returns one. Port 0 is allowed and stands for any port when the peer serves as a
// filter.
UdpPeer Loopback(uint16_t port) {
    UdpPeer peer;
    EXPECT_TRUE(peer.Set("127.0.0.1", port));
    return peer;
}

TEST(UdpSocket, SendsReceivesAndReportsTheSender) {
    UdpSocket a, b;
    // Port 0 lets the system pick a free port, so the tests must ask LocalPort where to send.
    ASSERT_TRUE(a.Open(0, "127.0.0.1"));
    ASSERT_TRUE(b.Open(0, "127.0.0.1"));
    ASSERT_NE(a.LocalPort(), 0);
    ASSERT_TRUE(a.SendTo("hello", 5, Loopback(b.LocalPort())));
    char data[16] = {};
    UdpPeer from;
    ASSERT_EQ(b.Receive(data, sizeof data, 5000, &from), 5);
    EXPECT_STREQ(data, "hello");
    EXPECT_EQ(from.AddressText(), "127.0.0.1");
    EXPECT_EQ(from.Port(), a.LocalPort());

    // A zero-length datagram is a datagram, not an end.
    ASSERT_TRUE(a.SendTo("", 0, Loopback(b.LocalPort())));
    // Zero is a valid length here, unlike in the stream socket's Recv, where it means that the
    // peer has closed.
    EXPECT_EQ(b.Receive(data, sizeof data, 5000), 0);
    // An oversize one is cut to the buffer and says so.
    bool truncated = false;
    ASSERT_TRUE(a.SendTo("0123456789abcdefXYZ", 19, Loopback(b.LocalPort())));
    // Of the 19 bytes sent, 16 fit and "XYZ" is lost. The time-out that follows shows that the
    // rest is not handed out as a further datagram.
    EXPECT_EQ(b.Receive(data, sizeof data, 5000, nullptr, &truncated), 16);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(b.Receive(data, sizeof data, 20), UdpSocket::kTimedOut);
}

TEST(UdpSocket, AWakeEndsABlockedReceive) {
    UdpSocket socket;
    ASSERT_TRUE(socket.Open(0, "127.0.0.1"));
    long result = 0;
    std::thread reader([&] {
        char data[8];
        result = socket.Receive(data, sizeof data, 0xFFFFFFFFu);
    });
    // The pause gives the reader time to block, so the wake meets a receive already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket.Wake();
    reader.join();
    EXPECT_EQ(result, UdpSocket::kWoken);
}

TEST(UdpSocket, SenderFiltersDropForeignDatagrams) {
    UdpSocket receiver, camera, stranger;
    ASSERT_TRUE(receiver.Open(0, "127.0.0.1"));
    ASSERT_TRUE(camera.Open(0, "127.0.0.1"));
    ASSERT_TRUE(stranger.Open(0, "127.0.0.2"));  // all of 127/8 is loopback
    char data[8] = {};

    // By address, any port.
    receiver.AcceptOnlyFrom(Loopback(0));
    // The unwanted datagram goes first, so a filter that let it through would make the receive
    // return 'x' instead of 'c'.
    ASSERT_TRUE(stranger.SendTo("x", 1, Loopback(receiver.LocalPort())));
    ASSERT_TRUE(camera.SendTo("c", 1, Loopback(receiver.LocalPort())));
    ASSERT_EQ(receiver.Receive(data, sizeof data, 5000), 1);
    EXPECT_EQ(data[0], 'c');
    receiver.AcceptOnlyFrom(UdpPeer());

    // By connection: another port of the same address is refused too.
    UdpSocket other;
    // This socket shares the camera's address and differs only in port, so a filter by address
    // alone would let its 'o' through.
    ASSERT_TRUE(other.Open(0, "127.0.0.1"));
    ASSERT_TRUE(receiver.ConnectTo(Loopback(camera.LocalPort())));
    ASSERT_TRUE(other.SendTo("o", 1, Loopback(receiver.LocalPort())));
    ASSERT_TRUE(camera.SendTo("k", 1, Loopback(receiver.LocalPort())));
    ASSERT_EQ(receiver.Receive(data, sizeof data, 5000), 1);
    EXPECT_EQ(data[0], 'k');
    // Once connected, Send needs no destination: the datagram goes to the camera's port.
    ASSERT_TRUE(receiver.Send("r", 1));
    ASSERT_EQ(camera.Receive(data, sizeof data, 5000), 1);
    EXPECT_EQ(data[0], 'r');
}

TEST(UdpSocket, SharedPortsAndBadAddresses) {
    UdpSocket first, second, third;
    ASSERT_TRUE(first.Open(0, "0.0.0.0", true));
    EXPECT_TRUE(second.Open(first.LocalPort(), "0.0.0.0", true));
    // Sharing takes the consent of each socket on the port: the third asks for it unshared and is
    // refused, although the first two would share.
    EXPECT_FALSE(third.Open(first.LocalPort(), "0.0.0.0", false));
    EXPECT_FALSE(third.Open(0, "not-an-address"));
    // A good group with a bad second address fails, and so does a malformed group on its own.
    EXPECT_FALSE(first.JoinGroup("224.1.1.1", "bad"));
    EXPECT_FALSE(first.JoinGroup("nonsense"));
    UdpPeer peer;
    EXPECT_TRUE(peer.Set("[::1]", 554));
    EXPECT_TRUE(peer.IsIPv6());
    EXPECT_EQ(peer.AddressText(), "::1");
    EXPECT_EQ(peer.Port(), 554);
    EXPECT_TRUE(peer.Resolve("localhost", 9));
    // Set takes only literal addresses, with or without brackets, and refuses a host name; names
    // are for Resolve.
    EXPECT_FALSE(peer.Set("host.example", 1));
}

}  // namespace
