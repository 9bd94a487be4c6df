// Event search against a Python recording server written from the message
// formats: plain and converted forms, single and several servers, answers
// split across reads and chunked, refused requests, stops and the request
// queue. Every text is read back by Python's json module.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EventRecorder.h"
#include "tests/utility/search/support.h"
#include "utility/search/EventSearch.h"

using namespace korvane;
using korvane_test::EventRecorder;
using korvane_test::RecordedEvent;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Matches the compact spelling byte for byte: a space after the colon would hide every closing
// text from the waits and counts below.
bool IsOver(const std::string& text) { return Has(text, "\"isOver\":1"); }

// Only search notes count, so the confirmation of a stop never passes for a closing text.
size_t CountOver(const std::vector<RecordedEvent>& events) {
    size_t n = 0;
    for (const auto& e : events)
        if (e.note == Note::Search && IsOver(e.text)) ++n;
    return n;
}

class EventSearchTest : public ::testing::Test {
protected:
    // A fatal failure here makes googletest skip the test body, so no test goes on with port 0.
    void SetUp() override {
        port = search_test::StartPeer(peer);
        ASSERT_GT(port, 0);
    }
    std::string Url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
    // Waits for `count` closing texts.
    bool WaitOver(const EventRecorder& recorder, size_t count) {
        // More closings than asked for also satisfy the wait; the tests check exact numbers
        // afterwards. The count covers everything the recorder holds, not just what came since the
        // last wait.
        return recorder.WaitUntil([&](const std::vector<RecordedEvent>& e) { return CountOver(e) >= count; });
    }
    // Reparsed marks a text that Python could not read with a leading ERROR. Searching backwards
    // from position 0 looks at the start alone, so the same word inside a value does no harm.
    void ExpectAllJson(const EventRecorder& recorder) {
        for (const std::string& text : recorder.Texts(Note::Search))
            EXPECT_EQ(search_test::Reparsed(text).rfind("ERROR", 0), std::string::npos) << text;
    }

    // A member of the fixture, so the server outlives the searches that a test body creates.
    httptest::PeerProcess peer;
    int port = 0;
    TimeSettings times;
};

TEST_F(EventSearchTest, PlainFormOneTextPerEventThenClosing) {
    EventRecorder recorder;
    {
        // The inner block destroys the search before the texts are read, so none can arrive
        // between counting and comparing them.
        CEventSearch search(recorder);
        search.SearchEvent(Url("/search/three?tag=A"), "user", "pw", times);
        ASSERT_TRUE(WaitOver(recorder, 1));
    }
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    ASSERT_EQ(texts.size(), 4u);
    // The expected ids are the tag and a number from 1, so A1 to A3. 1700000000 is 22:13:20 UTC,
    // and the eight hours of GMT +08:00 carry it to 06:13:20 on the next day.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts[i], "{\"data\":[{\"EVENTID\":\"A" + std::to_string(i + 1) +
                                "\",\"DEVID\":\"3\",\"UTCTIME\":\"1700000000\",\"EVENTNAME\":\"Motion\","
                                "\"DATETIME\":\"2023/11/15 06:13:20 (GMT +08:00)\"}],\"isConnect\":1,\"isOver\":0,"
                                "\"pageCount\":1,\"recordCount\":1,\"status\":1,\"url\":\"" +
                                Url("/search/three?tag=A") + "\"}");
    }
    EXPECT_EQ(texts[3], "{\"data\":[],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1,\"status\":-1,"
                        "\"url\":\"" + Url("/search/three?tag=A") + "\"}");
    ExpectAllJson(recorder);
}

