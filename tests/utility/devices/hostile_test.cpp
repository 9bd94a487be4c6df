// The utility control's requests against servers that misbehave
// (tests/support/hostile_http.py: silent, dripping a byte a second,
// endless bodies after a 500, a 200 or a 401 challenge) and members given a
// FIFO nobody writes: every exchange ends by its time-out, reads no more
// than its member uses, and ends at once when the feature closes; no member
// waits on a file that is not a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "utility/backup/SystemBackup.h"
#include "utility/core/TaskIndexes.h"
#include "utility/devices/DeviceRequests.h"
#include "utility/files/FileMethods.h"
#include "utility/neartime/NearTime.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;
using korvane_test::RecordedEvent;
using Clock = std::chrono::steady_clock;

// Well under the 60-second time-outs the released requests had: only their
// stop flags can have ended them this soon.
constexpr auto kReleaseBound = std::chrono::seconds(30);
// Far beyond the 3-second time-outs the tests below give, yet well short of
// the peers' own end: an exchange without its own end runs into the latter.
constexpr auto kEndBound = std::chrono::seconds(60);
// More than any body a member keeps plus what the sockets between us hold.
constexpr uint64_t kBytesBound = 48u << 20;

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start(devices_test::kHostile, {}, 150)); }
    bool WaitForRequests(const std::vector<std::string>& paths) {
        return devices_test::WaitUntil([&] {
            std::vector<std::string> log = server.Requests();
            for (const std::string& p : paths)
                if (devices_test::RequestsOf(log, p) == 0) return false;
            return true;
        });
    }
    bool WaitForGone(const std::vector<std::string>& paths) {
        return devices_test::WaitUntil([&] {
            std::vector<std::string> log = server.Requests();
            for (const std::string& p : paths)
                if (devices_test::GoneOf(log, p).count == 0) return false;
            return true;
        });
    }
    uint64_t Sent(const std::string& path) { return devices_test::GoneOf(server.Requests(), path).sent; }

    devices_test::PeerServer server;
    EventRecorder recorder;
    CTaskIndexes indexes;
};

