// X servers of a test's own (Xvfb with one monitor, Xorg's dummy driver split
// into two RandR monitors), started by tests/support/xserver.py, and what
// `xrandr --listmonitors` says about them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Monitors.h"
#include "tests/support/RunCommand.h"

namespace testing_support {

// tests/support/xserver.py, which starts and stops the servers for the
// Python tests too.
inline std::string XServerScript() { return std::string(DORIVAN_SOURCE_DIR) + "/tests/support/xserver.py"; }

// An X server of the test's own, on a display number it picks itself. The
// script keeps it while this object holds the script's standard input open,
// so that it goes with the object, or with the test program if that dies.
class XServer {
public:
    explicit XServer(const std::string& name) {
        std::string pattern = "/tmp/dorivan-x-" + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
    }
    ~XServer() {
        Stop();
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // `command` (program and arguments separated by blanks) is completed with
    // -displayfd; true once the server is up.
    bool Start(const std::string& command) {
        std::vector<std::string> words{"command"};
        std::istringstream split(command);
        for (std::string word; split >> word;) words.push_back(word);
        return Run(words);
    }
    // Xorg with the dummy video driver; false when Xorg is missing or fails.
    bool StartDummy() { return Run({"dummy"}); }

    const std::filesystem::path& Folder() const { return folder; }
    const std::string& Display() const { return display; }

private:
    bool Run(const std::vector<std::string>& kind) {
        if (folder.empty() || script > 0) return false;
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return false;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return false;
        }
        std::vector<std::string> words{"/usr/bin/python3", XServerScript(), "start", folder.string()};
        words.insert(words.end(), kind.begin(), kind.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string log = (folder / "script.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The script stops its server on SIGTERM: it must not inherit a
        // mask that blocks it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(input[0]);
        ::close(output[1]);
        if (spawned != 0) {
            ::close(input[1]);
            ::close(output[0]);
            return false;
        }
        script = pid;
        keepAlive = input[1];
        // The display line, or the script's end when the server did not start.
        std::string line;
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(output[0]);
        if (line.size() < 2 || line[0] != ':') {
            Stop();
            return false;
        }
        display = line;
        return true;
    }

    void Stop() {
        if (keepAlive >= 0) ::close(keepAlive);
        keepAlive = -1;
        if (script <= 0) return;
        // The script stops its server first, within a generous allowance.
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(script, nullptr, WNOHANG) != 0) {
                script = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(script, SIGKILL);
        ::waitpid(script, nullptr, 0);
        script = -1;
    }

    std::filesystem::path folder;
    std::string display;
    pid_t script = -1;
    int keepAlive = -1;  // the script's standard input
};

// Xorg with the dummy video driver.
inline bool StartDummyServer(XServer& server) { return server.StartDummy(); }

// Splits the dummy screen into two RandR monitors side by side.
inline bool MakeTwoMonitors(const XServer& server) {
    return std::system(("/usr/bin/python3 '" + XServerScript() + "' two-monitors " + server.Display()).c_str()) == 0;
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
