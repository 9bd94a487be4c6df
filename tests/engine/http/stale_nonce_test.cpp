// The streaming GET and its buffer form against a server that refuses every
// request with a Digest challenge, marked stale once credentials come
// (tests/utility/peers/stale_digest_server.py): a call makes its request a
// bounded number of times and ends with the server's refusal, also when the
// caller gives no time-out for the whole answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "engine/http/HttpGet.h"
#include "tests/engine/http_test_support.h"

namespace {

using namespace engine;

// Far more than three quick requests take on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(90);
// The request without credentials, then one with them, then one more for
// the stale nonce.
constexpr size_t kMostRequests = 3;

class StaleNonceTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = dir.File("requests.log");
        ASSERT_TRUE(peer.Start({"/usr/bin/python3",
                                std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/stale_digest_server.py", "300",
                                log}));
        const std::string line = peer.ReadLine();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }
    struct Requests {
        size_t all = 0;
        size_t withCredentials = 0;
    };
    // The server logs a request before it answers it: every request whose
    // answer the call saw is here once the call is over.
    Requests Logged() const {
        Requests requests;
        for (const std::string& line : httptest::ReadLines(log)) {
            ++requests.all;
            requests.withCredentials += line.find("\"credentials\": true") != std::string::npos;
        }
        return requests;
    }
    // Runs a call that blocks its thread; one that does not end within the
    // bound fails the test and is let go by stopping the server.
    template <class Call>
    auto Within(const char* what, Call call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kEndBound) != std::future_status::ready) {
            ADD_FAILURE() << what << " does not end";
            peer.Stop();
        }
        return done.get();
    }
    HttpStreamRequest Request() const {
        HttpStreamRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.target = "/log";
        request.user = "op";
        request.password = "pw";
        return request;
    }

    httptest::TempDir dir;
    httptest::PeerProcess peer;
    std::string log;
    int port = 0;
};

// Only the silence time-outs, as a streamed log is read: nothing bounds the
// whole exchange but the number of its requests. The last refusal is the
// answer the reader gets.
TEST_F(StaleNonceTest, AStreamEndsWithTheRefusal) {
    struct Row {
        const char* what;
        long connectMs;
        long receiveMs;
        long answerMs;
    };
    const std::vector<Row> rows = {
        {"silence time-outs only", 5000, 30000, 0},
        {"no time-outs at all", 0, 0, 0},
        {"every time-out", 5000, 30000, 30000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HttpStreamRequest request = Request();
        request.connectTimeoutMs = row.connectMs;
        request.receiveTimeoutMs = row.receiveMs;
        request.answerTimeoutMs = row.answerMs;
        const size_t before = Logged().all;
        std::vector<long> heads;
        bool bodySeen = false;
        const HttpStreamResult result = Within("HttpGetStream", [&] {
            return HttpGetStream(request, {[&](const HttpStreamHead& head) {
                                               heads.push_back(head.status);
                                               return true;
                                           },
                                           [&](std::string_view) { return bodySeen = true; }});
        });
        EXPECT_EQ(result.end, HttpStreamEnd::Complete);
        EXPECT_EQ(result.status, 401);
        EXPECT_EQ(heads, std::vector<long>{401});
        EXPECT_FALSE(bodySeen);
        const Requests requests = Logged();
        EXPECT_LE(requests.all - before, kMostRequests);
        EXPECT_GE(requests.withCredentials, 1u);
        if (HasFailure()) return;  // a call that did not end leaves no server for the next
    }
}

// The buffer form fails with nothing stored, well inside its time-outs'
// bound, having asked no more than the stream does.
TEST_F(StaleNonceTest, TheBufferFormFails) {
    char buffer[64];
    int length = -1;
    EXPECT_FALSE(Within("HttpGetData", [&] {
        return HttpGetData("127.0.0.1", port, "op", "pw", "/config", nullptr, nullptr, buffer, &length,
                           sizeof buffer, 5, 30);
    }));
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(buffer, "");
    const Requests requests = Logged();
    EXPECT_LE(requests.all, kMostRequests);
    EXPECT_GE(requests.withCredentials, 1u);
}

}  // namespace