TEST_F(EventSearchTest, ConvertedFormSplitAndChunkedAnswers) {
    struct Case {
        const char* target;
        // Leaves out the closing text, hence the + 1 in the size check below.
        size_t results;
        const char* part;  // in the first result
    };
    // The pair shows the bias at work: its second event has Time 3600 and Bias 60, and 3600 - 60 *
    // 60 = 0 prints as midnight. Both events share one result text, while the chunked answer gives
    // three.
    const Case cases[] = {
        {"/search/pair", 1,
         "{\"data\":{\"Events\":{\"Event\":[{\"id\":\"1\",\"deviceid\":\"1\",\"Time\":\"0\",\"name\":\"A\","
         "\"DATETIME\":\"1970/01/01 00:00:00 (GMT -00:00)\",\"_Value\":\"\"},{\"id\":\"2\",\"deviceid\":\"2\","
         "\"Time\":\"3600\",\"Bias\":\"60\",\"name\":\"B\",\"DATETIME\":\"1970/01/01 00:00:00 (GMT -01:00)\","
         "\"_Value\":\"\"}]}},\"isConnect\":1,\"isOver\":0"},
        {"/search/split", 1, "\"id\":\"s1\""},
        {"/search/chunked", 3, "\"id\":\"1\""},
    };
    for (const auto& c : cases) {
        EventRecorder recorder;
        CEventSearch search(recorder);
        search.SearchEvent2(Url(c.target), "", "", times);
        ASSERT_TRUE(WaitOver(recorder, 1)) << c.target;
        std::vector<std::string> texts = recorder.Texts(Note::Search);
        ASSERT_EQ(texts.size(), c.results + 1) << c.target;
        EXPECT_TRUE(Has(texts[0], c.part)) << texts[0];
        EXPECT_TRUE(Has(texts.back(), "{\"data\":{},\"isConnect\":1,\"isOver\":1")) << texts.back();
        ExpectAllJson(recorder);
    }
}

TEST_F(EventSearchTest, RefusedAndUnreachableServersCloseAtOnce) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(httptest::FreePort()) + "/x";
    const std::string targets[] = {Url("/search/status?code=404"), Url("/search/status?code=401"),
                                   Url("/search/status?code=302"), unreachable};
    for (const std::string& url : targets) {
        EventRecorder recorder;
        CEventSearch search(recorder);
        search.SearchEvent(url, "u", "p", times);
        ASSERT_TRUE(WaitOver(recorder, 1)) << url;
        // The closing has already come; the pause gives a surplus text time to show before the
        // exact count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> texts = recorder.Texts(Note::Search);
        ASSERT_EQ(texts.size(), 1u) << url;
        // isConnect is 1 even for the unreachable address, so it does not tell a failure. The
        // status does: -999 here, against -1 after the completed search in the first test.
        EXPECT_TRUE(Has(texts[0], "{\"data\":[],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1,"
                                  "\"status\":-999,")) << texts[0];
    }
}

TEST_F(EventSearchTest, RejectedAddressGivesNoTextAndNextSearchRuns) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    search.SearchEvent("ftp://127.0.0.1/x", "", "", times);
    search.SearchEvent("http://", "", "", times);
    // There is no event to wait for when nothing should come, so a fixed pause has to do.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder.Count(Note::Search), 0u);
    // A percent sign in the query reaches the server unchanged.
    search.SearchEvent(Url("/search/echo?q=%20a"), "", "", times);
    ASSERT_TRUE(WaitOver(recorder, 1));
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(Has(texts[0], "\"EVENTNAME\":\"/search/echo?q=%20a\"")) << texts[0];
    // A multi-server request with such an address is closed for its NVRID.
    search.MultiSearchEvent("bad", "mailto:x", "", "", times);
    // The second closing overall: the first belongs to the echo search above.
    ASSERT_TRUE(WaitOver(recorder, 2));
    EXPECT_TRUE(Has(recorder.Texts(Note::Search).back(), "{\"NVRID\":\"bad\",\"data\":[],\"isConnect\":-1,"
                                                         "\"isOver\":1,"));
}

