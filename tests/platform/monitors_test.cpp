// The monitor list: no X display means no monitors; under a real X server
// (Xvfb with one monitor, Xorg's dummy driver with two RandR monitors) the
// list matches what `xrandr --listmonitors` reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Monitors.h"

namespace fs = std::filesystem;

namespace {

// Collects everything the shell command writes to standard output. If the pipe can't be opened the
// result is an empty string, which ListedMonitors turns into an empty list; the command's exit
// status is dropped.
std::string Run(const std::string& command) {
    std::string out;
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
    // mkdtemp writes the finished name over the X's, so the pattern has to be a writable array. On
    // failure the folder stays empty, and Start then returns false.
    explicit XServer(const std::string& name) {
        char pattern[] = "/tmp/dorivan-x-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) folder = pattern;
        (void)name;
    }
    // Both steps are guarded because Start may never have run or may have failed early. Passing an
    // error_code keeps remove_all from throwing out of the destructor.
    ~XServer() {
        if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());
        std::error_code ignored;
        if (!folder.empty()) fs::remove_all(folder, ignored);
    }
    // `command` is completed with -displayfd; true once the server is up.
    bool Start(const std::string& command) {
        if (folder.empty()) return false;
        // The server runs in the background, so the shell returns at once and its status says
        // nothing about the server's health. Descriptor 3 is redirected to display.txt, where the
        // server writes its chosen display number, and `$!` saves its process id for the polling
        // loop and the destructor.
        const std::string line = "cd '" + folder.string() + "' && (" + command +
                                 " -displayfd 3 3>display.txt >server.out 2>&1 & echo $! > pid.txt)";
        if (std::system(line.c_str()) != 0) return false;
        // 300 rounds of 100 ms give up after about 30 seconds.
        for (int i = 0; i < 300; ++i) {  // a generous start-up allowance, not a timing check
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pid.empty()) std::ifstream(folder / "pid.txt") >> pid;
            std::ifstream file(folder / "display.txt");
            std::string number;
            // getline sets eof when it runs out of text before a newline, so good() holds only for
            // a complete line. A half-written number is left for the next round; "12" plus newline
            // gives ":12".
            if (std::getline(file, number) && !number.empty() && file.good()) {
                display = ":" + number;
                return true;
            }
            // Signal 0 only asks whether the process exists, so a server that is missing or exits
            // early ends the wait at once.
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

// The virtual size of 3840x1080 leaves room for the two 1920x1080 monitors that MakeTwoMonitors
// defines.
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
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before Xorg reads it.
    std::ofstream(server.Folder() / "xorg.conf") << kDummyConfig;
    const std::string folder = server.Folder().string();
    // -noreset matters here: each xrandr call is a short-lived client, and a server that reset
    // after its last client left would lose the monitors just defined.
    return server.Start("Xorg -config '" + folder + "/xorg.conf' -logfile '" + folder +
                        "/xorg.log' -noreset -nolisten tcp -novtswitch -sharevts");
}

// Splits the dummy screen into two RandR monitors side by side.
bool MakeTwoMonitors(const XServer& server) {
    // The assignment covers only the command it precedes, so it is repeated for each xrandr call
    // in the chain.
    const std::string env = "DISPLAY=" + server.Display() + " ";
    return std::system((env + "xrandr --fb 3840x1080 && " + env +
                        "xrandr --setmonitor left 1920/508x1080/286+0+0 DUMMY0 >/dev/null && " + env +
                        "xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null")
                           .c_str()) == 0;
}

// What RandR reports, in its order.
std::vector<platform::MonitorInfo> ListedMonitors(const std::string& display) {
    std::vector<platform::MonitorInfo> result;
    const std::string text = Run("DISPLAY=" + display + " xrandr --listmonitors");
    // Groups are index, primary star, width, height, x and y; the millimetre sizes after the
    // slashes are matched but not kept. The heading row has no leading index and is skipped.
    const std::regex line(R"(^\s*(\d+): \+?(\*?)\S+ (\d+)/\d+x(\d+)/\d+([+-]\d+)([+-]\d+))");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch match;
        const std::string row = text.substr(start, end - start);
        if (std::regex_search(row, match, line)) {
            platform::MonitorInfo info;
            // xrandr counts from 0 and the device names from 1, so row 0 becomes DISPLAY1.
            info.deviceName = "\\\\.\\DISPLAY" + std::to_string(std::stoi(match[1]) + 1);
            info.primary = match[2] == "*";
            info.left = std::stoi(match[5]);
            info.top = std::stoi(match[6]);
            // Right and bottom are origin plus size: 1920 wide at +1920 gives a right edge of
            // 3840.
            info.right = info.left + std::stoi(match[3]);
            info.bottom = info.top + std::stoi(match[4]);
            result.push_back(info);
        }
        start = end + 1;
    }
    return result;
}

