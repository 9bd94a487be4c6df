// The HTTP client session: response head parsing, Basic and Digest against
// a Python server and lighttpd as independent verifier. The Digest and
// header helpers themselves are the base's and tested there.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/http/HttpClientSession.h"
#include "tests/engine/http_test_support.h"
#include "base/Codec.h"

using namespace engine;

TEST(HttpHead, ParsesStatusLineAndHeadersWithoutRegardToCase) {
    HttpResponseHead head;
    // The spellings differ from the usual ones on purpose. Two blanks stand before 20, and the
    // value is still expected as "20", so blanks before a value are not part of it.
    const char* text =
        "HTTP/1.0 401 Unauthorized\r\ncontent-type: text/plain\r\nCONTENT-LENGTH:  20\r\n"
        "X-Content-Length: 99\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n";
    ASSERT_TRUE(ParseResponseHead(text, head));
    EXPECT_EQ(head.major, 1);
    EXPECT_EQ(head.minor, 0);
    EXPECT_EQ(head.status, 401);
    EXPECT_EQ(head.reason, "Unauthorized");
    EXPECT_EQ(head.Header(base::kHttpContentType), "text/plain");
    EXPECT_EQ(head.Header(base::kHttpContentLength), "20");  // not the X- header's value
    EXPECT_EQ(head.Header(base::kHttpWWWAuthenticate), "Basic realm=\"x\"");
}

TEST(HttpHead, RejectsMalformedStatusLines) {
    // One head serves all rows and only the return value is checked, so nothing here settles what
    // a head holds after a failed parse.
    HttpResponseHead head;
    // The other rows break one element each: the protocol name, a letter in the status code, a
    // version without its dot, and a text that stops after the version.
    const char* bad[] = {
        "HTTP/1.1 200\r\nServer: x\r\n\r\n",          // no reason phrase
        "HTTX/1.1 200 OK\r\nServer: x\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\nServer: x\r\n\r\n",
        "HTTP/11 200 OK\r\nServer: x\r\n\r\n",
        "HTTP/1.1",
    };
    for (const char* text : bad) EXPECT_FALSE(ParseResponseHead(text, head)) << text;
}

TEST(HttpHead, ParsesHeadsWithBareLineFeedsAndKeepsTheFirstOfARepeatedHeader) {
    HttpResponseHead head;
    // A bare line feed ends each line, and two in a row end the head.
    ASSERT_TRUE(ParseResponseHead("HTTP/1.1 200 OK\nContent-Type: a\ncontent-type: b\nX-Powered-By: y\n\n", head));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header(base::kHttpContentType), "a");
    EXPECT_EQ(head.Header(base::kHttpXPoweredBy), "y");
    EXPECT_EQ(head.Header(base::kHttpServer), "");
    // Header() gives an empty string for a header that did not come, so only the present flag
    // tells it from one that came with an empty value.
    EXPECT_FALSE(head.present[base::kHttpServer]);
}

// The lenient Base64 decoder that streamed text goes through: the piece left
// unfinished stays behind the decoded bytes for the next piece.
TEST(HttpHelpers, LenientBase64KeepsAnUnfinishedGroup) {
    // The first four characters, YWJj, decode to the three bytes abc. ZA is only half a group and
    // is moved up behind them undecoded, so the result is 3 + 2 = 5 with 2 pending.
    char text[] = "YWJjZA";
    // Starts at a value the call cannot leave by chance, so the 2 below proves that it was
    // written.
    size_t pending = 9;
    EXPECT_EQ(base::Base64DecodeLenientInPlace(text, 6, &pending), 5u);
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(std::string(text, 5), "abcZA");
}

TEST(HttpSession, RefusesRequestsThatWouldSplitTheHead) {
    CSimpleHttpSession session;
    // A line break in the target would end the request line and turn the rest into a header; a
    // blank would end the target early.
    EXPECT_FALSE(session.SetRequest("GET", "/a\r\nX-Evil: 1"));
    EXPECT_FALSE(session.SetRequest("GET", "/a b"));
    EXPECT_FALSE(session.SetRequest(std::string(32, 'G').c_str(), "/"));
    EXPECT_TRUE(session.SetRequest("GET", nullptr));
    EXPECT_FALSE(session.SetHeader(base::kHttpRange, "bytes=0-\r\nX: y"));
    EXPECT_FALSE(session.SetHeader(5, "x"));  // an id without a name
    // The header count itself is refused as an id too.
    EXPECT_FALSE(session.SetHeader(base::kHttpHeaderCount, "x"));
}

namespace {

// GET through the session with one challenge round, as the receiver does.
int GetWithRetry(CSimpleHttpSession& s, const char* host, int port, const char* uri, const char* user,
                 const char* password) {
    // Negative results name the step that failed: -1 the connect, -2 a send, -3 the reconnect.
    // Whatever ReadResponse returns besides a first 401 goes to the caller as it is.
    if (!s.Connect(host, port, 5)) return -1;
    s.SetReceiveTimeout(5000);
    // Request and credentials are set once, before the loop. The second round sends from the same
    // session without setting them again, even after a reconnect.
    s.SetRequest("GET", uri);
    s.SetCredentials(user, password);
    // No status equals -1, so the first 401 always gets its retry. A second one equals previous
    // and is returned: 401, 401 ends as 401 after two requests, never a third.
    int previous = -1;
    for (;;) {
        if (!s.SendRequest()) return -2;
        s.ResetResponse();
        int status = s.ReadResponse();
        if (status == 401 && status != previous) {
            previous = status;
            // The connection is reopened only when the session cannot go on with the old one,
            // which is what the connection counts of the Digest test below measure.
            if (!s.CanReuseConnection() && !s.Reconnect(5)) return -3;
            continue;
        }
        return status;
    }
}

}  // namespace

