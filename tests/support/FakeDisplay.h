// An X display for tests on 127.0.0.1:6000+N that accepts and then either
// never answers or closes each connection at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Plays an X server that takes connections but never speaks the protocol. The constructor binds a
// free loopback port and starts a thread that accepts; each connection is counted, then closed or
// kept open in silence. The destructor stops that thread before it closes the kept sockets.
class FakeDisplay {
public:
    explicit FakeDisplay(bool answerWithClose) : closeAtOnce(answerWithClose) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::mt19937 random(std::random_device{}());
        for (int attempt = 0; attempt < 200 && number < 0; ++attempt) {
            const int candidate = 200 + static_cast<int>(random() % 800);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(6000 + candidate));
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) number = candidate;
        }
        if (number < 0 || ::listen(listener, 16) != 0) return;
        server = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                ++accepted;
                if (closeAtOnce) ::close(connection);
                else held.push_back(connection);
            }
        });
    }
    ~FakeDisplay() {
        ::shutdown(listener, SHUT_RDWR);
        // The shutdown makes the blocked accept4 fail, which ends the thread; after the join, held
        // can be read without a lock. No thread exists if the constructor returned early.
        if (server.joinable()) server.join();
        ::close(listener);
        for (int connection : held) ::close(connection);
    }
    std::string Display() const { return "127.0.0.1:" + std::to_string(number); }
    bool Ready() const { return number >= 0; }

    std::atomic<int> accepted{0};

private:
    const bool closeAtOnce;
    int listener = -1;
    int number = -1;
    std::thread server;
    std::vector<int> held;  // on the server thread until it is joined
};

}  // namespace testing_support
