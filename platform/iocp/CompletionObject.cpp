// Completion objects over standalone Asio.
//
// The workers (see WorkerPool.h) are one per CPU the process may run on, each
// running an io_context of its own that a share of the descriptors is
// registered with, so a completion is handled by the thread that saw it.
//
// Each registered descriptor lives in a Connection. Its socket object is only
// used under the connection's lock. Completions of its operations are queued
// on the connection and handed out by one thread at a time: the thread that
// finds nobody delivering becomes the deliverer and runs the queue dry. So the
// callbacks of one descriptor never overlap, the count of outstanding
// operations decides alone when its one Disconnect goes out (queued behind its
// last completion), and a send that went out at once from inside one of its
// callbacks completes right after that callback on the same thread, without a
// trip through the scheduler or the wake-up of another worker.
// Posted messages run through a queue per object id, one message at a time. A
// gate (stopping flag plus a count of callbacks running) lets Close() wait for
// the callbacks in progress and keeps any later one from starting.
//
// Asio keeps the state of every descriptor ever registered with a reactor for
// reuse and never frees it. Made one at a time as connections arrive, these
// small blocks would sit between the connections' own blocks and pin the
// heap's pages long after a storm of connections has gone; so they are made in
// runs ahead of need, side by side (PrepareDescriptorStates).
#include "platform/iocp/CompletionObject.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio.hpp>

#include "platform/system/Debug.h"
#include "platform/iocp/RecordPool.h"
#include "platform/iocp/SendRing.h"
#include "platform/iocp/WorkerPool.h"

namespace platform::iocp {

namespace {

using detail::Context;
using detail::Done;
using detail::RecordBlock;
using detail::RecordPool;
using detail::WorkerPool;

// sendfile() has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE,
// which ends a program that keeps the default action. The signal is held
// back for the call (the I/O workers hold it back for good) and, when the
// call raised it, taken off again.
ssize_t SendFileQuietly(int socket, int file, off_t* offset, size_t count) {
    const bool alwaysBlocked = WorkerPool::Current() != nullptr;
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!alwaysBlocked) pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const ssize_t n = ::sendfile(socket, file, offset, count);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec none{};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    if (!alwaysBlocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return n;
}

// Counts a descriptor as registered with its context for as long as its
// socket may hold a descriptor state.
struct Registration {
    explicit Registration(Context& context) : context(context) { context.registered.fetch_add(1); }
    ~Registration() { context.registered.fetch_sub(1); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Context& context;
};

struct Connection {
    Connection(Context& context, uint32_t key, uint32_t serviceId)
        : registration(context), io(context.io), socket(io), key(key), serviceId(serviceId) {}

    Registration registration;  // before the socket, so that it outlives it
    asio::io_context& io;       // the context its socket waits in
    asio::generic::stream_protocol::socket socket;
    const uint32_t key;
    const uint32_t serviceId;

    std::mutex lock;            // guards the socket object and every field below
    int outstanding = 0;        // operations started and not yet handled
    bool ending = false;        // failed or shut down: nothing new starts
    bool disconnected = false;  // the Disconnect has been queued
    bool delivering = false;    // a thread runs (or is about to run) the completions below
    RecordBlock* doneHead = nullptr;  // completions not yet handed out, oldest first
    RecordBlock* doneTail = nullptr;
    RecordBlock* sendHead = nullptr;  // sends in order; the first one is on the wire
    RecordBlock* sendTail = nullptr;
    bool corked = false;  // TCP_CORK is on while a large file goes out
};

constexpr size_t kGatherPieces = 64;  // pieces handed to one sendmsg() at most

// Sends what the socket takes at once of `pieces`, from byte `sent` on (the
// bytes already taken): the bytes taken in all, or -1 when the socket failed
// before taking any.
long GatherFrom(int fd, std::span<const SendPiece> pieces, size_t sent) {
    size_t piece = 0;   // the first piece not wholly taken
    size_t offset = 0;  // bytes taken of it
    const auto advance = [&](size_t taken) {
        while (taken > 0 && piece < pieces.size()) {
            const size_t rest = pieces[piece].length - offset;
            if (taken >= rest) {
                taken -= rest;
                ++piece;
                offset = 0;
            } else {
                offset += taken;
                taken = 0;
            }
        }
    };
    advance(sent);
    for (;;) {
        iovec vector[kGatherPieces];
        int count = 0;
        for (size_t i = piece; i < pieces.size() && count < static_cast<int>(kGatherPieces); ++i) {
            const size_t skip = i == piece ? offset : 0;
            if (pieces[i].length <= skip) continue;
            vector[count].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].bytes) + skip);
            vector[count].iov_len = pieces[i].length - skip;
            ++count;
        }
        if (count == 0) break;
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            advance(static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return sent > 0 ? static_cast<long>(sent) : -1;
        }
    }
    return static_cast<long>(sent);
}

