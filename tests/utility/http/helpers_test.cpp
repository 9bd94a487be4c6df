// The utility control's URL splitter, HTTP GET and utility log: a table of
// URLs, a Python fake for statuses, lengths and Basic, and lighttpd's
// mod_auth as an independent Digest verifier.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Codec.h"
#include "tests/support/DigestLighttpd.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/devices_support.h"
#include "utility/http/HttpHelpers.h"
#include "utility/http/UtilityLog.h"

namespace {

using namespace korvane;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SplitHttpUrl, SplitsAsPagesWriteThem) {
    struct Row {
        const char* url;
        bool ok;
        const char* host = "";
        int port = 0;
        const char* user = "";
        const char* password = "";
        const char* path = "";
    };
    const Row rows[] = {
        {"http://u:p@cam:8080/cgi-bin/snap?x=1:2", true, "cam", 8080, "u", "p", "/cgi-bin/snap?x=1:2"},
        {"http://cam", true, "cam", 80, "", "", "/"},
        {"http://cam/p?mail=a@b", true, "cam", 80, "", "", "/p?mail=a@b"},
        // The credentials stay with cam: "evil" is part of the path.
        {"http://u:p@cam/a@evil/", true, "cam", 80, "u", "p", "/a@evil/"},
        {"http://cam/a@evil/", true, "cam", 80, "", "", "/a@evil/"},
        {"http://cam?q=a@evil", true, "cam", 80, "", "", "/?q=a@evil"},
        {"http://cam#a@evil", true, "cam", 80, "", "", "/#a@evil"},
        {"http://[fe80::2]:8081/Media/Message", true, "[fe80::2]", 8081, "", "", "/Media/Message"},
        {"http://admin@[::1]", true, "[::1]", 80, "admin", "", "/"},
        // A port that is no number reads as 0, as atoi reads it.
        {"http://cam:abc/", true, "cam", 0, "", "", "/"},
        {"http://cam:81x/", true, "cam", 81, "", "", "/"},
        {"http://cam:99999/", true, "cam", 0, "", "", "/"},
        {"HTTP://cam/", false},
        {"https://cam/", false},
        {"http://[::1/", false},
        {"http://fe80::1/", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        HttpUrl url;
        ASSERT_EQ(SplitHttpUrl(row.url, url), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(url.host, row.host);
        EXPECT_EQ(url.port, row.port);
        EXPECT_EQ(url.user, row.user);
        EXPECT_EQ(url.password, row.password);
        EXPECT_EQ(url.path, row.path);
    }
}

TEST(SplitHttpUrl, PartsLongerThanTheCallersFieldsFail) {
    HttpUrl url;
    HttpUrlLimits limits;  // host 255, user and password 63, path 1023
    EXPECT_TRUE(SplitHttpUrl("http://" + std::string(63, 'u') + ":" + std::string(63, 'p') + "@h/", url));
    EXPECT_FALSE(SplitHttpUrl("http://" + std::string(64, 'u') + "@h/", url));
    EXPECT_FALSE(SplitHttpUrl("http://u:" + std::string(64, 'p') + "@h/", url));
    EXPECT_TRUE(SplitHttpUrl("http://" + std::string(255, 'h') + "/", url));
    EXPECT_FALSE(SplitHttpUrl("http://" + std::string(256, 'h') + "/", url));
    EXPECT_TRUE(SplitHttpUrl("http://h/" + std::string(1022, 'x'), url));
    EXPECT_FALSE(SplitHttpUrl("http://h/" + std::string(1023, 'x'), url));
    EXPECT_FALSE(SplitHttpUrl("http://h:" + std::string(32, '1') + "/", url));
    limits.host = 254;
    EXPECT_FALSE(SplitHttpUrl("http://" + std::string(255, 'h') + "/", url, limits));
}

// The Python fake on a port of its own, stopped with the test.
class HttpFakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        logPath = folder.path + "/requests.log";
        std::string command = "exec /usr/bin/python3 " + std::string(DORIVAN_SOURCE_DIR) +
                              "/tests/utility/peers/http_fake.py --log " + logPath;
        pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ASSERT_EQ(std::sscanf(line, "PID %d", &pid), 1);
        ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
        ASSERT_EQ(std::sscanf(line, "PORT %d", &port), 1);
    }
    void TearDown() override {
        if (pid > 0) kill(pid, SIGTERM);
        if (pipe) pclose(pipe);
    }
    HttpGetRequest Request(const char* path) {
        HttpGetRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.path = path;
        return request;
    }
    testing_support::TestFolder folder;
    std::string logPath;
    FILE* pipe = nullptr;
    int pid = 0;
    int port = 0;
};

