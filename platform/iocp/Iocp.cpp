// I/O-completion objects and listeners over standalone Asio.
//
// Each registered descriptor lives in a Connection with its own strand: every
// operation on its socket is started, and every completion of it handled, on
// that strand, so the socket object is never used by two threads at once and
// the count of outstanding operations decides alone when its one Disconnect
// goes out. Posted messages run through a queue per object id, one message at
// a time. A gate (stopping flag plus a count of callbacks running) lets Close()
// wait for the callbacks in progress and keeps any later one from starting.
#include "platform/iocp/Iocp.h"

#include <atomic>
#include <cerrno>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include "platform/Debug.h"

namespace platform::iocp {

namespace {

// A record and the library's bookkeeping for it. The record comes first, so a
// record's address is its block's.
struct RecordBlock {
    IoRecord record;
    RecordBlock* next = nullptr;
    uint32_t type = 0;     // posted message type
    uintptr_t value = 0;   // posted message value
    bool inUse = false;
};

// Records are recycled, never freed before the object goes: operations in
// steady state allocate nothing.
class RecordPool {
public:
    IoRecord* Take() {
        std::lock_guard<std::mutex> guard(poolLock);
        if (freeList == nullptr) Grow();
        RecordBlock* block = freeList;
        freeList = block->next;
        *block = RecordBlock{};
        block->inUse = true;
        return &block->record;
    }

    void Give(IoRecord* record) {
        if (record == nullptr) return;
        auto* block = reinterpret_cast<RecordBlock*>(record);
        std::lock_guard<std::mutex> guard(poolLock);
        if (!block->inUse) return;  // given back twice: keep the free list sound
        block->inUse = false;
        block->next = freeList;
        freeList = block;
    }

    static RecordBlock* BlockOf(IoRecord* record) { return reinterpret_cast<RecordBlock*>(record); }

private:
    void Grow() {
        constexpr size_t kChunk = 128;
        chunks.push_back(std::make_unique<RecordBlock[]>(kChunk));
        RecordBlock* chunk = chunks.back().get();
        for (size_t i = 0; i < kChunk; ++i) {
            chunk[i].next = freeList;
            freeList = &chunk[i];
        }
    }

    std::mutex poolLock;
    std::vector<std::unique_ptr<RecordBlock[]>> chunks;
    RecordBlock* freeList = nullptr;
};

struct Connection {
    Connection(asio::io_context& io, uint32_t key, uint32_t serviceId)
        : socket(io), strand(asio::make_strand(io)), key(key), serviceId(serviceId) {}

    asio::generic::stream_protocol::socket socket;
    asio::strand<asio::io_context::executor_type> strand;
    const uint32_t key;
    const uint32_t serviceId;

    std::mutex stateLock;       // guards the three fields below
    int outstanding = 0;        // operations started and not yet handled
    bool ending = false;        // failed or shut down: nothing new starts
    bool disconnected = false;  // the Disconnect has been raised
};

// Messages posted for one object id, oldest first; `scheduled` while a run of
// them is queued on the workers.
struct PostQueue {
    RecordBlock* head = nullptr;
    RecordBlock* tail = nullptr;
    bool scheduled = false;
};

template <class Fn>
struct Callback {
    void* user = nullptr;
    Fn fn = nullptr;
};

class CompletionObjectImpl final : public CompletionObject {
public:
    ~CompletionObjectImpl() override {
        Close();
        // Handlers that were never run still hold connections; drop them
        // while the sockets' service is alive.
        connections.clear();
    }

    void SetRecvCallback(void* user, RecvFn fn) override { onRecv = {user, fn}; }
    void SetSendCallback(void* user, SendFn fn) override { onSend = {user, fn}; }
    void SetMsgCallback(void* user, MsgFn fn) override { onMsg = {user, fn}; }
    void SetCommandCallback(void* user, CommandFn fn) override { onCommand = {user, fn}; }
    void SetDisconnectCallback(void* user, DisconnectFn fn) override { onDisconnect = {user, fn}; }
    void SetDefaultProcCallback(void* user, DefaultProcFn fn) override { onDefaultProc = {user, fn}; }