// A batch holds each of its connections locked from Add to Flush, the lock
// taken only when free: its thread may hold other locks while it adds.
class Batch final : public SendBatch {
public:
    explicit Batch(const std::atomic<bool>& live) : live(live) {}
    ~Batch() override { Flush(); }

    int Add(const std::weak_ptr<void>& handle, std::span<const SendPiece> pieces) override {
        if (count >= kCapacity || flushed || pieces.size() > kGatherPieces) return -1;
        if (!live.load(std::memory_order_acquire)) return -1;
        for (const SendPiece& piece : pieces)
            if (piece.bytes == nullptr && piece.length != 0) return -1;
        std::shared_ptr<Connection> connection = std::static_pointer_cast<Connection>(handle.lock());
        if (!connection) return -1;
        // Its lock is already the batch's: a second try would be this
        // thread's own.
        for (int i = 0; i < count; ++i)
            if (entries[i].connection == connection) return -1;
        std::unique_lock<std::mutex> guard(connection->lock, std::try_to_lock);
        if (!guard.owns_lock() || connection->ending || connection->sendHead != nullptr) return -1;
        Entry& entry = entries[count];
        entry.pieces = 0;
        for (const SendPiece& piece : pieces) {
            if (piece.length == 0) continue;
            entry.piece[entry.pieces] = piece;
            entry.vector[entry.pieces] = {const_cast<void*>(piece.bytes), piece.length};
            ++entry.pieces;
        }
        entry.message = msghdr{};
        entry.message.msg_iov = entry.vector;
        entry.message.msg_iovlen = entry.pieces;
        entry.taken = 0;
        sends[count] = {connection->socket.native_handle(), &entry.message, detail::RingSend::kNotSent};
        entry.connection = std::move(connection);
        entry.guard = std::move(guard);
        return count++;
    }

    void Flush() override {
        if (flushed || count == 0) return;
        flushed = true;
        detail::SendTogether(std::span<detail::RingSend>(sends, static_cast<size_t>(count)));
        for (int i = 0; i < count; ++i) {
            Entry& entry = entries[i];
            const std::span<const SendPiece> pieces(entry.piece, entry.pieces);
            const long result = sends[i].result;
            const int fd = sends[i].fd;
            if (entry.pieces == 0 || result == -EAGAIN || result == -EWOULDBLOCK) {
                entry.taken = 0;
            } else if (result < 0) {
                // Not sent, or a failure that may be the ring's own: the
                // socket's own answer decides.
                entry.taken = GatherFrom(fd, pieces, 0);
            } else {
                // What the socket did not take at once may fit now, as it
                // would in SendGatheredVia's own loop.
                entry.taken = GatherFrom(fd, pieces, static_cast<size_t>(result));
            }
            entry.guard = {};  // lets the descriptor go
            entry.connection.reset();
        }
    }

    long Taken(int i) const override { return i >= 0 && i < count ? entries[i].taken : -1; }
    int Count() const override { return count; }

    void Clear() override {
        Flush();
        count = 0;
        flushed = false;
    }

private:
    struct Entry {
        std::shared_ptr<Connection> connection;
        std::unique_lock<std::mutex> guard;
        SendPiece piece[kGatherPieces];
        iovec vector[kGatherPieces];
        size_t pieces = 0;
        msghdr message{};
        long taken = 0;
    };

    const std::atomic<bool>& live;
    Entry entries[kCapacity];
    detail::RingSend sends[kCapacity];
    int count = 0;
    bool flushed = false;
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
        for (auto& shard : connectionShards) shard.map.clear();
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
        if (!pool.Start(workerCount)) return false;
        opened = true;
        live.store(true, std::memory_order_release);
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

