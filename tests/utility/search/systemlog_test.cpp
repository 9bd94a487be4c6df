// System log search and export against a Python server written from the
// reply format: pages per read, entries split across reads, chunked replies,
// refusals and time-outs; export files read back by Python's csv module.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/Paths.h"
#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/search/support.h"
#include "utility/search/SystemLog.h"

using namespace korvane;
using korvane_test::EventRecorder;

namespace {

// Drives CSystemLog over real HTTP and checks both what it sends to its listener and what it
// leaves on disk. Each test starts a search or an export on a URL of its own peer process and then
// waits on an EventRecorder, because the replies arrive while the test's thread goes on. The
// recorder is declared before the CSystemLog that is given it, so it is destroyed after it. Event
// texts are compared with the ending texts declared here or searched for entries, and export files
// are read back from the mapped path.
constexpr const char* kNoEntries = "{\"pageCount\":1,\"recordCount\":1}";
constexpr const char* kOverConnected =
    "{\"log\":[{}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";
// Differs from kOverConnected in isConnect alone. The tables below expect it when the peer falls
// silent or cannot be reached, with kNoEntries after it, so such a run ends in two texts.
constexpr const char* kOverNotConnected =
    "{\"log\":[{}],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Overlapping matches count too, as each search resumes one character after the last hit: "aa" is
// found twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Where a page's Windows file name lands.
std::string FileOf(const std::string& windowsName) { return platform::MapDrivePath(windowsName); }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SystemLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-syslog");
        ASSERT_FALSE(root.empty());
        port = search_test::StartPeer(peer);
        ASSERT_GT(port, 0);
        // Short enough for /log/quiet to reach its time-out inside a test. Tests that need a
        // request to stay open take default settings instead.
        fast.receiveTimeoutMs = 1000;
        fast.connectTimeoutMs = 5000;
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed before a folder was made, hence the check.
        // CSystemLog objects are locals of the test bodies, so they are gone before their files
        // are removed.
        if (!root.empty()) std::filesystem::remove_all(root);
    }
    std::string Url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }
    // Texts of a search that has ended: waits for `count` texts, then a
    // moment for any that should not come.
    std::vector<std::string> Texts(EventRecorder& recorder, Note note, size_t count) {
        // ASSERT would need a void function, so a shortfall is only noted and the texts that did
        // come go back to the caller's own comparison.
        EXPECT_TRUE(recorder.WaitFor(note, count)) << static_cast<int>(note);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return recorder.Texts(note);
    }

    std::string root;
    httptest::PeerProcess peer;
    int port = 0;
    SystemLogSettings fast;
    TimeSettings times;
};

