// The system, Base64 and time members through the control as a page calls
// them, and the CPU watchdog's life in the control: its events on the page's
// thread, DisableCPUDetection, StopEventReceive with an event channel open
// (which ends it) and without one (which leaves it), and the control's close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/registry/Registry.h"
#include "tests/support/TestFolder.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::EventId;
using korvane::Note;

// Calls the control's members by name, as a script on the page would, and checks results, output
// variants and fired events. ServeUntil lets the test act as the page's thread while it waits, so
// that the watchdog's events can arrive and be counted. The watchdog tests start it with a limit
// that fires at every check, wait until it is seen to run, and then stop it in different ways.
// Event counts add up over a test, so later steps measure from a count taken just before them.
class SystemMembers : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    static Variant Text(const std::string& text) { return Variant::FromText(text); }
    static Variant Long(int32_t n) { return Variant::FromLong(n); }
    size_t CpuEvents() const { return Count(EventId(Note::Cpu)); }

    testing_support::TestFolder folder;
};

TEST_F(SystemMembers, VersionAndSystemNameIgnoreAPut) {
    const std::string version = Get("Version").Text();
    const std::string system = Get("OSVersion").Text();
    EXPECT_EQ(version, "1.0.0.0");
    EXPECT_FALSE(system.empty());
    Set("Version", Text("9.9.9.9"));
    Set("OSVersion", Text("Other"));
    EXPECT_EQ(Get("Version").Text(), version);
    EXPECT_EQ(Get("OSVersion").Text(), system);
}

TEST_F(SystemMembers, RegistryReadsLeaveOutputsAsThePageExpects) {
    const std::string registry = std::getenv("DORIVAN_REGISTRY");
    std::filesystem::create_directories(std::filesystem::path(registry).parent_path());
    // The stream is a temporary, so the text is written and the file closed by the end of this
    // statement, before the first read.
    std::ofstream(registry) << "<Registry><Key name=\"HKLM\\SOFTWARE\\Maker\"><Value name=\"Path\" type=\"REG_SZ\">"
                               "/opt/maker</Value><Value name=\"Level\" type=\"REG_DWORD\">300</Value></Key></Registry>";
    EXPECT_EQ(Call("ReadRegistry", {Text("SOFTWARE\\Maker"), Text("Path")}).Text(), "/opt/maker");
    Variant unset;
    // A missing key is no error: the call succeeds, leaves the output as it was and adds no key to
    // the store.
    EXPECT_EQ(TryCall("ReadRegistry", {Text("SOFTWARE\\Maker\\Missing"), Text("Path")}, &unset), S_OK);
    EXPECT_TRUE(unset.IsEmpty());
    EXPECT_FALSE(platform::Registry(registry).HasKey("HKLM\\SOFTWARE\\Maker\\Missing"));
    // The third argument decides the outcome: with 4 the number comes back as text, with 5 the
    // same value is refused with S_FALSE and the text NULL.
    EXPECT_EQ(Call("ReadRegedit", {Text("SOFTWARE\\Maker"), Text("Level"), Long(4)}).Text(), "300");
    Variant refused;
    EXPECT_EQ(TryCall("ReadRegedit", {Text("SOFTWARE\\Maker"), Text("Level"), Long(5)}, &refused), S_FALSE);
    EXPECT_EQ(refused.Text(), "NULL");
}

