// The utility control as a page drives it: its table of members and events,
// the path from a worker to an event on the page's thread, task indexes,
// job queues, object safety and registration.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process/Host.h"
#include "platform/registry/Registry.h"
#include "platform/com/Control.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestFolder.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"
#include "utility/BrimselIds.h"
#include "utility/BrimselModule.h"
#include "utility/core/JobQueue.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::Note;

// Drives the control the way a script host does: look a member up by name, invoke it with Variant
// arguments, then check the result or the events a recorder collected. Tests built on this fixture
// get their control from Make and must keep serving the page's thread while they wait, because a
// worker's note becomes an event there and the worker is held until it has. The remaining tests
// stand alone: index counting, the job queue, tearing a control down by hand, registration in a
// registry file of the test's own, and the built library reached through its exported entry
// points.
class BrimselTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    testing_support::TestFolder folder;
};

TEST_F(BrimselTest, EveryMemberAnswersToItsNameAndIdAsThePagesCallIt) {
    struct Row {
        DISPID id;
        const char* name;
    };
    // The ids run from 1 to 0x3f without a gap, 63 rows. A caller may hold on to a number as well
    // as a name, so a row pins the pair: renumbering a member fails here even if its name still
    // resolves.
    static constexpr Row kRows[] = {
        {0x1, "ReadXMLFile"}, {0x2, "WriteXmlFile"}, {0x3, "Version"}, {0x4, "OpenFileDialog"},
        {0x5, "GetFolderPath"}, {0x6, "OpenFolderDialog"}, {0x7, "StartEventReceive"}, {0x8, "StopEventReceive"},
        {0x9, "PlaySystemSound"}, {0xa, "ShowLocalTIme"}, {0xb, "EnableCPUDetection"}, {0xc, "DisableCPUDetection"},
        {0xd, "SetCPULimit"}, {0xe, "SearchEvent"}, {0xf, "ConvertVideo"}, {0x10, "GetAudioTokenStatus"},
        {0x11, "InitJoystick"}, {0x12, "ExInitJoystick"}, {0x13, "CheckFolderPath"}, {0x14, "StopConvert"},
        {0x15, "SearchSystemLog"}, {0x16, "StopSearchEvent"}, {0x17, "StopSearchSystemLog"}, {0x18, "isExistsFile"},
        {0x19, "WriteSystemLog"}, {0x1a, "StopWriteSystemLog"}, {0x1b, "UTCToDateString"}, {0x1c, "DateStringToUTC"},
        {0x1d, "EnableDaylightSaving"}, {0x1e, "CreateFolder"}, {0x1f, "UploadImage"}, {0x20, "MultiSearchEvent"},
        {0x21, "AddAudioTransferSource"}, {0x22, "StartAudioTransfer"}, {0x23, "StopAudioTransfer"},
        {0x24, "StopAllAudioTransfer"}, {0x25, "GetNearTime"}, {0x26, "OSVersion"}, {0x27, "ReadRegistry"},
        {0x28, "PlayLocalSound"}, {0x29, "SystemBackup"}, {0x2a, "SystemRestore"}, {0x2b, "OpenExplorer"},
        {0x2c, "StartEventReceive2"}, {0x2d, "ConvertVideo2"}, {0x2e, "WriteSystemLog2"}, {0x2f, "DecodeBase64"},
        {0x30, "EncodeBase64"}, {0x31, "SendImage"}, {0x32, "AsyncSendURLCommand"}, {0x33, "ConvertVideo3"},
        {0x34, "PlayAudioFile"}, {0x35, "ConvertVideo4"}, {0x36, "ConvertVideo5"}, {0x37, "SearchDevice"},
        {0x38, "StopSearchDevice"}, {0x39, "SearchEvent2"}, {0x3a, "MultiSearchEvent2"}, {0x3b, "UTCToDateString2"},
        {0x3c, "SnapshotFile"}, {0x3d, "SnapshotBuffer"}, {0x3e, "ReadRegedit"}, {0x3f, "ConvertVideo6"},
    };
    // Equal counts close the check in the other direction: the loop below would not notice a
    // member added to the control's table without a row here, but the size does.
    ASSERT_EQ(korvane::BrimselMembers().size(), std::size(kRows));
    for (const Row& row : kRows) {
        DISPID id = 0;
        EXPECT_EQ(control->GetIDOfName(row.name, &id), S_OK) << row.name;
        EXPECT_EQ(id, row.id) << row.name;
    }
    DISPID id = 0;
    EXPECT_EQ(control->GetIDOfName("isexistsfile", &id), S_OK);  // scripts ignore case
    // A name outside the table must be refused with this code rather than answered with some id,
    // since a host goes on to invoke whatever id it is given.
    EXPECT_EQ(control->GetIDOfName("NoSuchMember", &id), DISP_E_UNKNOWNNAME);
}

