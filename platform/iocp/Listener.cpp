// TCP listeners: a listening socket served by a thread of its own that polls
// it beside a wake-up pipe, so that Close() can stop it at once.
#include "platform/iocp/Listener.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::iocp {

namespace {

// Turns a bound, listening TCP socket into callbacks. Open binds through BindAll or BindAddress,
// creates the wake-up pipe and starts a thread in AcceptMain, which waits on both descriptors and
// passes accepted sockets to the connect callback. Close writes to the pipe, joins the thread and
// only then releases the descriptors, so the thread never polls a closed or reused one. A listenFd
// of 0 or more marks the listener as open, and a closed one can be opened again.
class ListenerImpl final : public Listener {
public:
    ~ListenerImpl() override { Close(); }

    // Call before Open: the accept thread reads both fields without a lock, and its start is what
    // makes them visible to it.
    void SetConnectCallback(void* user, ConnectFn fn) override {
        connectUser = user;
        connectFn = fn;
    }

    bool Open(const char* address, uint16_t port) override {
        std::lock_guard<std::mutex> guard(lifeLock);
        if (listenFd >= 0) return false;
        int fd = (address == nullptr || *address == '\0') ? BindAll(port) : BindAddress(address, port);
        if (fd < 0) return false;
        // On failure listenFd is still -1, so Open can be tried again.
        if (listen(fd, SOMAXCONN) != 0 || pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(fd);
            return false;
        }
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        // The kernel's choice for port 0 is read back here. Ports are stored in network order:
        // 8080 is bytes 1F 90, which a little-endian host would read as 36895 without ntohs.
        boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listenFd = fd;
        try {
            acceptThread = std::thread([this] { AcceptMain(); });
        } catch (const std::system_error&) {
            // listenFd is already set, so without this reset later calls to Open would be refused.
            CloseDescriptors();
            return false;
        }
        return true;
    }

    uint16_t Port() const override { return boundPort; }

    void Close() override {
        std::lock_guard<std::mutex> guard(lifeLock);
        if (listenFd < 0) return;
        char wake = 1;
        ssize_t ignored = write(wakePipe[1], &wake, 1);
        (void)ignored;
        // Waits out a connect callback in progress, which is why that callback must not call
        // Close.
        if (acceptThread.joinable()) acceptThread.join();
        CloseDescriptors();
    }

private:
    static int MakeSocket(int family) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        int on = 1;
        // Must precede bind; lets a restarted server take its port while old connections linger in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return fd;
    }

    // Both families on one socket when the host has IPv6, else IPv4 alone.
    static int BindAll(uint16_t port) {
        int fd = MakeSocket(AF_INET6);
        if (fd >= 0) {
            int off = 0;
            // With this off, IPv4 clients reach the IPv6 socket as mapped addresses such as
            // ::ffff:192.0.2.1.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return fd;
            close(fd);
        }
        fd = MakeSocket(AF_INET);
        if (fd < 0) return -1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return fd;
        close(fd);
        return -1;
    }

    static int BindAddress(const char* address, uint16_t port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        std::string portText = std::to_string(port);
        if (getaddrinfo(address, portText.c_str(), &hints, &found) != 0) return -1;
        int fd = -1;
        // Tries the resolved addresses in order and keeps the first that binds; resetting fd to -1
        // after a failed bind keeps the loop going.
        for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
            fd = MakeSocket(entry->ai_family);
            if (fd < 0) continue;
            if (bind(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    void AcceptMain() {
        pollfd watched[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
        for (;;) {
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener so that closing wins over pending connections. The byte
            // is never read, so the pipe stays readable for every later poll.
            if (watched[1].revents != 0) return;
            if ((watched[0].revents & POLLIN) == 0) continue;
            // The listener is non-blocking, so a connection that vanished after poll yields an
            // error here instead of a wait that ignores the pipe. On Linux the accepted socket
            // does not inherit that mode and starts out blocking.
            int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                // Out of descriptors or memory: back off instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd wake{wakePipe[0], POLLIN, 0};
                    // The pending connection keeps the listener readable, so this waits on the
                    // pipe alone: a wake-up ends the thread, 50 ms of silence leads to another
                    // try.
                    if (poll(&wake, 1, 50) > 0) return;
                }
                continue;
            }
            if (connectFn != nullptr) {
                connectFn(connectUser, 0, accepted, 0, 0);
            } else {
                close(accepted);
            }
        }
    }

    // Runs only when no accept thread is using the descriptors: after the join, or when the thread
    // failed to start.
    void CloseDescriptors() {
        if (listenFd >= 0) close(listenFd);
        if (wakePipe[0] >= 0) close(wakePipe[0]);
        if (wakePipe[1] >= 0) close(wakePipe[1]);
        listenFd = -1;
        wakePipe[0] = wakePipe[1] = -1;
    }

    std::mutex lifeLock;  // guards Open/Close
    void* connectUser = nullptr;
    ConnectFn connectFn = nullptr;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    uint16_t boundPort = 0;
    std::thread acceptThread;
};

}  // namespace

std::unique_ptr<Listener> Listener::Create() { return std::make_unique<ListenerImpl>(); }

}  // namespace platform::iocp
