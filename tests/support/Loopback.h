// Raw TCP peers on the loopback address for tests: a listener on a port the
// system picks, and clients that connect to a server listening on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testing_support {

// The loopback address of `family` (127.0.0.1 or ::1) with `port`; its length
// goes to *length.
inline sockaddr_storage LoopbackAddress(int family, uint16_t port, socklen_t* length) {
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        *length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        *length = sizeof *v4;
    }
    return address;
}

// A listening socket on the loopback address of `family`, on a port the
// system picks; closed when the object goes. `ok` tells whether it listens.
class LoopbackListener {
public:
    explicit LoopbackListener(int family = AF_INET, int backlog = 8) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        sockaddr_storage address = LoopbackAddress(family, 0, &length);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, backlog) == 0;
        length = sizeof address;
        if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        }
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The next connection, or -1.
    int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

    int fd = -1;
    bool ok = false;
    uint16_t port = 0;
};

// A connected socket to the loopback address of `family` at `port`, or -1.
inline int ConnectLoopback(uint16_t port, int family = AF_INET) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t length = 0;
    sockaddr_storage address = LoopbackAddress(family, port, &length);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends all of `text`; stops quietly when the peer has gone.
inline void SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace testing_support
