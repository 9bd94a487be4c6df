// What the device, near-time and backup tests share: a Python server of
// tests/utility/peers on a loopback port with its request log, and a port
// nobody listens on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/http_test_support.h"
#include "tests/support/TestFolder.h"

namespace devices_test {

class PeerServer {
public:
    // Starts tests/utility/peers/<script>; false when it did not come up.
    bool Start(const char* script) {
        log = folder.path + "/requests.log";
        std::ofstream(log).flush();
        if (!peer.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/" + script,
                         "300", log}))
            return false;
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
