// TCP listeners for the wall server: each accepts connections on a thread of
// its own and hands every socket to its connect callback. A listener can bind
// port 0 and report the port it got.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::iocp {

// Accepts TCP connections on its own thread and hands each socket to the
// connect callback (socket -1 = none), which then owns it.
using ConnectFn = void (*)(void* user, uintptr_t a, int socket, uintptr_t c, uintptr_t d);

class Listener {
public:
    static std::unique_ptr<Listener> Create();
    virtual ~Listener() = default;

    virtual void SetConnectCallback(void* user, ConnectFn fn) = 0;
    // address null or empty: all addresses (IPv6 and IPv4 on one socket when
    // the host has IPv6). Port 0 picks a free port.
    virtual bool Open(const char* address, uint16_t port) = 0;
    virtual uint16_t Port() const = 0;
    // Stops accepting; no connect callback runs after it returns. Idempotent;
    // not to be called from the connect callback.
    virtual void Close() = 0;
};

}  // namespace platform::iocp
