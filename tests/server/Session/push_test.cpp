// The answers of one HTTP connection read off the wire it writes: the
// multipart push stream's framing and limits, parts that wait behind a full
// socket, and a file that shrinks while it is being sent.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include "server/Session/HTTPUserClient.h"
#include "platform/iocp/CompletionObject.h"
#include "tests/support/SessionOnSocketPair.h"

using namespace wall;

namespace {

class ConnectionTest : public ::testing::Test, protected testing_support::SessionOnSocketPair {
protected:
    void SetUp() override { OpenSession(); }
    void TearDown() override { CloseSession(); }
    void Drain() { CompleteSends(); }
};

TEST_F(ConnectionTest, PushStreamFraming) {
    std::string b = client->Boundary();
    ASSERT_EQ(b.size(), 8u);
    client->StartPushStream();
    client->SetFlag(CClient::kFlagSubscribed);
    client->SetStreaming(true);
    EXPECT_EQ(client->PushPartData(31, "<Event/>", 8), 1);
    EXPECT_EQ(client->PushPartData(30, "hi", 2), 1);
    Drain();
    char cookie[16];
    std::snprintf(cookie, sizeof cookie, "%08x", client->Id());
    std::string expected =
        "HTTP/1.1 200 OK\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: Keep-Alive\r\n"
        "Pragma: no-cache\r\n"
        "Content-Type: multipart/x-mixed-replace; boundary=" + b + "\r\n"
        "x-sessioncookie: " + cookie + "\r\n"
        "Access-Control-Allow-Origin: *\r\n\r\n"
        "--" + b + "\r\n"
        "Content-Type: text/xml\r\nContent-Length: 8\r\n\r\n<Event/>\r\n--" + b + "\r\n"
        "Content-Type: text/html\r\nContent-Length: 2\r\n\r\nhi\r\n--" + b + "\r\n";
    EXPECT_EQ(io.wire, expected);
}

TEST_F(ConnectionTest, PushRefusesUnknownTypesAndDropsFrames) {
    client->SetFlag(CClient::kFlagSubscribed);
    uint8_t frame[44] = {0, 0, 1, 0xB2, 5};
    uint8_t notFrame[44] = {1, 2, 3, 4};
    EXPECT_EQ(client->PushPartData(1, frame, sizeof frame), 1);
    EXPECT_EQ(client->PushPartData(1, notFrame, sizeof notFrame), 0);
    EXPECT_EQ(client->PushPartData(5, "x", 1), 0);
    EXPECT_EQ(client->OutgoingCount(), 0u);
    CPtrBuffer* raw = new CPtrBuffer();
    raw->Assign(7, "<Ev/>xx");
    ASSERT_TRUE(BufferPool().Register(raw));
    CPtrBufferOpt item(31, BufferPool(), raw);
    EXPECT_EQ(client->DeliverItem(item), 1);
    client->ClearFlag(CClient::kFlagSubscribed);
    EXPECT_EQ(client->DeliverItem(item), 0);  // not subscribed
}

TEST_F(ConnectionTest, SlowPeerKeepsOnlyCommandsPastSixtyFourParts) {
    client->SetFlag(CClient::kFlagSubscribed);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(client->PushPartData(31, "<Event/>", 8), 1);
    EXPECT_EQ(client->OutgoingCount(), 64u);
    EXPECT_EQ(client->PushPartData(31, "<Event/>", 8), 1);  // dropped
    EXPECT_EQ(client->PushPartData(30, "text", 4), 1);      // dropped
    EXPECT_EQ(client->OutgoingCount(), 64u);
    EXPECT_EQ(client->PushPartData(31, "<Command>SET</Command>", 22), 1);
    EXPECT_EQ(client->OutgoingCount(), 65u);
}

// A subscriber that reads nothing holds at most the byte bound of parts, far
// below 64 large status events: past it the subscriber is let go (the push
// fails, so its source drops it, and the connection is shut down). A queue
// that its peer takes keeps going, and one part larger than the bound is
// taken into an empty queue.
TEST_F(ConnectionTest, SubscriberFarBehindIsLetGoPastTheByteBound) {
    client->SetFlag(CClient::kFlagSubscribed);
    const std::string status = "<Event>" + std::string(60 << 10, 's') + "</Event>";
    const std::string huge = "<Event>" + std::string(CHTTPUserClient::kSubscriberQueueBytes, 'h') + "</Event>";
    const auto push = [&](const std::string& text) {
        return client->PushPartData(31, text.data(), static_cast<uint32_t>(text.size()));
    };

    // Read as it comes: any number of events, large ones included.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(push(status), 1) << "event " << i;
        CompleteSends();
    }
    ASSERT_EQ(push(huge), 1);
    CompleteSends();
    EXPECT_FALSE(client->Failed());