TEST_F(HttpFakeTest, ReadsWhatFitsTheCallersBuffer) {
    std::vector<char> buffer(1000, 'x');
    HttpGetAnswer answer;
    // An announced length that reaches the capacity leaves one byte free.
    ASSERT_TRUE(HttpGetToBuffer(Request("/big"), answer, buffer.data(), 100));
    EXPECT_EQ(answer.bytesRead, 99u);
    EXPECT_EQ(answer.contentLength, 500);
    EXPECT_EQ(answer.contentType, "image/jpeg");
    EXPECT_EQ(buffer[98], 'A');
    EXPECT_EQ(buffer[99], 'x');
    // Without a length: until the server closes, or the whole capacity.
    ASSERT_TRUE(HttpGetToBuffer(Request("/nolength"), answer, buffer.data(), 100));
    EXPECT_EQ(answer.bytesRead, 100u);
    EXPECT_EQ(answer.contentLength, 0);
    ASSERT_TRUE(HttpGetToBuffer(Request("/nolength"), answer, buffer.data(), buffer.size()));
    EXPECT_EQ(answer.bytesRead, 300u);
    ASSERT_TRUE(HttpGetToBuffer(Request("/small"), answer, buffer.data(), buffer.size()));
    EXPECT_EQ(std::string(buffer.data(), answer.bytesRead), "hello");
    std::string log = ReadText(logPath);
    EXPECT_NE(log.find("GET /big agent=client auth=none"), std::string::npos) << log;
}

TEST_F(HttpFakeTest, OnlyStatus200Succeeds) {
    char buffer[64];
    size_t read = 7;
    std::string path;
    for (const char* refused : {"/redirect", "/notfound", "/refused", "/basic"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1", port, "", "", refused, buffer, &read, sizeof buffer, 5, 5));
        EXPECT_EQ(read, 0u);
        EXPECT_EQ(buffer[0], '\0');
    }
    // The redirect was not followed.
    EXPECT_EQ(ReadText(logPath).find("GET /small"), std::string::npos);
    // Nothing within the receive time-out.
    EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1", port, "", "", "/slow", buffer, &read, sizeof buffer, 5, 1));
    // Missing parts fail before anything is sent.
    EXPECT_FALSE(HttpGetURLToBuffer("", port, "", "", "/small", buffer, &read, sizeof buffer, 5, 5));
    EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1", 0, "", "", "/small", buffer, &read, sizeof buffer, 5, 5));
    EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1", port, "", "", "", buffer, &read, sizeof buffer, 5, 5));
    // A host text that would change the URL is refused.
    EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1/x@evil", port, "", "", "/small", buffer, &read, sizeof buffer, 5, 5));
}

TEST_F(HttpFakeTest, BasicCredentialsFromASplitUrl) {
    HttpUrl url;
    ASSERT_TRUE(SplitHttpUrl("http://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/basic", url));
    char buffer[64] = {};
    size_t read = 0;
    ASSERT_TRUE(HttpGetURLToBuffer(url.host, url.port, url.user, url.password, url.path, buffer, &read,
                                   sizeof buffer, 5, 5));
    EXPECT_EQ(std::string(buffer, read), "welcome");
    EXPECT_FALSE(HttpGetURLToBuffer(url.host, url.port, url.user, "wrong", url.path, buffer, &read, sizeof buffer, 5,
                                    5));
}

// A refusal is known once its head is whole: the GET fails then, not at its
// receive time-out when the body never comes; a 200 head still waits for it.
TEST(HttpGetToBuffer, ARefusalsWholeHeadEndsTheExchange) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("stalling_server.py"));
    struct Row {
        const char* target;
        bool ok;
        const char* body;
    };
    const Row rows[] = {
        {"/headonly?code=404", false, ""},
        {"/headonly?code=500&length=none", false, ""},
        {"/headonly?code=403", false, ""},
        {"/headonly?body=hello&after=2", true, "hello"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        std::atomic<bool> keepGoing{true};
        HttpGetRequest request;
        request.host = "127.0.0.1";
        request.port = server.port;
        request.path = row.target;
        request.receiveTimeoutSeconds = 60;
        request.keepGoing = &keepGoing;
        char buffer[64] = {};
        HttpGetAnswer answer;
        auto done = std::async(std::launch::async, [&] { return HttpGetToBuffer(request, answer, buffer, sizeof buffer); });
        // Half the time-out: an exchange still waiting for a body is not done.
        const bool answered = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        keepGoing = false;
        EXPECT_TRUE(answered);
        EXPECT_EQ(done.get(), row.ok);
        EXPECT_EQ(std::string(buffer, answer.bytesRead), row.body);
    }
}

