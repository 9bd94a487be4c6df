// ffmpeg as an MJPEG camera: its HTTP server streams the 704 x 480 test
// pattern at 10 pictures a second as JPEG parts of a multipart answer
// (-f mpjpeg -listen 1) on a loopback port. ffmpeg serves one client and
// then ends, so readiness is read from /proc/net/tcp: a probing connect
// would be that client.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/http_test_support.h"

namespace mjpegtest {

// True while a socket listens on 127.0.0.1:port.
inline bool IsListening(int port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") return true;
    }
    return false;
}

class MjpegCamera {
public:
    // `labelled`: the answer says "multipart/x-mixed-replace" as cameras do;
    // otherwise ffmpeg's own "application/octet-stream". The stream stops by
    // itself after `seconds`, so nothing outlives a failed test for long.
    bool Start(int port, bool labelled = false, int seconds = 120) {
        this->port = port;
        std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re",
                                      "-f", "lavfi", "-i", "testsrc=size=704x480:rate=10",
                                      "-t", std::to_string(seconds), "-c:v", "mjpeg", "-f", "mpjpeg"};
        if (labelled) {
            argv.push_back("-content_type");
            argv.push_back("multipart/x-mixed-replace;boundary=ffmpeg");
        }
        argv.insert(argv.end(), {"-listen", "1", Url()});
        if (!process.Start(argv)) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!IsListening(port)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // A camera back on its port finds it taken while another
            // program's connection holds it as its own end (many tests share
            // loopback): ffmpeg ends, and starts again once it is free.
            if (process.Ended()) {
                process.Stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!process.Start(argv)) return false;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The camera dies at once: the kernel closes its connection.
    void Kill() {
        if (process.pid > 0) ::kill(process.pid, SIGKILL);
        process.Stop();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + Path(); }
    static std::string Path() { return "/cam.mjpg"; }

private:
    httptest::PeerProcess process;
    int port = 0;
};

}  // namespace mjpegtest
