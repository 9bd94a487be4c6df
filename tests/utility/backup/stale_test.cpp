// Backup, restore and image upload against a server that refuses every
// request with a Digest challenge, marked stale once credentials come
// (tests/utility/peers/stale_digest_server.py), after taking 256 KiB of a
// body and leaving the rest unread: each call sends its request a bounded
// number of times and ends with the server's refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "utility/backup/SystemBackup.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;

// Far more than three quick exchanges take on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(60);
// The request without credentials, then one with them, then one more for
// the stale nonce.
constexpr size_t kMostRequests = 3;

// Bodies the server takes only a part of: one the sockets' buffers hold
// whole, so that the client has handed all of it over when the refusal
// comes, and one they cannot, so that the refusal comes while it sends.
struct Body {
    const char* what;
    size_t bytes;
};
const std::vector<Body> kBodies = {{"a body the buffers hold", 300u << 10}, {"a body of 4 MiB", 4u << 20}};

class StaleServerTest : public ::testing::Test {
protected:
    // A server of its own for each case, logging to a file of its own.
    void StartPeer() {
        peer.Stop();
        log = folder.path + "/requests" + std::to_string(++peers) + ".log";
        ASSERT_TRUE(peer.Start({"/usr/bin/python3",
                                std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/stale_digest_server.py", "300",
                                log}));
        const std::string line = peer.ReadLine();
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        port = std::atoi(line.c_str() + 5);
    }
    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
    struct Requests {
        size_t all = 0;
        size_t withCredentials = 0;
    };
    Requests Logged() const {
        Requests requests;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            ++requests.all;
            requests.withCredentials += line.find("\"credentials\": true") != std::string::npos;
        }
        return requests;
    }
    // Runs a call that blocks its thread; one that does not end within the
    // bound fails the test and is let go by stopping the server.
    template <class Call>
    std::optional<std::string> Within(const char* what, Call call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kEndBound) != std::future_status::ready) {
            ADD_FAILURE() << what << " does not end";
            peer.Stop();
        }
        return done.get();
    }

    testing_support::TestFolder folder;
    httptest::PeerProcess peer;
    int peers = 0;
    std::string log;
    int port = 0;
    EventRecorder recorder;
};

// Whether the refusal came before or after the whole body was handed over,
// the request made again with credentials reaches the server and is
// refused; the upload then ends.
TEST_F(StaleServerTest, AnUploadEndsWithTheRefusalAndTheNextUploadGoesOut) {
    CSystemBackup backup(recorder);  // the member's own time-outs
    size_t uploads = 0;
    for (const Body& body : kBodies) {
        SCOPED_TRACE(body.what);
        StartPeer();
        const std::string image = folder.path + "/map.jpg";
        devices_test::WriteAll(image, devices_test::Picture(body.bytes));
        ASSERT_TRUE(backup.UploadImage("127.0.0.1", port, "op", "pw", image, "map.jpg"));
        ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, ++uploads, kEndBound));
        EXPECT_EQ(recorder.Texts(Note::UploadImage).back(), "401");
        const Requests requests = Logged();
        EXPECT_LE(requests.all, kMostRequests);
        EXPECT_GE(requests.withCredentials, 1u);

        // The upload is over: the next one reaches a server that takes it.
        devices_test::PeerServer good;
        ASSERT_TRUE(good.Start("backup_server.py"));
        ASSERT_TRUE(backup.UploadImage("127.0.0.1", good.port, "op", "pw", image, "map.jpg"));
        ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, ++uploads, kEndBound));
        EXPECT_EQ(recorder.Texts(Note::UploadImage).back(), "200");
        EXPECT_EQ(good.Requests().size(), 1u);
    }
}

// The page's thread gets its answer back: the refusal came without a text.
TEST_F(StaleServerTest, ARestoreEndsWithTheRefusal) {
    CSystemBackup backup(recorder);  // the member's own time-outs
    for (const Body& body : kBodies) {
        SCOPED_TRACE(body.what);
        StartPeer();
        const std::string document = folder.path + "/saved.xml";
        devices_test::WriteAll(document, "<SystemBackup>" + std::string(body.bytes, ' ') + "</SystemBackup>");
        EXPECT_EQ(Within("SystemRestore",
                         [&] { return backup.SystemRestore(Url("/"), "op", "pw", "NVR", document); }),
                  std::optional<std::string>("204"));
        const Requests requests = Logged();
        EXPECT_LE(requests.all, kMostRequests);
        EXPECT_GE(requests.withCredentials, 1u);
    }
}

// A refusal's text is the restore's answer, whether the refusal is the
// first and plain one (no credentials to answer it with) or the third that
// calls the nonce stale again. The third request carries credentials made
// for the stale challenge: a server that called the nonce stale once takes
// them.
TEST(StaleRefusalText, ARestoreAnswersWithTheLastRefusalsText) {
    struct Row {
        const char* what;
        std::vector<std::string> server;
        const char* user;
        const char* result;
        size_t requests;
    };
    const std::vector<Row> rows = {
        {"a plain refusal", {"--refusal-body", "denied"}, "", "denied", 1},
        {"a third stale refusal", {"--refusal-body", "denied"}, "op", "denied", kMostRequests},
        {"a nonce stale once",
         {"--refusal-body", "denied", "--let-through", "op:pw", "--stale-times", "1"},
         "op",
         "0",
         kMostRequests},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        devices_test::PeerServer server;
        ASSERT_TRUE(server.Start("stale_digest_server.py", row.server));
        EventRecorder recorder;
        CSystemBackup backup(recorder);
        const std::string document = server.folder.path + "/saved.xml";
        devices_test::WriteAll(document, "<SystemBackup><Screen id=\"1\"/></SystemBackup>");
        EXPECT_EQ(backup.SystemRestore(server.Url("/"), row.user, "pw", "NVR", document),
                  std::optional<std::string>(row.result));
        EXPECT_EQ(server.Requests().size(), row.requests);
    }
}

// A request without a body is bounded the same.
TEST_F(StaleServerTest, ABackupEndsWithTheRefusal) {
    CSystemBackup backup(recorder);  // the member's own time-outs
    StartPeer();
    EXPECT_EQ(Within("SystemBackup",
                     [&] {
                         return backup.SystemBackup(Url("/config"), "op", "pw", "NVR", "2.1",
                                                    folder.path + "/backup.xml");
                     }),
              std::optional<std::string>("204"));
    const Requests requests = Logged();
    EXPECT_LE(requests.all, kMostRequests);
    EXPECT_GE(requests.withCredentials, 1u);
}

}  // namespace