TEST_F(SystemMembers, Base64AndTimes) {
    Variant unset;
    // Empty input succeeds without touching the output, which is why one variant can serve both
    // calls.
    EXPECT_EQ(TryCall("EncodeBase64", {Text("")}, &unset), S_OK);
    EXPECT_TRUE(unset.IsEmpty());
    EXPECT_EQ(TryCall("DecodeBase64", {Text("")}, &unset), S_OK);
    EXPECT_TRUE(unset.IsEmpty());
    const std::string stored = Call("EncodeBase64", {Text("p&w")}).Text();
    EXPECT_EQ(Call("DecodeBase64", {Text(stored)}).Text(), "p&w");
    EXPECT_EQ(Call("DecodeBase64", {Text("QbTzWrNs")}).Text(), "a");

    // Zero seconds is midnight UTC on 1 January 1970, and the expected text lies eight hours
    // before it.
    EXPECT_EQ(Call("UTCToDateString", {Variant::FromULong(0), Long(1), Long(0), Variant::FromShort(1)}).Text(),
              "1969-12-31 16:00:00");
    EXPECT_EQ(Call("UTCToDateString", {Variant::FromULong(0), Long(1), Long(0), Variant::FromShort(3)}).Text(), "");
    // The leading space and the trailing letter are ignored. 86400 seconds is one day, so eight
    // hours back from 2 January gives 16:00 on the 1st.
    EXPECT_EQ(Call("UTCToDateString2", {Text(" 86400x"), Long(1), Long(0), Variant::FromShort(1)}).Text(),
              "1970-01-01 16:00:00");
    // The value for an empty date is -1 seen as an unsigned 32-bit number.
    EXPECT_EQ(Call("DateStringToUTC", {Text(""), Long(0), Long(1)}).Text(), "4294967295");
}

TEST_F(SystemMembers, TheWatchdogFiresOnThePageThreadUntilDisabled) {
    Call("EnableCPUDetection", {Variant::FromShort(0), Variant::FromShort(0)});  // a limit of 0: every check
    ASSERT_TRUE(ServeUntil([&] { return CpuEvents() >= 2; }));
    for (const auto& e : Fired(EventId(Note::Cpu))) {
        ASSERT_EQ(e.arguments.size(), 1u);
        EXPECT_EQ(e.arguments[0].Text(), "1");
    }
    Call("DisableCPUDetection");
    EXPECT_TRUE(ServeUntil([&] { return !control->CpuDetectionRunning(); }));
    // Enabled again, it runs again.
    const size_t before = CpuEvents();
    Call("EnableCPUDetection", {Variant::FromShort(0), Variant::FromShort(0)});
    EXPECT_TRUE(ServeUntil([&] { return CpuEvents() >= before + 2; }));
}

// Binding with port 0 has the system choose a free port; getsockname reads it and close gives it
// up, so a connection there should find no listener.
uint16_t ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

TEST_F(SystemMembers, StopEventReceiveEndsTheWatchdogOnlyWithAChannelOpen) {
    Call("EnableCPUDetection", {Variant::FromShort(0), Variant::FromShort(0)});
    ASSERT_TRUE(ServeUntil([&] { return CpuEvents() >= 1; }));

    // No channel: the watchdog goes on.
    Call("StopEventReceive");
    size_t before = CpuEvents();
    EXPECT_TRUE(ServeUntil([&] { return CpuEvents() >= before + 2; }));
    EXPECT_TRUE(control->CpuDetectionRunning());

    // A channel (to a server that is not there: it keeps trying) and its stop.
    Call("StartEventReceive", {Text("127.0.0.1"), Long(ClosedPort()), Text(""), Text("")});
    // Shows that the watchdog still runs after the channel is opened, so its end below comes from
    // the stop.
    before = CpuEvents();
    ASSERT_TRUE(ServeUntil([&] { return CpuEvents() >= before + 1; }));
    Call("StopEventReceive");
    EXPECT_TRUE(ServeUntil([&] { return !control->CpuDetectionRunning(); }));
}

TEST_F(SystemMembers, ClosingTheControlEndsTheWatchdog) {
    Call("EnableCPUDetection", {Variant::FromShort(0), Variant::FromShort(0)});
    ASSERT_TRUE(ServeUntil([&] { return CpuEvents() >= 1; }));
    // Google Test calls TearDown again after the body, so the harness's version has to bear a
    // second call with the control already gone.
    TearDown();  // releases the control while its worker sends
    EXPECT_EQ(control, nullptr);
}

}  // namespace
