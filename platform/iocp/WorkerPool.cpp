// The worker loops of a completion object and the watcher that lends a
// stuck loop a helper thread.
#include "platform/iocp/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <exception>
#include <system_error>

#include "platform/system/Debug.h"

namespace platform::iocp::detail {

namespace {

// The context the current thread serves, if any.
thread_local Context* currentContext = nullptr;

// A worker sends to peers that may have gone: SIGPIPE stays blocked on it for
// good, so that its sends need no mask change per call (see SendFileQuietly).
void BlockBrokenPipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

Context* WorkerPool::Current() { return currentContext; }

int UsableCpus() {
    // The machine's count would start a loop per CPU of the machine on a
    // process held to a few of them: more loops than cores, which then take
    // turns on them.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) return std::max(1, CPU_COUNT(&mask));
    // A machine with more CPUs than the mask holds: the machine's count.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool WorkerPool::Start(int limit) {
    // One context with its own reactor and worker per CPU the process may
    // run on: a completion is handled by the thread that saw it, with no
    // hand-over between threads. Callers name the concurrency they allow;
    // beyond one thread per CPU it is only used for helpers that stand in
    // while a worker is stuck in a slow callback.
    threadLimit = limit;
    const int workerCount = std::min(limit, UsableCpus());
    for (int i = 0; i < workerCount; ++i) {
        contexts.push_back(std::make_unique<Context>());
        contexts.back()->index = i;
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
        for (auto& helper : helpers) helper.thread.join();
        helpers.clear();
        return false;
    }
    return true;
}

void WorkerPool::Stop() {
    StopWatcher();
    for (auto& context : contexts) context->guard.reset();
    for (auto& worker : workers) worker.join();
    workers.clear();
    for (auto& helper : helpers) helper.thread.join();
    helpers.clear();
}

void WorkerPool::WorkerMain(Context& context) {
    currentContext = &context;
    BlockBrokenPipe();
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
void WorkerPool::HelperMain(Context& context, std::atomic<bool>& done) {
    currentContext = &context;
    BlockBrokenPipe();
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
void WorkerPool::WatchMain() {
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

void WorkerPool::StopWatcher() {
    {
        std::lock_guard<std::mutex> guard(watchLock);
        watchStop = true;
    }
    watchWake.notify_all();
    if (watcher.joinable()) watcher.join();
}

}  // namespace platform::iocp::detail
