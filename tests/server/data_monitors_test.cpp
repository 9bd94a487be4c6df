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

#include "platform/Monitors.h"
#include "server/DataSource/ScreenConfigDataSource.h"

namespace fs = std::filesystem;

namespace {

// Compares two views of the same X display: the screens that the data source lists after
// RefreshMonitors, and the monitors that xrandr prints. Both are flattened to one text line per
// monitor with name, primary mark and rectangle, so a plain string comparison covers their order
// too. A server has to be up, and split if two monitors are wanted, before either view is taken;
// if it does not start, the test is skipped. The last test works without a display and checks that
// a stored screen is switched off.
std::string Run(const std::string& command) {
    std::string out;
    // If the pipe can't be opened the result is empty, the same as for a command that prints
    // nothing.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// An X server of the test's own, on a display number it picks itself.
class XServer {
public:
    explicit XServer(const std::string& name) {
        char pattern[] = "/tmp/dorivan-x-XXXXXX";
        // An empty folder marks a failed mkdtemp; Start then refuses and the destructor removes
        // nothing.
        if (::mkdtemp(pattern) != nullptr) folder = pattern;
        (void)name;
    }
    ~XServer() {
        // Runs on a skip or a failed assertion as well, so the server is told to stop however the
        // test ends. An empty pid means that none was read.
        if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());
        // With an error code, remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    // `command` is completed with -displayfd; true once the server is up.
    bool Start(const std::string& command) {
        if (folder.empty()) return false;
        // With -displayfd the server picks a free display and writes its number to descriptor 3,
        // here display.txt. The ampersand lets the shell return at once, and $! saves the server's
        // process id for the liveness check and the final kill.
        const std::string line = "cd '" + folder.string() + "' && (" + command +
                                 " -displayfd 3 3>display.txt >server.out 2>&1 & echo $! > pid.txt)";
        if (std::system(line.c_str()) != 0) return false;
        // 300 rounds of 100 ms, so about 30 seconds at most.
        for (int i = 0; i < 300; ++i) {  // a generous start-up allowance, not a timing check
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pid.empty()) std::ifstream(folder / "pid.txt") >> pid;
            std::ifstream file(folder / "display.txt");
            std::string number;
            // getline hits end of file when the newline is still missing, and good() is then
            // false. A half-written number, such as the "1" of "12", is thus read again in the
            // next round.
            if (std::getline(file, number) && !number.empty() && file.good()) {
                display = ":" + number;
                return true;
            }
            // Signal 0 only asks whether the process exists. A server that has died ends the wait
            // early.
            if (!pid.empty() && std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) != 0) return false;
        }
        return false;
    }
    const fs::path& Folder() const { return folder; }
    const std::string& Display() const { return display; }

private:
    fs::path folder;
    std::string pid;
    std::string display;
};

// The virtual size of 3840 by 1080 leaves room for the two 1920 by 1080 monitors that
// MakeTwoMonitors lays side by side.
const char kDummyConfig[] = R"(Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 3840 1080
    EndSubSection
EndSection
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
EndSection
)";

// Xorg with the dummy video driver.
bool StartDummyServer(XServer& server) {
    if (std::system("command -v Xorg >/dev/null 2>&1") != 0) return false;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Xorg reads it.
    std::ofstream(server.Folder() / "xorg.conf") << kDummyConfig;
    const std::string folder = server.Folder().string();
    // Without -noreset the server would reset whenever its last client disconnects, and each
    // xrandr run is a client of its own.
    return server.Start("Xorg -config '" + folder + "/xorg.conf' -logfile '" + folder +
                        "/xorg.log' -noreset -nolisten tcp -novtswitch -sharevts");
}

// Splits the dummy screen into two RandR monitors side by side.
bool MakeTwoMonitors(const XServer& server) {
    // A shell assignment applies to the one command it precedes, so this prefix is repeated before
    // each xrandr.
    const std::string env = "DISPLAY=" + server.Display() + " ";
    // Sizes are pixels/millimetres, followed by the offset. The left monitor takes the output
    // DUMMY0 and the right one has none. Chaining with && makes any failing step fail the whole
    // call.
    return std::system((env + "xrandr --fb 3840x1080 && " + env +
                        "xrandr --setmonitor left 1920/508x1080/286+0+0 DUMMY0 >/dev/null && " + env +
                        "xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null")
                           .c_str()) == 0;
}

