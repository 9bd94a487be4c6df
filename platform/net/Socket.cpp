// TCP client sockets and descriptor helpers over POSIX sockets: timed
// connects with poll(), sends without SIGPIPE, descriptors closed on exec.
#include "platform/net/Socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Opens outgoing TCP connections, moves bytes over them and queries raw descriptors owned
// elsewhere. Connect resolves a name and tries its addresses in turn through ConnectOne until one
// yields a descriptor, which the Socket then owns until Close, Release or a move takes it away.
// Time limits become a single steady_clock deadline, so a wait that is interrupted or repeated
// does not grow longer. A connected descriptor is in blocking mode, and the timed calls ask for
// non-blocking behaviour per call. An fd of -1 means closed.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Waits for `events` on fd until the deadline; 1 ready, 0 time-out, -1 error.
int PollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline, bool forever) {
    // An interrupted poll starts over with the time still left: with 1000 ms allowed and a signal
    // after 300, the next round waits about 700.
    for (;;) {
        int timeout = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Rounded down, so 0.9 ms left becomes 0 and poll looks without waiting. A deadline
            // already past does the same and still finds data that is there. The cap keeps the
            // count within an int.
            timeout = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)) : 0;
        }
        pollfd watched{fd, events, 0};
        int n = poll(&watched, 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // revents is not examined: an error or hang-up also counts as ready, and the caller's next
        // call on the descriptor reports it.
        return 1;
    }
}

bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Connects to one resolved address; the descriptor, or -1 with `error` set.
int ConnectOne(const addrinfo& entry, std::chrono::steady_clock::time_point deadline, bool forever, int& error) {
    // Non-blocking from the start, so connect returns at once and the deadline can bound the wait.
    // Setting SOCK_CLOEXEC here leaves no gap in which a fork and exec elsewhere could inherit the
    // descriptor.
    int fd = socket(entry.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, entry.ai_protocol);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (connect(fd, entry.ai_addr, entry.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            // errno is saved before close, which may overwrite it.
            error = errno;
            close(fd);
            return -1;
        }
        int ready = PollUntil(fd, POLLOUT, deadline, forever);
        if (ready != 1) {
            error = ready == 0 ? ETIMEDOUT : errno;
            close(fd);
            return -1;
        }
        // Writable does not mean connected: the outcome is in SO_ERROR.
        int outcome = 0;
        socklen_t length = sizeof outcome;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0 || outcome != 0) {
            // If getsockopt itself fails, outcome is still 0 and errno has the reason; otherwise
            // outcome is the error code, such as ECONNREFUSED.
            error = outcome != 0 ? outcome : errno;
            close(fd);
            return -1;
        }
    }
    // The SendAll without a time limit relies on send waiting for room by itself.
    if (!SetBlocking(fd, true)) {
        error = errno;
        close(fd);
        return -1;
    }
    return fd;
}

LookupError LookupErrorOf(int code) {
    switch (code) {
    case EAI_MEMORY: return LookupError::OutOfMemory;
    case EAI_BADFLAGS: return LookupError::BadFlags;
    case EAI_SOCKTYPE: return LookupError::SocketTypeUnsupported;
    case EAI_FAMILY: return LookupError::FamilyUnsupported;
    case EAI_SERVICE: return LookupError::ServiceUnsupported;
    case EAI_NONAME: return LookupError::HostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA: return LookupError::HostNotFound;  // a name without addresses
#endif
    case EAI_AGAIN: return LookupError::TryAgain;
    case EAI_FAIL: return LookupError::NoRecovery;
    default: return LookupError::Other;
    }
}

// Zero succeeds without touching the socket, but only on an open one. Linux doubles the size it is
// given to cover bookkeeping, so 65536 reads back through BufferSize as 131072 if the system's
// limit allows it.
bool SetBufferSize(int fd, int option, int bytes) {
    if (bytes < 0 || fd < 0) return false;
    if (bytes == 0) return true;
    return setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0;
}

int BufferSize(int fd, int option) {
    if (fd < 0) return -1;
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (getsockopt(fd, SOL_SOCKET, option, &bytes, &length) != 0) return -1;
    return bytes;
}

}  // namespace

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept
    : fd(other.fd), lastLookupError(other.lastLookupError), lastError(std::move(other.lastError)) {
    other.fd = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far would leak without this. The self-assignment check keeps it
        // from closing the one about to be taken.
        Close();
        fd = other.fd;
        other.fd = -1;
        lastLookupError = other.lastLookupError;
        lastError = std::move(other.lastError);
    }
    return *this;
}