    // Not read at all.
    int taken = 0;
    while (taken < 64 && push(status) == 1) ++taken;
    EXPECT_LT(taken, 64) << "64 parts of 60 KiB were queued for a peer that reads nothing";
    EXPECT_LE(uint64_t(taken) * status.size(), uint64_t{CHTTPUserClient::kSubscriberQueueBytes});
    EXPECT_TRUE(client->Failed());
    EXPECT_GE(io.shutdowns, 1);
    EXPECT_EQ(push("<Command>SET</Command>"), 0);
}

// A subscriber streaming into a socket with little room, on a real I/O
// object; the test reads the other end.
class PushOverTransport : public ::testing::Test {
protected:
    void SetUp() override {
        io = platform::iocp::CompletionObject::Create();
        io->SetSendCallback(&session, [](void* user, uint32_t, platform::iocp::IoRecord* record) {
            CHTTPUserClient* client = static_cast<std::atomic<CHTTPUserClient*>*>(user)->load();
            return client && client->OnSent(record) ? 1 : 0;
        });
        io->SetDisconnectCallback(nullptr, [](void*, uint32_t, platform::iocp::IoRecord*) {});
        ASSERT_TRUE(io->Open(2));
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        int small = 4096;
        ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        client = std::make_unique<CHTTPUserClient>(io.get(), ends[0], 9);
        ASSERT_TRUE(client->Register());
        session = client.get();
        client->SetFlag(CClient::kFlagSubscribed);
        client->StartPushStream();
        client->SetStreaming(true);
    }
    void TearDown() override {
        EXPECT_FALSE(client && client->Failed());
        if (io) io->Close();
        session = nullptr;
        client.reset();
        if (ends[1] >= 0) ::close(ends[1]);
    }

    std::unique_ptr<platform::iocp::CompletionObject> io;
    std::atomic<CHTTPUserClient*> session{nullptr};
    int ends[2] = {-1, -1};
    std::unique_ptr<CHTTPUserClient> client;
};