// The page goes (the control is released) while URL commands and device
// searches wait on servers that never finish: the release returns at once
// and nothing fires.
TEST_F(HostileTest, ClosingEndsUrlCommandsAndSearchesWhateverTheServersDo) {
    const std::vector<std::string> commands = {"/silent", "/drip", "/endless500", "/endless401"};
    // A search channel's message that comes a byte a second.
    const std::vector<std::string> searches = {"/drip?search", "/silent?search"};
    auto requests = std::make_unique<CDeviceRequests>(recorder, indexes);  // the members' own 60 s time-outs
    for (const std::string& p : commands) EXPECT_GT(requests->AsyncSendURLCommand(server.Url(p), "op", "pw"), 0);
    for (const std::string& p : searches) EXPECT_GT(requests->SearchDevice(server.Url(p), "op", "pw", false), 0);
    std::vector<std::string> paths = commands;
    paths.insert(paths.end(), searches.begin(), searches.end());
    ASSERT_TRUE(WaitForRequests(paths));
    const auto start = Clock::now();
    requests.reset();
    EXPECT_LT(Clock::now() - start, kReleaseBound);
    ASSERT_TRUE(WaitForGone(paths));  // each connection was let go
    EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(HostileTest, ClosingEndsNearTimeQueriesAndUploads) {
    auto query = std::make_unique<CNearTime>(recorder);  // 60 s time-outs
    for (const char* p : {"/silent", "/late?after=100"}) EXPECT_TRUE(query->GetNearTime(1, server.Url(p), "op", "pw"));

    devices_test::PeerServer silent;
    ASSERT_TRUE(silent.Start(devices_test::kHostile, {"silent"}, 150));
    BackupSettings settings;
    settings.uploadTimeoutSeconds = 60;
    auto backup = std::make_unique<CSystemBackup>(recorder, settings);
    const std::string image = server.folder.path + "/map.jpg";
    devices_test::WriteAll(image, devices_test::Picture());
    ASSERT_TRUE(backup->UploadImage("127.0.0.1", silent.port, "op", "pw", image, "map.jpg"));

    ASSERT_TRUE(WaitForRequests({"/silent", "/late?after=100"}));
    ASSERT_TRUE(devices_test::WaitUntil(
        [&] { return devices_test::RequestsOf(silent.Requests(), "/Media/Map/uploadimage") > 0; }));
    const auto start = Clock::now();
    query.reset();
    backup.reset();
    EXPECT_LT(Clock::now() - start, kReleaseBound);
    EXPECT_TRUE(recorder.Events().empty());
}

// A 200 that the server closes before its announced length: the URL
// command hands on what came; a snapshot so cut is no picture.
TEST_F(HostileTest, AnAnswerCutShortGivesWhatCame) {
    CDeviceRequests requests(recorder, indexes);
    const int32_t command = requests.AsyncSendURLCommand(server.Url("/cut"), "", "");
    const int32_t snapshot = requests.SnapshotBuffer(server.Url("/cut?s"), "", "");
    ASSERT_TRUE(recorder.WaitFor(Note::SnapshotBuffer, 1, std::chrono::seconds(90)));
    ASSERT_TRUE(recorder.WaitFor(Note::UrlCommandReceive, 1, std::chrono::seconds(90)));
    std::vector<RecordedEvent> events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    for (const RecordedEvent& e : events) {
        if (e.note == Note::UrlCommandReceive) {
            EXPECT_EQ(e.number, command);
            EXPECT_EQ(e.text, "0123456789012345678901234567890123456789");
        } else {
            EXPECT_EQ(e.note, Note::SnapshotBuffer);
            EXPECT_EQ(e.number, devices_test::SnapshotNumber(snapshot, false));
            EXPECT_EQ(e.text, "");
        }
    }
}

// Short time-outs, so that each exchange's own end shows: a silent server
// ends by the time-out, a drip by the whole exchange's bound, endless bodies
// at the member's bound, and a refusal's body is not read at all.
TEST_F(HostileTest, UrlCommandsAndSnapshotsEndByTheirTimeOutsAndBounds) {
    DeviceRequestSettings settings;
    settings.commandTimeoutSeconds = 3;
    settings.snapshotTimeoutSeconds = 3;
    const std::vector<std::string> commands = {"/silent?c", "/drip?c", "/endless500?c", "/endless401?c"};
    const std::vector<std::string> snapshots = {"/silent?s", "/drip?s", "/endless500?s", "/endless200?s"};
    CDeviceRequests requests(recorder, indexes, settings);
    for (const std::string& p : commands) requests.AsyncSendURLCommand(server.Url(p), "op", "pw");
    for (const std::string& p : snapshots) requests.SnapshotBuffer(server.Url(p), "op", "pw");

    ASSERT_TRUE(recorder.WaitFor(Note::SnapshotBuffer, snapshots.size(), std::chrono::seconds(90)));
    for (const RecordedEvent& e : recorder.Events()) {
        EXPECT_EQ(e.note, Note::SnapshotBuffer);
        EXPECT_EQ(static_cast<uint64_t>(e.number) >> 32, 0u);  // no picture
        EXPECT_EQ(e.text, "");
    }
    std::vector<std::string> all = commands;
    all.insert(all.end(), snapshots.begin(), snapshots.end());
    ASSERT_TRUE(WaitForGone(all));
    EXPECT_EQ(recorder.Count(Note::UrlCommandReceive), 0u);
    for (const char* endless : {"/endless500?c", "/endless401?c", "/endless500?s", "/endless200?s"})
        EXPECT_LT(Sent(endless), kBytesBound) << endless;
}

TEST_F(HostileTest, NearTimeEndsByItsTimeOut) {
    NearTimeSettings settings{3, 3};
    {
        CNearTime query(recorder, settings);
        query.GetNearTime(1, server.Url("/silent"), "", "");
        query.GetNearTime(2, server.Url("/endless500"), "", "");
        query.GetNearTime(3, server.Url("/drip"), "", "");
        ASSERT_TRUE(recorder.WaitFor(Note::GetNearTime, 3, std::chrono::seconds(90)));
    }
    std::vector<std::string> texts = recorder.Texts(Note::GetNearTime);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"1,-1,", "2,-1,", "3,1,x"}));
    ASSERT_TRUE(WaitForGone({"/silent", "/endless500", "/drip"}));
    EXPECT_LT(Sent("/endless500"), kBytesBound);
}