TEST_F(BrimselTest, ParameterCountsHold) {
    struct Row {
        const char* name;
        size_t parameters;  // without the trailing output
    };
    // A call one argument short never reaches the member.
    static constexpr Row kRows[] = {
        {"PlayAudioFile", 4}, {"ReadRegedit", 3}, {"ConvertVideo", 9}, {"ConvertVideo2", 10},
        {"ConvertVideo3", 12}, {"ConvertVideo5", 18}, {"ConvertVideo6", 12}, {"AddAudioTransferSource", 7},
        {"UTCToDateString", 4}, {"SearchDevice", 4}, {"SystemBackup", 6}, {"WriteXmlFile", 3},
        {"OpenFileDialog", 4},
    };
    // One argument is left off and the rest are the number 1, whatever type the member wants:
    // ConvertVideo5 takes 18 and is called with 17. The answer has to be the count error, not a
    // complaint about a type, and the members that open dialogs or start conversions do not run.
    for (const Row& row : kRows)
        EXPECT_EQ(TryCall(row.name, std::vector<Variant>(row.parameters - 1, Variant::FromLong(1))),
                  DISP_E_BADPARAMCOUNT)
            << row.name;
    // An unsigned 16-bit argument refuses what does not fit.
    EXPECT_EQ(TryCall("OpenFileDialog", {Variant::FromLong(65536), Variant::FromText(""), Variant::FromText(""),
                                         Variant::FromText("")}),
              DISP_E_OVERFLOW);
}

TEST_F(BrimselTest, FileAndSearchMembersReachTheirFeatures) {
    // A file written through the table reads back through it; a missing one
    // leaves the output unset (S_FALSE).
    const std::string dir = folder.path + "/notes";
    // The steps build on each other: this folder is where the next call writes a.xml, which the
    // two calls after it look for and read. A failure here makes the later expectations fail too.
    EXPECT_EQ(Call("CreateFolder", {Variant::FromText(dir)}).Text(), "success");
    EXPECT_EQ(Call("WriteXmlFile", {Variant::FromText(dir), Variant::FromText("a.xml"), Variant::FromText("<a>1</a>")})
                  .Text(),
              "success");
    // The answer is the text "1", not a number or a boolean, so a page that compares it must
    // compare text.
    EXPECT_EQ(Call("isExistsFile", {Variant::FromText(dir + "/a.xml")}).Text(), "1");
    EXPECT_EQ(Call("ReadXMLFile", {Variant::FromText(dir + "/a.xml")}).Text(), "<a>1</a>");
    // Starts out empty and must still be empty after the call. With S_FALSE beside it, a page can
    // tell a missing file from one whose text is empty.
    Variant unset;
    EXPECT_EQ(TryCall("ReadXMLFile", {Variant::FromText(dir + "/none.xml")}, &unset), S_FALSE);
    EXPECT_TRUE(unset.IsEmpty());
    // A stop of the multi-server search is confirmed by its event.
    const size_t before = recorder.events.size();
    // The event count is taken before this call, so that an event fired while the call is still
    // running is counted, and one from earlier in the test is not.
    Call("StopSearchEvent");
    EXPECT_TRUE(ServeUntil([&] { return Count(EventId(Note::StopSearchEvent), before) > 0; }));
}