TEST_F(SystemLogTest, OneReadOfTwentyFiveEntriesIsOnePage) {
    EventRecorder recorder;
    CSystemLog log(recorder, fast);
    log.SearchSystemLog(Url("/log/entries?n=25"), "u", "p", times);
    std::vector<std::string> pages = Texts(recorder, Note::SystemLog, 1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(Occurrences(pages[0], "{\"SystemLog\":{"), 25u);
    EXPECT_TRUE(pages[0].starts_with("{\"log\":[{\"SystemLog\":{\"type\":\"1\",\"userid\":\"user0\",\"deviceid\":\"0\","
                                     "\"DateTime\":\"2023/11/14 22:13:20 (GMT -00:00)\",\"Data\":\"Login 0\"}},{"))
        << pages[0];
    // A reply taken in one read carries its entries and the end marks in the same text, so no
    // separate ending text follows it.
    EXPECT_TRUE(pages[0].ends_with("}}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}"));
    // Pair lists keep the order and any repeated names, which a Python dict would merge, so the
    // nesting is checked as well as the syntax.
    std::string parsed = search_test::Reparsed(pages[0]);
    EXPECT_EQ(Occurrences(parsed, "[[\"SystemLog\",[[\"type\",\"1\"]"), 25u) << parsed;
}

TEST_F(SystemLogTest, EntriesSplitAcrossReadsAreConvertedOnce) {
    for (const char* target : {"/log/split", "/log/chunked"}) {
        EventRecorder recorder;
        CSystemLog log(recorder, fast);
        log.SearchSystemLog(Url(target), "", "", times);
        // Waits for the end mark instead of a number of events, because how many reads a reply is
        // cut into is not fixed.
        ASSERT_TRUE(recorder.WaitUntil([](const std::vector<korvane_test::RecordedEvent>& events) {
            return !events.empty() && Has(events.back().text, "\"isOver\":1");
        })) << target;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<std::string> pages = recorder.Texts(Note::SystemLog);
        ASSERT_GE(pages.size(), 2u) << target;
        std::string all;
        for (const std::string& page : pages) {
            EXPECT_EQ(search_test::Reparsed(page).rfind("[[\"log\"", 0), 0u) << page;
            all += page;
        }
        // Three entries are due from /log/split and two from /log/chunked, with users numbered
        // from 1. The total together with one hit per user shows that none was lost or converted
        // twice.
        size_t expected = std::string(target) == "/log/split" ? 3 : 2;
        EXPECT_EQ(Occurrences(all, "\"SystemLog\":{"), expected) << all;
        for (size_t i = 1; i <= expected; ++i)
            EXPECT_EQ(Occurrences(all, "\"userid\":\"user" + std::to_string(i) + "\""), 1u) << all;
        // Only the last page is over.
        for (size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_TRUE(Has(pages[i], "\"isOver\":0")) << pages[i];
    }
}

TEST_F(SystemLogTest, EndsOfASearch) {
    struct Case {
        std::string url;
        std::vector<std::string> last;  // the texts after the pages
    };
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(httptest::FreePort()) + "/log";
    // The status decides the ending: 401 and 404 count as an answer that is over, while 302 and
    // 500 end with the same text as /log/noend. Silence and a failed connection each give two
    // texts.
    const Case cases[] = {
        {Url("/log/noend"), {kNoEntries}},
        {Url("/log/status?code=401"), {kOverConnected}},
        {Url("/log/status?code=404"), {kOverConnected}},
        {Url("/log/status?code=302"), {kNoEntries}},
        {Url("/log/status?code=500"), {kNoEntries}},
        {Url("/log/quiet"), {kOverNotConnected, kNoEntries}},  // silent past the receive time-out
        {unreachable, {kOverNotConnected, kNoEntries}},
    };
    for (const auto& c : cases) {
        EventRecorder recorder;
        CSystemLog log(recorder, fast);
        log.SearchSystemLog(c.url, "u", "p", times);
        ASSERT_TRUE(recorder.WaitUntil([&](const std::vector<korvane_test::RecordedEvent>& events) {
            return !events.empty() && events.back().text == c.last.back();
        })) << c.url;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> texts = recorder.Texts(Note::SystemLog);
        // Has to be fatal: with fewer texts than expected, the iterator below would start before
        // the vector's beginning.
        ASSERT_GE(texts.size(), c.last.size()) << c.url;
        std::vector<std::string> tail(texts.end() - static_cast<long>(c.last.size()), texts.end());
        EXPECT_EQ(tail, c.last) << c.url;
        // With three texts and two expected, only text 0 is checked here. A kNoEntries that came
        // too soon has no log array and fails.
        for (size_t i = 0; i + c.last.size() < texts.size(); ++i)
            EXPECT_TRUE(texts[i].starts_with("{\"log\":[{")) << c.url << ": " << texts[i];
    }
}

TEST_F(SystemLogTest, StoppedSearchEndsWithoutEvent) {
    EventRecorder recorder;
    SystemLogSettings slow;  // no time-out within the test
    CSystemLog log(recorder, slow);
    log.SearchSystemLog(Url("/log/quiet"), "", "", times);
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 1));  // the page of the reply's head
    log.StopSearchSystemLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.Count(Note::SystemLog), 1u);
    // The worker has ended: a new search runs.
    log.SearchSystemLog(Url("/log/entries?n=2"), "", "", times);
    // The recorder still holds the first search's page, so a count of two means one new event, and
    // back() is its text.
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 2));
    EXPECT_EQ(Occurrences(recorder.Texts(Note::SystemLog).back(), "\"SystemLog\":{"), 2u);
}

