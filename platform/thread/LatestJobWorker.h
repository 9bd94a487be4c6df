// A worker for requests where only the newest one matters (a page that
// searches again while a search runs): it runs the job it is given; jobs
// asked for meanwhile wait in one place, each replacing the one before, and
// the last of them runs once the running job ends; then the worker ends.
// Each job gets a keep-going flag, set when it starts and cleared by Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/thread/WorkerThread.h"

namespace platform {

// Starts `call` on `thread`, waiting for a thread of the record that has just
// finished its work and is a moment from returning; false when the record
// stays busy (about five seconds) or no thread could be made.
inline bool StartWhenFree(CWorkerThread& thread, const std::function<void()>& call) {
    for (int tries = 0; tries < 5000; ++tries) {
        if (thread.Start(call)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

template <class Job>
class CLatestJobWorker {
public:
    // Runs on the worker thread, once per job; it should end soon after
    // `keepGoing` is cleared.
    using Runner = std::function<void(const Job& job, const std::atomic<bool>& keepGoing)>;

    explicit CLatestJobWorker(Runner run) : run(std::move(run)) {}
    ~CLatestJobWorker() {
        Close();
        Wait();
    }
    CLatestJobWorker(const CLatestJobWorker&) = delete;
    CLatestJobWorker& operator=(const CLatestJobWorker&) = delete;

    // Starts the job, or keeps it for when the running one ends (replacing
    // one kept before). The running job keeps the values it started with.
    // False once closed, or when no thread could be started.
    bool Post(Job job) {
        {
            std::lock_guard guard(lock);
            if (closed) return false;
            if (running) {
                next = std::move(job);
                return true;
            }
            running = true;
            keepGoing.store(true);
        }
        // The thread owns its copy: a later call cannot change what it reads.
        auto first = std::make_shared<Job>(std::move(job));
        bool started = StartWhenFree(thread, [this, first] { Loop(std::move(*first)); });
        if (!started) {
            std::lock_guard guard(lock);
            running = false;
            next.reset();
        }
        return started;
    }

    // Drops the waiting job and clears the running one's flag. Taken under
    // the same lock as a job's start, so no job survives a stop.
    void Stop() {
        std::lock_guard guard(lock);
        next.reset();
        keepGoing.store(false);
    }

    // Stop, and nothing starts from now on.
    void Close() {
        std::lock_guard guard(lock);
        closed = true;
        next.reset();
        keepGoing.store(false);
    }

    // Returns once no job runs, serving the calling thread's window messages
    // meanwhile (a job may be sending to that window).
    void Wait() { thread.Wait(); }
    bool IsRunning() const { return thread.IsRunning(); }

private:
    void Loop(Job current) {
        for (;;) {
            run(current, keepGoing);
            std::lock_guard guard(lock);
            if (!next || closed) {
                next.reset();
                running = false;
                return;
            }
            current = std::move(*next);
            next.reset();
            keepGoing.store(true);
        }
    }

    const Runner run;
    std::mutex lock;  // running, closed, next and the starts of keepGoing
    bool running = false;
    bool closed = false;
    std::optional<Job> next;
    std::atomic<bool> keepGoing{false};
    CWorkerThread thread;
};

}  // namespace platform
