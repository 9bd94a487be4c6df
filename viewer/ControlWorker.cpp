// Worker threads of the control.
#include "viewer/ControlWorker.h"

#include <chrono>

#include "platform/Window.h"

namespace viewer {

// Runs one routine at a time on a thread: Start reaps an ended thread and launches the next, the
// running flag spans the routine, and Join pumps messages until that flag clears before it joins.
ControlWorker::~ControlWorker() {
    std::lock_guard guard(threadLock);
    if (thread.joinable()) thread.join();
}

bool ControlWorker::Start(std::function<void()> routine) {
    std::lock_guard guard(threadLock);
    if (running) return false;
    if (thread.joinable()) thread.join();  // ended, not yet reaped
    running = true;
    try {
        thread = std::thread([this, routine = std::move(routine)] {
            routine();
            running = false;
        });
    } catch (...) {
        running = false;
        return false;
    }
    return true;
}

bool ControlWorker::Running() const { return running; }

void ControlWorker::Join() {
    // The wait comes before threadLock is taken, so Start on another thread can still answer false
    // meanwhile.
    while (running) {
        if (!platform::PumpOneMessage()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard guard(threadLock);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace viewer
