// The streaming GET and its buffer form against a Digest server that answers
// each request 2.5 s after it came (tests/utility/peers/stale_digest_server.py
// with a delay), with time-outs of 4 s: the request with credentials has an
// answer time of its own, so both requests together may take longer than
// one time-out; a server slower than the time-out still ends the call.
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

// Far more than two slow requests take on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(60);

class SlowAnswerTest : public ::testing::Test {
protected:
    // A server whose answers each come `delay` seconds after their request.
    int Start(const std::string& delay) {
        log = dir.File("requests-" + delay + ".log");
        peers.emplace_back(std::make_unique<httptest::PeerProcess>());
        EXPECT_TRUE(peers.back()->Start({"/usr/bin/python3",
                                         std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/stale_digest_server.py",
                                         "300", log, "--delay", delay, "--let-through", "op:pw", "--body", "near=1"}));
        const std::string line = peers.back()->ReadLine();
        EXPECT_EQ(line.rfind("PORT ", 0), 0u) << line;
        return std::atoi(line.c_str() + 5);
    }
    template <class Call>
    auto Within(Call call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kEndBound) != std::future_status::ready) {
            ADD_FAILURE() << "the call does not end";
            std::abort();  // nothing else would end it
        }
        return done.get();
    }

    httptest::TempDir dir;
    std::vector<std::unique_ptr<httptest::PeerProcess>> peers;
    std::string log;
};

TEST_F(SlowAnswerTest, EachRequestHasItsOwnAnswerTime) {
    struct Row {
        const char* delay;
        HttpStreamEnd end;
        long status;
        const char* body;
    };
    const std::vector<Row> rows = {
        {"2.5", HttpStreamEnd::Complete, 200, "near=1"},
        // No answer within a request's own time: the first refusal's head
        // never came whole.
        {"6", HttpStreamEnd::TimedOut, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delay);
        const int port = Start(row.delay);
        HttpStreamRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.target = "/near";
        request.user = "op";
        request.password = "pw";
        request.connectTimeoutMs = 4000;
        request.receiveTimeoutMs = 4000;
        request.answerTimeoutMs = 4000;
        // The stream and the buffer form at once.
        std::string body;
        auto streamed = std::async(std::launch::async, [&] {
            return HttpGetStream(request, {{}, [&](std::string_view bytes) {
                                               body.append(bytes);
                                               return true;
                                           }});
        });
        char buffer[64];
        int length = -1;
        const bool stored = Within([&] {
            return HttpGetData("127.0.0.1", port, "op", "pw", "/near", nullptr, nullptr, buffer, &length,
                               sizeof buffer, 4, 4);
        });
        const HttpStreamResult result = Within([&] { return streamed.get(); });
        EXPECT_EQ(result.end, row.end);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(body, row.body);
        EXPECT_EQ(stored, row.status == 200);
        EXPECT_EQ(std::string(buffer, std::max(length, 0)), row.body);
    }
}

}  // namespace
