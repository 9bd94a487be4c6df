// URL commands, device searches and snapshots against a Python camera and
// server (tests/utility/peers/devices_server.py): answers with and without
// lengths, refusals, a search channel that closes after every message or
// streams until stopped, and pictures good, empty, cut, too large and
// behind Basic authentication.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Codec.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "utility/core/TaskIndexes.h"
#include "utility/devices/DeviceRequests.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;
using korvane_test::RecordedEvent;

int32_t Index(const RecordedEvent& e) { return static_cast<int32_t>(static_cast<uint64_t>(e.number) & 0xFFFFFFFF); }
int32_t Flag(const RecordedEvent& e) { return static_cast<int32_t>(static_cast<uint64_t>(e.number) >> 32); }

class DeviceRequestsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start("devices_server.py")); }
    // The recorded events of one note, found by task index.
    const RecordedEvent* Find(Note note, int32_t index) {
        events = recorder.Events();
        for (const RecordedEvent& e : events)
            if (e.note == note && Index(e) == index) return &e;
        return nullptr;
    }

    devices_test::PeerServer server;
    EventRecorder recorder;
    CTaskIndexes indexes;
    std::vector<RecordedEvent> events;
};

TEST_F(DeviceRequestsTest, UrlCommandAnswersComeAsTextOnlyForA200) {
    struct Row {
        std::string url;
        bool fires;
        std::string text;
    };
    const std::vector<Row> rows = {
        {server.Url("/cmd/ten"), true, "0123456789"},
        // Without a length the answer runs until the server closes.
        {server.Url("/cmd/nolength"), true, "answer without a length"},
        // An answer as long as the buffer or longer keeps one byte less.
        {server.Url("/cmd/big"), true, std::string(4095, 'C')},
        {server.Url("/cmd/missing"), false, ""},
        {"http://127.0.0.1:" + std::to_string(devices_test::ClosedPort()) + "/cmd/ten", false, ""},
        {"ftp://127.0.0.1/cmd/ten", false, ""},
    };
    std::vector<int32_t> given;
    {
        CDeviceRequests requests(recorder, indexes);
        for (const Row& row : rows) given.push_back(requests.AsyncSendURLCommand(row.url, "admin", "pw"));
        ASSERT_TRUE(recorder.WaitFor(Note::UrlCommandReceive, 3));
    }  // the requests that fire nothing are over, or stopped here
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].url);
        EXPECT_EQ(given[i], static_cast<int32_t>(i + 1));  // consecutive, even for a URL that will not split
        const RecordedEvent* e = Find(Note::UrlCommandReceive, given[i]);
        ASSERT_EQ(e != nullptr, rows[i].fires);
        if (e) {
            EXPECT_EQ(e->text, rows[i].text);
        }
    }
    EXPECT_EQ(recorder.Count(Note::UrlCommandReceive), 3u);
}

TEST_F(DeviceRequestsTest, IndexesCountPerKindAndTooLongUrlsStartNothing) {
    CDeviceRequests requests(recorder, indexes);
    indexes.SetLast(TaskKind::SnapshotBuffer, 65534);
    const std::string url = server.Url("/snap/good");
    EXPECT_EQ(requests.SnapshotBuffer(url, "", ""), 65535);
    EXPECT_EQ(requests.SnapshotBuffer(url, "", ""), 1);
    EXPECT_EQ(requests.AsyncSendURLCommand(server.Url("/cmd/ten"), "", ""), 1);
    std::string longUrl = server.Url("/cmd/ten?");
    longUrl += std::string(2048 - longUrl.size(), 'x');
    EXPECT_EQ(requests.AsyncSendURLCommand(longUrl, "", ""), 0);
    EXPECT_EQ(requests.SnapshotFile(longUrl, "", "", server.folder.path + "/x.jpg", "x.jpg"), 0);
    // One byte shorter starts a task (whose path is then too long to send).
    longUrl.pop_back();
    EXPECT_EQ(requests.AsyncSendURLCommand(longUrl, "", ""), 2);
    EXPECT_TRUE(recorder.WaitFor(Note::SnapshotBuffer, 2));
    EXPECT_TRUE(recorder.WaitFor(Note::UrlCommandReceive, 1));
}

// nSuccessful is 1 only for a whole picture: a refused, empty, cut or too
// large one gives 0 and an empty text.
TEST_F(DeviceRequestsTest, SnapshotBufferReportsOnlyWholePicturesAsSuccessful) {
    struct Row {
        std::string target;
        std::string account, password;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"/snap/good", "", "", true},
        {"/snap/empty", "", "", false},
        {"/snap/cut", "", "", false},
        {"/snap/auth", "cam", "secret", true},
        {"/snap/auth", "cam", "wrong", false},
        {"/snap/missing", "", "", false},
        {"/snap/big?n=" + std::to_string(CDeviceRequests::kSnapshotBytes), "", "", false},
    };
    std::vector<int32_t> given;
    {
        CDeviceRequests requests(recorder, indexes);
        for (const Row& row : rows)
            given.push_back(requests.SnapshotBuffer(server.Url(row.target), row.account, row.password));
        // Credentials written in the URL are not the ones used.
        given.push_back(requests.SnapshotBuffer(
            "http://cam:secret@127.0.0.1:" + std::to_string(server.port) + "/snap/auth", "cam", "wrong"));
        ASSERT_TRUE(recorder.WaitFor(Note::SnapshotBuffer, rows.size() + 1));
    }
    ASSERT_EQ(recorder.Count(Note::SnapshotBuffer), rows.size() + 1);
    for (size_t i = 0; i < given.size(); ++i) {
        const bool ok = i < rows.size() && rows[i].ok;
        SCOPED_TRACE(i < rows.size() ? rows[i].target : "credentials in the URL");
        const RecordedEvent* e = Find(Note::SnapshotBuffer, given[i]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Flag(*e), ok ? 1 : 0);
        EXPECT_EQ(e->text, ok ? base::Base64Encode(devices_test::Picture()) : "");
    }
}

