// The HTTP GET helper against a Python CGI server (statuses, lengths,
// chunked and close-delimited bodies, broken transfers, Basic) and against
// lighttpd's mod_auth as an independent Digest verifier.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "engine/http/HttpGet.h"
#include "engine/net/HelperVariant.h"
#include "base/Codec.h"
#include "tests/engine/tcp20_peer_util.h"
#include "tests/support/DigestLighttpd.h"

using namespace engine;

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* path;
};

TEST(ParseHttpURL, SplitsTheParts) {
    const UrlCase cases[] = {
        {"http://admin:pw@cam.local:8080/cgi-bin/mpeg4?A=1&B", true, "cam.local", 8080, "admin", "pw",
         "/cgi-bin/mpeg4?A=1&B"},
        {"http://host/p?mail=a@b", true, "host", 80, "", "", "/p?mail=a@b"},
        {"http://host", true, "host", 80, "", "", "/"},
        {"http://user@10.0.0.1:81", true, "10.0.0.1", 81, "user", "", "/"},
        {"http://u:p:q@h/x", true, "h", 80, "u", "p:q", "/x"},
        {"http://[::1]:8081/a", true, "[::1]", 8081, "", "", "/a"},
        {"http://[::1]/a", true, "[::1]", 80, "", "", "/a"},
        // The host part ends at the first '/', '?' or '#': no credentials for "evil".
        {"http://cam/a@evil/", true, "cam", 80, "", "", "/a@evil/"},
        {"http://cam?x=a@evil", true, "cam", 80, "", "", "/?x=a@evil"},
        {"rtsp://host/", false, "", 0, "", "", ""},
        {"http://host:abc/", false, "", 0, "", "", ""},
        {"http://host:99999/", false, "", 0, "", "", ""},
        {"http://:80/", false, "", 0, "", "", ""},
    };
    for (const UrlCase& c : cases) {
        char host[256] = "?", user[256] = "?", password[256] = "?", path[1024] = "?";
        int port = -1;
        bool ok = ParseHttpURL(c.url, host, &port, user, password, path);
        ASSERT_EQ(ok, c.ok) << c.url;
        if (!ok) continue;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(user, c.user) << c.url;
        EXPECT_STREQ(password, c.password) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
}

TEST(ParseHttpURL, RefusesPartsTooLongForTheirFields) {
    char host[256], user[256], password[256], path[1024];
    int port;
    std::string longUser = "http://" + std::string(255, 'u') + "@h/";
    EXPECT_FALSE(ParseHttpURL(longUser.c_str(), host, &port, user, password, path));
    std::string okUser = "http://" + std::string(254, 'u') + ":" + std::string(253, 'p') + "@h/";
    EXPECT_TRUE(ParseHttpURL(okUser.c_str(), host, &port, user, password, path));
    std::string longPassword = "http://u:" + std::string(254, 'p') + "@h/";
    EXPECT_FALSE(ParseHttpURL(longPassword.c_str(), host, &port, user, password, path));
    std::string longPath = "http://h/" + std::string(1022, 'x');
    EXPECT_FALSE(ParseHttpURL(longPath.c_str(), host, &port, user, password, path));
    std::string longHost = "http://" + std::string(255, 'h') + "/";
    EXPECT_FALSE(ParseHttpURL(longHost.c_str(), host, &port, user, password, path));
    EXPECT_FALSE(ParseHttpURL(nullptr, host, &port, user, password, path));
}

class HttpGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = enginetest::UseTempDorivanFolders();
        ASSERT_FALSE(folder.empty());
        logPath = folder + "/cgi.log";
        ASSERT_TRUE(server.Start(enginetest::PeerScript("cgi_server.py"), "--log " + logPath, 1));
        port = server.Number(0);
    }
    void TearDown() override {
        server.Stop();
        enginetest::RemoveFolder(folder);
    }
    bool Get(const char* path, char* buffer, int size, int* length, const char* user = "", const char* password = "",
             int receiveSeconds = 10) {
        return HttpGetData("127.0.0.1", port, user, password, path, contentType, &contentLength, buffer, length, size,
                           10, receiveSeconds);
    }
    std::string folder, logPath;
    enginetest::PeerProcess server;
    int port = 0;
    char contentType[256] = {};
    int contentLength = -1;
};