TEST(HttpSession, DigestRetryReusesOrReopensTheConnection) {
    httptest::TempDir dir;
    httptest::RecordingServer server(dir);
    ASSERT_GT(server.port, 0);
    struct Row {
        const char* uri;
        int connections;
    } rows[] = {
        {"/stream?auth=digest&frames=0&end=eof", 2},         // the 401 closes: a new connection
        {"/stream?auth=digest&keep=1&frames=0&end=eof", 1},  // kept open: reused
        {"/stream?auth=digest&sha=1&frames=0&end=eof", 2},   // the MD5 challenge is the one answered
        {"/stream?auth=digest&qop=auth-int&frames=0&end=eof", 2},  // RFC 7616 auth-int: MD5 of the empty body
    };
    for (const Row& row : rows) {
        // The server runs on through all rows, so its log is removed before each one; otherwise
        // the counts would include the connections of earlier rows.
        std::remove(server.log.c_str());
        CSimpleHttpSession s;
        EXPECT_EQ(GetWithRetry(s, "127.0.0.1", server.port, row.uri, "admin", "secret"), 200) << row.uri;
        EXPECT_EQ(s.scheme, kAuthDigest);
        auto log = server.Log();
        EXPECT_EQ(httptest::CountContaining(log, "\"connect\""), row.connections) << row.uri;
        // One accepted answer and no refused one: the retry succeeds with the first Digest answer
        // it sends.
        EXPECT_EQ(httptest::CountContaining(log, "\"auth-ok\""), 1) << row.uri;
        EXPECT_EQ(httptest::CountContaining(log, "\"auth-bad\""), 0) << row.uri;
    }
}

TEST(HttpSession, WrongPasswordIsNoSuccess) {
    httptest::TempDir dir;
    httptest::RecordingServer server(dir);
    ASSERT_GT(server.port, 0);
    CSimpleHttpSession s;
    // The retry is refused as well, and the helper hands back that second 401 instead of going on.
    EXPECT_EQ(GetWithRetry(s, "127.0.0.1", server.port, "/stream?auth=digest&frames=0", "admin", "wrong"), 401);
    CSimpleHttpSession b;
    EXPECT_EQ(GetWithRetry(b, "127.0.0.1", server.port, "/stream?auth=basic&frames=0", "admin", "wrong"), 401);
}

TEST(HttpSession, NonOkBodyIsKeptAsErrorText) {
    httptest::TempDir dir;
    httptest::RecordingServer server(dir);
    ASSERT_GT(server.port, 0);
    CSimpleHttpSession s;
    EXPECT_EQ(GetWithRetry(s, "127.0.0.1", server.port, "/notfound", nullptr, nullptr), 404);
    // The text is there without a ReadBody call: reading the response has already taken it in, and
    // nothing is left buffered.
    EXPECT_EQ(s.ErrorBody(), "no such stream");
    char byte;
    EXPECT_EQ(s.Buffered(), 0);
    EXPECT_EQ(s.ReadBody(&byte, 0), 0);
}

// lighttpd's mod_auth checks our Digest answers independently.
class LighttpdDigest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test meets a server that
        // was not started.
        if (access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
        std::filesystem::create_directories(dir.File("www"));
        // A finite multipart file with a closing delimiter.
        std::ofstream(dir.File("www/cam.mjpg"), std::ios::binary)
            << "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xff\xd8\xff\xd9\r\n"
               "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xff\xd8\xff\xd9\r\n"
               "--frame--\r\n";
        // An htdigest line is user:realm:MD5(user:realm:password). The realm cam is part of the
        // hash and must match the one in auth.require, or even the right password is refused.
        std::ofstream(dir.File("htdigest")) << "admin:cam:" << base::Md5Hex("admin:cam:s3cret") << "\n";
        // Chosen before the configuration is written, since server.port needs it.
        port = httptest::FreePort();
        std::ofstream(dir.File("lighttpd.conf"))
            << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
            << "server.document-root = \"" << dir.File("www") << "\"\n"
            << "server.errorlog = \"" << dir.File("error.log") << "\"\n"
            << "mimetype.assign = (\".mjpg\" => \"multipart/x-mixed-replace;boundary=frame\")\n"
            << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.File("htdigest") << "\"\n"
            << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"cam\", \"require\" => "
               "\"valid-user\"))\n";
        // With -D lighttpd stays in the foreground, so the started process is the server itself.
        ASSERT_TRUE(server.Start({"/usr/sbin/lighttpd", "-D", "-f", dir.File("lighttpd.conf")}));
        // Starting the process does not mean that it listens yet; a connect before that would
        // fail.
        ASSERT_TRUE(httptest::WaitListening(port, 10000));
    }
    // Declared before the server, so it is destroyed after it: the server's configuration and
    // files outlast the process object.
    httptest::TempDir dir;
    httptest::PeerProcess server;
    int port = 0;
};

TEST_F(LighttpdDigest, AcceptsOurDigestAndRefusesAWrongPassword) {
    CSimpleHttpSession good;
    // The helper sets no Range header, so the file comes back with a plain 200 and not a 206.
    EXPECT_EQ(GetWithRetry(good, "127.0.0.1", port, "/cam.mjpg", "admin", "s3cret"), 200);
    EXPECT_EQ(good.scheme, kAuthDigest);
    CSimpleHttpSession bad;
    EXPECT_EQ(GetWithRetry(bad, "127.0.0.1", port, "/cam.mjpg", "admin", "nope"), 401);
}
