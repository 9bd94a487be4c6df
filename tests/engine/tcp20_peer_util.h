// Test helpers for the engine's TCP tests: a temporary folder set as the
// process's Dorivan folders, and a Python peer started on system-chosen
// ports that logs what it receives into a file.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFolder.h"

namespace enginetest {

inline std::string MakeTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorivan-h4a-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!mkdtemp(text.data())) return {};
    return text.data();
}

inline void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Points the Dorivan folders at a temporary folder, so that nothing touches
// the user's files.
inline std::string UseTempDorivanFolders() {
    std::string folder = MakeTempFolder();
    testing_support::PointSettingsAt(folder);
    return folder;
}

inline std::string PeerScript(const char* name) {
    return std::string(DORIVAN_SOURCE_DIR) + "/tests/engine/peers/" + name;
}

// A peer process whose first output line is "PORTS <port>... " with its pid
// as the third number when `pidIndex` says so.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { Stop(); }

    // Runs "/usr/bin/python3 <script> <arguments>"; false when it printed no ports.
    bool Start(const std::string& script, const std::string& arguments, size_t pidIndex) {
        std::string command = "exec /usr/bin/python3 " + script + " " + arguments;
        pipe = popen(command.c_str(), "r");
        if (!pipe) return false;
        char line[256] = {};
        if (!std::fgets(line, sizeof line, pipe)) return false;
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word != "PORTS") return false;
        int value;
        while (in >> value) numbers.push_back(value);
        if (pidIndex < numbers.size()) pid = numbers[pidIndex];
        return !numbers.empty();
    }
    int Number(size_t index) const { return index < numbers.size() ? numbers[index] : 0; }
    void Stop() {
        if (pid > 0) kill(pid, SIGTERM);
        pid = 0;
        if (pipe) pclose(pipe);
        pipe = nullptr;
    }

private:
    FILE* pipe = nullptr;
    int pid = 0;
    std::vector<int> numbers;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits (up to 15 s, for slow machines) until the file holds `needle`.
inline bool WaitForText(const std::string& path, const std::string& needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadText(path).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace enginetest
