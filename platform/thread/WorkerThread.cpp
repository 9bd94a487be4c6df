// Worker-thread records of the controls.
#include "platform/thread/WorkerThread.h"

#include <chrono>
#include <system_error>

#include "platform/window/Window.h"

namespace platform {

CWorkerThread::~CWorkerThread() { Wait(); }

// A record can be started again after its thread ended: the old thread is joined first, since
// assigning over a joinable std::thread ends the process.
bool CWorkerThread::Start(std::function<void()> call) {
    std::lock_guard lock(threadLock);
    if (worker.joinable()) {
        if (!finished->load()) return false;
        worker.join();
    }
    // Each thread gets a flag of its own, set after call returns, so a join that follows it is
    // short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        worker = std::thread([call = std::move(call), done] {
            call();
            done->store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    // Reached only with a thread made. After a failure worker is not joinable, so the old or null
    // flag is not read.
    finished = done;
    return true;
}

bool CWorkerThread::IsRunning() const {
    std::lock_guard lock(threadLock);
    return worker.joinable() && !finished->load();
}

void CWorkerThread::Wait() {
    for (;;) {
        {
            std::unique_lock lock(threadLock);
            if (!worker.joinable()) return;
            if (worker.get_id() == std::this_thread::get_id()) return;  // never wait for oneself
            if (finished->load()) {
                worker.join();
                return;
            }
        }
        // The lock is released here, so a served message may call Start or IsRunning on this
        // record.
        if (!PumpOneMessage()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace platform