// What RandR reports, in its order.
std::vector<platform::MonitorInfo> ListedMonitors(const std::string& display) {
    std::vector<platform::MonitorInfo> result;
    const std::string text = Run("DISPLAY=" + display + " xrandr --listmonitors");
    // The groups are index, primary star, width, height, x and y. "1: right
    // 1920/508x1080/286+1920+0" gives DISPLAY2 with left 1920, right 1920+1920=3840 and bottom
    // 1080.
    const std::regex line(R"(^\s*(\d+): \+?(\*?)\S+ (\d+)/\d+x(\d+)/\d+([+-]\d+)([+-]\d+))");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch match;
        const std::string row = text.substr(start, end - start);
        // Rows of another shape, such as xrandr's heading with the monitor count, are passed over.
        if (std::regex_search(row, match, line)) {
            platform::MonitorInfo info;
            // xrandr counts from 0, the display names from 1.
            info.deviceName = "\\\\.\\DISPLAY" + std::to_string(std::stoi(match[1]) + 1);
            info.primary = match[2] == "*";
            // The captured offset keeps its sign, which stoi accepts, so monitors left of or above
            // the origin come out negative.
            info.left = std::stoi(match[5]);
            info.top = std::stoi(match[6]);
            info.right = info.left + std::stoi(match[3]);
            info.bottom = info.top + std::stoi(match[4]);
            result.push_back(info);
        }
        start = end + 1;
    }
    return result;
}

// The layout has to match ScreensAfterRefresh character for character, including the order left,
// top, right, bottom of the rect attribute.
std::string Describe(const std::vector<platform::MonitorInfo>& list) {
    std::string out;
    for (const auto& m : list)
        out += m.deviceName + (m.primary ? " primary " : " ") + std::to_string(m.left) + "," + std::to_string(m.top) +
               "," + std::to_string(m.right) + "," + std::to_string(m.bottom) + "\n";
    return out;
}

// The screens of the data source as monitor descriptions, in id order.
std::string ScreensAfterRefresh(const std::string& display, const fs::path& data) {
    ::setenv("DISPLAY", display.c_str(), 1);
    // DISPLAY is already set at this point, so the refresh looks at the test's own server.
    CScreenConfigDataSource source;
    source.LoadScreenConfig(data.string());
    source.RefreshMonitors();
    pugi::xml_document list;
    source.GetScreenList(list);
    std::string out;
    int id = 0;
    for (pugi::xml_node screen : list.child("ScreenList").child("Screens").children("Screen")) {
        ++id;
        // Ids and sequence numbers must both run 1, 2, 3 in list order. These are EXPECTs because
        // a fatal ASSERT can't be used in a function that returns a value.
        EXPECT_EQ(screen.attribute("id").as_int(), id);
        EXPECT_EQ(screen.attribute("sequence").as_int(), id);
        EXPECT_STREQ(screen.attribute("status").value(), "1");
        EXPECT_STREQ(screen.attribute("enable").value(), "true");
        out += std::string(screen.attribute("name").value()) +
               (std::string_view(screen.attribute("primary").value()) == "true" ? " primary " : " ") +
               screen.attribute("rect").value() + "\n";
    }
    return out;
}

// Gives each test a fresh root and points the program's folders into it. The environment variables
// stay set after TearDown; the next SetUp overwrites them.
class ScreenMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dorivan-screens-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ::setenv("DORIVAN_ROOT", root.c_str(), 1);
        ::setenv("DORIVAN_PIPE_DIR", (root / "pipes").c_str(), 1);
        ::setenv("DORIVAN_REGISTRY", (root / "registry.xml").c_str(), 1);
        ::setenv("DORIVAN_HOST_DIR", root.c_str(), 1);
        // Opening a file for writing does not create its folder, so this must exist before a test
        // stores a ScreenConfig.xml.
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
    const std::string expected = Describe(ListedMonitors(server.Display()));
    EXPECT_EQ(ScreensAfterRefresh(server.Display(), root / "DataSource"), expected);
    // Pins the actual values as well: if both views came back empty, the comparison above would
    // still succeed.
    EXPECT_EQ(expected, "\\\\.\\DISPLAY1 0,0,1600,900\n");
}

TEST_F(ScreenMonitors, TwoScreensUnderXorgDummy) {
    XServer server("xorg");
    if (!StartDummyServer(server)) GTEST_SKIP() << "Xorg with the dummy driver did not start";
    // Once the server is up, a failed split counts as a test failure and not as a reason to skip.
    ASSERT_TRUE(MakeTwoMonitors(server));
    const std::string expected = Describe(ListedMonitors(server.Display()));
    EXPECT_EQ(ScreensAfterRefresh(server.Display(), root / "DataSource"), expected);
    EXPECT_EQ(expected, "\\\\.\\DISPLAY1 0,0,1920,1080\n\\\\.\\DISPLAY2 1920,0,3840,1080\n");
}

TEST_F(ScreenMonitors, NoDisplayLeavesEveryScreenOff) {
    ::unsetenv("DISPLAY");
    // The stored screen claims to be on and primary, so the 0 and false expected below can only
    // come from the refresh.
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