    bool Open(int workerCount) override {
        std::unique_lock<std::shared_mutex> life(lifeLock);
        if (opened || closed || workerCount < 1) return false;
        // More runnable workers than cores only adds wake-ups and context
        // switches: callers name the concurrency they allow, the pool runs at
        // most one thread per core (at least two, so one slow callback never
        // stalls the rest).
        const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
        workerCount = std::min(workerCount, cores);
        workGuard.emplace(asio::make_work_guard(io));
        try {
            for (int i = 0; i < workerCount; ++i) workers.emplace_back([this] { WorkerMain(); });
        } catch (const std::system_error&) {
            workGuard.reset();
            io.stop();
            for (auto& worker : workers) worker.join();
            workers.clear();
            return false;
        }
        opened = true;
        return true;
    }

    bool Register(int fd, uint32_t key, uint32_t serviceId) override {
        if (fd < 0) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        if (!opened || closed) return false;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) return false;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) return false;
        int protocol = (address.ss_family == AF_INET || address.ss_family == AF_INET6) ? IPPROTO_TCP : 0;

        std::lock_guard<std::mutex> guard(connectionsLock);
        if (connections.count(key) != 0) return false;
        auto connection = std::make_shared<Connection>(io, key, serviceId);
        asio::error_code error;
        connection->socket.assign(asio::generic::stream_protocol(address.ss_family, protocol), fd, error);
        if (error) return false;
        connections.emplace(key, std::move(connection));
        return true;
    }

    IoRecord* CreateRecord() override { return records.Take(); }
    void ReleaseRecord(IoRecord* record) override { records.Give(record); }

    bool StartRecv(uint32_t key, IoRecord* record) override {
        if (record == nullptr || record->buffer == nullptr || record->length == 0) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        auto connection = BeginOperation(key);
        if (!connection) return false;
        asio::dispatch(connection->strand, [this, connection, record] {
            connection->socket.async_read_some(
                asio::buffer(record->buffer, record->length),
                asio::bind_executor(connection->strand,
                                    [this, connection, record](const asio::error_code& error, size_t bytes) {
                                        RecvDone(connection, record, error, bytes);
                                    }));
        });
        return true;
    }

    bool StartSend(uint32_t key, IoRecord* record) override {
        if (record == nullptr || (record->buffer == nullptr && record->length != 0)) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        auto connection = BeginOperation(key);
        if (!connection) return false;
        asio::dispatch(connection->strand, [this, connection, record] {
            asio::async_write(connection->socket, asio::buffer(record->buffer, record->length),
                              asio::bind_executor(connection->strand,
                                                  [this, connection, record](const asio::error_code& error, size_t) {
                                                      SendDone(connection, record, error);
                                                  }));
        });
        return true;
    }

    void Shutdown(uint32_t key) override {
        std::shared_lock<std::shared_mutex> life(lifeLock);
        if (!opened || closed) return;
        auto connection = Find(key);
        if (!connection) return;
        bool raise = false;
        {
            std::lock_guard<std::mutex> guard(connection->stateLock);
            connection->ending = true;
            if (connection->outstanding == 0 && !connection->disconnected) {
                connection->disconnected = true;
                raise = true;
            }
        }
        // Posted, not dispatched: a Shutdown() from inside one of this
        // connection's callbacks must not run its Disconnect nested in it.
        asio::post(connection->strand, [this, connection, raise] {
            EndSocket(*connection);
            if (raise) RaiseDisconnect(connection);
        });
    }

    bool PostMessage(uint32_t objectId, uint32_t serviceId, uint32_t type, uintptr_t value) override {
        if (type < kMsgRecv || type > kMsgDisconnect) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        if (!opened || closed) return false;
        IoRecord* record = records.Take();
        record->objectId = objectId;
        record->serviceId = serviceId;
        RecordBlock* block = RecordPool::BlockOf(record);
        block->type = type;
        block->value = value;
        bool schedule = false;
        {
            std::lock_guard<std::mutex> guard(postLock);
            PostQueue& queue = postQueues[objectId];
            if (queue.tail != nullptr) {
                queue.tail->next = block;
            } else {
                queue.head = block;
            }
            queue.tail = block;
            if (!queue.scheduled) {
                queue.scheduled = true;
                schedule = true;
            }
        }
        if (schedule) asio::post(io, [this, objectId] { RunPosted(objectId); });
        return true;
    }