// Events are numbered from 1 to 19. Samples at the start, middle and end catch a shifted list, and
// 20, one past the last, must give an empty name instead of reading beyond it.
TEST_F(BrimselTest, EventsCarryTheirNamesForHosts) {
    void* raw = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IControlInfo, &raw), S_OK);
    auto* info = static_cast<IControlInfo*>(raw);
    EXPECT_EQ(info->EventName(1), "OnEventReceive");
    EXPECT_EQ(info->EventName(10), "OnEventTimeZone");
    EXPECT_EQ(info->EventName(19), "OnEventSnapshotBuffer");
    EXPECT_EQ(info->EventName(20), "");
    Guid id;
    EXPECT_EQ(info->GetClassID(&id), S_OK);
    EXPECT_EQ(id, korvane::CLSID_Brimsel);
    // QueryInterface handed out a reference of its own, so it is given back here; otherwise the
    // control would outlive the harness's release of it.
    info->Release();
}

// Each note sent by a worker fires its event on the page's thread, with the
// arguments its row of the message table gives.
TEST_F(BrimselTest, WorkerNotesBecomeEventsOnThePageThread) {
    // A note carries one text and one number. An event that needs two numbers gets them packed
    // into that one, and the arguments column shows how they are taken apart.
    struct Row {
        Note note;
        std::string text;
        intptr_t number;
        DISPID event;
        std::vector<Variant> arguments;
    };
    // The halves do not leave in one common order. PtzChanged packs at 16 bits, (7 << 16) | 250 =
    // 459002, and passes the high part first: 7, then 250. SendImage and SnapshotFile pack at 32
    // bits and pass the low part first: (2 << 32) | 5 gives 5, then 2. The shift by 32 needs a
    // 64-bit intptr_t. The 65535 row shows that the largest 16-bit index arrives positive, not as
    // -1.
    const std::vector<Row> rows = {
        {Note::Cpu, "1", 0, 2, {Variant::FromText("1")}},
        {Note::Search, "{\"data\":[]}", 0, 3, {Variant::FromText("{\"data\":[]}")}},
        {Note::Ready, "", 3, 5, {Variant::FromLong(3)}},
        {Note::PtzChanged, "PAN", (7 << 16) | 250, 7,
         {Variant::FromText("PAN"), Variant::FromLong(7), Variant::FromLong(250)}},
        {Note::SendImage, "img", (intptr_t(2) << 32) | 5, 12,
         {Variant::FromText("img"), Variant::FromLong(5), Variant::FromLong(2)}},
        {Note::AudioTransferFail, "", 12, 13, {Variant::FromLong(12)}},
        {Note::UrlCommandReceive, "line1\r\nline2", 65535, 15,
         {Variant::FromLong(65535), Variant::FromText("line1\r\nline2")}},
        {Note::StopSearchEvent, "", 0, 16, {}},
        {Note::SnapshotFile, "/tmp/a.jpg", (intptr_t(1) << 32) | 4, 18,
         {Variant::FromLong(4), Variant::FromLong(1), Variant::FromText("/tmp/a.jpg")}},
    };
    // Atomic because the worker sets it while the page's thread polls it from inside ServeUntil.
    std::atomic<bool> sent{false};
    std::thread worker([&] {
        for (const Row& row : rows) EXPECT_TRUE(control->EventPath().Send(row.note, row.text, row.number));
        sent = true;
    });
    // Serving has to come before the join. Send holds the worker until the page's thread has
    // handled the note, so joining first would leave the two threads waiting for each other.
    EXPECT_TRUE(ServeUntil([&] { return sent.load(); }));
    worker.join();
    // No further wait is needed: a Send returns after its event has been handled, so once the
    // worker is done the recorder holds the events complete and in the order of the rows.
    ASSERT_EQ(recorder.events.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(recorder.events[i].id, rows[i].event) << i;
        EXPECT_EQ(recorder.events[i].arguments, rows[i].arguments) << i;
        EXPECT_EQ(recorder.events[i].thread, std::this_thread::get_id()) << i;
    }
}