        ConnectionShard& shard = ShardOf(key);
        std::lock_guard<std::mutex> guard(shard.lock);
        if (shard.map.count(key) != 0) return false;
        // Spread over the contexts; each has its own reactor and worker.
        Context& context = pool.NextContext();
        auto connection = std::make_shared<Connection>(context, key, serviceId);
        PrepareDescriptorStates(context);
        asio::error_code error;
        connection->socket.assign(asio::generic::stream_protocol(address.ss_family, protocol), fd, error);
        if (error) return false;
        shard.map.emplace(key, std::move(connection));
        return true;
    }

    IoRecord* CreateRecord() override { return records.Take(); }
    void ReleaseRecord(IoRecord* record) override { records.Give(record); }

    bool StartRecv(uint32_t key, IoRecord* record) override {
        if (record == nullptr || record->buffer == nullptr || record->length == 0) return false;
        auto connection = Find(key);
        if (!connection) return false;
        Connection& c = *connection;
        std::lock_guard<std::mutex> guard(c.lock);
        if (c.ending) return false;
        ++c.outstanding;
        RecordBlock* block = RecordPool::BlockOf(record);
        c.socket.async_read_some(asio::buffer(record->buffer, record->length),
                                 [this, connection = std::move(connection), block](const asio::error_code& error,
                                                                                  size_t bytes) {
                                     block->error = error;
                                     block->bytes = bytes;
                                     block->done = Done::Recv;
                                     if (Queue(*connection, block)) Drain(connection);
                                 });
        return true;
    }

    bool StartSend(uint32_t key, IoRecord* record) override { return QueueSend(key, record, -1, 0, 0); }

    long SendNow(uint32_t key, const void* bytes, uint32_t length) override {
        const SendPiece piece{bytes, length};
        return SendGatheredNow(key, {&piece, 1});
    }

    long SendGatheredNow(uint32_t key, std::span<const SendPiece> pieces) override {
        auto connection = Find(key);
        return connection ? GatherNow(*connection, pieces) : -1;
    }

    std::weak_ptr<void> SendHandleOf(uint32_t key) override { return Find(key); }

    long SendGatheredVia(const std::weak_ptr<void>& handle, std::span<const SendPiece> pieces) override {
        if (!live.load(std::memory_order_acquire)) return -1;
        const std::shared_ptr<void> connection = handle.lock();
        return connection ? GatherNow(*static_cast<Connection*>(connection.get()), pieces) : -1;
    }

    long GatherNow(Connection& c, std::span<const SendPiece> pieces) {
        for (const SendPiece& piece : pieces)
            if (piece.bytes == nullptr && piece.length != 0) return -1;
        std::lock_guard<std::mutex> guard(c.lock);
        // Behind a queued send these bytes would overtake it.
        if (c.ending || c.sendHead != nullptr) return -1;
        return GatherFrom(c.socket.native_handle(), pieces, 0);
    }

    std::unique_ptr<SendBatch> NewSendBatch() override {
        return std::unique_ptr<SendBatch>(new (std::nothrow) Batch(live));
    }

    bool StartSendFile(uint32_t key, IoRecord* record, int fileFd, uint64_t offset, uint64_t length) override {
        if (fileFd < 0) return false;
        return QueueSend(key, record, fileFd, offset, length);
    }

    bool QueueSend(uint32_t key, IoRecord* record, int fileFd, uint64_t offset, uint64_t length) {
        if (record == nullptr || (record->buffer == nullptr && record->length != 0)) return false;
        auto connection = Find(key);
        if (!connection) return false;
        Connection& c = *connection;
        RecordBlock* block = RecordPool::BlockOf(record);
        bool deliver = false;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.ending) return false;
            if (fileFd >= 0 && !c.socket.native_non_blocking()) {
                // sendfile() has no flag for one call that must not block.
                asio::error_code error;
                c.socket.native_non_blocking(true, error);
                if (error) return false;
            }
            ++c.outstanding;
            block->bytes = 0;
            block->fileFd = fileFd;
            block->fileOffset = offset;
            block->fileLeft = fileFd >= 0 ? length : 0;
            block->sendNext = nullptr;
            block->error.clear();
            // Sends leave in the order started, each one whole before the next.
            if (c.sendHead != nullptr) {
                c.sendTail->sendNext = block;
                c.sendTail = block;
                return true;
            }
            c.sendHead = c.sendTail = block;
            deliver = WriteLocked(connection);
        }
        // Never run a callback nested in the caller: the completion runs
        // after the current callback of this worker, or on another worker.
        if (deliver) asio::defer(c.io, [this, connection] { Drain(connection); });
        return true;
    }

    void Shutdown(uint32_t key) override {
        auto connection = Find(key);
        if (!connection) return;
        Connection& c = *connection;
        bool deliver = false;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            c.ending = true;
            EndSocketLocked(c);
            if (c.outstanding == 0 && !c.disconnected) deliver = QueueDisconnectLocked(c);
        }
        // Posted: a Shutdown() from inside one of this connection's callbacks
        // must not run its Disconnect nested in it.
        if (deliver) asio::post(c.io, [this, connection] { Drain(connection); });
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
        if (schedule) asio::post(pool.For(objectId), [this, objectId] { RunPosted(objectId); });
        return true;
    }

    bool RunOnOwners(std::span<const uint32_t> keys,
                     const std::function<void(std::span<const uint32_t>)>& fn) override {
        if (!fn) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        if (!opened || closed) return false;
        struct Group {
            Context* context;
            std::vector<uint32_t> keys;
        };
        // One group per worker at most: a short list searched in place.
        std::vector<Group> groups;
        for (uint32_t key : keys) {
            Context* owner = nullptr;
            {
                ConnectionShard& shard = ShardOf(key);
                std::lock_guard<std::mutex> guard(shard.lock);
                auto found = shard.map.find(key);
                if (found != shard.map.end()) owner = &found->second->registration.context;
            }
            // A key without a descriptor always goes to the same worker, so
            // that its runs keep their order too.
            if (owner == nullptr) owner = &pool.ContextFor(key);
            auto group =
                std::find_if(groups.begin(), groups.end(), [owner](const Group& g) { return g.context == owner; });
            if (group == groups.end()) group = groups.insert(groups.end(), Group{owner, {}});
            group->keys.push_back(key);
        }
        // In runs of a bounded size: other work of the worker gets its turn
        // between them, and a long fan-out counts as progress, not as a
        // worker stuck in a callback that needs a helper. The runs of a
        // worker go through its strand, so that they keep the order of the
        // calls here even while a helper shares the worker's loop.
        for (Group& group : groups) {
            for (size_t at = 0; at < group.keys.size(); at += kOwnerRunKeys) {
                const size_t end = std::min(group.keys.size(), at + kOwnerRunKeys);
                std::vector<uint32_t> run(group.keys.begin() + static_cast<std::ptrdiff_t>(at),
                                          group.keys.begin() + static_cast<std::ptrdiff_t>(end));
                asio::post(group.context->ownerRuns, [this, fn, own = std::move(run)] {
                    Deliver([&] { fn(std::span<const uint32_t>(own)); });
                });
            }
        }
        return true;
    }

    int OwnerOf(uint32_t key) override {
        if (!live.load(std::memory_order_acquire)) return -1;
        ConnectionShard& shard = ShardOf(key);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto found = shard.map.find(key);
        return found == shard.map.end() ? -1 : found->second->registration.context.index;
    }

    bool RunOn(int owner, std::function<void()> fn) override {
        if (!fn) return false;
        std::shared_lock<std::shared_mutex> life(lifeLock);
        if (!opened || closed) return false;
        Context* context = pool.ContextAt(owner);
        if (context == nullptr) return false;
        asio::post(context->ownerRuns, [this, run = std::move(fn)] { Deliver([&] { run(); }); });
        return true;
    }

    void Close() override {
        {
            std::unique_lock<std::shared_mutex> life(lifeLock);
            if (closed) return;
            closed = true;
            live.store(false, std::memory_order_release);
            if (!opened) return;
        }
        // From here on nothing new starts; wait for the callbacks in progress.
        stopping.store(true);
        for (int running = runningCallbacks.load(); running != 0; running = runningCallbacks.load()) {
            runningCallbacks.wait(running);
        }
        // End every socket; their operations complete with errors and drain
        // without callbacks, as do the posted messages.
        std::vector<std::shared_ptr<Connection>> all;
        for (auto& shard : connectionShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            for (auto& entry : shard.map) all.push_back(entry.second);
        }
        for (auto& connection : all) {
            std::lock_guard<std::mutex> guard(connection->lock);
            connection->ending = true;
            EndSocketLocked(*connection);
            asio::error_code ignored;
            connection->socket.close(ignored);
        }
        all.clear();
        pool.Stop();
        for (auto& shard : connectionShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.map.clear();
        }
    }

