// Event searches and the system log against servers that stall them
// (tests/utility/peers/stalling_server.py): an answer dripping a byte a
// second, a server that answers nothing, answers without end. A stop and the
// control's release end every search at once wherever it waits: each stopped
// event search with its closing text, then the stop's confirmation; the
// system log's search and export without an event. The drips end by
// themselves after 90 seconds, so that a search that only a drip's end could
// stop shows as one that outlived its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs/Paths.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/devices_support.h"
#include "utility/search/EventSearch.h"
#include "utility/search/SystemLog.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;
using korvane_test::RecordedEvent;
using Clock = std::chrono::steady_clock;

// Far below the drips' 90 seconds, far above what a stop takes on a loaded
// machine under the sanitizers.
constexpr auto kStopBound = std::chrono::seconds(45);

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kNoEntries = "{\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverConnected =
    "{\"log\":[{}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverNotConnected =
    "{\"log\":[{}],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";

class SearchStallTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start("stalling_server.py", {}, 200)); }
    std::string Url(const std::string& target) const { return server.Url(target); }
    size_t Logged(const char* event, const std::string& path) const {
        size_t n = 0;
        for (const std::string& line : server.Requests())
            n += Has(line, std::string("\"event\": \"") + event + "\"") && Has(line, "\"path\": \"" + path + "\"");
        return n;
    }
    // Every request in, and every drip among them under way: the searches
    // are reading their answers.
    bool WaitReading(const std::vector<std::string>& paths) {
        return devices_test::WaitUntil([&] {
            for (const std::string& p : paths)
                if (Logged("request", p) == 0 || (p.starts_with("/drip") && Logged("dripping", p) == 0))
                    return false;
            return true;
        });
    }
    bool WaitGone(const std::vector<std::string>& paths) {
        return devices_test::WaitUntil([&] {
            for (const std::string& p : paths)
                if (devices_test::GoneOf(server.Requests(), p).count == 0) return false;
            return true;
        });
    }

    devices_test::PeerServer server;
    EventRecorder recorder;
    TimeSettings times;
};

// The single search (dripping, silent or endless in turn) and four multi
// searches, each stalled another way: the stop ends all five with their
// closing texts (a search stopped before any answer came has status 0; a
// silent server's search may have refused the channel by then, its head not
// come in five seconds), then confirms.
TEST_F(SearchStallTest, StopEndsEverySearchWhereverItWaits) {
    const std::string kinds[] = {"dripxml", "silent", "endlessxml"};
    for (size_t n = 0; n < std::size(kinds); ++n) {
        const std::string& kind = kinds[n];
        SCOPED_TRACE(kind);
        const std::string round = "?for=90&round=" + std::to_string(n);
        const std::string single = "/" + kind + round + "&single";
        std::vector<std::string> all;
        for (const char* multi : {"/dripparts", "/silent", "/endlessxml", "/endlessparts"})
            all.push_back(multi + round + "&multi");
        EventRecorder events;
        CEventSearch search(events);
        search.SearchEvent(Url(single), "op", "pw", times);
        for (size_t i = 0; i < all.size(); ++i)
            search.MultiSearchEvent("M" + std::to_string(i), Url(all[i]), "op", "pw", times);
        all.push_back(single);
        ASSERT_TRUE(WaitReading(all));

        search.StopSearchEvent();
        ASSERT_TRUE(events.WaitFor(Note::StopSearchEvent, 1, kStopBound));
        const std::vector<RecordedEvent> sent = events.Events();
        EXPECT_EQ(sent.back().note, Note::StopSearchEvent);
        std::vector<std::string> closing;
        for (const RecordedEvent& e : sent)
            if (e.note == Note::Search && Has(e.text, "\"isOver\":1")) closing.push_back(e.text);
        ASSERT_EQ(closing.size(), all.size());
        for (const std::string& p : all) {
            size_t found = 0;
            for (const std::string& text : closing)
                if (Has(text, p + "\"")) {
                    ++found;
                    EXPECT_TRUE(Has(text, "\"isConnect\":1,\"isOver\":1,")) << text;
                    if (p.starts_with("/drip")) {
                        EXPECT_TRUE(Has(text, "\"status\":0,")) << text;
                    }
                }
            EXPECT_EQ(found, 1u) << p;
        }
        EXPECT_TRUE(WaitGone(all));
    }
}