TEST_F(HttpGetTest, KnownLengthIsCutToLeaveTheTerminator) {
    char buffer[100];
    std::memset(buffer, 'x', sizeof buffer);
    int length = -1;
    ASSERT_TRUE(Get("/big", buffer, sizeof buffer, &length));
    EXPECT_EQ(length, 99);
    EXPECT_EQ(buffer[98], 'A');
    EXPECT_EQ(buffer[99], '\0');
    EXPECT_EQ(contentLength, 5000);
    EXPECT_TRUE(enginetest::WaitForText(logPath, "GET /big auth=none agent=client"));
}

TEST_F(HttpGetTest, BodiesWithoutLengthStayTerminated) {
    char buffer[100];
    int length = -1;
    ASSERT_TRUE(Get("/chunked", buffer, sizeof buffer, &length));
    EXPECT_EQ(length, 99);
    EXPECT_EQ(buffer[99], '\0');
    static char large[5000];
    ASSERT_TRUE(Get("/chunked", large, sizeof large, &length));
    EXPECT_EQ(length, 3000);
    EXPECT_EQ(std::string(large), std::string(3000, 'B'));
    ASSERT_TRUE(Get("/eof", large, sizeof large, &length));
    EXPECT_EQ(length, 3000);
    EXPECT_EQ(large[3000], '\0');
}

TEST_F(HttpGetTest, HeaderNamesMatchInAnyCase) {
    char buffer[64];
    int length = 0;
    ASSERT_TRUE(Get("/lower", buffer, sizeof buffer, &length));
    EXPECT_STREQ(contentType, "image/jpeg");
    EXPECT_EQ(contentLength, 10);
    EXPECT_STREQ(buffer, "lower-case");
}

TEST_F(HttpGetTest, StatusesAndBrokenTransfers) {
    char buffer[64];
    int length = -1;
    EXPECT_TRUE(Get("/nocontent", buffer, sizeof buffer, &length));
    EXPECT_EQ(length, 0);
    // The utility's build takes status 200 alone as success.
    engine::SetHelperVariant(engine::kUtilityHelpers);
    EXPECT_FALSE(Get("/nocontent", buffer, sizeof buffer, &length));
    engine::SetHelperVariant(engine::kViewerHelpers);
    length = -1;
    EXPECT_FALSE(Get("/status401", buffer, sizeof buffer, &length));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(Get("/redirect", buffer, sizeof buffer, &length));  // never followed
    EXPECT_FALSE(Get("/other", buffer, sizeof buffer, &length));
    // A body cut short of its Content-Length is a failure, not a short answer.
    EXPECT_FALSE(Get("/truncated", buffer, sizeof buffer, &length));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], '\0');
    // Nothing within the receive time-out.
    EXPECT_FALSE(Get("/slow", buffer, sizeof buffer, &length, "", "", 1));
    // No buffer: the status alone counts.
    EXPECT_TRUE(Get("/big", nullptr, 0, &length));
    EXPECT_EQ(length, 0);
}

TEST_F(HttpGetTest, BasicCredentials) {
    char buffer[64];
    int length = 0;
    ASSERT_TRUE(Get("/basic", buffer, sizeof buffer, &length, "admin", "s3cret"));
    EXPECT_STREQ(buffer, "welcome");
    EXPECT_FALSE(Get("/basic", buffer, sizeof buffer, &length, "admin", "wrong"));
    std::string url = "http://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/basic";
    ASSERT_TRUE(HttpGetURL(url.c_str(), buffer, &length, sizeof buffer));
    EXPECT_EQ(length, 7);
}

