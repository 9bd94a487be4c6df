// What the device, near-time and backup tests share: a Python server of
// tests/utility/peers on a loopback port with its request log (and what the
// hostile server's log says), and a port nobody listens on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/http_test_support.h"
#include "tests/support/TestFolder.h"

namespace devices_test {

class PeerServer {
public:
    // Starts tests/utility/peers/<script> (a script named with its folder:
    // from the tree's root) for `lifetime` seconds, with `more` arguments
    // after its log; false when it did not come up.
    bool Start(const std::string& script, const std::vector<std::string>& more = {}, int lifetime = 300) {
        log = folder.path + "/requests.log";
        std::ofstream(log).flush();
        const std::string folderOf = script.find('/') == std::string::npos ? "/tests/utility/peers/" : "/";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + folderOf + script,
                                         std::to_string(lifetime), log};
        argv.insert(argv.end(), more.begin(), more.end());
        if (!peer.Start(argv)) return false;
        std::string line = peer.ReadLine();
        if (line.rfind("PORT ", 0) != 0) return false;
        port = std::atoi(line.c_str() + 5);
        return port > 0;
    }
    std::string Url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    // The logged requests, one JSON text each.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testing_support::TestFolder folder;
    int port = 0;

private:
    std::string log;
    httptest::PeerProcess peer;
};

// The number a snapshot event carries (SnapshotNoteNumber).
inline intptr_t SnapshotNumber(int32_t index, bool successful) {
    return static_cast<intptr_t>((static_cast<uint64_t>(successful ? 1 : 0) << 32) | static_cast<uint32_t>(index));
}

// A loopback port that was free a moment ago: connections to it are refused.
inline int ClosedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

// The misbehaving server the engine's and the utility's tests share.
inline const std::string kHostile = "tests/support/hostile_http.py";

// hostile_http.py's log: how many clients of `path` have gone, and the body
// bytes the server got out to them.
struct Gone {
    size_t count = 0;
    uint64_t sent = 0;
};
inline Gone GoneOf(const std::vector<std::string>& log, const std::string& path) {
    Gone gone;
    const std::string wanted = "\"path\": \"" + path + "\"";
    for (const std::string& line : log) {
        if (line.find("\"event\": \"gone\"") == std::string::npos || line.find(wanted) == std::string::npos)
            continue;
        ++gone.count;
        size_t at = line.find("\"sent\": ");
        if (at != std::string::npos) gone.sent += std::strtoull(line.c_str() + at + 8, nullptr, 10);
    }
    return gone;
}
inline size_t RequestsOf(const std::vector<std::string>& log, const std::string& path) {
    size_t n = 0;
    for (const std::string& line : log)
        n += line.find("\"event\": \"request\"") != std::string::npos &&
             line.find("\"path\": \"" + path + "\"") != std::string::npos;
    return n;
}

// Waits (generously: sanitizer builds on busy machines) until `done` holds.
template <class Done>
bool WaitUntil(Done done, std::chrono::seconds allowance = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + allowance;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The peers' picture of `n` bytes (devices_server.py picture()).
inline std::string Picture(size_t n = 3000) {
    std::string bytes = "\xff\xd8";
    for (size_t i = 0; i + 4 < n; ++i) bytes += static_cast<char>((i * 7) & 0xFF);
    return bytes + "\xff\xd9";
}

}  // namespace devices_test
