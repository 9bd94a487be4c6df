// The threads of a completion object: one event loop (its own reactor and
// worker) per CPU the process may run on, and helpers that stand in while
// every thread serving a loop is stuck in a callback, so that a slow callback
// never holds up the descriptors it shares a worker with. Internal to
// platform/iocp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace platform::iocp::detail {

// A reactor and its queue of handlers, run by its worker, and by helpers
// while every thread serving it is stuck in a callback. Whoever runs a
// callback counts itself busy for that time and adds to progress after it.
struct Context {
    // Descriptors registered with its reactor now, and the descriptor states
    // the reactor holds for them as far as the completion object made them
    // (see CompletionObject.cpp). Declared before the reactor: connections
    // its handlers still hold count themselves out as it is destroyed.
    std::atomic<size_t> registered{0};
    std::mutex statesLock;  // guards statesMade
    size_t statesMade = 0;

    int index = 0;  // its place among the pool's contexts

    asio::io_context io;
    // Runs handed to the context for many descriptors at once, one after
    // another in the order given, even while a helper shares the context.
    asio::strand<asio::io_context::executor_type> ownerRuns{io.get_executor()};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::atomic<int> threads{1};        // threads serving it
    std::atomic<int> busy{0};           // of them, those inside a callback
    std::atomic<uint64_t> progress{0};  // callbacks finished
    uint64_t progressSeen = 0;          // the watcher's last look
};

// The CPUs the calling thread may run on (its affinity, as taskset or a
// container sets it; threads started from it inherit it), at least 1.
int UsableCpus();

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool() { Stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // One loop and worker per usable CPU at most (UsableCpus() when it
    // starts), up to `threadLimit`; helpers make up the rest of `threadLimit`
    // when loops get stuck. False (and nothing running) when a thread cannot
    // be started.
    bool Start(int threadLimit);

    // Lets the loops run dry and joins every thread. Idempotent.
    void Stop();

    // The next loop in turn, for spreading descriptors over the loops.
    asio::io_context& Next() {
        return contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()]->io;
    }
    Context& NextContext() {
        return *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }
    // Always the same loop for one id.
    asio::io_context& For(uint32_t id) { return contexts[id % contexts.size()]->io; }
    Context& ContextFor(uint32_t id) { return *contexts[id % contexts.size()]; }

    // The context at `index`, null when there is none.
    Context* ContextAt(int index) {
        return index >= 0 && static_cast<size_t>(index) < contexts.size() ? contexts[static_cast<size_t>(index)].get()
                                                                           : nullptr;
    }

    // The context the calling thread serves, null off the pool's threads.
    static Context* Current();

private:
    void WorkerMain(Context& context);
    void HelperMain(Context& context, std::atomic<bool>& done);
    void WatchMain();
    void StopWatcher();

    struct Helper {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> done;
    };

    std::vector<std::unique_ptr<Context>> contexts;
    std::atomic<size_t> nextContext{0};
    std::vector<std::thread> workers;
    int threadLimit = 0;                // workers plus helpers at most
    std::atomic<int> helperCount{0};
    std::vector<Helper> helpers;        // the watcher's, and Stop()'s once it stopped
    std::thread watcher;
    std::mutex watchLock;               // guards watchStop
    std::condition_variable watchWake;
    bool watchStop = false;
};

}  // namespace platform::iocp::detail