TEST_F(HttpGetTest, MissingArgumentsFail) {
    char buffer[16];
    int length = 5;
    EXPECT_FALSE(HttpGetData(nullptr, port, "", "", "/big", nullptr, nullptr, buffer, &length, 16, 5, 5));
    EXPECT_FALSE(HttpGetData("127.0.0.1", 0, "", "", "/big", nullptr, nullptr, buffer, &length, 16, 5, 5));
    EXPECT_FALSE(HttpGetData("127.0.0.1", port, "", "", nullptr, nullptr, nullptr, buffer, &length, 16, 5, 5));
    // A host text that would change the URL is refused.
    EXPECT_FALSE(HttpGetData("127.0.0.1/evil@x", port, "", "", "/big", nullptr, nullptr, buffer, &length, 16, 5, 5));
    length = 5;
    EXPECT_FALSE(HttpGetDataEx("", buffer, "", "", port, "/big", &length, 16, 5, 5));
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(HttpGetDataEx("127.0.0.1", buffer, "", "", port, "/big", &length, 16, 5, 5));
    EXPECT_EQ(length, 15);
    EXPECT_FALSE(HttpGetURL("ftp://127.0.0.1/", buffer, &length, 16));
    EXPECT_EQ(length, 0);
}

// The streaming form the buffer forms stand on: what the reader sees and how
// each transfer ends.
struct StreamSeen {
    int heads = 0;
    long status = -1;
    int64_t contentLength = -2;
    std::string body;
};

struct StreamCase {
    const char* target;
    size_t bound;
    size_t readerWants;  // bytes after which the reader wants no more; 0: all
    HttpStreamEnd end;
    long status;
    int64_t contentLength;
    std::string body;
};

TEST_F(HttpGetTest, StreamHandsOutTheFinalAnswerPieceByPiece) {
    const StreamCase cases[] = {
        {"/chunked", 0, 0, HttpStreamEnd::Complete, 200, -1, std::string(3000, 'B')},
        {"/eof", 0, 0, HttpStreamEnd::Complete, 200, -1, std::string(3000, 'E')},
        {"/big", 1000, 0, HttpStreamEnd::Bounded, 200, 5000, std::string(1000, 'A')},
        {"/big", 5000, 0, HttpStreamEnd::Complete, 200, 5000, std::string(5000, 'A')},
        {"/chunked", 0, 1000, HttpStreamEnd::Reader, 200, -1, std::string(1000, 'B')},
        // No body: the head comes once the answer is over.
        {"/nocontent", 0, 0, HttpStreamEnd::Complete, 204, -1, ""},
        {"/status401", 0, 0, HttpStreamEnd::Complete, 401, 6, "denied"},
        // Cut short of its Content-Length: what came, and the end says so.
        {"/truncated", 0, 0, HttpStreamEnd::Cut, 200, 1000, std::string(10, 'T')},
    };
    for (const StreamCase& c : cases) {
        HttpStreamRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.target = c.target;
        request.connectTimeoutMs = 10000;
        request.receiveTimeoutMs = 10000;
        request.maxBodyBytes = c.bound;
        StreamSeen seen;
        HttpStreamReader reader{[&](const HttpStreamHead& head) {
                                    ++seen.heads;
                                    seen.status = head.status;
                                    seen.contentLength = head.contentLength;
                                    return true;
                                },
                                [&](std::string_view bytes) {
                                    EXPECT_EQ(seen.heads, 1) << c.target;
                                    seen.body.append(bytes);
                                    return !c.readerWants || seen.body.size() < c.readerWants;
                                }};
        HttpStreamResult result = HttpGetStream(request, reader);
        EXPECT_EQ(result.end, c.end) << c.target;
        EXPECT_EQ(result.status, c.status) << c.target;
        EXPECT_EQ(seen.heads, 1) << c.target;
        EXPECT_EQ(seen.status, c.status) << c.target;
        EXPECT_EQ(seen.contentLength, c.contentLength) << c.target;
        // A reader that ends early has what it wanted, maybe with more of the last piece.
        EXPECT_EQ(c.readerWants ? seen.body.substr(0, c.readerWants) : seen.body, c.body) << c.target;
    }
}