// Nothing pending: the event-reception note fires nothing.
TEST_F(BrimselTest, AReceptionNoteWithoutMessagesFiresNothing) {
    // Sent from the page's own thread, so the note is handled within this call and the recorder
    // can be checked at once, without serving.
    control->EventPath().Send(Note::EventReceive, "", 0);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(BrimselTest, ClaimsSafetyForUntrustedCallersOnly) {
    void* raw = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IObjectSafety, &raw), S_OK);
    auto* safety = static_cast<IObjectSafety*>(raw);
    uint32_t supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    EXPECT_EQ(enabled, INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    // The first number is the mask of options to change, the second their new values. Asking for
    // the one option the control claims succeeds.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                                INTERFACESAFE_FOR_UNTRUSTED_CALLER),
              S_OK);
    // The data option is outside what the control supports, so asking for it must fail rather than
    // be quietly accepted.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                                INTERFACESAFE_FOR_UNTRUSTED_DATA),
              E_FAIL);
    // The options are kept per interface, and the control does not offer IClassFactory, so the
    // query is refused for it.
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
    safety->Release();
}

TEST(BrimselTaskIndexes, CountPerKindAndWrapToOne) {
    korvane::CTaskIndexes indexes;
    using korvane::TaskKind;
    // 2047 bytes is the longest text that still gets an index; one byte more, tried below, is
    // refused.
    const std::string url(2047, 'a');
    EXPECT_EQ(indexes.Next(TaskKind::UrlCommand, url), 1);
    EXPECT_EQ(indexes.Next(TaskKind::UrlCommand, url), 2);
    EXPECT_EQ(indexes.Next(TaskKind::SearchDevice, url), 1);  // kinds count apart
    EXPECT_EQ(indexes.Next(TaskKind::UrlCommand, url + "a"), 0);  // 2048 bytes start nothing
    // Gives 3, not 4: the refused call returned 0 without using up an index.
    EXPECT_EQ(indexes.Next(TaskKind::UrlCommand, url), 3);
    // Sets the last index given out, not the next one, so the next call returns 65535 and the one
    // after it wraps. The wrap goes to 1 because 0 already means that nothing was started.
    indexes.SetLast(TaskKind::SnapshotFile, 65534);
    EXPECT_EQ(indexes.Next(TaskKind::SnapshotFile, url), 65535);
    EXPECT_EQ(indexes.Next(TaskKind::SnapshotFile, url), 1);
}

TEST(BrimselJobQueue, PopWaitsForAPushAndGivesUpWithoutOne) {
    // The number is how long Pop waits for a job, in milliseconds. An empty queue costs the caller
    // that long and then yields null, so a worker looping on Pop must check for null.
    korvane::CJobQueue<int> queue(200);
    EXPECT_EQ(queue.Pop(), nullptr);  // nothing within the wait
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.Push(std::make_unique<int>(7));
    });
    korvane::CJobQueue<int> slow(60000);
    std::thread slowPusher([&] { slow.Push(std::make_unique<int>(8)); });
    // The push may land before Pop starts waiting or during the wait, depending on which thread
    // runs first. Both must return the job; a wake-up lost in either case would show as a null
    // after a minute.
    auto got = slow.Pop();  // woken by the push, not by the end of a minute
    slowPusher.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 8);
    pusher.join();
    // The join above makes sure 7 is already queued, so 9 is behind it and the two pops below
    // prove first in, first out.
    queue.Push(std::make_unique<int>(9));
    auto first = queue.Pop();
    auto second = queue.Pop();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, 7);
    EXPECT_EQ(*second, 9);
    // The two pops emptied the queue, so this job is the one thing Clear has to drop.
    queue.Push(std::make_unique<int>(1));
    queue.Clear();
    EXPECT_TRUE(queue.Empty());
}