// The control goes while the searches wait: its release returns at once,
// nothing is sent, and every connection is let go.
TEST_F(SearchStallTest, ReleaseEndsEverySearchAtOnce) {
    const std::vector<std::string> paths = {"/dripxml?for=90&r", "/dripparts?for=90&r", "/silent?for=90&r",
                                            "/endlessparts?for=90&r"};
    auto search = std::make_unique<CEventSearch>(recorder);
    search->SearchEvent2(Url(paths[0]), "", "", times);
    search->MultiSearchEvent2("R1", Url(paths[1]), "", "", times);
    search->MultiSearchEvent2("R2", Url(paths[2]), "", "", times);
    // Its empty answers give no texts in the plain form.
    search->MultiSearchEvent("R3", Url(paths[3]), "", "", times);
    ASSERT_TRUE(WaitReading(paths));
    recorder.SetClosing(true);
    const auto start = Clock::now();
    search.reset();
    EXPECT_LT(Clock::now() - start, kStopBound);
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_TRUE(WaitGone(paths));
}

// The system log's search and export read with the stop flag: a stop ends
// either wherever it waits, without an event after it, and the release ends
// both at once.
TEST_F(SearchStallTest, SystemLogStopsAndReleaseEndWhateverTheServerDoes) {
    const std::string root = testing_support::MakeSettingsFolder("dorivan-logstall");
    ASSERT_FALSE(root.empty());
    const std::string file = platform::MapDrivePath("C:\\stall\\log.csv");
    auto log = std::make_unique<CSystemLog>(recorder);
    for (const char* kind : {"/driplog", "/silent", "/endlesslog"}) {
        SCOPED_TRACE(kind);
        const std::string searched = std::string(kind) + "?for=90&search";
        const std::string written = std::string(kind) + "?for=90&write";
        log->SearchSystemLog(Url(searched), "", "", times);
        // Taken once the last round's export has ended: a running one refuses it.
        ASSERT_TRUE(devices_test::WaitUntil([&] { return log->WriteSystemLog(Url(written), "", "", file, times); },
                                            kStopBound));
        ASSERT_TRUE(WaitReading({searched, written}));
        log->StopSearchSystemLog();
        log->StopWriteSystemLog();
        ASSERT_TRUE(devices_test::WaitUntil([&] {
            return devices_test::GoneOf(server.Requests(), searched).count > 0 &&
                   devices_test::GoneOf(server.Requests(), written).count > 0;
        }, kStopBound));
    }
    const std::vector<std::string> held = {"/driplog?for=90&held", "/silent?for=90&held"};
    log->SearchSystemLog(Url(held[0]), "", "", times);
    ASSERT_TRUE(devices_test::WaitUntil([&] { return log->WriteSystemLog(Url(held[1]), "", "", file, times); },
                                        kStopBound));
    ASSERT_TRUE(WaitReading(held));
    recorder.SetClosing(true);
    const auto start = Clock::now();
    log.reset();
    EXPECT_LT(Clock::now() - start, kStopBound);
    EXPECT_TRUE(WaitGone(held));
    // A stopped export ends without an event.
    EXPECT_EQ(recorder.Count(Note::WriteSystemLog), 0u);
    std::filesystem::remove_all(root);
}