TEST_F(DeviceRequestsTest, SnapshotFileStoresWholePicturesAndKeepsTheOldOneOtherwise) {
    const std::string file = server.folder.path + "/shot.jpg";
    devices_test::WriteAll(file, "earlier picture");
    int32_t cut, good, nowhere;
    {
        CDeviceRequests requests(recorder, indexes);
        cut = requests.SnapshotFile(server.Url("/snap/cut"), "", "", file, "C:\\shots\\shot.jpg");
        ASSERT_TRUE(recorder.WaitFor(Note::SnapshotFile, 1));
        EXPECT_EQ(devices_test::ReadAll(file), "earlier picture");
        good = requests.SnapshotFile(server.Url("/snap/good"), "", "", file, "C:\\shots\\shot.jpg");
        nowhere = requests.SnapshotFile(server.Url("/snap/good"), "", "", server.folder.path + "/none/shot.jpg",
                                        "D:\\none\\shot.jpg");
        ASSERT_TRUE(recorder.WaitFor(Note::SnapshotFile, 3));
    }
    EXPECT_EQ(devices_test::ReadAll(file), devices_test::Picture());
    struct Expect {
        int32_t index;
        int32_t flag;
        const char* path;
    };
    for (const Expect& x : {Expect{cut, 0, "C:\\shots\\shot.jpg"}, Expect{good, 1, "C:\\shots\\shot.jpg"},
                            Expect{nowhere, 0, "D:\\none\\shot.jpg"}}) {
        const RecordedEvent* e = Find(Note::SnapshotFile, x.index);
        ASSERT_NE(e, nullptr) << x.index;
        EXPECT_EQ(Flag(*e), x.flag) << x.index;
        EXPECT_EQ(e->text, x.path) << x.index;  // the page's own path text
    }
}

// A channel that the server closes after each message is opened again, so
// messages keep coming; each as received or as JSON.
TEST_F(DeviceRequestsTest, SearchReopensItsChannelUntilStopped) {
    DeviceRequestSettings settings;
    settings.reopenPauseMs = 10;
    CDeviceRequests requests(recorder, indexes, settings);
    const int32_t raw = requests.SearchDevice(server.Url("/search/once?tag=R"), "admin", "pw", false);
    const int32_t json = requests.SearchDevice(server.Url("/search/once?tag=J"), "admin", "pw", true);
    EXPECT_EQ(raw, 1);
    EXPECT_EQ(json, 2);
    auto texts = [&](int32_t index) {
        std::vector<std::string> out;
        for (const RecordedEvent& e : recorder.Events())
            if (e.note == Note::SearchDevice && e.number == index) out.push_back(e.text);
        return out;
    };
    ASSERT_TRUE(recorder.WaitUntil([&](const std::vector<RecordedEvent>& all) {
        size_t r = 0, j = 0;
        for (const RecordedEvent& e : all) {
            if (e.note != Note::SearchDevice) continue;
            r += e.number == raw;
            j += e.number == json;
        }
        return r >= 3 && j >= 3;
    }));
    requests.StopSearchDevice();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(texts(raw)[i], "<Device id=\"R" + std::to_string(i + 1) + "\" name=\"cam &amp; co\"/>");
        EXPECT_EQ(texts(json)[i],
                  "{\"Device\":{\"id\":\"J" + std::to_string(i + 1) + "\",\"name\":\"cam & co\",\"_Value\":\"\"}}");
    }
}

TEST_F(DeviceRequestsTest, StopEndsEverySearchAndNothingFollows) {
    std::vector<int32_t> given;
    {
        CDeviceRequests requests(recorder, indexes);
        for (const char* tag : {"a", "b", "c"})
            given.push_back(requests.SearchDevice(server.Url(std::string("/search/stream?tag=") + tag), "", "", false));
        EXPECT_EQ(given, (std::vector<int32_t>{1, 2, 3}));
        for (int32_t index : given)
            ASSERT_TRUE(recorder.WaitUntil([&](const std::vector<RecordedEvent>& all) {
                for (const RecordedEvent& e : all)
                    if (e.note == Note::SearchDevice && e.number == index) return true;
                return false;
            }));
        requests.StopSearchDevice();
        const size_t stopped = recorder.Count(Note::SearchDevice);
        EXPECT_EQ(requests.SearchDevice("ftp://nowhere/", "", "", false), 1);  // counted from 1 again
        requests.StopSearchDevice();
        EXPECT_EQ(recorder.Count(Note::SearchDevice), stopped);
    }
}

// Once the control closes, no worker sends anything and all of them end.
TEST_F(DeviceRequestsTest, ClosingSendsNothing) {
    recorder.SetClosing(true);
    {
        CDeviceRequests requests(recorder, indexes);
        requests.AsyncSendURLCommand(server.Url("/cmd/ten"), "", "");
        requests.SnapshotBuffer(server.Url("/snap/good"), "", "");
        requests.SearchDevice(server.Url("/search/stream?tag=x"), "", "", false);
    }
    EXPECT_TRUE(recorder.Events().empty());
}

}  // namespace
