// Sends on several sockets handed to the system in one call (io_uring), for
// a thread that serves many sockets in a row. A small send on loopback costs
// about a fifth more as a system call of its own. Internal to platform/iocp.
#pragma once

#include <cstddef>
#include <span>

#include <sys/socket.h>

namespace platform::iocp::detail {

// One send: sendmsg(fd, message, MSG_NOSIGNAL | MSG_DONTWAIT). `result` is
// what it returned, the bytes taken or -errno; kNotSent when the system was
// never asked, so that the caller sends it itself.
struct RingSend {
    static constexpr long kNotSent = -1000000;
    int fd = -1;
    msghdr* message = nullptr;
    long result = kNotSent;
};

// Hands all of `sends` to the system and waits for their results; each
// message and its bytes stay untouched until it returns. A send the system
// was not asked to make keeps kNotSent: all of them on a system without
// io_uring or one that keeps it from the process.
void SendTogether(std::span<RingSend> sends);

}  // namespace platform::iocp::detail
