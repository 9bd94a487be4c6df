// A Windows-style event: manual or automatic reset, timed waits, and a wait
// on several events at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    explicit Event(bool manualReset = true, bool initiallySet = false);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was set within `timeoutMs` (kInfinite waits forever).
    // An automatic-reset event is reset by the wait that sees it.
    bool Wait(uint32_t timeoutMs = kInfinite);

    // Index of the first set event, or -1 on time-out.
    static int WaitAny(std::span<Event* const> events, uint32_t timeoutMs);

private:
    struct Waiter;
    bool TryConsumeLocked();
    void AddWaiter(Waiter* w);
    void RemoveWaiter(Waiter* w);

    mutable std::mutex stateLock;
    std::condition_variable changed;
    bool manual;
    bool signalled;
    Waiter* waiters = nullptr;  // WaitAny waiters, a singly linked list
};

}  // namespace platform
