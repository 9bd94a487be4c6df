// A thin TCP socket for clients of cameras and servers, and the few socket
// helpers the servers need. Sends never raise SIGPIPE; a blocked receive is
// woken with ShutdownBoth() from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves host (name, IPv4 or IPv6) and connects within timeoutMs.
    bool Connect(const std::string& host, uint16_t port, uint32_t timeoutMs);
    // All bytes or false.
    bool SendAll(const void* data, size_t length);
    // >0 bytes, 0 peer closed, -1 error, -2 time-out.
    long Recv(void* data, size_t length, uint32_t timeoutMs);
    void ShutdownSend();
    void ShutdownBoth();
    void Close();

    bool IsOpen() const { return fd >= 0; }
    int Fd() const { return fd; }
    int Release();

private:
    int fd = -1;
};

// Helpers on raw descriptors for the servers.
void SetAcceptedOptions(int fd);   // TCP_NODELAY, no linger, SO_KEEPALIVE
void ShutdownSend(int fd);
void ShutdownBoth(int fd);
void CloseFd(int fd);
std::string PeerAddressText(int fd);  // "127.0.0.1"; empty when unknown
uint16_t LocalPort(int fd);

}  // namespace platform