    void Close() override {
        {
            std::unique_lock<std::shared_mutex> life(lifeLock);
            if (closed) return;
            closed = true;
            if (!opened) return;
        }
        // From here on nothing new starts; wait for the callbacks in progress.
        stopping.store(true);
        for (int running = runningCallbacks.load(); running != 0; running = runningCallbacks.load()) {
            runningCallbacks.wait(running);
        }
        // End every socket on its strand; their operations complete with
        // errors and drain without callbacks, as do the posted messages.
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard<std::mutex> guard(connectionsLock);
            for (auto& entry : connections) live.push_back(entry.second);
        }
        for (auto& connection : live) {
            asio::post(connection->strand, [connection] {
                EndSocket(*connection);
                asio::error_code ignored;
                connection->socket.close(ignored);
            });
        }
        live.clear();
        workGuard.reset();
        for (auto& worker : workers) worker.join();
        workers.clear();
        std::lock_guard<std::mutex> guard(connectionsLock);
        connections.clear();
    }

private:
    void WorkerMain() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& failure) {
                DebugOutput("iocp worker: callback threw: %s", failure.what());
            } catch (...) {
                DebugOutput("iocp worker: callback threw");
            }
        }
    }

    std::shared_ptr<Connection> Find(uint32_t key) {
        std::lock_guard<std::mutex> guard(connectionsLock);
        auto found = connections.find(key);
        return found == connections.end() ? nullptr : found->second;
    }

    // Counts an operation on `key` when one may start; the caller holds lifeLock.
    std::shared_ptr<Connection> BeginOperation(uint32_t key) {
        if (!opened || closed) return nullptr;
        auto connection = Find(key);
        if (!connection) return nullptr;
        std::lock_guard<std::mutex> guard(connection->stateLock);
        if (connection->ending) return nullptr;
        ++connection->outstanding;
        return connection;
    }

    // Runs a callback unless Close() has begun; Close() waits for those running.
    template <class Fn>
    void Deliver(Fn&& fn) {
        runningCallbacks.fetch_add(1);
        struct Leave {
            CompletionObjectImpl* self;
            ~Leave() {
                self->runningCallbacks.fetch_sub(1);
                if (self->stopping.load()) self->runningCallbacks.notify_all();
            }
        } leave{this};
        if (stopping.load()) return;
        // A callback that throws must not skip the bookkeeping after it.
        try {
            fn();
        } catch (const std::exception& failure) {
            DebugOutput("iocp: callback threw: %s", failure.what());
        } catch (...) {
            DebugOutput("iocp: callback threw");
        }
    }

    static void EndSocket(Connection& connection) {
        asio::error_code ignored;
        connection.socket.shutdown(asio::socket_base::shutdown_both, ignored);
        connection.socket.cancel(ignored);
    }

    // On the strand, after an operation was handled.
    void FinishOperation(const std::shared_ptr<Connection>& connection, bool failed, bool endSocket) {
        bool raise = false;
        {
            std::lock_guard<std::mutex> guard(connection->stateLock);
            --connection->outstanding;
            if (failed) connection->ending = true;
            if (connection->ending && connection->outstanding == 0 && !connection->disconnected) {
                connection->disconnected = true;
                raise = true;
            }
        }
        // A hard failure ends the other operations too, so the Disconnect
        // cannot wait forever on a send to a peer that reads nothing. The
        // peer's orderly end leaves a send in flight to finish.
        if (endSocket) EndSocket(*connection);
        if (raise) RaiseDisconnect(connection);
    }

    void RecvDone(const std::shared_ptr<Connection>& connection, IoRecord* record, const asio::error_code& error,
                  size_t bytes) {
        bool failed = error || bytes == 0;
        if (!failed) {
            Deliver([&] {
                if (onRecv.fn) onRecv.fn(onRecv.user, connection->key, 0, static_cast<uint32_t>(bytes), record);
            });
        }
        records.Give(record);
        FinishOperation(connection, failed, failed && error != asio::error::eof);
    }

    void SendDone(const std::shared_ptr<Connection>& connection, IoRecord* record, const asio::error_code& error) {
        if (!error) {
            Deliver([&] {
                if (onSend.fn) onSend.fn(onSend.user, connection->key, record);
            });
        }
        records.Give(record);
        FinishOperation(connection, static_cast<bool>(error), static_cast<bool>(error));
    }

    // On the strand: the one Disconnect of a connection, then its socket goes.
    void RaiseDisconnect(const std::shared_ptr<Connection>& connection) {
        {
            std::lock_guard<std::mutex> guard(connectionsLock);
            auto found = connections.find(connection->key);
            if (found != connections.end() && found->second == connection) connections.erase(found);
        }
        IoRecord* record = records.Take();
        record->objectId = connection->key;
        record->serviceId = connection->serviceId;
        Deliver([&] {
            if (onDisconnect.fn) onDisconnect.fn(onDisconnect.user, connection->key, record);
        });
        records.Give(record);
        EndSocket(*connection);
        asio::error_code ignored;
        connection->socket.close(ignored);
    }

    void RunPosted(uint32_t objectId) {
        RecordBlock* block = nullptr;
        {
            std::lock_guard<std::mutex> guard(postLock);
            auto found = postQueues.find(objectId);
            if (found == postQueues.end()) return;
            PostQueue& queue = found->second;
            block = queue.head;
            if (block != nullptr) {
                queue.head = block->next;
                if (queue.head == nullptr) queue.tail = nullptr;
                block->next = nullptr;
            }
        }
        if (block != nullptr) {
            IoRecord* record = &block->record;
            uintptr_t value = block->value;
            Deliver([&] {
                switch (block->type) {
                case kMsgRecv:
                    if (onRecv.fn) onRecv.fn(onRecv.user, objectId, 0, static_cast<uint32_t>(value), record);
                    break;
                case kMsgSend:
                    if (onSend.fn) onSend.fn(onSend.user, objectId, record);
                    break;
                case kMsgMsg:
                    if (onMsg.fn) onMsg.fn(onMsg.user, value, record);
                    break;
                case kMsgCommand:
                    if (onCommand.fn) onCommand.fn(onCommand.user, objectId, value, 0, 0, record);
                    break;
                case kMsgDisconnect:
                    if (onDisconnect.fn) onDisconnect.fn(onDisconnect.user, objectId, record);
                    break;
                default:
                    break;
                }
            });
            records.Give(record);
        }
        bool more = false;
        {
            std::lock_guard<std::mutex> guard(postLock);
            auto found = postQueues.find(objectId);
            if (found != postQueues.end()) {
                if (found->second.head == nullptr) {
                    postQueues.erase(found);
                } else {
                    more = true;
                }
            }
        }
        // One message per turn keeps a busy object from starving the others.
        if (more) asio::post(io, [this, objectId] { RunPosted(objectId); });
    }

    // Declared first so that it outlives everything holding its sockets.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
    std::vector<std::thread> workers;

    std::shared_mutex lifeLock;  // guards opened/closed against starts of work
    bool opened = false;
    bool closed = false;
    std::atomic<bool> stopping{false};
    std::atomic<int> runningCallbacks{0};

    Callback<RecvFn> onRecv;
    Callback<SendFn> onSend;
    Callback<MsgFn> onMsg;
    Callback<CommandFn> onCommand;
    Callback<DisconnectFn> onDisconnect;
    Callback<DefaultProcFn> onDefaultProc;

    RecordPool records;

    std::mutex connectionsLock;  // guards connections
    std::unordered_map<uint32_t, std::shared_ptr<Connection>> connections;

    std::mutex postLock;  // guards postPool and postQueues
    std::pmr::unsynchronized_pool_resource postPool;
    std::pmr::unordered_map<uint32_t, PostQueue> postQueues{&postPool};
};