// A status line and then silence is no answer: the log's search and export
// end as for a server that did not answer in time, not as for one that
// refused (a 404 that came whole ends them as found-nothing).
TEST_F(SearchStallTest, SystemLogTakesAStatusLineAloneForNoAnswer) {
    const std::string root = testing_support::MakeSettingsFolder("dorivan-logstatus");
    ASSERT_FALSE(root.empty());
    SystemLogSettings fast;
    fast.receiveTimeoutMs = 2000;
    CSystemLog log(recorder, fast);
    log.SearchSystemLog(Url("/statusline?code=404&search"), "", "", times);
    ASSERT_TRUE(log.WriteSystemLog(Url("/statusline?code=404&write"), "", "", platform::MapDrivePath("C:\\status.csv"),
                                   times));
    const std::vector<std::string> timedOut = {kOverNotConnected, kNoEntries};
    ASSERT_TRUE(recorder.WaitUntil(
        [&](const std::vector<RecordedEvent>& events) {
            size_t searched = 0, written = 0;
            for (const RecordedEvent& e : events) {
                searched += e.note == Note::SystemLog;
                written += e.note == Note::WriteSystemLog;
            }
            return searched >= 2 && written >= 2;
        },
        std::chrono::seconds(90)));
    EXPECT_EQ(recorder.Texts(Note::SystemLog), timedOut);
    EXPECT_EQ(recorder.Texts(Note::WriteSystemLog), timedOut);
    std::filesystem::remove_all(root);
}

// A whole head is acted on when it completes: a refusal whose body never
// comes (announced or not) ends the log's search and export at once with its
// text, long before their 60-second time-outs; a 200 head still waits for its
// body. The rows run side by side.
TEST_F(SearchStallTest, SystemLogTakesAWholeHeadAtOnce) {
    const std::string root = testing_support::MakeSettingsFolder("dorivan-loghead");
    ASSERT_FALSE(root.empty());
    const std::string emptyPage = "{\"log\":[{}],\"isConnect\":1,\"isOver\":0,\"pageCount\":1,\"recordCount\":1}";
    struct Row {
        std::string target;
        std::string user;
        std::vector<std::string> searched;
        std::vector<std::string> written;
    };
    const std::vector<Row> rows = {
        {"/headonly?code=404", "", {kOverConnected}, {kOverConnected}},
        {"/headonly?code=404&length=none", "op", {kOverConnected}, {kOverConnected}},
        {"/headonly?code=500", "", {kNoEntries}, {kNoEntries}},
        {"/headonly?code=500&length=none", "", {kNoEntries}, {kNoEntries}},
        {"/headonly?code=401", "op", {kOverConnected}, {kNoEntries}},
        {"/headonly?body=x&after=2", "", {emptyPage, kNoEntries}, {kNoEntries}},
    };
    std::vector<std::unique_ptr<EventRecorder>> recorders;
    std::vector<std::unique_ptr<CSystemLog>> logs;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        recorders.push_back(std::make_unique<EventRecorder>());
        logs.push_back(std::make_unique<CSystemLog>(*recorders.back()));
        logs.back()->SearchSystemLog(Url(row.target + "&search"), row.user, "pw", times);
        EXPECT_TRUE(logs.back()->WriteSystemLog(Url(row.target + "&write"), row.user, "pw",
                                                platform::MapDrivePath("C:\\heads\\" + std::to_string(i) + ".csv"),
                                                times));
    }
    // Half the time-outs: what waits for them has not been answered.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.target);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        EXPECT_TRUE(recorders[i]->WaitUntil(
            [&](const std::vector<RecordedEvent>& events) {
                size_t searched = 0, written = 0;
                for (const RecordedEvent& e : events) {
                    searched += e.note == Note::SystemLog;
                    written += e.note == Note::WriteSystemLog;
                }
                return searched >= row.searched.size() && written >= row.written.size();
            },
            std::max(left, std::chrono::milliseconds(0))));
        EXPECT_EQ(recorders[i]->Texts(Note::SystemLog), row.searched);
        EXPECT_EQ(recorders[i]->Texts(Note::WriteSystemLog), row.written);
    }
    logs.clear();
    std::filesystem::remove_all(root);
}

}  // namespace