// A worker blocked in its send to the window when the page lets the control
// go: the destructor serves the window while it waits, so both finish, and
// nothing is fired once the control closes.
TEST(BrimselLifetime, DestroyingTheControlWhileAWorkerWaitsOnItsWindowEnds) {
    testing_support::TestFolder folder;
    // Finds a port with no listener: the address keeps port 0, so bind lets the system choose a
    // free one, getsockname reads it back, and closing the socket leaves it refusing connections.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);  // nothing listens there: the first run fails and sends its loss at once
    CBrimsel* control = CBrimsel::Create();
    ASSERT_NE(control, nullptr);
    // Declared after the control but destroyed after the control's release below, so the
    // connection never points at a recorder that is gone.
    viewer_testing::EventRecorder recorder;
    void* raw = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IConnectionPoint, &raw), S_OK);
    auto* point = static_cast<IConnectionPoint*>(raw);
    uint32_t cookie = 0;
    point->Advise(&recorder, &cookie);
    // Gives back the reference QueryInterface added. Were it kept, the release further down would
    // not be the last one and the destructor would not run.
    point->Release();
    const Variant arguments[] = {Variant::FromText("127.0.0.1"), Variant::FromLong(ntohs(address.sin_port)),
                                 Variant::FromText(""), Variant::FromText("")};
    DISPID id = 0;
    ASSERT_EQ(control->GetIDOfName("StartEventReceive", &id), S_OK);
    Variant result;
    ASSERT_EQ(control->Invoke(id, Method, arguments, &result), S_OK);
    // A plain sleep, not ServeUntil: serving the window here would let the worker's send finish,
    // and the case under test would not arise.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the worker now waits on the window
    control->Release();
    // The loss was sent before the release, yet it must not reach the recorder: the destructor
    // lets the waiting send go without firing its event.
    EXPECT_TRUE(recorder.events.empty());
}

// A page that stops receiving from inside the event: the worker that sent
// it still waits for the handler, so the stop cannot wait for it there; it
// ends once the handler has returned, and nothing more is delivered.
TEST_F(BrimselTest, StoppingFromInsideTheEventEndsReceiving) {
    // A port nobody listens on, found as in the previous test, so that each connection attempt
    // fails and reports a loss.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    // Runs inside the event, on the page's thread. A stop that joined the worker here would never
    // return, since the worker is waiting for this very handler.
    recorder.then = [this](DISPID id) {
        if (id == korvane::EventId(Note::EventReceive)) control->StopEventReceive();
    };
    Call("StartEventReceive", {Variant::FromText("127.0.0.1"), Variant::FromLong(ntohs(address.sin_port)),
                               Variant::FromText(""), Variant::FromText("")});
    ASSERT_TRUE(ServeUntil([&] { return !recorder.events.empty(); }));
    // Cleared so that the second start's event, awaited at the end, is not answered with another
    // stop.
    recorder.then = nullptr;
    // Served a while longer: the reconnect's losses (every 5 s) never come.
    ServeUntil([] { return false; }, 6000);
    // The 6 seconds served span one 5-second reconnect interval, so a worker that had survived the
    // stop would have added a second event by now.
    EXPECT_EQ(recorder.events.size(), 1u);
    // And a new start runs again.
    Call("StartEventReceive", {Variant::FromText("127.0.0.1"), Variant::FromLong(ntohs(address.sin_port)),
                               Variant::FromText(""), Variant::FromText("")});
    // Two is the one event from before the stop plus the first loss of the new start.
    EXPECT_TRUE(ServeUntil([&] { return recorder.events.size() == 2; }));
}