// DISPLAY has to be set before the monitor list is constructed, and it stays set afterwards.
std::vector<platform::MonitorInfo> Snapshot(const std::string& display) {
    ::setenv("DISPLAY", display.c_str(), 1);
    const platform::CMonitors monitors;
    std::vector<platform::MonitorInfo> result;
    for (int i = 0; i < monitors.GetCount(); ++i) {
        platform::MonitorInfo info;
        EXPECT_TRUE(monitors.GetMonitor(i).GetMonitorInfo(info));
        result.push_back(info);
    }
    return result;
}

// Flattening the list to text lets one EXPECT_EQ compare names, primary flags, edges and order,
// and print both lists on a mismatch.
std::string Describe(const std::vector<platform::MonitorInfo>& list) {
    std::string out;
    for (const auto& m : list)
        out += m.deviceName + (m.primary ? " primary " : " ") + std::to_string(m.left) + "," + std::to_string(m.top) +
               "," + std::to_string(m.right) + "," + std::to_string(m.bottom) + "\n";
    return out;
}

TEST(Monitors, NoDisplayMeansNoMonitors) {
    ::unsetenv("DISPLAY");
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
    ::setenv("DISPLAY", "", 1);
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
    ::setenv("DISPLAY", "/nonexistent/socket:77", 1);
    EXPECT_EQ(platform::CMonitors().GetCount(), 0);
}

TEST(Monitors, IndexOutsideTheListIsRefused) {
    // The list is passed in directly, so this test needs no X server.
    const platform::CMonitors monitors({{"\\\\.\\DISPLAY1", true, 0, 0, 10, 10}});
    EXPECT_EQ(monitors.GetCount(), 1);
    platform::MonitorInfo info;
    EXPECT_TRUE(monitors.GetMonitor(0).GetMonitorInfo(info));
    EXPECT_TRUE(info.primary);
    EXPECT_THROW(monitors.GetMonitor(-1), std::invalid_argument);
    EXPECT_THROW(monitors.GetMonitor(1), std::invalid_argument);
    // A default-constructed monitor reports failure through its return value, unlike a bad index,
    // which throws.
    EXPECT_FALSE(platform::CMonitor().GetMonitorInfo(info));
}

TEST(Monitors, NearestMonitor) {
    const platform::CMonitors monitors({
        {"\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080},
        {"\\\\.\\DISPLAY2", false, 1920, 0, 3840, 1080},
    });
    struct Row {
        int left, top, right, bottom;
        const char* expected;
    };
    // The first rectangle has 120 columns on DISPLAY1 and 680 on DISPLAY2; the second has 1820 and
    // 80.
    const Row rows[] = {
        {1800, 100, 2600, 500, "\\\\.\\DISPLAY2"},  // mostly on the second
        {100, 100, 2000, 500, "\\\\.\\DISPLAY1"},
        {5000, 0, 5100, 10, "\\\\.\\DISPLAY2"},     // off every monitor: the nearest
        {-500, -500, -400, -400, "\\\\.\\DISPLAY1"},
    };
    for (const Row& row : rows) {
        platform::MonitorInfo info;
        ASSERT_TRUE(monitors.GetNearestMonitor(row.left, row.top, row.right, row.bottom).GetMonitorInfo(info));
        EXPECT_EQ(info.deviceName, row.expected) << row.left;
    }
    platform::MonitorInfo info;
    // Naming the vector type selects the constructor that takes a list, here an empty one, rather
    // than the default constructor.
    EXPECT_FALSE(platform::CMonitors(std::vector<platform::MonitorInfo>{}).GetNearestMonitor(0, 0, 1, 1).GetMonitorInfo(info));
}

TEST(Monitors, OneMonitorUnderXvfb) {
    XServer server("xvfb");
    if (!server.Start("Xvfb -screen 0 1280x1024x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    const auto listed = ListedMonitors(server.Display());
    const auto snapshot = Snapshot(server.Display());
    // ASSERT stops the test here, since the checks below index the first element.
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(Describe(snapshot), Describe(listed));
    EXPECT_EQ(snapshot[0].deviceName, "\\\\.\\DISPLAY1");
    EXPECT_EQ(snapshot[0].right, 1280);
    EXPECT_EQ(snapshot[0].bottom, 1024);
}

TEST(Monitors, TwoMonitorsUnderXorgDummy) {
    XServer server("xorg");
    if (!StartDummyServer(server)) GTEST_SKIP() << "Xorg with the dummy driver did not start";
    ASSERT_TRUE(MakeTwoMonitors(server));
    const auto listed = ListedMonitors(server.Display());
    const auto snapshot = Snapshot(server.Display());
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(Describe(snapshot), Describe(listed));
    // Neither monitor was defined as primary, so the word is absent from both rows.
    EXPECT_EQ(Describe(snapshot), "\\\\.\\DISPLAY1 0,0,1920,1080\n\\\\.\\DISPLAY2 1920,0,3840,1080\n");
}

}  // namespace
