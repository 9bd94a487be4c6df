// The near-time query against the Python server of the device tests: the
// first piece of a 200 reply, 404, a refusal with a body, an unreachable
// server and an address that does not split, each tagged with its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "utility/neartime/NearTime.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;

TEST(NearTimeQuery, EachSourceGetsItsOwnResult) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("devices_server.py"));
    const std::string closed = "http://127.0.0.1:" + std::to_string(devices_test::ClosedPort());
    struct Row {
        int32_t source;
        std::string url;
        bool starts;
    };
    const std::vector<Row> rows = {
        {1, server.Url("/near/time?at=2024-01-02%2003:04:05"), true},
        {2, server.Url("/near/missing"), true},
        {3, server.Url("/near/refused"), true},
        {4, closed + "/near/time", true},
        {5, "ftp://127.0.0.1/near/time", false},
        {-6, server.Url("/near/time?at=1"), true},
    };
    EventRecorder recorder;
    {
        CNearTime query(recorder);
        for (const Row& row : rows) EXPECT_EQ(query.GetNearTime(row.source, row.url, "op", "pw"), row.starts);
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 5, std::chrono::seconds(90)));
    }  // a query still running would be stopped here
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"-6,1,near=1", "1,1,near=2024-01-02 03:04:05", "2,-2,", "3,-1,",
                                               "4,-1,"}));
}

// A server that takes 8 seconds before its answer's head is answered within
// the query's 60-second receive time-out, as a URL command would be.
TEST(NearTimeQuery, WaitsForALateAnswerUpToItsReceiveTimeOut) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start(devices_test::kHostile));
    EventRecorder recorder;
    {
        CNearTime query(recorder);
        EXPECT_TRUE(query.GetNearTime(5, server.Url("/late?after=8"), "", ""));
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 1, std::chrono::seconds(90)));
    }
    EXPECT_EQ(recorder.Texts(Note::GetNearTime), (std::vector<std::string>{"5,1,near=late"}));
}

// The reply's first piece as it arrives: a chunked body decoded, a
// multipart reply raw, after the credentials the server asked for.
TEST(NearTimeQuery, TheFirstPieceOfChunkedMultipartAndAuthenticatedReplies) {
    testing_support::TestFolder folder;
    const std::string log = folder.path + "/fake.log";
    httptest::PeerProcess fake;
    ASSERT_TRUE(fake.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/http_fake.py",
                            "--log", log}));
    ASSERT_EQ(fake.ReadLine().rfind("PID ", 0), 0u);
    const std::string portLine = fake.ReadLine();
    ASSERT_EQ(portLine.rfind("PORT ", 0), 0u);
    const std::string base = "http://127.0.0.1:" + portLine.substr(5);
    EventRecorder recorder;
    {
        CNearTime query(recorder);
        query.GetNearTime(1, base + "/multipart", "", "");
        query.GetNearTime(2, base + "/basic", "admin", "s3cret");
        query.GetNearTime(3, base + "/basic", "admin", "wrong");
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 3, std::chrono::seconds(90)));
        query.GetNearTime(4, base + "/chunked", "", "");
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 4, std::chrono::seconds(90)));
    }
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    ASSERT_EQ(texts.size(), 4u);
    std::sort(texts.begin(), texts.end() - 1);
    EXPECT_EQ(texts[0], "1,1,--myboundary\r\nContent-Type: text/plain\r\n\r\n2024-01-02 03:04:05\r\n");
    EXPECT_EQ(texts[1], "2,1,welcome");
    EXPECT_EQ(texts[2], "3,-1,");
    // The first piece of a chunked reply: its first chunk (or more), decoded.
    EXPECT_EQ(texts[3].rfind("4,1,2024-01-02", 0), 0u) << texts[3];
    EXPECT_EQ(texts[3].find("note"), std::string::npos) << texts[3];
}

// Only a head that came whole tells how the server answered: a status line
// alone (200 or 404) and then silence, or a status line dripping in, is no
// answer by the time-out (-1); a whole 200 head whose body never comes is.
TEST(NearTimeQuery, AHeadThatNeverCompletesIsNoAnswer) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("stalling_server.py"));
    EventRecorder recorder;
    {
        CNearTime query(recorder, NearTimeSettings{3, 3});
        query.GetNearTime(1, server.Url("/statusline?code=200"), "", "");
        query.GetNearTime(2, server.Url("/statusline?code=404"), "", "");
        query.GetNearTime(3, server.Url("/driphead"), "", "");
        query.GetNearTime(4, server.Url("/headonly"), "", "");
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 4, std::chrono::seconds(90)));
    }
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"1,-1,", "2,-1,", "3,-1,", "4,1,"}));
}

// A whole head is acted on when it completes: a 404 or a 500 whose body
// never comes (announced or not) is answered at once, long before the
// query's 60-second time-out; a 200 head still waits for its body.
TEST(NearTimeQuery, AWholeHeadIsAnsweredWithoutItsBody) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("stalling_server.py"));
    EventRecorder recorder;
    {
        CNearTime query(recorder);
        query.GetNearTime(1, server.Url("/headonly?code=404"), "", "");
        query.GetNearTime(2, server.Url("/headonly?code=404&length=none"), "", "");
        query.GetNearTime(3, server.Url("/headonly?code=500"), "", "");
        query.GetNearTime(4, server.Url("/headonly?code=500&length=none"), "op", "pw");
        query.GetNearTime(5, server.Url("/headonly?body=near%3D1&after=2"), "", "");
        // Half the time-out: what waits for it has not been answered.
        EXPECT_TRUE(recorder.WaitFor(Note::GetNearTime, 5, std::chrono::seconds(30)));
    }
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"1,-2,", "2,-2,", "3,-1,", "4,-1,", "5,1,near=1"}));
}

// A Digest server that answers each request 2.5 s after it came, inside
// the 4-s time-outs: the request with credentials has its own answer time, not
// what is left of the first one's. A server slower than the time-out is no
// answer.
TEST(NearTimeQuery, EachRequestWithCredentialsHasItsOwnAnswerTime) {
    struct Row {
        const char* delay;
        const char* text;
    };
    const std::vector<Row> rows = {{"2.5", "7,1,near=1"}, {"6", "7,-1,"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.delay);
        devices_test::PeerServer server;
        ASSERT_TRUE(server.Start("stale_digest_server.py",
                                 {"--delay", row.delay, "--let-through", "op:pw", "--body", "near=1"}));
        EventRecorder recorder;
        {
            CNearTime query(recorder, NearTimeSettings{4, 4});
            EXPECT_TRUE(query.GetNearTime(7, server.Url("/near/time"), "op", "pw"));
            ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 1, std::chrono::seconds(60)));
        }
        EXPECT_EQ(recorder.Texts(Note::GetNearTime), std::vector<std::string>{row.text});
    }
}

TEST(NearTimeQuery, NothingIsSentOnceTheControlCloses) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("devices_server.py"));
    EventRecorder recorder;
    recorder.SetClosing(true);
    {
        CNearTime query(recorder);
        EXPECT_TRUE(query.GetNearTime(1, server.Url("/near/time?at=1"), "", ""));
        ASSERT_TRUE(devices_test::WaitUntil([&] { return server.Requests().size() == 1; }));
    }
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
