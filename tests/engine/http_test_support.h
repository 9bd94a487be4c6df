// Helpers of the HTTP tests: a temporary folder with the test environment,
// a peer process (Python server, ffmpeg, lighttpd) started and stopped by
// the test, a free loopback port, and reading a peer's JSON log.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFolder.h"

extern char** environ;

namespace httptest {

inline std::string PeerPath(const std::string& name) {
    return std::string(DORIVAN_SOURCE_DIR) + "/tests/engine/peers/" + name;
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/dorivan-http-XXXXXX";
        path = mkdtemp(pattern);
        testing_support::PointSettingsAt(path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A child process with its standard output on a pipe; stopped (by its own
// pid) when the object goes.
class PeerProcess {
public:
    bool Start(const std::vector<std::string>& argv, bool quietStderr = true) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        if (quietStderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid = -1;
            return false;
        }
        out = fds[0];
        return true;
    }
    // One line of the child's output within timeoutMs; empty on time-out.
    // The default is for a peer's start: a Python peer on two loaded cores
    // has taken over 10 s to say its port.
    std::string ReadLine(int timeoutMs = 60000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || out < 0) return {};
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return {};
            char buffer[512];
            ssize_t got = read(out, buffer, sizeof buffer);
            if (got <= 0) return {};
            pending.append(buffer, static_cast<size_t>(got));
        }
    }
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
            }
        }
        if (out >= 0) close(out);
        out = -1;
    }
    // True once the child has ended (it is then reaped).
    bool Ended() {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return pid <= 0;
        pid = -1;
        return true;
    }
    ~PeerProcess() { Stop(); }
    pid_t pid = -1;

private:
    int out = -1;
    std::string pending;
};

// A loopback port free at the time of asking (for peers that cannot bind 0
// and report it).
inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True once something accepts connections on the loopback port.
inline bool WaitListening(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

inline int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// The recording server peer with its log.
struct RecordingServer {
    explicit RecordingServer(const TempDir& dir) : log(dir.File("server.log")) {
        const std::string script = std::string(DORIVAN_SOURCE_DIR) + "/tests/support/recording_server.py";
        started = process.Start({"/usr/bin/python3", script, "--log", log});
        std::string line = started ? process.ReadLine() : "";
        if (line.rfind("PORT ", 0) == 0) port = std::atoi(line.c_str() + 5);
    }
    std::vector<std::string> Log() const { return ReadLines(log); }
    PeerProcess process;
    std::string log;
    bool started = false;
    int port = 0;
};

}  // namespace httptest
