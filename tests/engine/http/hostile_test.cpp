// The streaming GET and its buffer form against servers that misbehave
// (tests/support/hostile_http.py) and one that never accepts: an answer
// dripping a byte a second ends by its answer time-out, a refusal's endless
// body is not read, an endless 401 ahead of a Digest retry is not read
// without end, and a cleared stop flag ends a transfer still connecting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/http/HttpGet.h"
#include "tests/engine/http_test_support.h"
#include "tests/support/Loopback.h"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

// More than any bound of ours plus what the sockets between us hold.
constexpr uint64_t kBytesBound = 48u << 20;

class HttpHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = dir.File("hostile.log");
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/tests/support/hostile_http.py",
                                "150", log}));
        const std::string line = peer.ReadLine();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }
    HttpStreamRequest Request(const std::string& target, long answerMs) const {
        HttpStreamRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.target = target;
        request.connectTimeoutMs = 5000;
        request.receiveTimeoutMs = answerMs;
        request.answerTimeoutMs = answerMs;
        return request;
    }
    // Runs `call` on a thread of its own; false when it has not returned
    // within a generous allowance (it is then left to the peer's end).
    template <class Call>
    static bool Ends(Call call) {
        auto done = std::async(std::launch::async, call);
        return done.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    }
    // The body bytes the server got out to the client of `path` once it went.
    uint64_t SentTo(const std::string& path) {
        const std::string wanted = "\"path\": \"" + path + "\"";
        for (int i = 0; i < 3000; ++i) {
            for (const std::string& line : httptest::ReadLines(log)) {
                if (line.find("\"event\": \"gone\"") == std::string::npos || line.find(wanted) == std::string::npos)
                    continue;
                size_t at = line.find("\"sent\": ");
                return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 8, nullptr, 10);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the client of " << path << " never went";
        return UINT64_MAX;
    }

    httptest::TempDir dir;
    httptest::PeerProcess peer;
    std::string log;
    int port = 0;
};

TEST_F(HttpHostileTest, ADripEndsByTheAnswerTimeOut) {
    HttpStreamResult result;
    std::string body;
    ASSERT_TRUE(Ends([&] {
        result = HttpGetStream(Request("/drip", 2000), {nullptr, [&](std::string_view b) {
                                                            body.append(b);
                                                            return true;
                                                        }});
    }));
    EXPECT_EQ(result.end, HttpStreamEnd::TimedOut);
    EXPECT_EQ(result.status, 200);
    EXPECT_LT(body.size(), 100u);  // a few bytes came before the deadline

    // The buffer form: the receive time-out bounds the whole answer.
    char buffer[64];
    int length = -1;
    bool ok = true;
    ASSERT_TRUE(Ends([&] {
        ok = HttpGetData("127.0.0.1", port, "", "", "/drip?b", nullptr, nullptr, buffer, &length, sizeof buffer, 5, 2);
    }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(length, 0);
}

TEST_F(HttpHostileTest, ARefusalsEndlessBodyIsNotRead) {
    char buffer[64];
    int length = -1;
    bool ok = true;
    ASSERT_TRUE(Ends([&] {
        ok = HttpGetData("127.0.0.1", port, "", "", "/endless500", nullptr, nullptr, buffer, &length, sizeof buffer,
                         5, 30);
    }));
    EXPECT_FALSE(ok);
    EXPECT_LT(SentTo("/endless500"), kBytesBound);
}

// libcurl reads the body of a 401 before it answers the challenge; an
// endless one is cut off.
TEST_F(HttpHostileTest, AnEndlessChallengeBodyIsNotReadWithoutEnd) {
    HttpStreamRequest request = Request("/endless401", 30000);
    request.user = "op";
    request.password = "pw";
    HttpStreamResult result;
    ASSERT_TRUE(Ends([&] { result = HttpGetStream(request, {}); }));
    EXPECT_NE(result.end, HttpStreamEnd::Complete);
    EXPECT_EQ(result.status, 401);
    EXPECT_LT(SentTo("/endless401"), kBytesBound);
}

// A listener whose queue is full: its SYNs go unanswered, so a connect
// waits for its time-out unless the stop flag ends it.
TEST_F(HttpHostileTest, AStopEndsATransferStillConnecting) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::atomic<bool> keep{true};
    HttpStreamRequest request = Request("/", 60000);
    request.port = ntohs(address.sin_port);
    request.connectTimeoutMs = 60000;
    request.keepGoing = &keep;
    HttpStreamResult result;
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, [&] { result = HttpGetStream(request, {}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keep = false;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    done.wait();
    // Well under the 60-second connect time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result.end, HttpStreamEnd::Stopped);
    for (int s : fillers) ::close(s);
    ::close(listener);
}

// The status of an answer whose head never came whole is no status: a
// status line and then silence ends by the time-out with status 0, as the
// callers read "no answer"; a whole head whose body never comes keeps its
// status. The server holds each connection until the client goes.
TEST(HttpStreamHeads, OnlyAHeadThatCameWholeGivesAStatus) {
    struct Row {
        std::string sent;
        long status;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.1 200 OK\r\n", 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        testing_support::LoopbackListener listener;
        ASSERT_TRUE(listener.ok);
        std::thread server([&] {
            int client = listener.Accept();
            if (client < 0) return;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
            testing_support::SendAll(client, row.sent);
            while (::recv(client, &c, 1, 0) > 0) {
            }
            ::close(client);
        });
        HttpStreamRequest request;
        request.host = "127.0.0.1";
        request.port = listener.port;
        request.target = "/";
        request.connectTimeoutMs = 5000;
        request.receiveTimeoutMs = 2000;
        request.answerTimeoutMs = 2000;
        HttpStreamResult result;
        bool headGiven = false;
        auto done = std::async(std::launch::async, [&] {
            result = HttpGetStream(request, {[&](const HttpStreamHead&) { return headGiven = true; }, nullptr});
        });
        const bool ended = done.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        done.wait();
        server.join();
        EXPECT_EQ(result.end, HttpStreamEnd::TimedOut);
        EXPECT_EQ(result.status, row.status);
        EXPECT_FALSE(headGiven);  // no body came
    }
}

}  // namespace
