// X servers of a test's own (Xvfb with one monitor, Xorg's dummy driver split
// into two RandR monitors) and what `xrandr --listmonitors` says about them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "platform/Monitors.h"

namespace testing_support {

// The standard output of a shell command.
inline std::string RunCommand(const std::string& command) {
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
    explicit XServer(const std::string& name) {
        char pattern[] = "/tmp/dorivan-x-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) folder = pattern;
        (void)name;
    }
    ~XServer() {
        if (!pid.empty()) std::system(("kill " + pid + " 2>/dev/null").c_str());
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // `command` is completed with -displayfd; true once the server is up.
    bool Start(const std::string& command) {
        if (folder.empty()) return false;
        const std::string line = "cd '" + folder.string() + "' && (" + command +
                                 " -displayfd 3 3>display.txt >server.out 2>&1 & echo $! > pid.txt)";
        if (std::system(line.c_str()) != 0) return false;
        for (int i = 0; i < 300; ++i) {  // a generous start-up allowance, not a timing check
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pid.empty()) std::ifstream(folder / "pid.txt") >> pid;
            std::ifstream file(folder / "display.txt");
            std::string number;
            if (std::getline(file, number) && !number.empty() && file.good()) {
                display = ":" + number;
                return true;
            }
            if (!pid.empty() && std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) != 0) return false;
        }
        return false;
    }
    const std::filesystem::path& Folder() const { return folder; }
    const std::string& Display() const { return display; }

private:
    std::filesystem::path folder;
    std::string pid;
    std::string display;
};

inline constexpr char kDummyConfig[] = R"(Section "Device"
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
inline bool StartDummyServer(XServer& server) {
    if (std::system("command -v Xorg >/dev/null 2>&1") != 0) return false;
    std::ofstream(server.Folder() / "xorg.conf") << kDummyConfig;
    const std::string folder = server.Folder().string();
    return server.Start("Xorg -config '" + folder + "/xorg.conf' -logfile '" + folder +
                        "/xorg.log' -noreset -nolisten tcp -novtswitch -sharevts");
}

// Splits the dummy screen into two RandR monitors side by side.
inline bool MakeTwoMonitors(const XServer& server) {
    const std::string env = "DISPLAY=" + server.Display() + " ";
    return std::system((env + "xrandr --fb 3840x1080 && " + env +
                        "xrandr --setmonitor left 1920/508x1080/286+0+0 DUMMY0 >/dev/null && " + env +
                        "xrandr --setmonitor right 1920/508x1080/286+1920+0 none >/dev/null")
                           .c_str()) == 0;
}

// What RandR reports, in its order.
inline std::vector<platform::MonitorInfo> ListedMonitors(const std::string& display) {
    std::vector<platform::MonitorInfo> result;
    const std::string text = RunCommand("DISPLAY=" + display + " xrandr --listmonitors");
    const std::regex line(R"(^\s*(\d+): \+?(\*?)\S+ (\d+)/\d+x(\d+)/\d+([+-]\d+)([+-]\d+))");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::smatch match;
        const std::string row = text.substr(start, end - start);
        if (std::regex_search(row, match, line)) {
            platform::MonitorInfo info;
            info.deviceName = "\\\\.\\DISPLAY" + std::to_string(std::stoi(match[1]) + 1);
            info.primary = match[2] == "*";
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

// One line per monitor: name, "primary" when it is, and its rectangle.
inline std::string Describe(const std::vector<platform::MonitorInfo>& list) {
    std::string out;
    for (const auto& m : list)
        out += m.deviceName + (m.primary ? " primary " : " ") + std::to_string(m.left) + "," + std::to_string(m.top) +
               "," + std::to_string(m.right) + "," + std::to_string(m.bottom) + "\n";
    return out;
}

}  // namespace testing_support
