// The control's URL command, snapshot, near-time, backup and image members
// as a page calls them by name, against the Python peers: task indexes as
// outputs, event arguments (nSuccessful 0 for a picture that did not come),
// page paths mapped to local files, and outputs left unset.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/Codec.h"
#include "platform/fs/Paths.h"
#include "tests/utility/devices_support.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::EventId;
using korvane::Note;

// Google Test builds a new fixture for every test, so each one gets its own two peer processes and
// its own control. Task indexes therefore start over, and a test can expect the literal index 1.
class DevicesControlTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    void SetUp() override {
        // A peer that does not start ends SetUp here with a fatal failure. The harness's SetUp
        // below is then skipped and the test body does not run.
        ASSERT_TRUE(devices.Start("devices_server.py"));
        ASSERT_TRUE(backups.Start("backup_server.py"));
        ControlHarnessFor<CBrimsel>::SetUp();
    }
    Variant Text(const std::string& text) { return Variant::FromText(text); }

    devices_test::PeerServer devices;
    devices_test::PeerServer backups;
};

TEST_F(DevicesControlTest, SnapshotEventsSayWhetherAPictureCame) {
    const int32_t empty = CallLong("SnapshotBuffer", {Text(devices.Url("/snap/empty")), Text(""), Text(""),
                                                      Variant::FromLong(1)});
    // The index is the call's output and comes back as the event's first argument, which is how a
    // page matches an event to its request.
    EXPECT_EQ(empty, 1);
    // The assertion also guards the [0] below: without an event the test stops here rather than
    // indexing an empty list.
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::SnapshotBuffer)) == 1; }));
    EXPECT_EQ(Fired(EventId(Note::SnapshotBuffer))[0].arguments,
              (std::vector<Variant>{Variant::FromLong(1), Variant::FromLong(0), Text("")}));

    // The page's path maps under the drive root; the event gives it back as written.
    EXPECT_EQ(Call("CreateFolder", {Text("C:\\shots")}).Text(), "success");
    const int32_t file = CallLong("SnapshotFile", {Text(devices.Url("/snap/good")), Text(""), Text(""),
                                                   Text("C:\\shots\\a.jpg")});
    EXPECT_EQ(file, 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::SnapshotFile)) == 1; }));
    EXPECT_EQ(Fired(EventId(Note::SnapshotFile))[0].arguments,
              (std::vector<Variant>{Variant::FromLong(1), Variant::FromLong(1), Text("C:\\shots\\a.jpg")}));
    // The test reads the local file itself, so it has to map the page's path just as the control
    // does.
    EXPECT_EQ(devices_test::ReadAll(platform::MapDrivePath("C:\\shots\\a.jpg")), devices_test::Picture());

    // The index is 1 again, although a buffer and a file snapshot have already run on this
    // control.
    EXPECT_EQ(CallLong("AsyncSendURLCommand", {Text(devices.Url("/cmd/ten")), Text("op"), Text("pw")}), 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::UrlCommandReceive)) == 1; }));
    EXPECT_EQ(Fired(EventId(Note::UrlCommandReceive))[0].arguments,
              (std::vector<Variant>{Variant::FromLong(1), Text("0123456789")}));
}

TEST_F(DevicesControlTest, SearchAndNearTimeComeAsEvents) {
    EXPECT_EQ(CallLong("SearchDevice", {Text(devices.Url("/search/stream?tag=s")), Text(""), Text(""),
                                        Variant::FromLong(0)}),
              1);
    // Waiting for a second event shows that one search goes on firing as messages arrive, rather
    // than ending with the first.
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::SearchDevice)) >= 2; }));
    Call("StopSearchDevice");
    // Counted only after the stop, since more than two events may have come by then. The near-time
    // wait below keeps serving events, so a search event that came late would raise the count and
    // fail the last check.
    const size_t stopped = Count(EventId(Note::SearchDevice));
    EXPECT_EQ(Fired(EventId(Note::SearchDevice))[0].arguments,
              (std::vector<Variant>{Variant::FromLong(1), Text("<Device id=\"s\" n=\"1\"/>")}));
    Call("GetNearTime", {Variant::FromLong(7), Text(devices.Url("/near/missing")), Text(""), Text("")});
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::GetNearTime)) == 1; }));
    // The event is one text: the caller's number 7, the result -2, and nothing after the last
    // comma because no time came.
    EXPECT_EQ(Fired(EventId(Note::GetNearTime))[0].arguments, (std::vector<Variant>{Text("7,-2,")}));
    EXPECT_EQ(Count(EventId(Note::SearchDevice)), stopped);
}

TEST_F(DevicesControlTest, BackupRestoreAndImagesThroughTheTable) {
    EXPECT_EQ(Call("CreateFolder", {Text("C:\\saved")}).Text(), "success");
    EXPECT_EQ(Call("SystemBackup", {Text(backups.Url("/backup/plain")), Text("op"), Text("pw"), Text("NVR"),
                                    Text("3.0"), Text("C:\\saved\\b.xml")})
                  .Text(),
              "0");
    // Restores the file that the backup above has just written, so the order of the two calls
    // matters.
    EXPECT_EQ(Call("SystemRestore", {Text(backups.Url("/")), Text("ok"), Text("pw"), Text("NVR"), Text("3.0"),
                                     Text("C:\\saved\\b.xml")})
                  .Text(),
              "0");
    // An address that does not split leaves the output unset.
    Variant unset;
    // TryCall gives the call's result and its output separately, so the test can tell a call that
    // succeeds with an unset output from one that fails.
    EXPECT_EQ(TryCall("SystemBackup", {Text("nowhere"), Text(""), Text(""), Text("NVR"), Text("1"),
                                       Text("C:\\saved\\c.xml")},
                      &unset),
              S_OK);
    EXPECT_TRUE(unset.IsEmpty());

    Call("SendImage", {Text("C:\\saved\\b.xml")});  // fired before the call returns
    ASSERT_EQ(Count(EventId(Note::SendImage)), 1u);
    const std::string saved = devices_test::ReadAll(platform::MapDrivePath("C:\\saved\\b.xml"));
    // The event carries the file's bytes in Base64, followed by two numbers that are both 0 for
    // this XML file.
    EXPECT_EQ(Fired(EventId(Note::SendImage))[0].arguments,
              (std::vector<Variant>{Text(base::Base64Encode(saved)), Variant::FromLong(0), Variant::FromLong(0)}));

    Call("UploadImage", {Text("127.0.0.1"), Variant::FromLong(backups.port), Text("op"), Text("pw"),
                         Text("C:\\saved\\b.xml")});
    // Unlike SendImage, the upload reports from a worker, so its event has to be waited for. Its
    // text is the HTTP status.
    ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::UploadImage)) == 1; }));
    EXPECT_EQ(Fired(EventId(Note::UploadImage))[0].arguments, (std::vector<Variant>{Text("200")}));
}

}  // namespace