// Puts the registry's contents into a failure message. A file that cannot be opened gives an empty
// text.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(BrimselRegistration, WritesTheScriptsEntriesAndRemovesAllOfThem) {
    testing_support::TestFolder folder;
    // Kept in a file in the test's folder, so registering here does not touch the registry that
    // hosts on this machine use.
    platform::Registry registry(folder.path + "/registry.xml");
    const std::string library = "/opt/dorivan/lib/libkorvane.so";
    ASSERT_EQ(korvane::RegisterKorvane(registry, library), S_OK);
    struct Row {
        const char* key;
        const char* name;
        const char* value;
    };
    // An empty name stands for the key's own default value. An empty value is still an entry that
    // has to be there, as for Programmable, Control and Insertable.
    static constexpr Row kRows[] = {
        {"HKCR\\Korvanex.Brimsel.1", "", "Korvanex Control"},
        {"HKCR\\Korvanex.Brimsel.1\\CLSID", "", "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"},
        {"HKCR\\Korvanex.Brimsel", "", "Korvanex Control"},
        {"HKCR\\Korvanex.Brimsel\\CLSID", "", "{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}"},
        {"HKCR\\Korvanex.Brimsel\\CurVer", "", "Korvanex.Brimsel.1"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}", "", "Korvanex Control"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}", "AppID", "{E8C25B07-3D91-4A6F-B2D4-7F1093CE5A68}"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\ProgID", "", "Korvanex.Brimsel.1"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\VersionIndependentProgID", "", "Korvanex.Brimsel"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\Programmable", "", ""},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\Control", "", ""},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\Insertable", "", ""},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\InprocServer32", "", "/opt/dorivan/lib/libkorvane.so"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\InprocServer32", "ThreadingModel", "Apartment"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\ToolboxBitmap32", "",
         "/opt/dorivan/lib/libkorvane.so, 103"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\MiscStatus", "", "0"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\MiscStatus\\1", "", "131473"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\TypeLib", "", "{4D7B2E91-C8A3-4A56-B0F4-1E63D9A7C528}"},
        {"HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}\\Version", "", "1.0"},
        {"HKCR\\AppID\\{E8C25B07-3D91-4A6F-B2D4-7F1093CE5A68}", "", "Korvane"},
        {"HKCR\\AppID\\libkorvane.so", "AppID", "{E8C25B07-3D91-4A6F-B2D4-7F1093CE5A68}"},
        {"HKCR\\CLSID\\{7F2A6D19-8C5E-4B31-A9D4-03E7B5C18F62}", "", "CompReg Class"},
        {"HKCR\\CLSID\\{7F2A6D19-8C5E-4B31-A9D4-03E7B5C18F62}\\InprocServer32", "ThreadingModel", "Apartment"},
        {"HKCR\\CLSID\\{7F2A6D19-8C5E-4B31-A9D4-03E7B5C18F62}\\TypeLib", "", "{8B4E1C7A-F293-4D68-B5A0-2C91E6D73F85}"},
    };
    // ReadString gives an optional, so a missing entry does not equal an empty one: the rows with
    // an empty value fail too if their key was not written.
    for (const Row& row : kRows) EXPECT_EQ(registry.ReadString(row.key, row.name), row.value) << row.key;

    // A second registration leaves one set of entries, not two.
    ASSERT_EQ(korvane::RegisterKorvane(registry, library), S_OK);
    // One removal has to undo both registrations, so entries must be overwritten the second time,
    // not counted or added again.
    ASSERT_EQ(korvane::UnregisterKorvane(registry, library), S_OK);
    for (const Row& row : kRows) EXPECT_FALSE(registry.ReadString(row.key, row.name)) << row.key;
    // Reading values cannot show that a key was left behind empty. This registry held nothing
    // before, so even parents such as HKCR\CLSID must be gone.
    for (const char* key : {"HKCR\\Korvanex.Brimsel", "HKCR\\Korvanex.Brimsel.1", "HKCR\\CLSID",
                            "HKCR\\TypeLib", "HKCR\\AppID\\libkorvane.so"})
        EXPECT_FALSE(registry.HasKey(key)) << key << "\n" << FileText(registry.Path());
}

}  // namespace

