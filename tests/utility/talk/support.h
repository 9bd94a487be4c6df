// What the talk-back tests share: the Python destination that records what
// each upload path received (tests/utility/peers/talk_sink.py), and reading
// its records back.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/http_test_support.h"
#include "tests/support/RunCommand.h"

namespace talk_test {

class Sink {
public:
    // False when the peer did not come up.
    bool Start(const std::string& folder) {
        dir = folder + "/sink";
        ::mkdir(dir.c_str(), 0700);
        const std::string script = std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/talk_sink.py";
        if (!peer.Start({"/usr/bin/python3", script, dir, "120"})) return false;
        const std::string line = peer.ReadLine();
        if (line.rfind("PORT ", 0) != 0) return false;
        port = std::atoi(line.c_str() + 5);
        return port > 0;
    }
    // The part lengths that path /name received, in order.
    std::vector<int> Parts(const std::string& name) const {
        std::vector<int> lengths;
        std::ifstream in(dir + "/" + name + ".parts");
        for (int n; in >> n;) lengths.push_back(n);
        return lengths;
    }
    std::string Bytes(const std::string& name) const {
        std::ifstream in(dir + "/" + name + ".raw", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // True once /name has received `count` parts (waits up to 30 s).
    bool WaitParts(const std::string& name, size_t count) const {
        for (int i = 0; i < 3000; ++i) {
            if (Parts(name).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The destination /name goes away: its uploads are closed.
    void Drop(const std::string& name) const {
        testing_support::RunCommand("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/drop/" + name);
    }

    int port = 0;
    std::string dir;

private:
    httptest::PeerProcess peer;
};

}  // namespace talk_test
