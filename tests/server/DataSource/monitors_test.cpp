// The screen data under a real X server: after a refresh, the screens are the
// monitors that RandR reports (one under Xvfb, two under Xorg's dummy driver
// split with xrandr --setmonitor).
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Monitors.h"
#include "server/DataSource/ScreenConfigDataSource.h"
#include "tests/support/XServer.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

using testing_support::Describe;
using testing_support::ListedMonitors;
using testing_support::MakeTwoMonitors;
using testing_support::StartDummyServer;
using testing_support::XServer;

namespace {

// The screens of the data source as monitor descriptions, in id order.
std::string ScreensAfterRefresh(const std::string& display, const fs::path& data) {
    ::setenv("DISPLAY", display.c_str(), 1);
    CScreenConfigDataSource source;
    source.LoadScreenConfig(data.string());
    // The tests that call this store no screens first, so what is listed afterwards comes from the
    // refresh.
    source.RefreshMonitors();
    pugi::xml_document list;
    source.GetScreenList(list);
    std::string out;
    int id = 0;
    for (pugi::xml_node screen : list.child("ScreenList").child("Screens").children("Screen")) {
        // Ids and sequence numbers must run 1, 2 and so on without a gap, in the order listed.
        ++id;
        EXPECT_EQ(screen.attribute("id").as_int(), id);
        EXPECT_EQ(screen.attribute("sequence").as_int(), id);
        EXPECT_STREQ(screen.attribute("status").value(), "1");
        EXPECT_STREQ(screen.attribute("enable").value(), "true");
        // One line per screen, in the same form as Describe gives, so the two strings can be
        // compared directly: name, the word primary if it applies, then the rectangle.
        out += std::string(screen.attribute("name").value()) +
               (std::string_view(screen.attribute("primary").value()) == "true" ? " primary " : " ") +
               screen.attribute("rect").value() + "\n";
    }
    return out;
}

// Each test starts with an empty DataSource folder, removed with its root afterwards.
class ScreenMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-screens");
        ASSERT_FALSE(root.empty());
        fs::create_directories(root / "DataSource");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
};

TEST_F(ScreenMonitors, OneScreenUnderXvfb) {
    XServer server("xvfb");
    if (!server.Start("Xvfb -screen 0 1600x900x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    // The server's own monitor list is the reference for the data source. Comparing that list with
    // a literal as well keeps two empty or equally wrong results from passing.
    const std::string expected = Describe(ListedMonitors(server.Display()));
    EXPECT_EQ(ScreensAfterRefresh(server.Display(), root / "DataSource"), expected);
    EXPECT_EQ(expected, "\\\\.\\DISPLAY1 0,0,1600,900\n");
}

TEST_F(ScreenMonitors, TwoScreensUnderXorgDummy) {
    XServer server("xorg");
    if (!StartDummyServer(server)) GTEST_SKIP() << "Xorg with the dummy driver did not start";
    // The split has to come before the monitors are listed and refreshed, or both would see the
    // server's earlier layout.
    ASSERT_TRUE(MakeTwoMonitors(server));
    const std::string expected = Describe(ListedMonitors(server.Display()));
    EXPECT_EQ(ScreensAfterRefresh(server.Display(), root / "DataSource"), expected);
    // A rectangle is left, top, right, bottom: the second monitor starts at 1920 and is 1920 wide,
    // so its right edge is 3840.
    EXPECT_EQ(expected, "\\\\.\\DISPLAY1 0,0,1920,1080\n\\\\.\\DISPLAY2 1920,0,3840,1080\n");
}

// The other tests set DISPLAY for the whole process, so it is cleared here to make the result
// independent of test order.
TEST_F(ScreenMonitors, NoDisplayLeavesEveryScreenOff) {
    ::unsetenv("DISPLAY");
    // The screen is stored as on and primary, so the values checked below must come from a change
    // and not from what was in the file.
    std::ofstream(root / "DataSource" / "ScreenConfig.xml")
        << "<ScreenConfig><Screens><Screen id=\"1\" status=\"1\" primary=\"true\"><Windows/></Screen></Screens></ScreenConfig>";
    CScreenConfigDataSource source;
    source.LoadScreenConfig((root / "DataSource").string());
    source.RefreshMonitors();
    pugi::xml_document list;
    source.GetScreenList(list);
    pugi::xml_node screen = list.child("ScreenList").child("Screens").child("Screen");
    EXPECT_STREQ(screen.attribute("status").value(), "0");
    EXPECT_STREQ(screen.attribute("primary").value(), "false");
    // The stored screen stays in the list, switched off, and no other is added.
    EXPECT_FALSE(screen.next_sibling());
}

}  // namespace
