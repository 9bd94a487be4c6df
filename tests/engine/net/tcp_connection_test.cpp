// The engine's TCP connection (timed connect, receive time-out versus lost
// link, waking a blocked receive) and the frame bin between an adapter's
// receive thread and the frame caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/bitstream/FrameBin.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/net/TcpConnection.h"
#include "tests/engine/tcp20_peer_util.h"

using namespace engine;

namespace {

// Fixture that gives each test its own temporary folder and its own fake camera process. The
// camera writes its log into that folder, so the folder must exist before the peer starts and must
// outlast it.
class TcpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = enginetest::UseTempDorivanFolders();
        // A failed ASSERT here makes gtest skip the test body but still run TearDown, so TearDown
        // has to cope with a peer that was never started.
        ASSERT_FALSE(folder.empty());
        // The fake camera's control port answers a login and then waits.
        ASSERT_TRUE(peer.Start(enginetest::PeerScript("fake_tcp20_camera.py"),
                               "--log " + folder + "/peer.log --control ok", 2));
    }
    // The peer is stopped first because its log file lies in the folder being removed. Tests that
    // stop the peer themselves reach this Stop as a second call.
    void TearDown() override {
        peer.Stop();
        enginetest::RemoveFolder(folder);
    }
    std::string folder;
    enginetest::PeerProcess peer;
};

TEST_F(TcpConnectionTest, ReceiveTimeOutKeepsTheSocket) {
    CTCPConnection link;
    ASSERT_TRUE(link.Connect("127.0.0.1", peer.Number(0), 5));
    EXPECT_EQ(link.ConnectedAddress().host, "127.0.0.1");
    EXPECT_EQ(link.ConnectedAddress().port, peer.Number(0));
    // A second Connect on an open link is refused and must leave the first connection usable, as
    // the receives below rely on it.
    EXPECT_FALSE(link.Connect("127.0.0.1", peer.Number(0), 5));  // already open
    ASSERT_TRUE(link.SetReceiveTimeout(100));
    uint8_t buffer[256];
    EXPECT_EQ(link.Receive(buffer, sizeof buffer), kReceiveTimedOut);
    EXPECT_TRUE(link.IsConnected());

    // The camera answers a login with its reply and one packet, then waits:
    // the reads end with a time-out, not with a lost link.
    uint8_t login[128] = {};
    ASSERT_TRUE(link.Send(login, sizeof login));
    int total = 0;
    int got;
    link.SetReceiveTimeout(500);
    while ((got = link.Receive(buffer, sizeof buffer)) > 0) total += got;
    // The sum is 145 bytes: a 128-byte reply, then a packet of 12 and 5 bytes. TCP keeps no
    // message borders, so the bytes are added up over as many reads as it takes, not expected from
    // one.
    EXPECT_EQ(total, 128 + 12 + 5);
    EXPECT_EQ(got, kReceiveTimedOut);
    EXPECT_TRUE(link.IsConnected());
}