class ListenerImpl final : public Listener {
public:
    ~ListenerImpl() override { Close(); }

    void SetConnectCallback(void* user, ConnectFn fn) override {
        connectUser = user;
        connectFn = fn;
    }

    bool Open(const char* address, uint16_t port) override {
        std::lock_guard<std::mutex> guard(lifeLock);
        if (listenFd >= 0) return false;
        int fd = (address == nullptr || *address == '\0') ? BindAll(port) : BindAddress(address, port);
        if (fd < 0) return false;
        if (listen(fd, SOMAXCONN) != 0 || pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(fd);
            return false;
        }
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listenFd = fd;
        try {
            acceptThread = std::thread([this] { AcceptMain(); });
        } catch (const std::system_error&) {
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
        if (acceptThread.joinable()) acceptThread.join();
        CloseDescriptors();
    }

private:
    static int MakeSocket(int family) {
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return fd;
    }

    // Both families on one socket when the host has IPv6, else IPv4 alone.
    static int BindAll(uint16_t port) {
        int fd = MakeSocket(AF_INET6);
        if (fd >= 0) {
            int off = 0;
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
            if (watched[1].revents != 0) return;
            if ((watched[0].revents & POLLIN) == 0) continue;
            int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                // Out of descriptors or memory: back off instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    pollfd wake{wakePipe[0], POLLIN, 0};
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

std::unique_ptr<CompletionObject> CompletionObject::Create() { return std::make_unique<CompletionObjectImpl>(); }

std::unique_ptr<Listener> Listener::Create() { return std::make_unique<ListenerImpl>(); }

}  // namespace platform::iocp
