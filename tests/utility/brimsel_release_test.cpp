// The utility control released by its page while its requests, searches
// and system log wait on servers that never finish
// (tests/support/hostile_http.py, tests/utility/peers/stalling_server.py),
// and the control's file names: the release returns within seconds and
// fires nothing; the system log export resolves a relative name under the
// current drive's root as every file member does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/Paths.h"
#include "tests/support/TestFolder.h"
#include "tests/utility/devices_support.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::EventId;
using korvane::Note;

class BrimselReleaseTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    Variant Text(const std::string& text) { return Variant::FromText(text); }
    // How long the page took to let the control go.
    std::chrono::steady_clock::duration TimedLetGo() {
        const auto start = std::chrono::steady_clock::now();
        LetGo();
        return std::chrono::steady_clock::now() - start;
    }
    testing_support::TestFolder folder;
};

TEST_F(BrimselReleaseTest, ReleaseReturnsWithinSecondsWhateverTheServersDo) {
    devices_test::PeerServer hostile;
    ASSERT_TRUE(hostile.Start(devices_test::kHostile, {}, 150));
    devices_test::PeerServer silent;  // answers nothing to the upload's post
    ASSERT_TRUE(silent.Start(devices_test::kHostile, {"silent"}, 150));
    const std::vector<std::string> commands = {"/endless500", "/drip", "/silent", "/endless401"};
    for (const std::string& p : commands)
        EXPECT_GT(CallLong("AsyncSendURLCommand", {Text(hostile.Url(p)), Text("op"), Text("pw")}), 0);
    EXPECT_GT(CallLong("SnapshotBuffer", {Text(hostile.Url("/silent?s")), Text(""), Text(""), Variant::FromLong(0)}),
              0);
    Call("GetNearTime", {Variant::FromLong(1), Text(hostile.Url("/silent?n")), Text(""), Text("")});
    EXPECT_EQ(Call("CreateFolder", {Text("C:\\maps")}).Text(), "success");
    devices_test::WriteAll(platform::MapDrivePath("C:\\maps\\floor.jpg"), devices_test::Picture());
    Call("UploadImage", {Text("127.0.0.1"), Variant::FromLong(silent.port), Text("op"), Text("pw"),
                         Text("C:\\maps\\floor.jpg")});
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        const std::vector<std::string> log = hostile.Requests();
        for (const std::string& p : commands)
            if (devices_test::RequestsOf(log, p) == 0) return false;
        return devices_test::RequestsOf(log, "/silent?s") > 0 && devices_test::RequestsOf(log, "/silent?n") > 0 &&
               devices_test::RequestsOf(silent.Requests(), "/Media/Map/uploadimage") > 0;
    }));

    // Well under the URL commands' 60 s time-out: their stop flags ended them.
    EXPECT_LT(TimedLetGo(), std::chrono::seconds(30));
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        const std::vector<std::string> log = hostile.Requests();
        for (const std::string& p : commands)
            if (devices_test::GoneOf(log, p).count == 0) return false;
        return true;
    }));
}

// The page goes while event searches and the system log read answers that
// drip in a byte a second, or wait on a server that answers nothing
// (tests/utility/peers/stalling_server.py, whose drips end by themselves
// after 90 seconds): the release returns at once, fires nothing, and every
// connection is let go.
TEST_F(BrimselReleaseTest, ReleaseEndsSearchesAndTheSystemLogWhateverTheServersDo) {
    devices_test::PeerServer stalling;
    ASSERT_TRUE(stalling.Start("stalling_server.py", {}, 200));
    const std::vector<std::string> paths = {"/dripxml?for=90&single", "/dripparts?for=90&multi",
                                            "/silent?for=90&multi2", "/driplog?for=90&log",
                                            "/driplog?for=90&export"};
    Call("SearchEvent", {Text(stalling.Url(paths[0])), Text("op"), Text("pw")});
    Call("MultiSearchEvent", {Text("N1"), Text(stalling.Url(paths[1])), Text("op"), Text("pw")});
    Call("MultiSearchEvent2", {Text("N2"), Text(stalling.Url(paths[2])), Text("op"), Text("pw")});
    Call("SearchSystemLog", {Text(stalling.Url(paths[3])), Text("op"), Text("pw")});
    Call("WriteSystemLog", {Text(stalling.Url(paths[4])), Text("op"), Text("pw"), Text("C:\\stall.csv")});
    auto logged = [&](const std::string& event, const std::string& path) {
        for (const std::string& line : stalling.Requests())
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos &&
                line.find("\"path\": \"" + path + "\"") != std::string::npos)
                return true;
        return false;
    };
    // Each request in and each drip under way: every worker reads its answer.
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        for (const std::string& p : paths)
            if (!logged("request", p) || (p.rfind("/drip", 0) == 0 && !logged("dripping", p)))
                return false;
        return true;
    }));

    // Far below the drips' 90 seconds: only the stops can have ended them.
    EXPECT_LT(TimedLetGo(), std::chrono::seconds(30));
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        for (const std::string& p : paths)
            if (!logged("gone", p)) return false;
        return true;
    }));
}

// "logs\sys.csv" is C:\logs\sys.csv, where ReadXMLFile of the same name
// looks, not a file in the process's working folder.
TEST_F(BrimselReleaseTest, SystemLogExportResolvesARelativeNameUnderTheDriveRoot) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(devices_test::ClosedPort()) + "/log";
    const std::string working = std::filesystem::current_path().string();
    for (const char* member : {"WriteSystemLog", "WriteSystemLog2"}) {
        SCOPED_TRACE(member);
        const std::string name = std::string("logs\\") + member + ".csv";
        std::vector<Variant> arguments = {Text(closed), Text(""), Text(""), Text(name)};
        if (std::string(member) == "WriteSystemLog2") arguments.push_back(Text("NVR"));
        const size_t before = Count(EventId(Note::WriteSystemLog));
        Call(member, arguments);
        EXPECT_TRUE(std::filesystem::exists(platform::MapDrivePath("C:\\" + name)));
        EXPECT_FALSE(std::filesystem::exists(working + "/logs/" + member + ".csv"));
        Variant text;
        EXPECT_EQ(TryCall("ReadXMLFile", {Text(name)}, &text), S_OK);
        EXPECT_NE(text.Text().find("Type,Userid,Deviceid"), std::string::npos) << text.Text();
        ASSERT_TRUE(ServeUntil([&] { return Count(EventId(Note::WriteSystemLog)) > before; }, 60000));
    }
}

}  // namespace