// SystemBackup and SystemRestore hold the page's thread until they end, so
// they must end by their time-outs whatever the server sends.
TEST_F(HostileTest, BackupAndRestoreEndByTheirTimeOutsAndReadOnlyWhatTheyUse) {
    BackupSettings settings;
    settings.backupTimeoutSeconds = 3;
    settings.restoreConnectTimeoutSeconds = 3;
    settings.restoreReceiveTimeoutSeconds = 3;
    settings.fileLimit = 1u << 20;
    CSystemBackup backup(recorder, settings);
    struct Row {
        std::string path;
        const char* result;
    };
    const std::vector<Row> rows = {
        {"/endless500", "204"},  // refused: its body is not read
        {"/endless401", "204"},
        {"/drip", "205"},        // over the whole exchange's bound
        {"/silent", "205"},
        {"/endless200", "205"},  // more than a backup may hold
    };
    const std::string file = server.folder.path + "/saved.xml";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        devices_test::WriteAll(file, "old");
        const auto start = Clock::now();
        EXPECT_EQ(backup.SystemBackup(server.Url(row.path), "op", "pw", "NVR", "1", file),
                  std::optional<std::string>(row.result));
        EXPECT_LT(Clock::now() - start, kEndBound);
        EXPECT_EQ(devices_test::ReadAll(file), "old");
    }
    ASSERT_TRUE(WaitForGone({"/endless500", "/endless401", "/endless200"}));
    for (const char* endless : {"/endless500", "/endless401", "/endless200"})
        EXPECT_LT(Sent(endless), kBytesBound) << endless;

    // A refused restore keeps the refusal's first 255 bytes and reads no further.
    devices_test::PeerServer refusing;
    ASSERT_TRUE(refusing.Start(devices_test::kHostile, {"endless500"}, 150));
    devices_test::WriteAll(file, "<SystemBackup></SystemBackup>");
    auto start = Clock::now();
    EXPECT_EQ(backup.SystemRestore("http://" + refusing.Address() + "/", "op", "pw", "NVR", file),
              std::optional<std::string>(std::string(255, 'E')));
    EXPECT_LT(Clock::now() - start, kEndBound);
    devices_test::PeerServer silent;
    ASSERT_TRUE(silent.Start(devices_test::kHostile, {"silent"}, 150));
    start = Clock::now();
    EXPECT_EQ(backup.SystemRestore("http://" + silent.Address() + "/", "op", "pw", "NVR", file),
              std::optional<std::string>("205"));
    EXPECT_LT(Clock::now() - start, kEndBound);
    ASSERT_TRUE(devices_test::WaitUntil(
        [&] { return devices_test::GoneOf(refusing.Requests(), "/Media/System/restore").count > 0; }));
    EXPECT_LT(devices_test::GoneOf(refusing.Requests(), "/Media/System/restore").sent, kBytesBound);
}

TEST_F(HostileTest, UploadEndsByItsTimeOutAndReadsOnlyTheStatus) {
    BackupSettings settings;
    settings.uploadTimeoutSeconds = 3;
    CSystemBackup backup(recorder, settings);
    const std::string image = server.folder.path + "/map.jpg";
    devices_test::WriteAll(image, devices_test::Picture());
    size_t round = 0;
    for (const char* kind : {"endless500", "drip", "silent"}) {
        SCOPED_TRACE(kind);
        devices_test::PeerServer peer;
        ASSERT_TRUE(peer.Start(devices_test::kHostile, {kind}, 150));
        ASSERT_TRUE(backup.UploadImage("127.0.0.1", peer.port, "op", "pw", image, "map.jpg"));
        ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, ++round, std::chrono::seconds(90)));
        EXPECT_EQ(recorder.Texts(Note::UploadImage).back(),
                  std::string(kind) == "endless500" ? "500" : std::string(kind) == "drip" ? "200" : "0");
        ASSERT_TRUE(devices_test::WaitUntil(
            [&] { return devices_test::GoneOf(peer.Requests(), "/Media/Map/uploadimage").count > 0; }));
        EXPECT_LT(devices_test::GoneOf(peer.Requests(), "/Media/Map/uploadimage").sent, kBytesBound);
    }
}

// A 32 MiB picture to a server that never takes it and never lets go: the
// upload ends by its own 5-second time-out while the server still holds the
// connection, whether the server says nothing, drips a status line or sends
// a status line alone. No answer came whole, so the result is the
// time-out's, "0", not a status the server never finished answering with.
TEST_F(HostileTest, AnUploadTheServerNeverTakesEndsByItsTimeOut) {
    CSystemBackup backup(recorder);  // the member's own time-out
    const std::string image = server.folder.path + "/large.jpg";
    devices_test::WriteAll(image, std::string(32u << 20, 'i'));
    size_t round = 0;
    for (const char* kind : {"silent", "driphead", "statusline"}) {
        SCOPED_TRACE(kind);
        // Never closes a connection within its 300 seconds, so whatever ends
        // within the bound below is the upload's own doing.
        devices_test::PeerServer peer;
        ASSERT_TRUE(peer.Start("stalling_server.py", {kind}, 300));
        ASSERT_TRUE(backup.UploadImage("127.0.0.1", peer.port, "op", "pw", image, "large.jpg"));
        ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, ++round, kEndBound));
        EXPECT_EQ(recorder.Texts(Note::UploadImage).back(), "0");
        EXPECT_EQ(devices_test::RequestsOf(peer.Requests(), "/Media/Map/uploadimage"), 1u);
    }
}

