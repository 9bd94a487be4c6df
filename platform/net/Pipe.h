// Named pipes for display commands: Unix sockets of type SOCK_SEQPACKET (one
// send is one message) at PipePath(name) in the private pipe folder.
//
// The writer connects, sends one message of at most 65,535 bytes and closes.
// The server is a plain thread of its own (not an I/O-completion object): it
// accepts writers of its own user id or root only, reads whole messages and
// hands each to one callback, on that thread, one message at a time in the
// order they were read. Writers that arrive while another is being served
// wait in the socket's backlog instead of being turned away. When serving
// stops on its own (the socket fails, or its file is removed or replaced so
// that writers can no longer reach it), a stop notice says why.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct pollfd;

namespace platform {

constexpr size_t kPipeMessageLimit = 65535;

// "\\.\Pipe\WallPipe3" -> "WallPipe3" (the prefix in any case). nullopt for
// a text without the prefix or with a name that is not a plain file name.
std::optional<std::string> PipeNameOf(std::string_view windowsPipeName);

// A plain file name that fits a socket path in the pipe folder.
bool IsValidPipeName(std::string_view name);

enum class PipeSendResult {
    kSent,             // the whole message went out as one message
    kNobodyListening,  // no server socket, or nobody accepting on it
    kBusy,             // the server's queue is full or it takes no more data now
    kTooLarge,         // longer than kPipeMessageLimit; nothing was sent
    kFailed,           // bad name, empty message, a stranger's socket, other errors
};

// Opens the pipe `name` (a name, not a path), writes `message` in one piece
// without waiting, and closes it again.
PipeSendResult SendPipeMessage(std::string_view name, std::string_view message);

class PipeServer {
public:
    // `bytes` lies in the server's buffer, valid during the call only; the
    // callee may write one byte at bytes[length] (room for a terminator).
    using MessageFn = void (*)(void* user, uint8_t* bytes, uint32_t length);
    // Runs once on the serving thread when serving stops other than by
    // Close(), with the reason; no message follows it.
    using StopFn = void (*)(void* user, const char* why);

    // How often the socket file is checked for still being ours.
    static constexpr int kCheckMilliseconds = 1000;
    // The longest pause of accepting after running out of descriptors.
    static constexpr int kMaxAcceptBackoffMs = 1000;

    PipeServer() = default;
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Creates the pipe folder if needed and the socket, and starts serving.
    // False for a bad name, when already open, when a live server holds the
    // name, or on a system failure. A socket file left by a server that is
    // gone is replaced.
    bool Open(std::string_view name, MessageFn fn, void* user, StopFn stopFn = nullptr);
    // Stops serving and removes the socket file; no callback runs after it
    // returns. Idempotent; not to be called from the callback.
    void Close();
    bool IsOpen() const { return listenFd >= 0; }
    // Open and still serving: false after Close() and after a stop notice.
    bool IsServing() const { return listenFd >= 0 && serving.load(); }

private:
    void ServeMain();
    // Why serving has to stop, or null while all is well.
    const char* ServeOnce(std::vector<pollfd>& watched);
    bool SocketFileIsOurs() const;
    void DropClient(size_t index);

    MessageFn messageFn = nullptr;
    StopFn stopFn = nullptr;
    void* messageUser = nullptr;
    std::atomic<bool> serving{false};
    std::string path;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::vector<int> clients;          // writers being served, oldest first
    std::vector<size_t> endedClients;  // scratch list of the serving thread
    uint64_t socketInode = 0;          // identity of the socket file we made
    uint64_t socketDevice = 0;
    std::vector<uint8_t> buffer;
    std::thread serveThread;
    // Out of descriptors or memory, accepting pauses for a while and is
    // tried again (serving thread only).
    std::chrono::steady_clock::time_point acceptPausedUntil{};
    int acceptBackoffMs = 0;
};

}  // namespace platform
