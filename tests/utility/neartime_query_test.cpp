// The near-time query against the Python server of the device tests: the
// first piece of a 200 reply, 404, a refusal with a body, an unreachable
// server and an address that does not split, each tagged with its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/utility/EventRecorder.h"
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
    }  // every query over
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"-6,1,near=1", "1,1,near=2024-01-02 03:04:05", "2,-2,", "3,-1,",
                                               "4,-1,"}));
}

TEST(NearTimeQuery, NothingIsSentOnceTheControlCloses) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("devices_server.py"));
    EventRecorder recorder;
    recorder.SetClosing(true);
    {
        CNearTime query(recorder);
        EXPECT_TRUE(query.GetNearTime(1, server.Url("/near/time?at=1"), "", ""));
    }
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
