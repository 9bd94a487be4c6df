// The HTTP client session: head parsing, header matching, Basic and Digest
// (checked against RFC values, a Python server and lighttpd as independent
// verifier), and the helpers beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/HttpClientSession.h"
#include "http_test_support.h"
#include "base/Codec.h"

using namespace engine;

TEST(HttpHead, ParsesStatusLineAndHeadersWithoutRegardToCase) {
    HttpResponseHead head;
    // The names come in lower and in upper case, and one value has two blanks before it, so the
    // lookups below pass only if names match in any case and leading blanks are dropped.
    const char* text =
        "HTTP/1.0 401 Unauthorized\r\ncontent-type: text/plain\r\nCONTENT-LENGTH:  20\r\n"
        "X-Content-Length: 99\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n";
    ASSERT_TRUE(ParseResponseHead(text, head));
    EXPECT_EQ(head.major, 1);
    EXPECT_EQ(head.minor, 0);
    EXPECT_EQ(head.status, 401);
    EXPECT_EQ(head.reason, "Unauthorized");
    EXPECT_EQ(head.Header(kHttpContentType), "text/plain");
    EXPECT_EQ(head.Header(kHttpContentLength), "20");  // not the X- header's value
    EXPECT_EQ(head.Header(kHttpWWWAuthenticate), "Basic realm=\"x\"");
}

TEST(HttpHead, RejectsMalformedStatusLines) {
    HttpResponseHead head;
    // Each row spoils one part of an otherwise usual status line: the reason left out, the
    // protocol name, a letter among the status digits, a version without its dot, and a line that
    // stops after the version.
    const char* bad[] = {
        "HTTP/1.1 200\r\nServer: x\r\n\r\n",          // no reason phrase
        "HTTX/1.1 200 OK\r\nServer: x\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\nServer: x\r\n\r\n",
        "HTTP/11 200 OK\r\nServer: x\r\n\r\n",
        "HTTP/1.1",
    };
    for (const char* text : bad) EXPECT_FALSE(ParseResponseHead(text, head)) << text;
}

