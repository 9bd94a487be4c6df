// The CPU watchdog (see CpuWatchdog.h).
#include "utility/system/CpuWatchdog.h"

#include <chrono>

#include "utility/system/CpuLoad.h"

namespace korvane::machine {

// Runs a worker that adds up fixed-length passes and, once their sum exceeds the interval, takes
// one load sample and sends a note if it reaches the limit. Enable and Disable steer it through
// keepGoing, while limit and interval are atomics the worker rereads as it goes. Because keepGoing
// and running are settled under stateLock, Enable either finds a worker that will go on or starts
// another.
CCpuWatchdog::CCpuWatchdog(IEventPath& path, WatchdogSettings given) : path(path), settings(std::move(given)) {
    if (!settings.sample) settings.sample = [] { return SharedCpuLoadSampler().Sample(); };
    if (!settings.pass) settings.pass = [this] { Pause(); };
}

CCpuWatchdog::~CCpuWatchdog() {
    Disable();
    worker.Wait();
}

void CCpuWatchdog::Enable(int16_t newLimit, int16_t newInterval) {
    limit = newLimit;
    interval = newInterval;
    {
        std::lock_guard guard(stateLock);
        keepGoing = true;
        if (running) return;  // the running worker takes the new values
        running = true;
    }
    if (worker.Start(this, &CCpuWatchdog::Run)) return;
    // A worker that has just decided to end may still be leaving its thread.
    worker.Wait();
    if (worker.Start(this, &CCpuWatchdog::Run)) return;
    std::lock_guard guard(stateLock);
    // Without this a later Enable would take the failed start for a running worker.
    running = false;
}

void CCpuWatchdog::SetLimit(int16_t newLimit) { limit = newLimit; }

void CCpuWatchdog::Disable() {
    {
        std::lock_guard guard(stateLock);
        keepGoing = false;
    }
    wake.notify_all();
}

void CCpuWatchdog::Pause() {
    std::unique_lock guard(stateLock);
    wake.wait_for(guard, std::chrono::milliseconds(kPassMs), [this] { return !keepGoing; });
}

void CCpuWatchdog::Run() {
    int32_t elapsed = 0;
    for (;;) {
        {
            std::lock_guard guard(stateLock);
            if (!keepGoing) {
                running = false;
                return;
            }
        }
        elapsed += kPassMs;
        // With interval 1000 the sums 200 to 1000 do not pass, so the sixth pass samples at 1200;
        // zero or a negative interval samples on every pass.
        if (elapsed > interval) {
            if (settings.sample() >= limit && !path.Closing()) path.Send(Note::Cpu, "1", 0);
            elapsed = 0;
        }
        settings.pass();
    }
}

}  // namespace korvane::machine