bool Socket::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs) {
    Close();
    lastLookupError = LookupError::None;
    lastError.clear();
    bool forever = timeoutMs == kWaitForever;
    // Taken before the lookup, so time spent resolving comes off what is left for connecting. With
    // no limit the value is a placeholder that is not consulted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::string portText = std::to_string(port);
    // Bracketed IPv6 literals as they appear in URLs.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    int result = getaddrinfo(name.c_str(), portText.c_str(), &hints, &found);
    if (result != 0) {
        // AI_ADDRCONFIG hides loopback names on hosts with no other address.
        hints.ai_flags = AI_NUMERICSERV;
        result = getaddrinfo(name.c_str(), portText.c_str(), &hints, &found);
        if (result != 0) {
            lastLookupError = LookupErrorOf(result);
            // EAI_SYSTEM only says that errno has the cause, so errno must be read before another
            // call changes it.
            lastError = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
            return false;
        }
    }
    int connectError = 0;
    // The addresses share one deadline: with 3000 ms allowed, a first address that never answers
    // uses it all, while a quick refusal leaves nearly all of it for the next. The error kept is
    // that of the last attempt.
    for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        // A limit of 0 has already run out here, so it ends in ETIMEDOUT without an attempt.
        if (!forever && std::chrono::steady_clock::now() >= deadline) {
            connectError = ETIMEDOUT;
            break;
        }
        fd = ConnectOne(*entry, deadline, forever, connectError);
    }
    freeaddrinfo(found);
    if (fd < 0) lastError = std::strerror(connectError != 0 ? connectError : ECONNREFUSED);
    return fd >= 0;
}

bool Socket::SendAll(const void* data, size_t length) {
    if (fd < 0) return false;
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    // send may take only part: if it accepts 4000 of 10000 bytes, the next round starts at offset
    // 4000 with 6000 left.
    while (done < length) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd watched{fd, POLLOUT, 0};
                if (poll(&watched, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Socket::SendAll(const void* data, size_t length, uint32_t timeoutMs, size_t* sent) {
    if (sent) *sent = 0;
    if (timeoutMs == kWaitForever) {
        // Unbounded: the plain send, which reports no partial count.
        bool ok = SendAll(data, length);
        if (sent && ok) *sent = length;
        return ok;
    }
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // Non-blocking sends, waiting for room only until the deadline.
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (PollUntil(fd, POLLOUT, deadline, false) != 1) break;
            continue;
        }
        done += static_cast<size_t>(n);
        // Updated after each accepted piece, so a failure leaves the count of bytes the kernel
        // took; 0 means none of the message went.
        if (sent) *sent = done;
    }
    return done == length;
}

bool Socket::SetReceiveBufferSize(int bytes) { return SetBufferSize(fd, SO_RCVBUF, bytes); }

bool Socket::SetSendBufferSize(int bytes) { return SetBufferSize(fd, SO_SNDBUF, bytes); }

int Socket::ReceiveBufferSize() const { return BufferSize(fd, SO_RCVBUF); }

int Socket::SendBufferSize() const { return BufferSize(fd, SO_SNDBUF); }

long Socket::Recv(void* data, size_t length, uint32_t timeoutMs) {
    if (fd < 0) return -1;
    // A result of 0 would read as the peer having closed, so an empty buffer is refused.
    if (length == 0) return -1;
    bool forever = timeoutMs == kWaitForever;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        int ready = PollUntil(fd, POLLIN, deadline, forever);
        if (ready == 0) return -2;
        if (ready < 0) return -1;
        // Readiness can be stale, for instance when another thread took the bytes. MSG_DONTWAIT
        // then gives EAGAIN, and the loop waits again under the same deadline.
        ssize_t n = recv(fd, data, length, MSG_DONTWAIT);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

void Socket::ShutdownSend() {
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

// Unlike Close, this keeps the descriptor, so a Recv blocked in another thread wakes and sees the
// end of the stream while the number still refers to this socket.
void Socket::ShutdownBoth() {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Setting -1 makes a second Close do nothing; closing a number twice could hit a descriptor opened
// since.
void Socket::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The caller must close the result; the destructor then finds -1 and leaves it alone.
int Socket::Release() {
    int released = fd;
    fd = -1;
    return released;
}

// The results are ignored, since a connection works without these options. With linger off, close
// returns at once and the kernel still tries to deliver what is queued.
void SetAcceptedOptions(int fd) {
    if (fd < 0) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    linger off{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void ShutdownSend(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_WR);
}

void ShutdownBoth(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void CloseFd(int fd) {
    if (fd >= 0) close(fd);
}

size_t SendRoom(int fd) {
    const int size = BufferSize(fd, SO_SNDBUF);
    int queued = 0;
    // With a size of 87040 and 7040 bytes queued the room is 80000. A queue at or above the size
    // gives 0, because a negative difference would turn into a huge size_t.
    if (size <= 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0 || queued >= size) return 0;
    return static_cast<size_t>(size - queued);
}

long UnacknowledgedBytes(int fd) {
    int queued = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return -1;
    return queued;
}

std::string PeerAddressText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (peer.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
        // A listener on all addresses takes IPv4 peers as mapped addresses;
        // they are reported in their IPv4 form.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
            if (inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) return {};
            return text;
        }
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    return {};
}

// Tells which port the system picked after a bind to port 0. A result of 0 covers failure and
// other address families.
uint16_t LocalPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

std::string ResolveIPv4Text(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // The text is written before the list is freed, because address points into that list.
    const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    return ok ? text : std::string();
}

}  // namespace platform