TEST(HttpHead, FindsTheEndOfAHeadInBothLineForms) {
    const char crlf[] = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    const char lf[] = "HTTP/1.1 200 OK\nA: b\n\nbody";
    // The result is the offset just past the blank line. sizeof counts the closing NUL and "body"
    // takes four more, hence the 5: the CRLF array has 30 bytes and its head ends at 25, the LF
    // array has 27 and ends at 22.
    EXPECT_EQ(FindResponseHeadEnd(crlf, sizeof crlf - 1), sizeof crlf - 5);
    EXPECT_EQ(FindResponseHeadEnd(lf, sizeof lf - 1), sizeof lf - 5);
    // 0 means that the blank line has not come yet, which no complete head can give as its end.
    EXPECT_EQ(FindResponseHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n", 24), 0u);
    HttpResponseHead head;
    // The view stops where the head ends, so the body is not parsed; bare LF line ends must do
    // here too.
    ASSERT_TRUE(ParseResponseHead(std::string_view(lf, sizeof lf - 5), head));
    EXPECT_EQ(head.status, 200);
}

TEST(HttpHead, HeaderNamesMustStartALine) {
    std::string_view value;
    // The text opens with a multipart delimiter instead of a status line: the search also serves
    // the heads of single parts. The name is passed with its colon and matches in another case.
    EXPECT_TRUE(FindHeaderValue("--b\r\nContent-type: image/jpeg\r\nContent-length: 12\r\n\r\n",
                                "Content-Length:", value));
    EXPECT_EQ(value, "12");
    EXPECT_FALSE(FindHeaderValue("--b\r\nX-Content-Length: 12\r\n\r\n", "Content-Length:", value));
}

TEST(HttpDigest, MatchesTheRfcExample) {
    // RFC 2617 section 3.5 (MD5, qop=auth), still valid under RFC 7616.
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge(
        "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
        c));
    // Of the two values offered, the parser settles on "auth", the one the response below is
    // computed with.
    EXPECT_EQ(c.qop, "auth");
    EXPECT_EQ(c.realm, "testrealm@host.com");
    EXPECT_EQ(c.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
    EXPECT_FALSE(c.hasAlgorithm);
    // The count and the cnonce are set by hand because BuildDigestAuthorization makes a new cnonce
    // at each call, which would leave no fixed value to compare with.
    c.nc = 1;
    c.cnonce = "0a4f113b";
    EXPECT_EQ(ComputeDigestResponse(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html"),
              "6629fae49393a05397450978507c4ef1");
}

TEST(HttpDigest, ParsesParametersAsWholeKeys) {
    DigestChallenge c;
    // "cnonce=" and "xnonce=" must not be taken for the nonce.
    ASSERT_TRUE(ParseDigestChallenge("Digest xnonce=\"bad\", realm=cam, NONCE=\"abc\", algorithm=MD5-sess", c));
    // The key was written in capitals and the realm without quotes; both forms must be read.
    EXPECT_EQ(c.nonce, "abc");
    EXPECT_EQ(c.realm, "cam");
    EXPECT_EQ(c.algorithm, "MD5-sess");
    EXPECT_TRUE(c.qop.empty());
    // A challenge may lack the realm, which then becomes "/", but not the nonce: without one, or
    // with one of 2,000 characters, parsing fails.
    DigestChallenge noRealm;
    ASSERT_TRUE(ParseDigestChallenge("Digest nonce=\"n\"", noRealm));
    EXPECT_EQ(noRealm.realm, "/");
    DigestChallenge none;
    EXPECT_FALSE(ParseDigestChallenge("Digest realm=\"r\"", none));
    EXPECT_FALSE(ParseDigestChallenge("Digest nonce=\"" + std::string(2000, 'a') + "\"", none));
}

TEST(HttpDigest, AuthorizationCountsInHexWithFreshCnonceAndEchoes) {
    DigestChallenge c;
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5, opaque=\"o\"", c));
    std::string first, tenth;
    std::string cnonce1;
    // Each call changes the challenge it is given, raising the count and replacing the cnonce.
    // Sixteen calls are needed to tell hex from decimal: the last must read 00000010, where
    // decimal would give 00000016.
    for (int i = 1; i <= 16; ++i) {
        std::string v = BuildDigestAuthorization("/x", "u", c, "GET", "p");
        if (i == 1) {
            first = v;
            // Copied now, since the next call overwrites it in the challenge.
            cnonce1 = c.cnonce;
        }
        if (i == 16) tenth = v;
    }
    EXPECT_NE(first.find("nc=00000001"), std::string::npos) << first;
    EXPECT_NE(tenth.find("nc=00000010"), std::string::npos) << tenth;  // 16 in hex
    EXPECT_NE(first.find("algorithm=MD5"), std::string::npos);
    EXPECT_NE(first.find("opaque=\"o\""), std::string::npos);
    EXPECT_NE(first.find("qop=auth"), std::string::npos);
    EXPECT_EQ(cnonce1.size(), 32u);
    EXPECT_NE(cnonce1, c.cnonce);
    // An algorithm we cannot compute yields no answer rather than a wrong one.
    DigestChallenge sha;
    // Parsing accepts the unknown algorithm; the refusal comes only when the answer is built, as
    // an empty string that a caller has to check for.
    ASSERT_TRUE(ParseDigestChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", sha));
    EXPECT_TRUE(BuildDigestAuthorization("/x", "u", sha, "GET", "p").empty());
}

TEST(HttpHelpers, BasicBase64AndPercent) {
    EXPECT_EQ(BuildBasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_TRUE(BuildBasicAuthorization(nullptr, "x").empty());
    char text[] = "YWJjZA";
    int pending = -1;
    // Only whole groups of four are decoded: "YWJj" becomes "abc", and the two characters left
    // over, "ZA", are moved up behind it undecoded. The result 5 counts both parts, and pending
    // says that the last 2 still wait for the rest of their group.
    EXPECT_EQ(Base64DecodeInPlace(text, 6, &pending), 5);
    EXPECT_EQ(pending, 2);
    EXPECT_EQ(std::string(text, 5), "abcZA");
    char out[256];
    int length = 0;
    // Five characters shrink to three because "%41" becomes "A"; the string comparison below also
    // needs the closing NUL, which the length does not count.
    PercentDecode("a%41b", 5, out, &length);
    EXPECT_EQ(length, 3);
    EXPECT_STREQ(out, "aAb");
}

TEST(HttpSession, RefusesRequestsThatWouldSplitTheHead) {
    CSimpleHttpSession session;
    // A line break in the target would let the rest pass as a header of its own, and a blank would
    // add a field to the request line. The method of 32 letters is refused too, while a null
    // target is accepted.
    EXPECT_FALSE(session.SetRequest("GET", "/a\r\nX-Evil: 1"));
    EXPECT_FALSE(session.SetRequest("GET", "/a b"));
    EXPECT_FALSE(session.SetRequest(std::string(32, 'G').c_str(), "/"));
    EXPECT_TRUE(session.SetRequest("GET", nullptr));
    EXPECT_FALSE(session.SetHeader(kHttpRange, "bytes=0-\r\nX: y"));
}

namespace {

// GET through the session with one challenge round, as the receiver does.
int GetWithRetry(CSimpleHttpSession& s, const char* host, int port, const char* uri, const char* user,
                 const char* password) {
    // Negative results tell which step failed: -1 the connect, -2 the send, -3 the reconnect.
    // Otherwise the result is what ReadResponse gave last.
    if (!s.Connect(host, port, 5)) return -1;
    s.SetReceiveTimeout(5000);
    s.SetRequest("GET", uri);
    s.SetCredentials(user, password);
    int previous = -1;
    for (;;) {
        if (!s.SendRequest()) return -2;
        s.ResetResponse();
        int status = s.ReadResponse();
        // Only the first 401 leads to another round. The second equals previous and is returned,
        // so a wrong password ends after two requests instead of looping, and a 401 from here
        // means refused twice.
        if (status == 401 && status != previous) {
            previous = status;
            // The retry must go out on a live connection: the old one if the session can still use
            // it, else a new one.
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
    };
    for (const Row& row : rows) {
        // The counts below are per row, so the log of the row before must go; this relies on the
        // server creating the file again for its next entry.
        std::remove(server.log.c_str());
        CSimpleHttpSession s;
        EXPECT_EQ(GetWithRetry(s, "127.0.0.1", server.port, row.uri, "admin", "secret"), 200) << row.uri;
        EXPECT_EQ(s.scheme, kAuthDigest);
        auto log = server.Log();
        EXPECT_EQ(httptest::CountContaining(log, "\"connect\""), row.connections) << row.uri;
        // One accepted answer and no bad one: the first request, which drew the challenge, must
        // not show up as a failed login.
        EXPECT_EQ(httptest::CountContaining(log, "\"auth-ok\""), 1) << row.uri;
        EXPECT_EQ(httptest::CountContaining(log, "\"auth-bad\""), 0) << row.uri;
    }
}

TEST(HttpSession, WrongPasswordIsNoSuccess) {
    httptest::TempDir dir;
    httptest::RecordingServer server(dir);
    ASSERT_GT(server.port, 0);
    CSimpleHttpSession s;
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
    // The session has already taken the error text out of its buffer, so nothing is left to read
    // as a body.
    EXPECT_EQ(s.ErrorBody(), "no such stream");
    char byte;
    EXPECT_EQ(s.Buffered(), 0);
    EXPECT_EQ(s.ReadBody(&byte, 0), 0);
}

// lighttpd's mod_auth checks our Digest answers independently.
class LighttpdDigest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without lighttpd
        // reports no failure.
        if (access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
        std::filesystem::create_directories(dir.File("www"));
        // A finite multipart file with a closing delimiter.
        std::ofstream(dir.File("www/cam.mjpg"), std::ios::binary)
            << "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xff\xd8\xff\xd9\r\n"
               "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n\xff\xd8\xff\xd9\r\n"
               "--frame--\r\n";
        // An htdigest line is user, realm and the MD5 of user, realm and password. The realm is
        // part of the hash, so it must be the same "cam" as in auth.require below.
        std::ofstream(dir.File("htdigest")) << "admin:cam:" << base::Md5Hex("admin:cam:s3cret") << "\n";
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
        // -D keeps lighttpd in the foreground, so the pid started here is the server itself and
        // stopping it works.
        ASSERT_TRUE(server.Start({"/usr/sbin/lighttpd", "-D", "-f", dir.File("lighttpd.conf")}));
        // lighttpd reports no port on its output, so connecting is the way to learn that it is
        // ready.
        ASSERT_TRUE(httptest::WaitListening(port, 10000));
    }
    // Declared before the server, so that it is destroyed after it: the process stops before its
    // folder is removed.
    httptest::TempDir dir;
    httptest::PeerProcess server;
    int port = 0;
};

TEST_F(LighttpdDigest, AcceptsOurDigestAndRefusesAWrongPassword) {
    CSimpleHttpSession good;
    EXPECT_EQ(GetWithRetry(good, "127.0.0.1", port, "/cam.mjpg", "admin", "s3cret"), 200);
    EXPECT_EQ(good.scheme, kAuthDigest);
    CSimpleHttpSession bad;
    EXPECT_EQ(GetWithRetry(bad, "127.0.0.1", port, "/cam.mjpg", "admin", "nope"), 401);
}
