// Shared set-up of the camera adapter tests that run a fake camera or relay
// as a peer: shell commands (ffmpeg, ffprobe), files read back, a fixture
// with its own DORIVAN folders, and a recorder for the control-data callback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcp20_peer_util.h"

namespace enginetest {

// The command's output with its errors; the exit status is added when not 0.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "popen failed";
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
    int status = pclose(pipe);
    if (status != 0) out += "\nexit " + std::to_string(status);
    return out;
}

inline bool HaveFfmpeg() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A test with its own DORIVAN folders; the adapter and its peers go
// (StopAdapterAndPeers) before the folder is removed.
class PeerFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = UseTempDorivanFolders();
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        StopAdapterAndPeers();
        RemoveFolder(folder);
    }
    virtual void StopAdapterAndPeers() = 0;

    std::string folder;
};

// The packets a control-data callback hands over, kept for the test thread.
class CallbackPackets {
public:
    static void Callback(void* user, const void* data, int length) {
        auto* self = static_cast<CallbackPackets*>(user);
        std::lock_guard<std::mutex> guard(self->packetsLock);
        self->packets.emplace_back(static_cast<const char*>(data), size_t(length));
    }
    // Waits up to `timeout` for a packet `match` accepts; a copy of it in `out`.
    bool WaitFor(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
                 std::string* out = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(packetsLock);
                for (auto& p : packets)
                    if (match(p)) {
                        if (out) *out = p;
                        return true;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::mutex packetsLock;  // guards packets
    std::vector<std::string> packets;
};

}  // namespace enginetest