TEST_F(SystemLogTest, ExportWritesCsvIntoANewFolder) {
    struct Case {
        const char* target;
        const char* product;
        std::string rows;  // Python's csv reading of the file
    };
    // The product picks the columns: CMS rows carry a Sourceid that NVR rows lack, and XYZ gets
    // neither that column nor a header. Entry rows end in a comma, hence the extra empty cell:
    // five NVR headings stand over six cells. The entry a search gives as type "1" and deviceid
    // "0" appears here as Request Log with an empty device cell. In /log/odd, a comma and quotes
    // inside a cell survive the CSV reading.
    const Case cases[] = {
        {"/log/entries?n=2", "NVR",
         "[[\"Type\", \"Userid\", \"Deviceid\", \"DateTime\", \"Data\"], "
         "[\"Request Log\", \"user0\", \"\", \"2023/11/14 22:13:20 (GMT -00:00)\", \"<Data>Login 0</Data>\", \"\"], "
         "[\"Request Log\", \"user1\", \"\", \"2023/11/14 22:13:21 (GMT -00:00)\", \"<Data>Login 1</Data>\", \"\"]]"},
        {"/log/cms", "CMS",
         "[[\"Type\", \"Userid\", \"Sourceid\", \"Deviceid\", \"DateTime\", \"Data\"], "
         "[\"Setup Source Device\", \"u1\", \"5\", \"6\", \"2023/11/14 22:13:20 (GMT -00:00)\", "
         "\"<Data>changed</Data>\", \"\"], "
         "[\"System Status\", \"\", \"\", \"\", \"2023/11/14 22:13:21 (GMT -00:00)\", \"<Data>status</Data>\", \"\"]]"},
        // No header: the first entry's line feed leaves an empty first row.
        {"/log/cms", "XYZ",
         "[[], [\"\", \"u1\", \"\", \"2023/11/14 22:13:20 (GMT -00:00)\", \"<Data>changed</Data>\", \"\"], "
         "[\"System Status\", \"\", \"2023/11/14 22:13:21 (GMT -00:00)\", \"<Data>status</Data>\", \"\"]]"},
        {"/log/odd", "NVR",
         "[[\"Type\", \"Userid\", \"Deviceid\", \"DateTime\", \"Data\"], "
         "[\"User Operation\", \"a,b\", \"2\", \"2023/11/14 22:13:20 (GMT -00:00)\", "
         "\"<Data note=\\\"x\\\">say \\\"hi\\\", thenleave \\\\ </Data>\", \"\"], "
         "[\"Setup System\", \"q\\\"uote\", \"\", \"2023/11/14 22:13:20 (GMT -00:00)\", \"<Data>tabhere</Data>\", "
         "\"\"]]"},
    };
    int n = 0;
    for (const auto& c : cases) {
        EventRecorder recorder;
        CSystemLog log(recorder, fast);
        std::string windowsName = "C:\\Exports\\day" + std::to_string(++n) + "\\log.csv";
        ASSERT_TRUE(log.WriteSystemLog2(Url(c.target), "u", "p", windowsName, c.product, times)) << c.target;
        std::vector<std::string> texts = Texts(recorder, Note::WriteSystemLog, 1);
        EXPECT_EQ(texts, std::vector<std::string>{kOverConnected}) << c.target;
        std::string path = FileOf(windowsName);
        std::string file = ReadWhole(path);
        ASSERT_TRUE(file.starts_with("\xEF\xBB\xBF")) << path;
        // Line feeds go in front of entries, not behind them, so the file ends with the last row's
        // comma.
        EXPECT_FALSE(file.ends_with("\n"));
        EXPECT_EQ(search_test::CsvRows(path), c.rows) << c.target << "\n" << file;
    }
}