// A server that takes the picture in bursts, each after a pause longer than
// the upload's time-out: the upload ends by its time-out in the first pause,
// the picture not taken whole, rather than going on for as long as bursts
// keep coming.
TEST_F(HostileTest, AnUploadThatStandsStillLongerThanItsTimeOutEnds) {
    BackupSettings settings;
    settings.uploadTimeoutSeconds = 1;  // the server pauses 4 seconds
    CSystemBackup backup(recorder, settings);
    const std::string image = server.folder.path + "/large.jpg";
    const size_t size = 32u << 20;
    devices_test::WriteAll(image, std::string(size, 'i'));
    devices_test::PeerServer peer;
    ASSERT_TRUE(peer.Start("stalling_server.py", {"pausing"}, 300));
    ASSERT_TRUE(backup.UploadImage("127.0.0.1", peer.port, "op", "pw", image, "large.jpg"));
    ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, 1, kEndBound));
    EXPECT_EQ(recorder.Texts(Note::UploadImage), (std::vector<std::string>{"0"}));
    uint64_t taken = UINT64_MAX;
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        for (const std::string& line : peer.Requests()) {
            const size_t at = line.find("\"taken\": ");
            if (line.find("\"event\": \"gone\"") == std::string::npos || at == std::string::npos) continue;
            taken = std::strtoull(line.c_str() + at + 9, nullptr, 10);
            return true;
        }
        return false;
    }));
    EXPECT_LT(taken, size);
}

// The answer's time-out runs once the request has gone out: an image that
// takes longer than it to send (12 s at least at the peer's 4 MiB/s) is
// still sent. What the sockets between us hold once it has gone, some MiB,
// the peer takes in a second or two, well within the time-out.
TEST_F(HostileTest, AnUploadSlowerThanTheTimeOutIsNotCut) {
    BackupSettings settings;
    settings.uploadTimeoutSeconds = 10;
    CSystemBackup backup(recorder, settings);
    const std::string image = server.folder.path + "/large.jpg";
    devices_test::WriteAll(image, std::string(48u << 20, 'i'));
    devices_test::PeerServer slow;
    ASSERT_TRUE(slow.Start(devices_test::kHostile, {"slowread"}, 150));
    ASSERT_TRUE(backup.UploadImage("127.0.0.1", slow.port, "op", "pw", image, "large.jpg"));
    ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, 1, std::chrono::seconds(90)));
    EXPECT_EQ(recorder.Texts(Note::UploadImage), (std::vector<std::string>{"200"}));
}

// A FIFO that nobody writes: opening it for reading would wait for a writer
// for good. Each call runs on a thread of its own; one that does not return
// is let go by a writer that comes and goes, and fails the test.
class FifoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fifo = folder.path + "/pipe.xml";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    template <class Call>
    void ReturnsAtOnce(const char* what, Call call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
        ADD_FAILURE() << what << " waits on a FIFO";
        int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        done.wait();
        if (writer >= 0) ::close(writer);
    }

    testing_support::TestFolder folder;
    std::string fifo;
};

TEST_F(FifoTest, FileMembersNeverWaitOnAFifo) {
    CFileMethods files(nullptr, FileManagerSettings{"/bin/true", "/bin/true"});
    ReturnsAtOnce("isExistsFile", [&] { EXPECT_EQ(files.isExistsFile(fifo), "0"); });
    ReturnsAtOnce("ReadXMLFile", [&] { EXPECT_EQ(files.ReadXMLFile(fifo).result, FileReadResult::CannotOpen); });
    ReturnsAtOnce("OpenExplorer", [&] { EXPECT_FALSE(files.OpenExplorer(fifo)); });
    // A regular file still reads.
    devices_test::WriteAll(folder.path + "/a.xml", "<a/>");
    EXPECT_EQ(files.isExistsFile(folder.path + "/a.xml"), "1");
    EXPECT_EQ(files.ReadXMLFile(folder.path + "/a.xml").text, "<a/>");
}

TEST_F(FifoTest, BackupMembersNeverWaitOnAFifo) {
    EventRecorder recorder;
    auto backup = std::make_unique<CSystemBackup>(recorder);
    ReturnsAtOnce("SystemRestore", [&] {
        EXPECT_EQ(backup->SystemRestore("http://127.0.0.1:1/", "", "", "NVR", fifo), std::optional<std::string>("200"));
    });
    ReturnsAtOnce("SendImage", [&] { backup->SendImage(fifo); });
    EXPECT_EQ(recorder.Texts(Note::SendImage), (std::vector<std::string>{""}));
    // The upload's worker reads the file; the release waits for the worker.
    ASSERT_TRUE(backup->UploadImage("127.0.0.1", 1, "", "", fifo, "pipe.xml"));
    ReturnsAtOnce("UploadImage", [&] { backup.reset(); });
    EXPECT_EQ(recorder.Count(Note::UploadImage), 0u);  // a file that cannot be read is not sent
}

}  // namespace
