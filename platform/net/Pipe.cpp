// Named pipes as SOCK_SEQPACKET Unix sockets in the private pipe folder.
#include "platform/net/Pipe.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Text.h"
#include "platform/fs/Paths.h"

namespace platform {

namespace {

constexpr size_t kMaxClients = 16;
// ServeOnce's answer when Close() asks the thread to end.
const char* const kClosing = "closing";

bool MakeAddress(std::string_view name, sockaddr_un& address, std::string* pathOut = nullptr) {
    if (!IsValidPipeName(name)) return false;
    std::string path = PipePath(name);
    if (path.size() >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (pathOut != nullptr) *pathOut = path;
    return true;
}

// Only our own user (or root) may be on the other end of a pipe.
bool PeerIsTrusted(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
    return peer.uid == getuid() || peer.uid == 0;
}

}  // namespace

bool IsValidPipeName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (char ch : name) {
        if (ch == '/' || ch == '\\' || ch == '\0' || static_cast<unsigned char>(ch) < 0x20) return false;
    }
    return true;
}

std::optional<std::string> PipeNameOf(std::string_view windowsPipeName) {
    constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
    if (windowsPipeName.size() <= kPrefix.size() || !base::StartsWithNoCase(windowsPipeName, kPrefix))
        return std::nullopt;
    std::string name(windowsPipeName.substr(kPrefix.size()));
    if (!IsValidPipeName(name)) return std::nullopt;
    return name;
}

PipeSendResult SendPipeMessage(std::string_view name, std::string_view message) {
    if (message.size() > kPipeMessageLimit) return PipeSendResult::kTooLarge;
    if (message.empty()) return PipeSendResult::kFailed;  // an empty message reads as the writer's end
    sockaddr_un address{};
    if (!MakeAddress(name, address)) return PipeSendResult::kFailed;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return PipeSendResult::kFailed;
    PipeSendResult result = PipeSendResult::kFailed;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) {
            result = PipeSendResult::kNobodyListening;
        } else if (errno == EAGAIN) {
            result = PipeSendResult::kBusy;
        }
    } else if (!PeerIsTrusted(fd)) {
        result = PipeSendResult::kFailed;
    } else {
        ssize_t sent = send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(message.size())) {
            result = PipeSendResult::kSent;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            result = PipeSendResult::kBusy;
        } else if (sent < 0 && errno == EMSGSIZE) {
            result = PipeSendResult::kTooLarge;
        } else if (sent < 0 && (errno == ECONNREFUSED || errno == ECONNRESET || errno == EPIPE)) {
            result = PipeSendResult::kNobodyListening;
        }
    }
    close(fd);
    return result;
}

PipeServer::~PipeServer() { Close(); }

bool PipeServer::Open(std::string_view name, MessageFn fn, void* user, StopFn onStop) {
    if (listenFd >= 0 || fn == nullptr) return false;
    sockaddr_un address{};
    std::string socketPath;
    if (!MakeAddress(name, address, &socketPath) || !CreatePipeFolder()) return false;

    // The socket listens under a private name first and only then takes the
    // pipe's name, so a name that exists always has a listener behind it: a
    // second server starting meanwhile cannot take a live one for stale.
    static std::atomic<unsigned> privateNames{0};
    const std::string privatePath = socketPath.substr(0, socketPath.rfind('/') + 1) + ".listening." +
                                    std::to_string(getpid()) + "." + std::to_string(privateNames++);
    sockaddr_un privateAddress{};
    if (privatePath.size() >= sizeof privateAddress.sun_path) return false;
    privateAddress.sun_family = AF_UNIX;
    std::memcpy(privateAddress.sun_path, privatePath.c_str(), privatePath.size() + 1);

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    unlink(privatePath.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&privateAddress), sizeof privateAddress) != 0) {
        close(fd);
        return false;
    }
    chmod(privatePath.c_str(), 0600);
    if (listen(fd, 64) != 0 || pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        unlink(privatePath.c_str());
        close(fd);
        return false;
    }
    bool named = link(privatePath.c_str(), socketPath.c_str()) == 0;
    if (!named && errno == EEXIST) {
        // A socket file is there: a live server keeps it, a dead one left it.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool live = probe >= 0 && (connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                                   errno == EAGAIN);
        if (probe >= 0) close(probe);
        struct stat info {};
        named = !live && lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                unlink(socketPath.c_str()) == 0 && link(privatePath.c_str(), socketPath.c_str()) == 0;
    }
    unlink(privatePath.c_str());
    if (!named) {
        close(fd);
        close(wakePipe[0]);
        close(wakePipe[1]);
        return false;
    }
    struct stat onDisk {};
    if (lstat(socketPath.c_str(), &onDisk) == 0) {
        socketInode = onDisk.st_ino;
        socketDevice = onDisk.st_dev;
    }
    messageFn = fn;
    stopFn = onStop;
    messageUser = user;
    serving = true;
    path = socketPath;
    listenFd = fd;
    buffer.assign(kPipeMessageLimit + 1, 0);
    try {
        serveThread = std::thread([this] { ServeMain(); });
    } catch (const std::system_error&) {
        serving = false;
        listenFd = -1;
        close(fd);
        unlink(path.c_str());
        close(wakePipe[0]);
        close(wakePipe[1]);
        wakePipe[0] = wakePipe[1] = -1;
        return false;
    }
    return true;
}

