// A thin TCP socket for clients of cameras and servers, and the few socket
// helpers the servers need. Sends never raise SIGPIPE; a blocked receive is
// woken with ShutdownBoth() from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Why a Connect could not resolve its host name (None when it resolved, or
// when the connect itself failed). Portable names for the resolver's codes.
enum class LookupError {
    None,
    OutOfMemory,
    BadFlags,
    SocketTypeUnsupported,
    FamilyUnsupported,
    ServiceUnsupported,
    HostNotFound,
    TryAgain,
    NoRecovery,
    Other,
};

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
    // All bytes within timeoutMs (0xFFFFFFFF: no limit) or false; `sent`
    // (optional) tells how many went before a failure, so that a caller can
    // tell a link left in the middle of a message from an untouched one.
    bool SendAll(const void* data, size_t length, uint32_t timeoutMs, size_t* sent = nullptr);
    // >0 bytes, 0 peer closed, -1 error, -2 time-out.
    long Recv(void* data, size_t length, uint32_t timeoutMs);
    void ShutdownSend();
    void ShutdownBoth();
    void Close();

    // Socket buffer sizes of the open socket: a positive size is asked for,
    // 0 changes nothing (true); a negative size or a closed socket fails.
    bool SetReceiveBufferSize(int bytes);
    bool SetSendBufferSize(int bytes);
    // The sizes the system granted; -1 when closed.
    int ReceiveBufferSize() const;
    int SendBufferSize() const;

    // After a failed Connect: the resolver's verdict and a readable text of
    // the failure (empty after a successful Connect).
    LookupError LastLookupError() const { return lastLookupError; }
    const std::string& LastError() const { return lastError; }

    bool IsOpen() const { return fd >= 0; }
    int Fd() const { return fd; }
    int Release();

private:
    int fd = -1;
    LookupError lastLookupError = LookupError::None;
    std::string lastError;
};

// Helpers on raw descriptors for the servers.
void SetAcceptedOptions(int fd);   // TCP_NODELAY, no linger, SO_KEEPALIVE
void ShutdownSend(int fd);
void ShutdownBoth(int fd);
void CloseFd(int fd);
std::string PeerAddressText(int fd);  // "127.0.0.1"; empty when unknown
// What a stream socket's send buffer has room for now: its size less the
// bytes still waiting in it (an estimate: the buffer also pays for its own
// bookkeeping). 0 when the system does not say.
size_t SendRoom(int fd);
// Bytes written to a stream socket that its peer has not acknowledged yet,
// sent or still waiting; -1 when the system does not say.
long UnacknowledgedBytes(int fd);
// The first IPv4 address of a host name in dotted form; empty when none.
std::string ResolveIPv4Text(const std::string& name);
uint16_t LocalPort(int fd);

}  // namespace platform
