// The wall API's routing on one connection, packet by packet, read off the
// wire it writes: POST bodies collected across packets and dispatched once,
// bodies longer than announced, multipart framing, and the requester's
// address as the API writes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/DataSource/DataSourceManager.h"
#include "server/Utility/SystemConfig.h"
#include "FakeIo.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/WallRoutes.h"
#include "base/Codec.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace {

namespace fs = std::filesystem;

// Plays requests against the wall API in memory: a test hands raw bytes to Packet, which parses
// them, routes a finished request and completes the queued sends, and the answer is then read from
// io.wire. SetUp must have loaded the settings and registered the client first, because the routes
// work on that shared data. A POST can therefore be checked on the wire, in the client's body
// state and in the stored screen data. The address test stands apart and uses real loopback
// sockets.
class WallRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-routes");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "DataSource");
        // Has to be on disk before LoadScreenConfig runs below; it supplies the screen with id 1
        // that the layout test updates.
        std::ofstream(root / "DataSource" / "ScreenConfig.xml")
            << "<ScreenConfig><Screens><Screen id=\"1\"><Windows/></Screen></Screens></ScreenConfig>";
        config.useBase64 = 1;
        config.hostFolder = root.string();
        data.UserGroups().LoadUserConfig((root / "DataSource").string());
        data.Screens().LoadScreenConfig((root / "DataSource").string());
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The client gets one end of the pair. The tests don't read the other end, since answers
        // are taken from io.wire.
        client = std::make_unique<CHTTPUserClient>(&io, fds[0], 77);
        ASSERT_TRUE(client->Register());
    }
    void TearDown() override {
        // The client goes before its descriptor is closed, so it does not outlive the socket it
        // was built on.
        client.reset();
        ::close(fds[0]);
        ::close(fds[1]);
        fs::remove_all(root);
    }

    // One received packet, routed as the HTTP service routes it.
    void Packet(const std::string& bytes) {
        http::RequestReader& reader = client->ReceivedData();
        // Stands in for a finished receive: the bytes go straight into the reader's free space and
        // OnReceived then reports their count. A packet must fit into that space.
        std::memcpy(reader.FreeSpace(), bytes.data(), bytes.size());
        client->OnReceived(0, static_cast<uint32_t>(bytes.size()));
        http::Request* request = nullptr;
        if (client->ParseRequest(&request) == http::ParseStatus::Complete && request)
            wall::RouteRequest(*client, *request, context);
        // Taking a record passes its ownership here, so it is deleted once OnSent has seen it.
        // Asking again after each one also picks up sends that OnSent queues.
        while (auto* record = io.TakeSend()) {
            client->OnSent(record);
            delete record;
        }
    }
    // The length is what the head announces, independent of what a test then sends, so the two can
    // be made to disagree.
    std::string PostHead(const std::string& path, size_t length, const std::string& type = "text/xml") {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " +
               base::Base64Encode("admin:a") + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after the last match, so overlapping matches count too:
        // "aa" occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path root;
    SystemConfig config;
    CDataSourceManager data;
    CMediaSourceBin sources;
    // Members are initialised in declaration order, so the three it is built from stay above it.
    wall::RouteContext context{config, data, sources, nullptr};
    FakeIo io;
    int fds[2] = {-1, -1};
    std::unique_ptr<CHTTPUserClient> client;
};

TEST_F(WallRoutes, BodyInThreePacketsIsDispatchedOnceAfterTheLast) {
    const std::string body = "<LayoutConfig><Screens><Screen id=\"1\" layoutproto=\"3x3\"/></Screens></LayoutConfig>";
    // The 82-byte body is cut into 10, 30 and 42 bytes, the first piece sharing a packet with the
    // head.
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", body.size()) + body.substr(0, 10));
    EXPECT_EQ(io.wire, "");
    Packet(body.substr(10, 30));
    EXPECT_EQ(io.wire, "");
    Packet(body.substr(40));
    // A second dispatch would add a second status line, which the prefix check below would not
    // notice.
    EXPECT_EQ(Count(io.wire, "HTTP/1.1 "), 1u) << io.wire;
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
    pugi::xml_document layout;
    ASSERT_TRUE(data.Screens().GetLayoutConfig(layout, 1));
    EXPECT_STREQ(layout.child("LayoutConfig").child("Screens").child("Screen").attribute("layoutproto").value(), "3x3");
}