void PipeServer::Close() {
    if (listenFd < 0) return;
    char wake = 1;
    ssize_t ignored = write(wakePipe[1], &wake, 1);
    (void)ignored;
    if (serveThread.joinable()) serveThread.join();
    serving = false;
    for (int client : clients) close(client);
    clients.clear();
    // Remove the socket file only while it is still the one we made.
    if (SocketFileIsOurs()) unlink(path.c_str());
    if (listenFd >= 0) close(listenFd);
    close(wakePipe[0]);
    close(wakePipe[1]);
    listenFd = -1;
    wakePipe[0] = wakePipe[1] = -1;
}

void PipeServer::DropClient(size_t index) {
    close(clients[index]);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(index));
}

bool PipeServer::SocketFileIsOurs() const {
    struct stat onDisk {};
    return lstat(path.c_str(), &onDisk) == 0 && onDisk.st_ino == socketInode && onDisk.st_dev == socketDevice;
}

void PipeServer::ServeMain() {
    std::vector<pollfd> watched;
    for (;;) {
        const char* why = ServeOnce(watched);
        if (why == nullptr) continue;
        if (why == kClosing) return;
        serving = false;
        // Turn later writers away at once (they then see that nobody
        // listens) instead of letting them queue for a reader that is gone.
        shutdown(listenFd, SHUT_RDWR);
        if (SocketFileIsOurs()) unlink(path.c_str());
        for (int client : clients) close(client);
        clients.clear();
        if (stopFn != nullptr) stopFn(messageUser, why);
        return;
    }
}

const char* PipeServer::ServeOnce(std::vector<pollfd>& watched) {
    watched.clear();
    watched.push_back({wakePipe[0], POLLIN, 0});
    int waitMs = kCheckMilliseconds;
    bool accepting = clients.size() < kMaxClients;
    if (accepting && acceptBackoffMs > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(acceptPausedUntil -
                                                                                std::chrono::steady_clock::now());
        if (left.count() > 0) {
            accepting = false;
            waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
        }
    }
    if (accepting) watched.push_back({listenFd, POLLIN, 0});
    const size_t firstClient = watched.size();
    for (int client : clients) watched.push_back({client, POLLIN, 0});
    const int ready = poll(watched.data(), watched.size(), waitMs);
    if (ready < 0) return errno == EINTR ? nullptr : "waiting on the pipe failed";
    if (watched[0].revents != 0) return kClosing;
    if (ready == 0) {
        // Quiet: check that writers still find this socket under its name.
        return SocketFileIsOurs() ? nullptr : "the pipe's socket file was removed or replaced";
    }
    // Clients first, oldest first, so that their messages keep their order.
    std::vector<size_t>& ended = endedClients;
    ended.clear();
    for (size_t i = 0; i < clients.size(); ++i) {
        if (watched[firstClient + i].revents == 0) continue;
        iovec part{buffer.data(), kPipeMessageLimit};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t n = recvmsg(clients[i], &header, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || (header.msg_flags & MSG_TRUNC) != 0) {
            // End of the writer, an error, or a message over the limit:
            // a broken message is lost and its writer dropped.
            ended.push_back(i);
            continue;
        }
        buffer[static_cast<size_t>(n)] = 0;
        messageFn(messageUser, buffer.data(), static_cast<uint32_t>(n));
    }
    for (size_t k = ended.size(); k-- > 0;) DropClient(ended[k]);
    if (!accepting) return nullptr;
    const short listenEvents = watched[1].revents;
    if ((listenEvents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return "the pipe's socket failed";
    if ((listenEvents & POLLIN) == 0) return nullptr;
    int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return nullptr;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Short of descriptors or memory for now: the writer waits in the
            // backlog while accepting pauses, growing up to a second, and the
            // socket stays where writers find it.
            acceptBackoffMs = std::min(kMaxAcceptBackoffMs, std::max(10, acceptBackoffMs * 2));
            acceptPausedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(acceptBackoffMs);
            return nullptr;
        }
        // A broken socket: no writer can be taken any more.
        return "accepting writers failed";
    }
    acceptBackoffMs = 0;
    if (PeerIsTrusted(client)) {
        clients.push_back(client);
    } else {
        close(client);
    }
    return nullptr;
}

}  // namespace platform