private:
    static constexpr unsigned kConnectionShards = 32;
    static constexpr int kDeliveriesPerTurn = 16;
    static constexpr size_t kOwnerRunKeys = 256;
    static constexpr uint64_t kMaxSendfileBytes = 1u << 30;  // what one sendfile() takes at most
    // sendfile() hands the socket 64 KB at a time, and each hand-over pushes
    // what does not fill a segment: a larger file would leave a short packet
    // behind every 64 KB, each one more for the peer to take in. While such
    // a file goes out the socket is corked, so that only full segments leave
    // until the queue is empty.
    static constexpr uint64_t kCorkedFileBytes = 64 * 1024;

    static bool SetCork(int fd, bool on) {
        const int value = on ? 1 : 0;
        return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
    }

    struct alignas(64) ConnectionShard {
        std::mutex lock;
        std::unordered_map<uint32_t, std::shared_ptr<Connection>> map;
    };

    ConnectionShard& ShardOf(uint32_t key) { return connectionShards[key % kConnectionShards]; }

    // Before a registration that may need a new descriptor state: when the
    // context's reactor holds none spare, a run of them is made at once by
    // registering placeholders and letting them go, which leaves the states
    // side by side in the reactor's pool for the next registrations. The
    // placeholders are one descriptor of a memory file, which the reactor
    // takes without adding it to its poll set. Runs double as the context
    // grows, so that a program with few connections makes few.
    static void PrepareDescriptorStates(Context& context) {
        constexpr size_t kRunMin = 16;
        constexpr size_t kRunMax = 256;
        std::lock_guard<std::mutex> guard(context.statesLock);
        const size_t wanted = context.registered.load();
        if (wanted <= context.statesMade) return;
        const size_t run = std::min(kRunMax, std::max({kRunMin, context.statesMade, wanted - context.statesMade}));
        size_t made = 0;
        const int fd = memfd_create("dorivan-placeholder", MFD_CLOEXEC);
        if (fd >= 0) {
            using Placeholder = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;
            std::optional<Placeholder> placeholders[kRunMax];
            for (; made < run; ++made) {
                asio::error_code error;
                placeholders[made].emplace(context.io);
                placeholders[made]->assign(fd, error);
                if (error) {
                    placeholders[made].reset();
                    break;
                }
            }
            // Back to the pool, the descriptor left open for the others.
            for (size_t i = 0; i < made; ++i) placeholders[i]->release();
            close(fd);
        }
        // Without placeholders the registration makes its own state.
        context.statesMade += made > 0 ? made : 1;
    }

    // The live connection under `key`, or null (also once Close() began).
    std::shared_ptr<Connection> Find(uint32_t key) {
        if (!live.load(std::memory_order_acquire)) return nullptr;
        ConnectionShard& shard = ShardOf(key);
        std::lock_guard<std::mutex> guard(shard.lock);
        auto found = shard.map.find(key);
        return found == shard.map.end() ? nullptr : found->second;
    }

    // Runs a callback unless Close() has begun; Close() waits for those running.
    template <class Fn>
    void Deliver(Fn&& fn) {
        runningCallbacks.fetch_add(1);
        Context* context = WorkerPool::Current();
        if (context) context->busy.fetch_add(1);
        struct Leave {
            CompletionObjectImpl* self;
            Context* context;
            ~Leave() {
                if (context) {
                    context->busy.fetch_sub(1);
                    context->progress.fetch_add(1, std::memory_order_relaxed);
                }
                self->runningCallbacks.fetch_sub(1);
                if (self->stopping.load()) self->runningCallbacks.notify_all();
            }
        } leave{this, context};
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

    static void EndSocketLocked(Connection& c) {
        asio::error_code ignored;
        c.socket.shutdown(asio::socket_base::shutdown_both, ignored);
        c.socket.cancel(ignored);
    }

    // Queues a completion under the connection's lock; true when the caller
    // has become the deliverer and must see that Drain() runs.
    static bool QueueLocked(Connection& c, RecordBlock* block) {
        block->next = nullptr;
        if (c.doneTail != nullptr) {
            c.doneTail->next = block;
        } else {
            c.doneHead = block;
        }
        c.doneTail = block;
        if (c.delivering) return false;
        c.delivering = true;
        return true;
    }

    static bool Queue(Connection& c, RecordBlock* block) {
        std::lock_guard<std::mutex> guard(c.lock);
        return QueueLocked(c, block);
    }

    bool QueueDisconnectLocked(Connection& c) {
        c.disconnected = true;
        IoRecord* record = records.Take();
        record->objectId = c.key;
        record->serviceId = c.serviceId;
        RecordBlock* block = RecordPool::BlockOf(record);
        block->done = Done::Disconnect;
        return QueueLocked(c, block);
    }

    // Puts the sends of a connection on the wire, oldest first. Each is tried
    // straight away: an answer that fits the socket's buffer is done here.
    // What does not fit waits for the socket in the reactor. True when the
    // caller has become the deliverer of the completions queued here.
    bool WriteLocked(const std::shared_ptr<Connection>& connection) {
        Connection& c = *connection;
        bool deliver = false;
        while (RecordBlock* block = c.sendHead) {
            const IoRecord& record = block->record;
            const bool withFile = block->fileFd >= 0;
            if (withFile && !c.corked && block->fileLeft > kCorkedFileBytes)
                c.corked = SetCork(c.socket.native_handle(), true);
            // A head before a file says more follows, so that it leaves with
            // the file's first bytes rather than in a packet of its own.
            const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (withFile && block->fileLeft > 0 ? MSG_MORE : 0);
            while (block->bytes < record.length && !block->error) {
                ssize_t n = ::send(c.socket.native_handle(), record.buffer + block->bytes, record.length - block->bytes,
                                   flags);
                if (n > 0) {
                    block->bytes += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (withFile) WaitReadyLocked(connection, block);
                    else WaitWritableLocked(connection, block);
                    return deliver;
                } else {
                    block->error = asio::error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category());
                }
            }
            while (withFile && block->fileLeft > 0 && !block->error) {
                off_t offset = static_cast<off_t>(block->fileOffset);
                const size_t want = static_cast<size_t>(std::min<uint64_t>(block->fileLeft, kMaxSendfileBytes));
                ssize_t n = SendFileQuietly(c.socket.native_handle(), block->fileFd, &offset, want);
                if (n > 0) {
                    block->fileOffset += static_cast<uint64_t>(n);
                    block->fileLeft -= static_cast<uint64_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    WaitReadyLocked(connection, block);
                    return deliver;
                } else {
                    // 0: the file ended before the bytes promised for it.
                    block->error = asio::error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category());
                }
            }
            c.sendHead = block->sendNext;
            if (c.sendHead == nullptr) c.sendTail = nullptr;
            block->sendNext = nullptr;
            block->done = Done::Send;
            deliver = QueueLocked(c, block) || deliver;
        }
        // Everything is with the kernel: the last short segment may go.
        if (c.corked) {
            SetCork(c.socket.native_handle(), false);
            c.corked = false;
        }
        return deliver;
    }

    // The rest of the send at the head goes out through the reactor.
    void WaitWritableLocked(const std::shared_ptr<Connection>& connection, RecordBlock* block) {
        const IoRecord& record = block->record;
        connection->socket.async_write_some(
            asio::buffer(record.buffer + block->bytes, record.length - block->bytes),
            [this, connection, block](const asio::error_code& error, size_t bytes) {
                bool deliver = false;
                {
                    std::lock_guard<std::mutex> guard(connection->lock);
                    block->bytes += bytes;
                    if (error) block->error = error;
                    deliver = WriteLocked(connection);
                }
                if (deliver) Drain(connection);
            });
    }

    // A send with a file goes on when the socket has room again.
    void WaitReadyLocked(const std::shared_ptr<Connection>& connection, RecordBlock* block) {
        connection->socket.async_wait(asio::socket_base::wait_write,
                                      [this, connection, block](const asio::error_code& error) {
                                          bool deliver = false;
                                          {
                                              std::lock_guard<std::mutex> guard(connection->lock);
                                              if (error) block->error = error;
                                              deliver = WriteLocked(connection);
                                          }
                                          if (deliver) Drain(connection);
                                      });
    }

    // Hands out the queued completions of a connection one at a time, until
    // none is left. Runs on a worker, never nested in a callback.
    void Drain(const std::shared_ptr<Connection>& connection) {
        Connection& c = *connection;
        for (int turn = 0;; ++turn) {
            RecordBlock* block = nullptr;
            {
                std::lock_guard<std::mutex> guard(c.lock);
                block = c.doneHead;
                if (block == nullptr) {
                    c.delivering = false;
                    return;
                }
                // A peer that takes everything at once (a large file over
                // loopback) would keep this worker to itself: after a turn
                // the rest waits behind the other descriptors' work.
                if (turn == kDeliveriesPerTurn) {
                    asio::post(c.io, [this, connection] { Drain(connection); });
                    return;
                }
                c.doneHead = block->next;
                if (c.doneHead == nullptr) c.doneTail = nullptr;
                block->next = nullptr;
            }
            IoRecord* record = &block->record;
            switch (block->done) {
            case Done::Recv: {
                bool failed = block->error || block->bytes == 0;
                bool hard = failed && block->error != asio::error::eof;
                if (!failed) {
                    uint32_t bytes = static_cast<uint32_t>(block->bytes);
                    Deliver([&] {
                        if (onRecv.fn) onRecv.fn(onRecv.user, c.key, 0, bytes, record);
                    });
                }
                records.Give(record);
                FinishOperation(c, failed, hard);
                break;
            }
            case Done::Send: {
                bool failed = static_cast<bool>(block->error);
                if (!failed) {
                    Deliver([&] {
                        if (onSend.fn) onSend.fn(onSend.user, c.key, record);
                    });
                }
                records.Give(record);
                FinishOperation(c, failed, failed);
                break;
            }
            case Done::Disconnect:
                RaiseDisconnect(connection, record);
                break;
            default:
                records.Give(record);
                break;
            }
        }
    }

    // After an operation was handed out, by the deliverer.
    void FinishOperation(Connection& c, bool failed, bool endSocket) {
        std::lock_guard<std::mutex> guard(c.lock);
        --c.outstanding;
        if (failed) c.ending = true;
        // A hard failure ends the other operations too, so the Disconnect
        // cannot wait forever on a send to a peer that reads nothing. The
        // peer's orderly end leaves a send in flight to finish.
        if (endSocket) EndSocketLocked(c);
        // Queued behind everything else; the deliverer (us) runs it next.
        if (c.ending && c.outstanding == 0 && !c.disconnected) QueueDisconnectLocked(c);
    }

    // By the deliverer: the one Disconnect of a connection, then its socket goes.
    void RaiseDisconnect(const std::shared_ptr<Connection>& connection, IoRecord* record) {
        {
            ConnectionShard& shard = ShardOf(connection->key);
            std::lock_guard<std::mutex> guard(shard.lock);
            auto found = shard.map.find(connection->key);
            if (found != shard.map.end() && found->second == connection) shard.map.erase(found);
        }
        Deliver([&] {
            if (onDisconnect.fn) onDisconnect.fn(onDisconnect.user, connection->key, record);
        });
        records.Give(record);
        std::lock_guard<std::mutex> guard(connection->lock);
        EndSocketLocked(*connection);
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
        if (more) asio::post(pool.For(objectId), [this, objectId] { RunPosted(objectId); });
    }

    // Declared first so that its loops outlive everything holding their sockets.
    WorkerPool pool;

    std::shared_mutex lifeLock;  // guards opened/closed against registrations and posts
    bool opened = false;
    bool closed = false;
    std::atomic<bool> live{false};  // opened and not closing: operations may start
    std::atomic<bool> stopping{false};
    std::atomic<int> runningCallbacks{0};

    Callback<RecvFn> onRecv;
    Callback<SendFn> onSend;
    Callback<MsgFn> onMsg;
    Callback<CommandFn> onCommand;
    Callback<DisconnectFn> onDisconnect;
    Callback<DefaultProcFn> onDefaultProc;

    RecordPool records;

    ConnectionShard connectionShards[kConnectionShards];

    std::mutex postLock;  // guards postPool and postQueues
    std::pmr::unsynchronized_pool_resource postPool;
    std::pmr::unordered_map<uint32_t, PostQueue> postQueues{&postPool};
};

}  // namespace

std::unique_ptr<CompletionObject> CompletionObject::Create() { return std::make_unique<CompletionObjectImpl>(); }

}  // namespace platform::iocp
