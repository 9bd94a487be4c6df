// Worker threads of the one-request tasks (URL commands, snapshots, near-time
// queries): one thread per call, records of ended threads reused, and a wait
// for all of them that keeps serving the window's messages, so a worker
// blocked in a send to the window can finish.
#pragma once

#include <functional>
#include <list>
#include <mutex>

#include "platform/thread/WorkerThread.h"

namespace korvane {

class CTaskThreads {
public:
    CTaskThreads() = default;
    ~CTaskThreads() { WaitAll(); }
    CTaskThreads(const CTaskThreads&) = delete;
    CTaskThreads& operator=(const CTaskThreads&) = delete;

    // Runs `call` on a thread of its own; false when none could be started
    // or the records are closed.
    bool Start(std::function<void()> call) {
        std::lock_guard guard(lock);
        if (closed) return false;
        for (platform::CWorkerThread& thread : threads)
            if (!thread.IsRunning() && thread.Start(call)) return true;
        threads.emplace_back();
        return threads.back().Start(std::move(call));
    }

    // Refuses new threads, then waits for every running one.
    void WaitAll() {
        {
            std::lock_guard guard(lock);
            closed = true;
        }
        // The list no longer changes: no Start gets past `closed`.
        for (platform::CWorkerThread& thread : threads) thread.Wait();
    }

private:
    std::mutex lock;
    bool closed = false;
    std::list<platform::CWorkerThread> threads;  // a list: records never move
};

}  // namespace korvane
