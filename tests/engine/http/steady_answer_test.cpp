// The streaming GET and its buffer form against answers that come a piece
// every 0.25 s (tests/utility/http/steady_http.py), with 2-second time-outs:
// an answer that keeps coming for longer than the time-out arrives whole; a
// body that stops coming midway ends the call after one time-out of
// silence; a body that drips without end still ends, at the whole
// exchange's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/http/HttpGet.h"
#include "tests/engine/http_test_support.h"
#include "tests/utility/http/SteadyPeer.h"

namespace {

using namespace engine;

// Far more than the longest call here (the drip's bound, about 14 s) takes
// on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(120);
constexpr long kTimeOutMs = 2000;

class SteadyAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = dir.File("steady.log");
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/" + steady_test::kScript,
                                "300", log}));
        const std::string line = peer.ReadLine();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }
    struct Streamed {
        HttpStreamResult result;
        std::string body;
    };
    std::future<Streamed> Stream(const std::string& target) const {
        return std::async(std::launch::async, [this, target] {
            HttpStreamRequest request;
            request.host = "127.0.0.1";
            request.port = port;
            request.target = target;
            request.connectTimeoutMs = kTimeOutMs;
            request.receiveTimeoutMs = kTimeOutMs;
            request.answerTimeoutMs = kTimeOutMs;
            Streamed streamed;
            streamed.result = HttpGetStream(request, {{}, [&](std::string_view bytes) {
                                                          streamed.body.append(bytes);
                                                          return true;
                                                      }});
            return streamed;
        });
    }
    template <class T>
    static T Within(std::future<T>& done) {
        if (done.wait_for(kEndBound) != std::future_status::ready) {
            ADD_FAILURE() << "the call does not end";
            std::abort();  // nothing else would end it
        }
        return done.get();
    }
    // Whether the peer sees the clients of `paths` go, waiting for it.
    bool GoneAll(const std::vector<std::string>& paths) const {
        const auto end = std::chrono::steady_clock::now() + kEndBound;
        for (;;) {
            bool all = true;
            for (const std::string& path : paths) all = all && Gone(path);
            if (all) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    bool Gone(const std::string& path) const {
        const std::string wanted = "\"path\": \"" + path + "\"";
        for (const std::string& line : httptest::ReadLines(log))
            if (line.find("\"event\": \"gone\"") != std::string::npos && line.find(wanted) != std::string::npos)
                return true;
        return false;
    }

    httptest::TempDir dir;
    httptest::PeerProcess peer;
    std::string log;
    int port = 0;
};

// All at once: 2,000 bytes over 5 s, stalls after 400 of 2,000 bytes, and a
// drip of 40 bytes a second without end.
TEST_F(SteadyAnswerTest, ASteadyAnswerIsWholeAndOnlySilenceOrTheBoundEndIt) {
    const std::string steady = steady_test::Path("steady", "text", 2000, 400);
    const std::string stall = steady_test::Path("stall", "text", 2000, 400, 400);
    const std::string endless = steady_test::Path("endless", "text", 0, 40);
    auto steadyStream = Stream(steady);
    auto stallStream = Stream(stall);
    auto endlessStream = Stream(endless);
    auto buffered = std::async(std::launch::async, [&] {
        std::string buffer(4096, '\xAA');
        int length = -1;
        const bool ok = HttpGetData("127.0.0.1", port, "", "", (steady + "&buffer").c_str(), nullptr, nullptr,
                                    buffer.data(), &length, static_cast<int>(buffer.size()), 2, 2);
        return ok ? buffer.substr(0, std::max(length, 0)) : std::string("failed");
    });

    const Streamed whole = Within(steadyStream);
    EXPECT_EQ(whole.result.end, HttpStreamEnd::Complete);
    EXPECT_EQ(whole.result.status, 200);
    EXPECT_EQ(whole.body, steady_test::Text(2000));
    EXPECT_EQ(Within(buffered), steady_test::Text(2000));

    const Streamed stalled = Within(stallStream);
    EXPECT_EQ(stalled.result.end, HttpStreamEnd::TimedOut);
    EXPECT_EQ(stalled.result.status, 200);
    EXPECT_EQ(stalled.body, steady_test::Text(400));

    const Streamed dripped = Within(endlessStream);
    EXPECT_EQ(dripped.result.end, HttpStreamEnd::TimedOut);
    EXPECT_EQ(dripped.result.status, 200);
    EXPECT_GT(dripped.body.size(), 0u);
    EXPECT_EQ(dripped.body, steady_test::Text(dripped.body.size()));
    // The client went from both, and the peer saw it.
    EXPECT_TRUE(GoneAll({stall, endless}));
}

}  // namespace
