// The worker-thread record controls run their workers on: one thread at a
// time, started only when none runs, and a wait that keeps serving the
// window thread's messages so a worker that sends to the window can finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class CWorkerThread {
public:
    CWorkerThread() = default;
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // False when a thread of this record still runs or none could be made.
    bool Start(std::function<void()> call);
    // Member form: calls (object->*member)().
    template <class T>
    bool Start(T* object, void (T::*member)()) {
        return Start([object, member] { (object->*member)(); });
    }
    // Returns once no thread of this record runs, serving the calling
    // thread's window messages in 10 ms steps meanwhile.
    void Wait();
    bool IsRunning() const;

private:
    mutable std::mutex threadLock;  // worker and its finished flag
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> finished;
};

}  // namespace platform
