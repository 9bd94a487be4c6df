// The CPU watchdog: while it runs, a worker samples the machine's processor
// load every (interval / 200 + 1) * 200 ms and sends OnEventCPU "1" each time
// the load is at or above the limit, so a page can lighten its own video load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"

namespace korvane::machine {

struct WatchdogSettings {
    // The load in percent (the process's sampler unless given).
    std::function<int()> sample;
    // Between two passes of the worker (200 ms, cut short by Disable, unless
    // given); a pass counts as 200 ms whatever it takes.
    std::function<void()> pass;
};

class CCpuWatchdog {
public:
    static constexpr int32_t kPassMs = 200;

    explicit CCpuWatchdog(IEventPath& path, WatchdogSettings settings = {});
    // Ends the worker, serving the calling thread's window messages meanwhile.
    ~CCpuWatchdog();
    CCpuWatchdog(const CCpuWatchdog&) = delete;
    CCpuWatchdog& operator=(const CCpuWatchdog&) = delete;

    // EnableCPUDetection: sets the limit and interval and starts the worker
    // unless it runs, in which case it goes on with them.
    void Enable(int16_t limit, int16_t intervalMs);
    // SetCPULimit: the worker's next comparison uses it.
    void SetLimit(int16_t limit);
    // DisableCPUDetection (and StopEventReceive, and the control's close):
    // the worker ends after its current pass; this does not wait for it.
    void Disable();
    bool Running() const { return running; }

private:
    void Run();
    void Pause();

    IEventPath& path;
    WatchdogSettings settings;
    std::atomic<int32_t> limit{0};
    std::atomic<int32_t> interval{0};

    std::mutex stateLock;  // guards keepGoing against the worker's decision to end
    std::condition_variable wake;
    bool keepGoing = false;
    std::atomic<bool> running{false};
    platform::CWorkerThread worker;
};

}  // namespace korvane::machine
