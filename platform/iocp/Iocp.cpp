// I/O-completion objects and listeners over standalone Asio.
//
// The workers are one per core, each running an io_context of its own (its
// own reactor) that a share of the descriptors is registered with, so a
// completion is handled by the thread that saw it, with no hand-over between
// threads. A watcher gives a context a helper thread while every thread
// serving it is stuck in a callback, so a slow callback never holds up the
// descriptors it shares a worker with.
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
#include "platform/iocp/Iocp.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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

// What a queued completion of a connection is.
enum class Done : uint8_t { None, Recv, Send, Disconnect };

// A record and the library's bookkeeping for it. The record comes first, so a
// record's address is its block's.
struct RecordBlock {
    IoRecord record;
    RecordBlock* next = nullptr;      // free list, posted messages or a connection's completions
    RecordBlock* sendNext = nullptr;  // a connection's sends behind the one on the wire
    uint32_t type = 0;                // posted message type
    uintptr_t value = 0;              // posted message value
    asio::error_code error;           // outcome of the operation
    size_t bytes = 0;                 // received, or sent so far
    Done done = Done::None;
    uint8_t shard = 0;                // the pool shard it belongs to
    bool inUse = false;
};

// Records are recycled, never freed before the object goes: operations in
// steady state allocate nothing. The free lists are split by thread so that
// workers taking and giving records do not queue on one lock.
class RecordPool {
public:
    IoRecord* Take() {
        uint8_t index = ThreadShard();
        Shard& shard = shards[index];
        std::lock_guard<std::mutex> guard(shard.lock);
        if (shard.freeList == nullptr) Grow(shard, index);
        RecordBlock* block = shard.freeList;
        shard.freeList = block->next;
        *block = RecordBlock{};
        block->shard = index;
        block->inUse = true;
        return &block->record;
    }

    void Give(IoRecord* record) {
        if (record == nullptr) return;
        auto* block = reinterpret_cast<RecordBlock*>(record);
        Shard& shard = shards[block->shard % kShards];
        std::lock_guard<std::mutex> guard(shard.lock);
        if (!block->inUse) return;  // given back twice: keep the free list sound
        block->inUse = false;
        block->next = shard.freeList;
        shard.freeList = block;
    }

    static RecordBlock* BlockOf(IoRecord* record) { return reinterpret_cast<RecordBlock*>(record); }

private:
    static constexpr unsigned kShards = 16;

    struct alignas(64) Shard {
        std::mutex lock;
        RecordBlock* freeList = nullptr;
        std::vector<std::unique_ptr<RecordBlock[]>> chunks;
    };

    static uint8_t ThreadShard() {
        static std::atomic<unsigned> nextShard{0};
        thread_local const uint8_t mine = static_cast<uint8_t>(nextShard.fetch_add(1) % kShards);
        return mine;
    }

    static void Grow(Shard& shard, uint8_t index) {
        constexpr size_t kChunk = 64;
        shard.chunks.push_back(std::make_unique<RecordBlock[]>(kChunk));
        RecordBlock* chunk = shard.chunks.back().get();
        for (size_t i = 0; i < kChunk; ++i) {
            chunk[i].shard = index;
            chunk[i].next = shard.freeList;
            shard.freeList = &chunk[i];
        }
    }

    Shard shards[kShards];
};

struct Connection {
    Connection(asio::io_context& io, uint32_t key, uint32_t serviceId)
        : io(io), socket(io), key(key), serviceId(serviceId) {}

    asio::io_context& io;  // the context its socket waits in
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
};

// Messages posted for one object id, oldest first; `scheduled` while a run of
// them is queued on the workers.
struct PostQueue {
    RecordBlock* head = nullptr;
    RecordBlock* tail = nullptr;
    bool scheduled = false;
};

// A reactor and its queue of handlers, run by its worker, and by helpers
// while every thread serving it is stuck in a callback.
struct Context {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<int> threads{1};       // threads serving it
    std::atomic<int> busy{0};          // of them, those inside a callback
    std::atomic<uint64_t> progress{0};  // callbacks finished
    uint64_t progressSeen = 0;          // the watcher's last look
};