TEST_F(SystemLogTest, SecondExportWhileOneRunsIsRefused) {
    EventRecorder recorder;
    SystemLogSettings slow;
    CSystemLog log(recorder, slow);
    ASSERT_TRUE(log.WriteSystemLog(Url("/log/quiet"), "", "", "C:\\first.csv", times));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Refused: no file, no event, and the running export keeps its file.
    EXPECT_FALSE(log.WriteSystemLog2(Url("/log/entries?n=3"), "", "", "C:\\second.csv", "CMS", times));
    EXPECT_FALSE(std::filesystem::exists(FileOf("C:\\second.csv")));
    log.StopWriteSystemLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(recorder.Count(Note::WriteSystemLog), 0u);  // a stopped export fires nothing
    // The header is written before any entry arrives, and the call without a product uses the same
    // columns as NVR.
    EXPECT_EQ(ReadWhole(FileOf("C:\\first.csv")), "\xEF\xBB\xBFType,Userid,Deviceid,DateTime,Data");
    // Once it has ended, the next export runs.
    ASSERT_TRUE(log.WriteSystemLog(Url("/log/entries?n=3"), "", "", "C:\\second.csv", times));
    EXPECT_EQ(Texts(recorder, Note::WriteSystemLog, 1), std::vector<std::string>{kOverConnected});
    EXPECT_EQ(search_test::CsvRows(FileOf("C:\\second.csv")).substr(0, 2), "[[");
}

TEST_F(SystemLogTest, NextExportAndSearchStartFromTheLastEvent) {
    EventRecorder recorder;
    CSystemLog log(recorder, fast);
    // 0 means no follow-up yet, 1 accepted, 2 refused. Atomic because the callback may run on
    // another thread than the test's.
    std::atomic<int> started{0};
    recorder.onSend = [&](Note note, const std::string& text) {
        // The page starts its next export and search from the events that end the last ones.
        if (note == Note::WriteSystemLog && started.load() == 0) {
            // For this call to be accepted, the first export must no longer count as running by
            // the time it sends its last text.
            started = log.WriteSystemLog(Url("/log/entries?n=2"), "", "", "C:\\next.csv", times) ? 1 : 2;
        }
        // Three entries run from user0 to user2, so the search for three matches. The follow-up
        // asks for one and gets user0 only, which ends the chain.
        if (note == Note::SystemLog && Has(text, "user2"))
            log.SearchSystemLog(Url("/log/entries?n=1"), "", "", times);
    };
    ASSERT_TRUE(log.WriteSystemLog(Url("/log/entries?n=1"), "", "", "C:\\first.csv", times));
    ASSERT_TRUE(recorder.WaitFor(Note::WriteSystemLog, 2));
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(search_test::CsvRows(FileOf("C:\\next.csv")).find("user1") != std::string::npos, true);
    log.SearchSystemLog(Url("/log/entries?n=3"), "", "", times);
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 2));
    EXPECT_EQ(Occurrences(recorder.Texts(Note::SystemLog)[1], "\"SystemLog\":{"), 1u);
}

// A file that cannot be opened is told by the return value and an event. A failure that comes
// later, from the server, is told by events alone, as the call has already returned true.
TEST_F(SystemLogTest, ExportFailures) {
    // A file that cannot be created: S_FALSE and the failure text.
    std::filesystem::create_directories(FileOf("C:\\taken\\log.csv"));
    {
        EventRecorder recorder;
        CSystemLog log(recorder, fast);
        EXPECT_FALSE(log.WriteSystemLog(Url("/log/entries?n=1"), "", "", "C:\\taken\\log.csv", times));
        // Read without waiting, since this failure is sent before WriteSystemLog returns.
        EXPECT_EQ(recorder.Texts(Note::WriteSystemLog), std::vector<std::string>{kNoEntries});
    }
    struct Case {
        std::string target;
        std::vector<std::string> texts;
    };
    // Unlike a search, an export answers 401 with kNoEntries; of these cases, only 404 ends as
    // connected and over.
    const Case cases[] = {
        {"/log/status?code=404", {kOverConnected}},
        {"/log/status?code=401", {kNoEntries}},
        {"/log/noend", {kNoEntries}},
        {"/log/quiet", {kOverNotConnected, kNoEntries}},
    };
    for (const auto& c : cases) {
        EventRecorder recorder;
        CSystemLog log(recorder, fast);
        ASSERT_TRUE(log.WriteSystemLog(Url(c.target), "", "", "C:\\fail.csv", times));
        EXPECT_EQ(Texts(recorder, Note::WriteSystemLog, c.texts.size()), c.texts) << c.target;
    }
    // What came before the end is kept.
    std::string file = ReadWhole(FileOf("C:\\fail.csv"));
    EXPECT_TRUE(file.starts_with("\xEF\xBB\xBFType,")) << file;
}

}  // namespace