TEST_F(HttpGetTest, StreamRefusesRequestPartsThatWouldChangeTheRequest) {
    struct Refused {
        const char* host;
        int port;
        const char* verb;
        const char* target;
    };
    const Refused cases[] = {
        {"127.0.0.1/evil@x", port, "GET", "/big"}, {"127.0.0.1", 0, "GET", "/big"},
        {"127.0.0.1", 65536, "GET", "/big"},        {"127.0.0.1", port, "G T", "/big"},
        {"127.0.0.1", port, "GET", "big"},          {"127.0.0.1", port, "GET", "/a b"},
        {"127.0.0.1", port, "GET", "/a\r\nX: y"},   {"", port, "GET", "/big"},
    };
    for (const Refused& c : cases) {
        HttpStreamRequest request;
        request.host = c.host;
        request.port = c.port;
        request.verb = c.verb;
        request.target = c.target;
        bool called = false;
        HttpStreamReader reader{[&](const HttpStreamHead&) { return called = true; },
                                [&](std::string_view) { return called = true; }};
        HttpStreamResult result = HttpGetStream(request, reader);
        EXPECT_EQ(result.end, HttpStreamEnd::Failed) << c.host << " " << c.port << " " << c.verb << " " << c.target;
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(called);
    }
    // Only the good request reached the server.
    HttpStreamRequest good;
    good.host = "127.0.0.1";
    good.port = port;
    good.target = "/big";
    EXPECT_EQ(HttpGetStream(good, {}).end, HttpStreamEnd::Complete);
    EXPECT_EQ(enginetest::ReadText(logPath), "GET /big auth=none agent=client\n");
}

TEST_F(HttpGetTest, StreamStopsWhileThePeerIsSilent) {
    // /slow says nothing for a while; the flag is cleared once the request is in.
    std::atomic<bool> keep{true};
    std::thread stopper([&] {
        enginetest::WaitForText(logPath, "GET /slow");
        keep = false;
    });
    HttpStreamRequest request;
    request.host = "127.0.0.1";
    request.port = port;
    request.target = "/slow";
    request.keepGoing = &keep;
    bool bodySeen = false;
    HttpStreamResult result = HttpGetStream(request, {nullptr, [&](std::string_view) { return bodySeen = true; }});
    stopper.join();
    EXPECT_EQ(result.end, HttpStreamEnd::Stopped);
    EXPECT_FALSE(bodySeen);
}

// lighttpd with mod_auth and a Digest user file checks our Digest answers.
class HttpGetDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = enginetest::UseTempDorivanFolders();
        ASSERT_FALSE(folder.empty());
        if (!testing_support::DigestLighttpd::Installed()) GTEST_SKIP() << "lighttpd is not installed";
        std::ofstream(folder + "/secret.txt") << "digest-ok";
        server = std::make_unique<testing_support::DigestLighttpd>(folder, folder, "cams", "admin", "s3cret");
        ASSERT_TRUE(server->Running());
        port = server->Port();
    }
    void TearDown() override {
        server.reset();
        enginetest::RemoveFolder(folder);
    }
    std::string folder;
    std::unique_ptr<testing_support::DigestLighttpd> server;
    int port = 0;
};

TEST_F(HttpGetDigestTest, DigestAnswersPassAnIndependentServer) {
    char buffer[64];
    int length = 0;
    ASSERT_TRUE(HttpGetData("127.0.0.1", port, "admin", "s3cret", "/secret.txt", nullptr, nullptr, buffer, &length,
                            sizeof buffer, 5, 5));
    EXPECT_STREQ(buffer, "digest-ok");
    EXPECT_FALSE(HttpGetData("127.0.0.1", port, "admin", "wrong", "/secret.txt", nullptr, nullptr, buffer, &length,
                             sizeof buffer, 5, 5));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(HttpGetData("127.0.0.1", port, "", "", "/secret.txt", nullptr, nullptr, buffer, &length,
                             sizeof buffer, 5, 5));
}

}  // namespace