// The context the current thread serves, if any.
thread_local Context* currentContext = nullptr;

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
        // One context with its own reactor and worker per core: a completion
        // is handled by the thread that saw it, with no hand-over between
        // threads. Callers name the concurrency they allow; beyond one
        // thread per core it is only used for helpers that stand in while a
        // worker is stuck in a slow callback.
        threadLimit = workerCount;
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        workerCount = std::min(workerCount, cores);
        for (int i = 0; i < workerCount; ++i) {
            contexts.push_back(std::make_unique<Context>());
            contexts.back()->guard.emplace(asio::make_work_guard(contexts.back()->io));
        }
        try {
            for (auto& context : contexts) {
                Context* own = context.get();
                workers.emplace_back([this, own] { WorkerMain(*own); });
            }
            if (threadLimit > workerCount) watcher = std::thread([this] { WatchMain(); });
        } catch (const std::system_error&) {
            StopWatcher();
            for (auto& context : contexts) {
                context->guard.reset();
                context->io.stop();
            }
            for (auto& worker : workers) worker.join();
            workers.clear();
            return false;
        }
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
        asio::io_context& io = contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->io;
        auto connection = std::make_shared<Connection>(io, key, serviceId);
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

    bool StartSend(uint32_t key, IoRecord* record) override {
        if (record == nullptr || (record->buffer == nullptr && record->length != 0)) return false;
        auto connection = Find(key);
        if (!connection) return false;
        Connection& c = *connection;
        RecordBlock* block = RecordPool::BlockOf(record);
        bool deliver = false;
        {
            std::lock_guard<std::mutex> guard(c.lock);
            if (c.ending) return false;
            ++c.outstanding;
            block->bytes = 0;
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
        if (schedule) asio::post(ContextFor(objectId), [this, objectId] { RunPosted(objectId); });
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
        StopWatcher();
        for (auto& context : contexts) context->guard.reset();
        for (auto& worker : workers) worker.join();
        workers.clear();
        for (auto& helper : helpers) helper.thread.join();
        helpers.clear();
        for (auto& shard : connectionShards) {
            std::lock_guard<std::mutex> guard(shard.lock);
            shard.map.clear();
        }
    }

private:
    static constexpr unsigned kConnectionShards = 32;
    static constexpr int kDeliveriesPerTurn = 16;

    struct alignas(64) ConnectionShard {
        std::mutex lock;
        std::unordered_map<uint32_t, std::shared_ptr<Connection>> map;
    };

    void WorkerMain(Context& context) {
        currentContext = &context;
        for (;;) {
            try {
                context.io.run();
                return;
            } catch (const std::exception& failure) {
                DebugOutput("iocp worker: callback threw: %s", failure.what());
            } catch (...) {
                DebugOutput("iocp worker: callback threw");
            }
        }
    }

    // Stands in for the threads of a context that are all stuck in a
    // callback; leaves once another thread of it is free again.
    void HelperMain(Context& context, std::atomic<bool>& done) {
        currentContext = &context;
        for (;;) {
            int threads = context.threads.load();
            if (context.busy.load() < threads - 1 || context.io.stopped()) {
                if (context.threads.compare_exchange_strong(threads, threads - 1)) break;
                continue;
            }
            try {
                context.io.run_one_for(std::chrono::milliseconds(50));
            } catch (const std::exception& failure) {
                DebugOutput("iocp helper: callback threw: %s", failure.what());
            } catch (...) {
                DebugOutput("iocp helper: callback threw");
            }
        }
        helperCount.fetch_sub(1);
        done.store(true);
    }

    // Looks at the contexts now and then: one whose threads are all inside
    // callbacks and none of which finished since the last look gets a helper,
    // within the concurrency the caller allowed.
    void WatchMain() {
        std::unique_lock<std::mutex> guard(watchLock);
        while (!watchStop) {
            watchWake.wait_for(guard, std::chrono::milliseconds(10));
            if (watchStop) break;
            for (auto it = helpers.begin(); it != helpers.end();) {
                if (it->done->load()) {
                    it->thread.join();
                    it = helpers.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& owned : contexts) {
                Context& context = *owned;
                uint64_t progress = context.progress.load();
                bool stuck = progress == context.progressSeen && context.busy.load() >= context.threads.load();
                context.progressSeen = progress;
                if (!stuck || static_cast<int>(contexts.size()) + helperCount.load() >= threadLimit) continue;
                auto done = std::make_unique<std::atomic<bool>>(false);
                std::atomic<bool>* flag = done.get();
                context.threads.fetch_add(1);
                helperCount.fetch_add(1);
                try {
                    helpers.push_back({std::thread([this, &context, flag] { HelperMain(context, *flag); }),
                                       std::move(done)});
                } catch (const std::system_error&) {
                    context.threads.fetch_sub(1);
                    helperCount.fetch_sub(1);
                }
            }
        }
    }

    void StopWatcher() {
        {
            std::lock_guard<std::mutex> guard(watchLock);
            watchStop = true;
        }
        watchWake.notify_all();
        if (watcher.joinable()) watcher.join();
    }

    // Posted messages of one object id all go through one context.
    asio::io_context& ContextFor(uint32_t objectId) { return contexts[objectId % contexts.size()]->io; }

    ConnectionShard& ShardOf(uint32_t key) { return connectionShards[key % kConnectionShards]; }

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
        Context* context = currentContext;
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
            while (block->bytes < record.length && !block->error) {
                ssize_t n = ::send(c.socket.native_handle(), record.buffer + block->bytes, record.length - block->bytes,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    block->bytes += static_cast<size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    WaitWritableLocked(connection, block);
                    return deliver;
                } else {
                    block->error = asio::error_code(n < 0 ? errno : EPIPE, asio::error::get_system_category());
                }
            }
            c.sendHead = block->sendNext;
            if (c.sendHead == nullptr) c.sendTail = nullptr;
            block->sendNext = nullptr;
            block->done = Done::Send;
            deliver = QueueLocked(c, block) || deliver;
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
        if (more) asio::post(ContextFor(objectId), [this, objectId] { RunPosted(objectId); });
    }

    // Declared first so that they outlive everything holding their sockets.
    std::vector<std::unique_ptr<Context>> contexts;
    std::atomic<size_t> nextContext{0};
    std::vector<std::thread> workers;

    struct Helper {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> done;
    };
    int threadLimit = 0;                // workers plus helpers at most
    std::atomic<int> helperCount{0};
    std::vector<Helper> helpers;        // the watcher's, and Close()'s once it stopped
    std::thread watcher;
    std::mutex watchLock;               // guards watchStop
    std::condition_variable watchWake;
    bool watchStop = false;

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