namespace {

// The library as hosts load it: four entry points, the writer functions and
// the integrity mark's functions, nothing else, its own registration, and the
// unload count following the objects it made.
TEST(BrimselLibrary, HostsSeeTheEntryPointsAndWriterFunctionsAndRegister) {
    testing_support::TestFolder folder;
    const std::string path = std::string(DORIVAN_BINARY_DIR) + "/lib/libkorvane.so";
    // Lists the functions the library defines and exports. LC_ALL=C sorts by byte value, which
    // keeps the order below the same under any locale.
    const std::string exported = testing_support::RunCommand(
        "nm -D --defined-only " + path + " | awk '$2 == \"T\" {print $3}' | LC_ALL=C sort");
    // Compared as one text, so an extra export fails just as a missing one does.
    EXPECT_EQ(exported,
              "DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n"
              "QAVICreate\nQAVICreateW\nQAVIEnableFishEye\nQAVIEnableWatermarking\nQAVIFilterNoVideo\n"
              "QAVIGetFileEndTime\nQAVIGetFileStartTime\nQAVIGetLastErrorCode\nQAVIGetTotalFrameSize\n"
              "QAVIRelease\nQAVISetFishEyeCircle\nQAVISetFishEyeImageWithPercent\nQAVISetFishEyeMode\n"
              "QAVISetFishEyeModule\nQAVISetFishEyeMoveTo\nQAVISetFishEyePTZMoveTo\n"
              "QAVISetFishEyeRotationAngle\nQAVISetFrameTimeCallBack\nQAVISetOSDStringW\nQAVISetStartTime\n"
              "QAVIUseFishEyePT\nQAVIWriteData\n"
              "WatermarkingCloseInterface\nWatermarkingEmbedding\nWatermarkingJudgement\n"
              "WatermarkingOpenInterface\nWatermarkingRelease\n");

    platform::SharedLibrary library;
    ASSERT_TRUE(library.Load(path)) << library.Error();
    auto registerServer = library.Find<HRESULT (*)()>("DllRegisterServer");
    auto unregisterServer = library.Find<HRESULT (*)()>("DllUnregisterServer");
    auto getClassObject = library.Find<HRESULT (*)(const Guid*, const Guid*, void**)>("DllGetClassObject");
    auto canUnload = library.Find<HRESULT (*)()>("DllCanUnloadNow");
    ASSERT_TRUE(registerServer && unregisterServer && getClassObject && canUnload);

    ASSERT_EQ(registerServer(), S_OK);
    // Opened without a path, so it is the registry the library itself wrote to. The library has to
    // find its own location; the expected path is made canonical because the build directory may
    // be reached through a symbolic link.
    platform::Registry registry;
    const std::string clsid = "HKCR\\CLSID\\{1E6C8B3F-D4A7-4953-B28E-6F0D2A91C7B4}";
    EXPECT_EQ(registry.ReadString(clsid + "\\InprocServer32", ""), std::filesystem::canonical(path).string());
    // Undone before the object checks, so an assertion failing further down does not leave the
    // class registered.
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(registry.HasKey(clsid));

    void* raw = nullptr;
    ASSERT_EQ(getClassObject(&korvane::CLSID_Brimsel, &IID_IClassFactory, &raw), S_OK);
    auto* factory = static_cast<IClassFactory*>(raw);
    // The factory alone must keep the library loaded: unloading it now would leave the pointer
    // held here aimed at code that is gone.
    EXPECT_EQ(canUnload(), S_FALSE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &raw), S_OK);
    // Released before the next unload check, so that the S_FALSE there is owed to the created
    // control and not to the factory.
    factory->Release();
    auto* made = static_cast<IDispatch*>(raw);
    DISPID id = 0;
    EXPECT_EQ(made->GetIDOfName("StartEventReceive2", &id), S_OK);
    EXPECT_EQ(id, 0x2c);
    EXPECT_EQ(canUnload(), S_FALSE);
    made->Release();
    EXPECT_EQ(canUnload(), S_OK);
    // An interface id is not a class id, so it must be refused even though it belongs to this same
    // control.
    EXPECT_EQ(getClassObject(&korvane::IID_IBrimsel, &IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