// Pushes into a socket with little room, the peer reading nothing until the
// last: the parts wait in the queue, several to a send once the socket takes
// them again (sends the socket cuts short go on from where they stopped), and
// the peer still reads every part once, whole, in order, each framed as the
// parts of one stream are, whether it came in a batch or alone.
TEST_F(PushOverTransport, PartsQueuedBehindAFullSocketArriveWholeInOrder) {

    const std::string b = client->Boundary();
    std::string expected = "--" + b + "\r\n";
    std::vector<std::string> bodies;
    for (int i = 0; i < 48; ++i)
        bodies.push_back("<Message n=\"" + std::to_string(i) + "\">" +
                         std::string(static_cast<size_t>(300 + i * 97 % 3000), static_cast<char>('a' + i % 26)) +
                         "</Message>");
    for (const std::string& body : bodies)
        expected += "Content-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                    "\r\n--" + b + "\r\n";
    // Two at once, the third alone.
    for (size_t i = 0; i + 2 < bodies.size(); i += 3) {
        char heads[2][CHTTPUserClient::kPushedHeadRoom];
        PushedPart parts[2];
        for (size_t k = 0; k < 2; ++k) {
            const std::string& body = bodies[i + k];
            parts[k].type = 31;
            parts[k].headLength = CHTTPUserClient::FormatPushedHead(31, static_cast<uint32_t>(body.size()), heads[k]);
            parts[k].head = reinterpret_cast<const uint8_t*>(heads[k]);
            parts[k].body = reinterpret_cast<const uint8_t*>(body.data());
            parts[k].length = static_cast<uint32_t>(body.size());
        }
        EXPECT_EQ(client->DeliverParts(parts), 1);
        EXPECT_EQ(client->PushPartData(31, bodies[i + 2].data(), static_cast<uint32_t>(bodies[i + 2].size())), 1);
    }
    EXPECT_GT(client->OutgoingCount(), 2u);  // the socket has not taken them all

    std::string wire;
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos || wire.size() < headEnd + 4 + expected.size()) {
        pollfd p{ends[1], POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        char buffer[2048];
        const ssize_t n = ::recv(ends[1], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        wire.append(buffer, static_cast<size_t>(n));
        if (headEnd == std::string::npos) headEnd = wire.find("\r\n\r\n");
    }
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(wire.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(wire.compare(headEnd + 4, std::string::npos, expected) == 0)
        << "stream of " << wire.size() - headEnd - 4 << " bytes, " << expected.size() << " expected";
}

// A subscriber with nothing queued gets its parts straight from the shared
// message; when the socket takes only some of them, the rest waits in the
// queue and follows from the byte where the socket stopped. Sizes from a part
// that fits the socket to one near the stage's bound, each read whole before
// the next is pushed, so that each finds the queue empty. The same again with
// the send made by a batch of the I/O object, which takes no part while
// another is queued.
TEST_F(PushOverTransport, PartTheSocketTakesInPartGoesOnFromWhereItStopped) {
    const std::string b = client->Boundary();

    std::string wire;
    // Reads until `bytes` have come in all told; false when the peer went quiet.
    auto readUpTo = [&](size_t bytes) {
        while (wire.size() < bytes) {
            pollfd p{ends[1], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            char buffer[8192];
            const ssize_t n = ::recv(ends[1], buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            wire.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(readUpTo(4));
    while (wire.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(readUpTo(wire.size() + 1));
    std::string expected = wire.substr(0, wire.find("\r\n\r\n") + 4) + "--" + b + "\r\n";

    const struct {
        size_t size;
        bool cut;  // more than the socket takes at once
    } cases[] = {{200, false}, {20000, true}, {300, false}, {CHTTPUserClient::kStageBytes - 400, true}, {50, false}};
    std::unique_ptr<platform::iocp::SendBatch> batch = io->NewSendBatch();
    ASSERT_TRUE(batch);
    int n = 0;
    for (const bool batched : {false, true})
    for (const auto& c : cases) {
        SCOPED_TRACE(batched ? "batched" : "alone");
        const std::string body = "<Message n=\"" + std::to_string(n) + "\">" +
                                 std::string(c.size, static_cast<char>('a' + n)) + "</Message>";
        ++n;
        char head[CHTTPUserClient::kPushedHeadRoom];
        PushedPart part;
        part.type = 31;
        part.headLength = CHTTPUserClient::FormatPushedHead(31, static_cast<uint32_t>(body.size()), head);
        part.head = reinterpret_cast<const uint8_t*>(head);
        part.body = reinterpret_cast<const uint8_t*>(body.data());
        part.length = static_cast<uint32_t>(body.size());
        // The queue is empty again once the last part's send has been handed back.
        while (client->OutgoingCount() != 0) std::this_thread::yield();
        const std::span<const PushedPart> parts(&part, 1);
        if (batched) {
            ASSERT_EQ(client->DeliverPartsInBatch(parts, *batch), CHTTPUserClient::kBatched) << c.size;
            batch->Flush();
            ASSERT_EQ(client->FinishBatchedParts(parts, batch->Taken(0)), 1) << c.size;
            batch->Clear();
        } else {
            ASSERT_EQ(client->DeliverParts(parts), 1) << c.size;
        }
        EXPECT_EQ(client->OutgoingCount(), c.cut ? 1u : 0u) << c.size;
        if (batched && c.cut) {
            // The peer reads nothing yet: the rest is still queued.
            EXPECT_EQ(client->DeliverPartsInBatch(parts, *batch), CHTTPUserClient::kNotBatched);
            EXPECT_EQ(batch->Count(), 0);
        }
        expected += std::string(head, part.headLength) + body + "\r\n--" + b + "\r\n";
        ASSERT_TRUE(readUpTo(expected.size())) << c.size;
        ASSERT_EQ(wire.size(), expected.size()) << c.size;
    }
    EXPECT_TRUE(wire == expected);
}

TEST_F(ConnectionTest, FileThatShrinksWhileSentEndsTheConnection) {
    namespace fs = std::filesystem;
    fs::path file = fs::temp_directory_path() / ("dorivan-shrink-" + std::to_string(::getpid()) + ".bin");
    {
        std::ofstream out(file, std::ios::binary);
        std::string block(600 * 1024, 'q');
        out << block;
    }
    ASSERT_TRUE(client->SetSendFile(file.c_str()));
    uint64_t size = 0;
    ASSERT_TRUE(client->OpenSendFile(&size));
    EXPECT_EQ(size, 600u * 1024);
    client->Cork();
    client->SendSimpleResponse(200, "OK", "application/octet-stream", size);
    client->SendNextChunk();
    client->Uncork();
    fs::resize_file(file, 300 * 1024);
    Drain();
    size_t headerEnd = io.wire.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_NE(io.wire.find("Content-Length: 614400"), std::string::npos);
    EXPECT_EQ(io.wire.size() - headerEnd - 4, 300u * 1024);  // what there was, then the end
    EXPECT_TRUE(client->Draining());
    EXPECT_FALSE(client->HasFlag(CClient::kFlagSendingFile));
    char byte;
    // The peer's side sees the end of the stream after the last byte.
    EXPECT_EQ(::recv(PeerEnd(), &byte, 1, MSG_DONTWAIT), 0);
    fs::remove(file);
}

TEST_F(ConnectionTest, EmptyFileAnswersLengthZeroAndNoChunk) {
    namespace fs = std::filesystem;
    fs::path file = fs::temp_directory_path() / ("dorivan-empty-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file).close();
    ASSERT_TRUE(client->SetSendFile(file.c_str()));
    uint64_t size = 1;
    ASSERT_TRUE(client->OpenSendFile(&size));
    EXPECT_EQ(size, 0u);
    client->Cork();
    client->SendSimpleResponse(200, "OK", "text/plain", size);
    client->SendNextChunk();
    client->Uncork();
    Drain();
    EXPECT_EQ(io.wire.substr(io.wire.size() - 4), "\r\n\r\n");
    EXPECT_NE(io.wire.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_FALSE(client->HasFlag(CClient::kFlagSendingFile));
    EXPECT_FALSE(client->Draining());
    fs::remove(file);
}

TEST_F(ConnectionTest, AnswerAfterFailedSendIsRefused) {
    io.failSends = true;
    EXPECT_FALSE(client->SendSimpleResponse(404, "Not Found", "text/html", 0));
    io.failSends = false;
    EXPECT_FALSE(client->SendSimpleResponse(404, "Not Found", "text/html", 0));
    EXPECT_TRUE(io.wire.empty());
}

TEST_F(ConnectionTest, DigestNonceIsRandomHex) {
    ASSERT_TRUE(client->NewNonce());
    AuthRecord first;
    client->GetAuthRecord(&first);
    ASSERT_TRUE(client->NewNonce());
    AuthRecord second;
    client->GetAuthRecord(&second);
    EXPECT_EQ(std::strlen(first.nonce), 32u);
    EXPECT_EQ(std::string(first.nonce).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_STRNE(first.nonce, second.nonce);
}

}  // namespace
