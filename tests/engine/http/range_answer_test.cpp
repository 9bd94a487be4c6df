// The stream reader asks for "bytes=0-": a server that answers with a range
// (206) still gives the whole stream when the range starts at byte 0, and
// only then. lighttpd (a static file server with Digest) and a Python peer
// that answers each kind of range.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Codec.h"
#include "engine/http/MIMEDataReceiver.h"
#include "tests/engine/http_test_support.h"

using namespace engine;

namespace {

// Every part of the stream as text, and the result that ended it.
std::vector<std::string> ReadParts(CMIMEDataReceiver& receiver, int& last) {
    std::vector<std::string> parts;
    for (int i = 0; i < 10; ++i) {
        last = receiver.ReadPart(5000);
        if (last < 0) break;
        parts.emplace_back(reinterpret_cast<const char*>(receiver.PartData()), static_cast<size_t>(last));
    }
    return parts;
}

TEST(HttpRangeAnswer, LighttpdRangeOfAFileIsTheWholeStream) {
    if (access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
    httptest::TempDir dir;
    std::filesystem::create_directories(dir.File("www"));
    std::ofstream(dir.File("www/events.mxr"), std::ios::binary)
        << "--b\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n<a/>\n\r\n"
           "--b\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n<b/>\n\r\n--b--\r\n";
    std::ofstream(dir.File("htdigest")) << "admin:nvr:" << base::Md5Hex("admin:nvr:s3cret") << "\n";
    const int port = httptest::FreePort();
    // Range requests are lighttpd's default: it answers ours with a 206.
    std::ofstream(dir.File("lighttpd.conf"))
        << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
        << "server.document-root = \"" << dir.File("www") << "\"\n"
        << "server.errorlog = \"" << dir.File("error.log") << "\"\n"
        << "mimetype.assign = (\".mxr\" => \"multipart/x-mixed-replace; boundary=b\")\n"
        << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.File("htdigest") << "\"\n"
        << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"nvr\", \"require\" => "
           "\"valid-user\"))\n";
    httptest::PeerProcess server;
    ASSERT_TRUE(server.Start({"/usr/sbin/lighttpd", "-D", "-f", dir.File("lighttpd.conf")}));
    ASSERT_TRUE(httptest::WaitListening(port, 10000));

    CMIMEDataReceiver receiver;
    int status = 0;
    char errorBody[256];
    ASSERT_TRUE(receiver.Open("127.0.0.1", port, kAuthBasic, "admin", "s3cret", "/events.mxr", 5, 5, &status,
                              errorBody, sizeof errorBody));
    EXPECT_EQ(status, 206);
    int last = 0;
    EXPECT_EQ(ReadParts(receiver, last), (std::vector<std::string>{"<a/>\n", "<b/>\n"}));
    EXPECT_EQ(last, kPartClosingDelimiter);
}

TEST(HttpRangeAnswer, OnlyARangeFromTheFirstByteIsTaken) {
    httptest::TempDir dir;
    httptest::PeerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", httptest::PeerPath("range_server.py"), "120"}));
    const std::string portLine = peer.ReadLine();
    ASSERT_EQ(portLine.rfind("PORT ", 0), 0u) << portLine;
    const int port = std::atoi(portLine.c_str() + 5);

    struct Row {
        const char* path;
        bool opens;
        int status;
    };
    const Row rows[] = {
        {"/plain", true, 200},
        {"/from0", true, 206},
        {"/from5", false, 206},       // a piece of the stream: its parts would be cut
        {"/none", false, 206},        // no range named: nothing says where the body starts
        {"/byteranges", false, 206},  // a list of ranges, not the stream
    };
    for (const Row& row : rows) {
        CMIMEDataReceiver receiver;
        int status = 0;
        char errorBody[256];
        EXPECT_EQ(receiver.Open("127.0.0.1", port, kAuthBasic, "", "", row.path, 5, 5, &status, errorBody,
                                sizeof errorBody),
                  row.opens)
            << row.path;
        EXPECT_EQ(status, row.status) << row.path;
        // What peers see stays as it was: every request asks for the range.
        EXPECT_EQ(peer.ReadLine(), "RANGE bytes=0-") << row.path;
        if (!row.opens) continue;
        int last = 0;
        EXPECT_EQ(ReadParts(receiver, last), (std::vector<std::string>{"<a/>\n", "<b/>\n"})) << row.path;
        EXPECT_EQ(last, kPartClosingDelimiter) << row.path;
    }
}

}  // namespace