TEST_F(TcpConnectionTest, PeerCloseClosesTheSocket) {
    CTCPConnection link;
    ASSERT_TRUE(link.Connect("127.0.0.1", peer.Number(0), 5));
    uint8_t login[128] = {};
    ASSERT_TRUE(link.Send(login, sizeof login));
    uint8_t end[12];
    // Builds a 12-byte header: four tag letters without a terminating zero at offset 0, then two
    // little-endian 32-bit words at offsets 4 and 8. The value 49 is thus stored as the bytes 31
    // 00 00 00 in hex.
    std::memcpy(end, "VEXo", 4);
    base::WriteLe32(end + 4, 49);
    base::WriteLe32(end + 8, 0);
    ASSERT_TRUE(link.Send(end, sizeof end));
    // The long time-out is only an upper bound: if the peer failed to close, the loop would end
    // with a time-out and fail the check instead of hanging.
    link.SetReceiveTimeout(10000);
    uint8_t buffer[256];
    int got;
    // Data that arrived before the close is still delivered, so the reply and packet must be
    // drained before the loss shows up.
    while ((got = link.Receive(buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(got, kReceiveClosed);
    EXPECT_FALSE(link.IsConnected());
    // Once the loss is seen the socket number is -1, and later calls keep failing in the same way:
    // Receive repeats kReceiveClosed and Send returns false.
    EXPECT_EQ(link.SocketNumber(), -1);
    EXPECT_EQ(link.Receive(buffer, sizeof buffer), kReceiveClosed);
    EXPECT_FALSE(link.Send(end, sizeof end));
    // Closed, it may connect again.
    EXPECT_TRUE(link.Connect("127.0.0.1", peer.Number(0), 5));
}

TEST_F(TcpConnectionTest, ShutdownFromAnotherThreadWakesABlockedReceive) {
    CTCPConnection link;
    ASSERT_TRUE(link.Connect("127.0.0.1", peer.Number(0), 5));
    // Starts at 1 because a positive result means bytes received, so the start value cannot pass
    // for kReceiveClosed.
    std::atomic<int> result{1};
    std::thread reader([&] {
        uint8_t buffer[16];
        result = link.Receive(buffer, sizeof buffer);  // no time-out: blocks
    });
    // Gives the reader time to enter Receive. With an earlier Shutdown the test could pass without
    // any blocked call having been woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.Shutdown();
    // The join must come before the checks: it ensures the reader has stored its result and no
    // longer uses the link, which it holds by reference.
    reader.join();
    EXPECT_EQ(result.load(), kReceiveClosed);
    EXPECT_FALSE(link.IsConnected());
}

TEST_F(TcpConnectionTest, TimedConnectFailsOnAClosedPortAndABlackHole) {
    CTCPConnection link;
    // The black hole never answers: the connect gives up after its time-out.
    EXPECT_FALSE(link.Connect("127.0.0.1", peer.Number(3), 1));
    // The failed attempt must leave the link closed, since the same object is used for the further
    // attempts below.
    EXPECT_FALSE(link.IsConnected());
    // After the peer ends, its port is closed: refused at once.
    int port = peer.Number(0);
    peer.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(link.Connect("127.0.0.1", port, 5));
    EXPECT_FALSE(link.Connect(nullptr, port, 5));
    EXPECT_FALSE(link.Connect("127.0.0.1", 0, 5));
    // Ports above 65535 have to be refused, not cut to 16 bits: 70000 would otherwise turn into
    // port 4464.
    EXPECT_FALSE(link.Connect("127.0.0.1", 70000, 5));
}

// Reaches the socket under a connection to see what was applied to it.
class InspectedConnection : public CTCPConnection {
public:
    int ReceiveBufferBytes() const { return socket.ReceiveBufferSize(); }
    int SendBufferBytes() const { return socket.SendBufferSize(); }
};

TEST_F(TcpConnectionTest, BufferSizesApplyAfterConnectAndAtOnce) {
    InspectedConnection plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", peer.Number(0), 5));
    // System defaults differ between machines, so an unsized link to the same peer supplies the
    // values to compare with.
    const int defaultReceive = plain.ReceiveBufferBytes();
    const int defaultSend = plain.SendBufferBytes();
    ASSERT_GT(defaultReceive, 0);

    InspectedConnection sized;
    // With no socket open yet the sizes are accepted and kept, then applied by Connect. That is
    // why the size reads -1 before the connect and at least 20000 after it.
    ASSERT_TRUE(sized.SetReceiveBufferSize(20000));
    ASSERT_TRUE(sized.SetSendBufferSize(20000));
    EXPECT_EQ(sized.ReceiveBufferBytes(), -1);  // nothing open yet
    ASSERT_TRUE(sized.Connect("127.0.0.1", peer.Number(0), 5));
    const int smallReceive = sized.ReceiveBufferBytes();
    const int smallSend = sized.SendBufferBytes();
    // Checked as a lower bound because the system may grant more than asked; Linux, for one,
    // reports double the requested size.
    EXPECT_GE(smallReceive, 20000);
    EXPECT_LT(smallReceive, defaultReceive);
    EXPECT_GE(smallSend, 20000);
    EXPECT_LT(smallSend, defaultSend);
    // On an open link the size applies at once; 0 leaves it.
    ASSERT_TRUE(sized.SetReceiveBufferSize(150000));
    // Only growth is checked, since the system may cap a large request below 150000.
    EXPECT_GT(sized.ReceiveBufferBytes(), smallReceive);
    const int grown = sized.ReceiveBufferBytes();
    // Zero succeeds without touching the buffer, while a negative size is refused; both leave the
    // current size as it was.
    EXPECT_TRUE(sized.SetReceiveBufferSize(0));
    EXPECT_EQ(sized.ReceiveBufferBytes(), grown);
    EXPECT_FALSE(sized.SetSendBufferSize(-1));
    EXPECT_EQ(sized.SendBufferBytes(), smallSend);
}

TEST(TcpConnection, ResolutionErrorTexts) {
    using platform::LookupError;
    // The texts are compared byte for byte, including their mixed "\n\r" and "\r\n" endings. A
    // null text marks an error for which no text may be returned.
    const struct {
        LookupError error;
        const char* text;
    } rows[] = {
        {LookupError::OutOfMemory, "A memory allocation failure occurred. \n\r"},
        {LookupError::BadFlags, "An invalid value was provided for the ai_flags member of the hints parameter.\r\n"},
        {LookupError::SocketTypeUnsupported, "The ai_socktype member of the hints parameter is not supported. \n\r"},
        {LookupError::FamilyUnsupported, "The ai_family member of the hints parameter is not supported. \n\r"},
        {LookupError::ServiceUnsupported,
         "The servname parameter is not supported for the specified ai_socktype member of the hints parameter. \n\r"},
        {LookupError::HostNotFound,
         "The name does not resolve for the supplied parameters or the nodename and servname parameters were not "
         "provided. \n\r"},
        {LookupError::TryAgain, "A temporary failure in name resolution occurred.\n\r"},
        {LookupError::NoRecovery, "A nonrecoverable failure in name resolution occurred. \n\r"},
        {LookupError::None, nullptr},
        {LookupError::Other, nullptr},
    };
    for (const auto& row : rows) {
        const char* text = ResolutionErrorText(row.error);
        if (!row.text) {
            // The error number is added to the message because a failure inside the loop would not
            // otherwise tell which row it came from.
            EXPECT_EQ(text, nullptr) << static_cast<int>(row.error);
        } else {
            ASSERT_NE(text, nullptr) << static_cast<int>(row.error);
            EXPECT_STREQ(text, row.text);
        }
    }
}

TEST(TcpConnection, UnknownHostPrintsTheLookupText) {
    CTCPConnection link;
    testing::internal::CaptureStdout();
    // The .invalid top-level domain is reserved and never resolves, so the lookup itself fails and
    // Connect prints its text to standard output.
    EXPECT_FALSE(link.Connect("no-such-host.invalid", 80, 2));
    const std::string printed = testing::internal::GetCapturedStdout();
    // Without a reachable name server the resolver can only say "try again".
    EXPECT_TRUE(printed == ResolutionErrorText(platform::LookupError::HostNotFound) ||
                printed == ResolutionErrorText(platform::LookupError::TryAgain))
        << printed;
    EXPECT_FALSE(link.IsConnected());
}

// The counterpart of the lookup test: a numeric address needs no name lookup, so a refused
// connection is reported by the return value alone.
TEST_F(TcpConnectionTest, RefusedConnectPrintsNothing) {
    int port = peer.Number(0);
    peer.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CTCPConnection link;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(link.Connect("127.0.0.1", port, 2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Covers a link that was never connected: sizes are still checked for sign, and Receive and Send
// fail at once instead of blocking.
TEST(TcpConnection, BufferSizesAndBadArguments) {
    CTCPConnection link;
    EXPECT_TRUE(link.SetReceiveBufferSize(0));
    EXPECT_TRUE(link.SetSendBufferSize(65536));
    EXPECT_FALSE(link.SetReceiveBufferSize(-1));
    EXPECT_FALSE(link.SetSendBufferSize(-5));
    uint8_t buffer[4];
    EXPECT_EQ(link.Receive(buffer, sizeof buffer), kReceiveClosed);
    EXPECT_EQ(link.Receive(nullptr, 4), kReceiveClosed);
    EXPECT_FALSE(link.Send(buffer, 4));
}

// A camera that stops reading: a send time-out expiring in the middle of the
// data ends the link (the rest of the stream would be out of step).
TEST(TcpConnectionSend, TimeOutInTheMiddleShutsTheLinkDown) {
    std::string folder = enginetest::UseTempDorivanFolders();
    ASSERT_FALSE(folder.empty());
    enginetest::PeerProcess deaf;
    ASSERT_TRUE(deaf.Start(enginetest::PeerScript("fake_tcp20_camera.py"),
                           "--log " + folder + "/peer.log --control deaf", 2));
    CTCPConnection link;
    EXPECT_EQ(link.SendTimeout(), 0u);
    // A small send buffer, set before connecting, keeps the system from taking in much of the
    // large block below.
    ASSERT_TRUE(link.SetSendBufferSize(8192));
    ASSERT_TRUE(link.Connect("127.0.0.1", deaf.Number(0), 5));
    uint8_t login[128] = {};
    ASSERT_TRUE(link.Send(login, sizeof login));
    // Set only after the login has gone out, so the short limit applies to the large block alone.
    ASSERT_TRUE(link.SetSendTimeout(200));
    // 16 << 20 is 16777216 bytes, far more than the 8192-byte send buffer. With a peer that does
    // not read, Send stalls after part of the data and runs into its time-out.
    std::string block(16 << 20, 'x');
    EXPECT_FALSE(link.Send(block.data(), block.size()));
    // The socket is shut down, not closed: the next receive reports the loss.
    uint8_t buffer[256];
    link.SetReceiveTimeout(2000);
    int got;
    while ((got = link.Receive(buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(got, kReceiveClosed);
    EXPECT_FALSE(link.IsConnected());
    deaf.Stop();
    enginetest::RemoveFolder(folder);
}

// Push tests the count before adding, so the bin takes an item while 64 are queued and holds 65 at
// most.
TEST(FrameBin, HoldsAtMost65ItemsInOrder) {
    CPtrFrameBinEx bin;
    for (int i = 0; i < 64; ++i) {
        FrameBinItem* item = bin.NewItem(16);
        ASSERT_NE(item, nullptr);
        item->type = i;
        ASSERT_TRUE(bin.Push(item));
    }
    FrameBinItem* item65 = bin.NewItem(16);
    item65->type = 64;
    EXPECT_TRUE(bin.Push(item65));  // 64 queued: still taken
    FrameBinItem* refused = bin.NewItem(16);
    EXPECT_FALSE(bin.Push(refused));  // 65 queued: refused, still the producer's
    // A refused Push leaves ownership with the caller, who has to give the item back.
    bin.FreeItem(refused);
    EXPECT_FALSE(bin.Push(nullptr));
    EXPECT_EQ(bin.Count(), 65);
    for (int i = 0; i < 65; ++i) {
        // A wait of 0 returns at once. The popped item belongs to the caller until FreeItem, and
        // the types 0 to 64 come out in the order they were pushed.
        FrameBinItem* item = bin.Pop(0);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->type, i);
        bin.FreeItem(item);
    }
    EXPECT_EQ(bin.Pop(0), nullptr);
}

TEST(FrameBin, PopWaitsForAPushAndReusesGivenBackItems) {
    CPtrFrameBinEx bin;
    EXPECT_EQ(bin.Pop(0), nullptr);
    std::thread producer([&] {
        // The delay lets Pop start on an empty bin, so it has to wait for the push; its own limit
        // of 10000 is far longer.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        FrameBinItem* item = bin.NewItem(1000);
        item->length = 10;
        item->type = 5;
        bin.Push(item);
    });
    FrameBinItem* item = bin.Pop(10000);
    // Joined before the ASSERT, because leaving the test with a joinable thread would end the
    // whole program.
    producer.join();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, 5);
    EXPECT_EQ(item->capacity, 1000);
    // Only the address is kept, to show later that the same memory came back.
    uint8_t* data = item->data;
    bin.FreeItem(item);
    FrameBinItem* again = bin.NewItem(800);  // a given-back item fits: no allocation
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data, data);
    // A reused item must not carry over its old state: the length 10 and type 5 set by the
    // producer are back to 0.
    EXPECT_EQ(again->length, 0);
    EXPECT_EQ(again->type, 0);
    bin.heldItem = again;  // freed with the bin

    // Sizes outside the allowed range give null, both below zero and one byte above the maximum.
    EXPECT_EQ(bin.NewItem(-1), nullptr);
    EXPECT_EQ(bin.NewItem(kMaxFrameBinItemBytes + 1), nullptr);
}

TEST(FrameBin, ClearEmptiesTheBin) {
    CPtrFrameBinEx bin;
    for (int i = 0; i < 5; ++i) bin.Push(bin.NewItem(8));
    bin.Clear();
    EXPECT_EQ(bin.Count(), 0);
    EXPECT_EQ(bin.Pop(0), nullptr);
}

}  // namespace
