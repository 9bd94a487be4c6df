// The streaming GET and its buffer form against servers that misbehave
// (tests/support/hostile_http.py) and one that never accepts: an answer
// dripping a byte a second ends by the whole exchange's bound, a refusal's
// endless body is not read, an endless 401 ahead of a Digest retry is not
// read without end, and a cleared stop flag ends a transfer still connecting;
// and against scripted answers: a head counts once it is whole, and the final
// one is handed on then, whether or not its body ever comes.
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

// Every byte comes well within the 2-second receive time-out, yet the drip
// ends at the whole exchange's bound; the stream and the buffer form side
// by side.
TEST_F(HttpHostileTest, ADripEndsByTheWholeExchangesBound) {
    char buffer[64];
    int length = -1;
    bool ok = true;
    auto buffered = std::async(std::launch::async, [&] {
        ok = HttpGetData("127.0.0.1", port, "", "", "/drip?b", nullptr, nullptr, buffer, &length, sizeof buffer, 5, 2);
    });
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
    EXPECT_GT(body.size(), 2u);    // more bytes than one time-out brings
    EXPECT_LT(body.size(), 100u);  // far fewer than announced

    ASSERT_EQ(buffered.wait_for(std::chrono::seconds(90)), std::future_status::ready);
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

// A server that answers the requests of one client in turn with the texts
// of `answers` (on whichever of its connections they come), then sends
// nothing more and holds each connection until the client goes.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::string> answers) : answers(std::move(answers)) {
        thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        ::shutdown(listener.fd, SHUT_RDWR);  // wakes the accept
        thread.join();
    }
    bool Listening() const { return listener.ok; }
    int Port() const { return listener.port; }
    int Requests() const { return requests.load(); }

private:
    void Serve() {
        for (;;) {
            int client = listener.Accept();
            if (client < 0) return;
            for (;;) {
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
                if (head.find("\r\n\r\n") == std::string::npos) break;  // the client went
                const size_t n = static_cast<size_t>(requests++);
                if (n >= answers.size()) {
                    while (::recv(client, &c, 1, 0) > 0) {
                    }
                    break;
                }
                testing_support::SendAll(client, answers[n]);
            }
            ::close(client);
        }
    }

    testing_support::LoopbackListener listener;
    const std::vector<std::string> answers;
    std::atomic<int> requests{0};
    std::thread thread;
};

// One streamed GET against `answers`, with a 3-second time-out: how it
// ended, the heads its reader was given (wanting the body after them or
// not) and the requests the server saw.
struct HeadsSeen {
    HttpStreamResult result;
    std::vector<long> heads;
    int requests = 0;
};