// A Digest server that answers each request 2.5 s after it came, inside
// the 4-s time-outs: the request with credentials has its own answer time, not
// what is left of the first one's. A server slower than the time-out fails.
TEST(HttpGetToBuffer, EachRequestWithCredentialsHasItsOwnAnswerTime) {
    struct Row {
        const char* delay;
        bool ok;
        const char* body;
    };
    const Row rows[] = {{"2.5", true, "near=1"}, {"6", false, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delay);
        devices_test::PeerServer server;
        ASSERT_TRUE(server.Start("stale_digest_server.py",
                                 {"--delay", row.delay, "--let-through", "op:pw", "--body", "near=1"}));
        char buffer[64] = {};
        size_t read = 0;
        EXPECT_EQ(HttpGetURLToBuffer("127.0.0.1", server.port, "op", "pw", "/near", buffer, &read, sizeof buffer, 4, 4),
                  row.ok);
        EXPECT_EQ(std::string(buffer, read), row.body);
    }
}

// lighttpd with mod_auth and a Digest user file checks our Digest answers.
class HttpDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing_support::DigestLighttpd::Installed()) GTEST_SKIP() << "lighttpd is not installed";
        const std::string& dir = folder.path;
        std::ofstream(dir + "/secret.txt") << "digest-ok";
        server = std::make_unique<testing_support::DigestLighttpd>(dir, dir, "cams", "admin", "s3cret");
        ASSERT_TRUE(server->Running());
        port = server->Port();
    }
    testing_support::TestFolder folder;
    std::unique_ptr<testing_support::DigestLighttpd> server;
    int port = 0;
};

TEST_F(HttpDigestTest, GetPassesAnIndependentServer) {
    char buffer[64] = {};
    size_t read = 0;
    ASSERT_TRUE(HttpGetURLToBuffer("127.0.0.1", port, "admin", "s3cret", "/secret.txt", buffer, &read, sizeof buffer,
                                   5, 5));
    EXPECT_EQ(std::string(buffer, read), "digest-ok");
    EXPECT_FALSE(HttpGetURLToBuffer("127.0.0.1", port, "admin", "wrong", "/secret.txt", buffer, &read,
                                    sizeof buffer, 5, 5));
}

// The same server, each of its answers held back 2.5 s by a proxy, inside
// the 4-s time-outs of a GET that needs two requests.
TEST_F(HttpDigestTest, GetPassesAnIndependentServerSlowToAnswer) {
    devices_test::PeerServer proxy;
    ASSERT_TRUE(proxy.Start("slow_proxy.py", {std::to_string(port), "2.5"}));
    char buffer[64] = {};
    size_t read = 0;
    ASSERT_TRUE(HttpGetURLToBuffer("127.0.0.1", proxy.port, "admin", "s3cret", "/secret.txt", buffer, &read,
                                   sizeof buffer, 4, 4));
    EXPECT_EQ(std::string(buffer, read), "digest-ok");
}

TEST(UtilityLog, WritesOnlyIntoTheFoldersTheUserMade) {
    testing_support::TestFolder folder;
    const std::string root = UtilityLogFolder();
    EXPECT_EQ(root, folder.path + "/root/c/CMS_UTILITY");
    const std::string file = root + "/EXPORT/00c0ffee.log";
    UtilityLog(0xC0FFEE, 1, 10, 0, "no folder yet");
    EXPECT_FALSE(std::filesystem::exists(root));
    std::filesystem::create_directories(root);
    UtilityLog(0xC0FFEE, 1, 10, 0, "no EXPORT folder yet");
    EXPECT_FALSE(std::filesystem::exists(root + "/EXPORT"));
    std::filesystem::create_directories(root + "/EXPORT");

    UtilityLog(0xC0FFEE, 3, 42, 0, "frames written: 12");
    UtilityLog(0xC0FFEE, 0, 7, 0, "plain");
    UtilityLog(0xC0FFEE, 6, 1, 0, "level beyond 5");
    UtilityLog(0xC0FFEE, 1, 1, 1, "flag set");
    UtilityLog(0xC0FFEE, 5, 8, 0, std::string(4000, 'z'));
    std::string text = ReadText(file);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0].rfind("!!!\t#42\t", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 19), "frames written: 12 ");
    EXPECT_EQ(lines[1].rfind("\t#7\t", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("!!!!!\t#8\t", 0), 0u);
    EXPECT_EQ(lines[2].find(std::string(3072, 'z')), std::string::npos);
    EXPECT_NE(lines[2].find(std::string(3071, 'z') + " "), std::string::npos);
    // "%4d-%02d-%02d %02d:%02d:%02d [tick] "
    int year, month, day, hour, minute, second, tick;
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "\t#7\t%4d-%2d-%2d %2d:%2d:%2d [%d] plain ", &year, &month, &day, &hour,
                          &minute, &second, &tick),
              7);
    EXPECT_GE(year, 2024);
}

}  // namespace