TEST_F(WallRoutes, BodyLongerThanAnnouncedIs400AndKeepsNothing) {
    // Eleven body bytes against ten announced; the X is the one too many.
    Packet(PostHead("/Media/Dorivan/updateLayoutConfig", 10) + "0123456789X");
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
    EXPECT_EQ(client->GetBodyLength(), 0u);
}

TEST_F(WallRoutes, OverTheLimitIs413BeforeAnyBody) {
    config.maxPostBody = 100;
    // One byte over the limit of 100. No body follows, so the refusal rests on the announced
    // length alone.
    Packet(PostHead("/Media/Dorivan/setWindowConfig", 101));
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 413 ", 0), 0u) << io.wire;
    EXPECT_EQ(client->GetBodyLength(), 0u);
}

TEST_F(WallRoutes, CredentialsAreJudgedBeforeTheBody) {
    std::string head = PostHead("/Media/Dorivan/setWindowConfig", 5000);
    // Overwrites the four base64 characters that encode "adm", so the user name no longer matches
    // while the header keeps its length.
    head.replace(head.find("Basic ") + 6, 4, "AAAA");  // wrong credentials
    Packet(head);
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << io.wire;
    EXPECT_FALSE(client->HasFlag(CClient::kFlagReceivingBody));
}

TEST_F(WallRoutes, MultipartBoundaryWithAFurtherParameter) {
    // The announced 3 bytes cover "<a>"; the line break after it lies outside the part's length.
    const std::string part = "--zz\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n<a>\r\n";
    std::string head = PostHead("/Media/Message", 0, "multipart/x-mixed-replace; boundary=zz;charset=x");
    // PostHead writes a Content-Length in every head, so it is cut out here to leave an open-ended
    // stream.
    head.erase(head.find("Content-Length"), std::strlen("Content-Length: 0\r\n"));
    // One whole part, then the first 7 bytes of the next: "--zz", the line break and "C". Those 7
    // are what must still be held below.
    Packet(head + part + part.substr(0, 7));
    EXPECT_STREQ(client->Boundary(), "--zz");
    EXPECT_EQ(io.wire, "");  // parts are consumed, the stream stays open
    EXPECT_EQ(client->ReceivedData().Filled(), 7u);
    // Completes the second part, then sends a delimiter that does not match the boundary, which
    // ends the stream with a 400.
    Packet(part.substr(7) + "--yy\r\n");
    EXPECT_EQ(io.wire.rfind("HTTP/1.1 400 ", 0), 0u) << io.wire;
}

TEST(WallPeerAddress, Ipv6InBracketsIpv4Plain) {
    for (int family : {AF_INET, AF_INET6}) {
        int listener = ::socket(family, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        // The port is still zero from the cleared storage, so the system picks a free one. A
        // machine without IPv6 loopback skips here, after the IPv4 round has been checked.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(listener);
            GTEST_SKIP() << "no loopback for family " << family;
        }
        ASSERT_EQ(::listen(listener, 1), 0);
        // Reads back the chosen port, which connect needs.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        int peer = ::socket(family, SOCK_STREAM, 0);
        // The listen backlog completes the connection, so connect and accept can follow each other
        // on one thread.
        ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), length), 0);
        int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        FakeIo io;
        {
            // The inner block ends the client's life before its descriptor is closed.
            CHTTPUserClient client(&io, accepted, 1);
            char text[256];
            ASSERT_EQ(wall::PeerAddressText(client, text, sizeof text), 1);
            EXPECT_STREQ(text, family == AF_INET ? "127.0.0.1" : "[::1]");
        }
        ::close(accepted);
        ::close(peer);
        ::close(listener);
    }
}

}  // namespace