HeadsSeen GetHeads(const std::vector<std::string>& answers, const std::string& user, bool wantBody) {
    HeadsSeen seen;
    ScriptedServer server(answers);
    EXPECT_TRUE(server.Listening());
    HttpStreamRequest request;
    request.host = "127.0.0.1";
    request.port = server.Port();
    request.target = "/";
    request.user = user;
    request.password = user.empty() ? "" : "pw";
    request.connectTimeoutMs = 5000;
    request.receiveTimeoutMs = 3000;
    request.answerTimeoutMs = 3000;
    auto done = std::async(std::launch::async, [&] {
        seen.result = HttpGetStream(request, {[&](const HttpStreamHead& head) {
                                                  seen.heads.push_back(head.status);
                                                  return wantBody;
                                              },
                                              nullptr});
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    done.wait();
    seen.requests = server.Requests();
    return seen;
}

// The status of an answer whose head never came whole is no status: a
// status line and then silence ends by the time-out with status 0, as the
// callers read "no answer"; a whole head whose body never comes keeps its
// status and is handed to the reader, which here waits for the body.
TEST(HttpStreamHeads, OnlyAHeadThatCameWholeGivesAStatus) {
    struct Row {
        std::string sent;
        long status;
        bool given;
    };
    const std::vector<Row> rows = {
        {"HTTP/1.1 200 OK\r\n", 0, false},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n", 0, false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        HeadsSeen seen = GetHeads({row.sent}, "", true);
        EXPECT_EQ(seen.result.end, HttpStreamEnd::TimedOut);
        EXPECT_EQ(seen.result.status, row.status);
        EXPECT_EQ(seen.heads, row.given ? std::vector<long>{row.status} : std::vector<long>{});
    }
}

// A whole head is the reader's as soon as its blank line is in, its body
// still to come: a reader that wants no body ends the exchange there. Only
// the final head counts: not a 100 ahead of it, nor a 401 that libcurl
// answers with the credentials (the one retry, a stale nonce's second); a
// 401 is final without credentials, without a challenge they can answer,
// once the credentials sent were turned down, or once the request went out
// three times.
TEST(HttpStreamHeads, AWholeHeadIsGivenWhenItCompletes) {
    const std::string digest =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"n1\", qop=\"auth\"\r\n";
    const std::string basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cams\"\r\n";
    const std::string none = "Content-Length: 0\r\n\r\n";
    const std::string ten = "Content-Length: 10\r\n\r\n";
    auto Stale = [](const char* nonce) {
        return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"" + std::string(nonce) +
               "\", qop=\"auth\", stale=true\r\n";
    };
    struct Row {
        const char* what;
        std::vector<std::string> answers;
        std::string user;
        long status;
        int requests;
    };
    const std::vector<Row> rows = {
        {"404 with a length", {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n" + ten}, "", 404, 1},
        {"404 without", {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\n"}, "", 404, 1},
        {"500 with a length", {"HTTP/1.1 500 Internal Server Error\r\n" + ten}, "", 500, 1},
        {"500 without", {"HTTP/1.1 500 Internal Server Error\r\n\r\n"}, "", 500, 1},
        {"200", {"HTTP/1.1 200 OK\r\n" + ten}, "", 200, 1},
        {"100 first", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n" + ten}, "", 404, 1},
        {"401 without credentials", {digest + ten}, "", 401, 1},
        {"401 without a challenge", {"HTTP/1.1 401 Unauthorized\r\n" + ten}, "op", 401, 1},
        {"Digest retried", {digest + none, "HTTP/1.1 404 Not Found\r\n" + ten}, "op", 404, 2},
        {"Digest turned down", {digest + none, digest + ten}, "op", 401, 2},
        {"stale nonce",
         {digest + none,
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"n2\", stale=TRUE\r\n" + none,
          "HTTP/1.1 500 Oops\r\n" + ten},
         "op",
         500,
         3},
        {"stale nonce again and again: the third refusal stands",
         {digest + none, Stale("n2") + none, Stale("n3") + ten, Stale("n4") + none, Stale("n5") + none},
         "op",
         401,
         3},
        {"Basic turned down", {basic + none, basic + ten}, "op", 401, 2},
        {"Digest, then Basic",
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"n1\", qop=\"auth\"\r\n"
          "WWW-Authenticate: Basic realm=\"cams\"\r\n" + none,
          basic + none, basic + ten},
         "op",
         401,
         3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HeadsSeen seen = GetHeads(row.answers, row.user, false);
        EXPECT_EQ(seen.result.end, HttpStreamEnd::Reader);
        EXPECT_EQ(seen.result.status, row.status);
        EXPECT_EQ(seen.heads, std::vector<long>{row.status});
        EXPECT_EQ(seen.requests, row.requests);
    }
}

// A challenge libcurl answers is not the answer, even while its body is
// awaited: the transfer waits (here to its time-out) and gives no head.
TEST(HttpStreamHeads, AChallengeToBeAnsweredIsNoHead) {
    HeadsSeen seen = GetHeads(
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cams\", nonce=\"n1\"\r\n"
         "Content-Length: 10\r\n\r\n"},
        "op", false);
    EXPECT_EQ(seen.result.end, HttpStreamEnd::TimedOut);
    EXPECT_EQ(seen.result.status, 401);
    EXPECT_TRUE(seen.heads.empty());
}

// The buffer form ends a refusal once its head is in: its body, never sent,
// is not waited for (the time-out is far beyond the bound waited here).
TEST(HttpStreamHeads, TheBufferFormEndsARefusalAtItsHead) {
    for (const char* answer : {"HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 500 X\r\n\r\n"}) {
        SCOPED_TRACE(answer);
        ScriptedServer server({answer});
        ASSERT_TRUE(server.Listening());
        char buffer[32];
        int length = -1;
        auto done = std::async(std::launch::async, [&] {
            return HttpGetData("127.0.0.1", server.Port(), "", "", "/", nullptr, nullptr, buffer, &length,
                               sizeof buffer, 60, 60);
        });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(done.get());
        EXPECT_EQ(length, 0);
    }
}

}  // namespace
