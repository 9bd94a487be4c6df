// The worker-thread record the control uses for its workers: one thread at a
// time, started only when none runs, and a wait that keeps serving the
// window thread's messages so a worker that posts to the window can finish.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace viewer {

class CCallThread {
public:
    CCallThread() = default;
    ~CCallThread();
    CCallThread(const CCallThread&) = delete;
    CCallThread& operator=(const CCallThread&) = delete;

    // 1 when the thread was started, 0 when one of this record still runs
    // or it could not be created.
    int Start(std::function<void()> call);
    // Member form: calls (object->*member)().
    template <class T>
    int Start(T* object, void (T::*member)()) {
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

using CMemberCallThread = CCallThread;

}  // namespace viewer