TEST_F(EventSearchTest, FiveServersAtMostFourAtOnce) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    // One request more than there are workers, each held open for 800 ms, so the fifth has to wait
    // until a worker is free.
    for (int i = 1; i <= 5; ++i)
        search.MultiSearchEvent("N" + std::to_string(i), Url("/search/hold?ms=800&tag=N" + std::to_string(i)), "",
                                "", times);
    ASSERT_TRUE(WaitOver(recorder, 5));
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    ASSERT_EQ(texts.size(), 10u);
    int most = 0;
    for (int i = 1; i <= 5; ++i) {
        std::string id = "N" + std::to_string(i);
        int results = 0;
        int closings = 0;
        for (const std::string& text : texts) {
            if (!Has(text, "{\"NVRID\":\"" + id + "\",")) continue;
            if (IsOver(text)) {
                ++closings;
                continue;
            }
            ++results;
            // The server's count of searches open when this one began.
            EXPECT_TRUE(Has(text, "\"EVENTID\":\"" + id + "\"")) << text;
            // The search text is nine characters long, so at + 9 is the first digit of the value;
            // atoi stops at the closing quote.
            size_t at = text.find("\"DEVID\":\"");
            ASSERT_NE(at, std::string::npos);
            most = std::max(most, std::atoi(text.c_str() + at + 9));
        }
        EXPECT_EQ(results, 1) << id;
        EXPECT_EQ(closings, 1) << id;
    }
    EXPECT_LE(most, CEventSearch::kWorkers);
    // The upper bound is the rule under test. The lower one only proves that searches overlap at
    // all, since a slow machine may not get all four open together.
    EXPECT_GE(most, 2);
    ExpectAllJson(recorder);
}

TEST_F(EventSearchTest, StopEndsEverySearchEmptiesTheQueueAndConfirms) {
    EventRecorder recorder;
    {
        CEventSearch search(recorder);
        search.SearchEvent(Url("/search/quiet"), "", "", times);
        for (int i = 1; i <= 6; ++i)
            search.MultiSearchEvent("Q" + std::to_string(i), Url("/search/quiet"), "", "", times);
        // Long enough for the single search and four of the six multi-server requests to start,
        // which leaves Q5 and Q6 in the queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        search.StopSearchEvent();
        ASSERT_TRUE(recorder.WaitFor(Note::StopSearchEvent, 1));
        // Requests still queued when the stop came never run.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::vector<RecordedEvent> events = recorder.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().note, Note::StopSearchEvent);
    EXPECT_EQ(recorder.Count(Note::StopSearchEvent), 1u);
    // One closing per running search: the single one and four workers.
    EXPECT_EQ(CountOver(events), 5u);
    // Equal to the number of closings, so the quiet server produced no result text and the dropped
    // requests left no trace.
    EXPECT_EQ(recorder.Count(Note::Search), 5u);
    for (const std::string& text : recorder.Texts(Note::Search))
        EXPECT_FALSE(Has(text, "\"NVRID\":\"Q5\"") || Has(text, "\"NVRID\":\"Q6\"")) << text;
    ExpectAllJson(recorder);
}

TEST_F(EventSearchTest, RunningSearchKeepsItsOwnParameters) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    search.SearchEvent(Url("/search/quiet"), "", "", times);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A second call while it runs neither restarts it nor changes its form or address.
    search.SearchEvent2(Url("/search/three"), "", "", times);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    search.StopSearchEvent();
    ASSERT_TRUE(recorder.WaitFor(Note::StopSearchEvent, 1));
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    ASSERT_EQ(texts.size(), 1u);
    // The empty list is the plain form's closing; had the second call's converted form taken over,
    // data would be an empty object.
    EXPECT_TRUE(Has(texts[0], "{\"data\":[],\"isConnect\":1,\"isOver\":1,")) << texts[0];
    EXPECT_TRUE(Has(texts[0], "\"url\":\"" + Url("/search/quiet") + "\"")) << texts[0];
    // After it ended a new search starts normally.
    search.SearchEvent(Url("/search/three?tag=B"), "", "", times);
    ASSERT_TRUE(WaitOver(recorder, 2));
    // One closing from the stopped search, then three results and a closing from the new one.
    EXPECT_EQ(recorder.Count(Note::Search), 5u);
}

TEST_F(EventSearchTest, ClosingControlSendsNothingAndEndsWorkers) {
    EventRecorder recorder;
    {
        CEventSearch search(recorder);
        search.SearchEvent(Url("/search/quiet"), "", "", times);
        search.MultiSearchEvent("C", Url("/search/quiet"), "", "", times);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Must come before the block ends, so that the search is destroyed with both requests
        // still running and the recorder already closing. Neither a closing text nor a
        // confirmation may follow.
        recorder.SetClosing(true);
    }
    EXPECT_TRUE(recorder.Events().empty());
}

}  // namespace
