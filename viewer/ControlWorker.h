// One worker thread of the control (connect, asynchronous disconnect):
// started only when none of its kind runs, and joined by a wait that keeps
// serving the window's messages, so a worker that posts to the window while
// the window thread waits for it cannot lock the two up.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace viewer {

class ControlWorker {
public:
    ControlWorker() = default;
    ~ControlWorker();
    ControlWorker(const ControlWorker&) = delete;
    ControlWorker& operator=(const ControlWorker&) = delete;

    // False when a thread of this worker still runs or none could be made.
    bool Start(std::function<void()> routine);
    bool Running() const;
    // Returns once the thread has ended, serving the calling thread's
    // messages meanwhile.
    void Join();

private:
    mutable std::mutex threadLock;  // guards thread
    std::thread thread;
    std::atomic<bool> running{false};
};

}  // namespace viewer
