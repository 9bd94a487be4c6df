// Events over a mutex and condition variable; a wait on several events
// registers one shared waiter with each of them.
#include "platform/sync/Event.h"

#include <vector>

namespace platform {

// What a wait on several events sleeps on: every event it waits for points
// at it through its own link record (a record can sit in one list only).
struct WaitTarget {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
};

struct Event::Waiter {
    WaitTarget* target = nullptr;
    Waiter* next = nullptr;
};

namespace {

std::chrono::steady_clock::time_point Deadline(uint32_t timeoutMs) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual(manualReset), signalled(initiallySet) {}

void Event::Set() {
    std::lock_guard<std::mutex> guard(stateLock);
    signalled = true;
    if (manual) {
        changed.notify_all();
    } else {
        changed.notify_one();
    }
    // Lock order: event, then wait target.
    for (Waiter* w = waiters; w != nullptr; w = w->next) {
        std::lock_guard<std::mutex> targetGuard(w->target->lock);
        w->target->woken = true;
        w->target->wake.notify_all();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(stateLock);
    signalled = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return signalled;
}

bool Event::TryConsumeLocked() {
    if (!signalled) return false;
    if (!manual) signalled = false;
    return true;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(stateLock);
    if (timeoutMs == kInfinite) {
        changed.wait(guard, [this] { return signalled; });
    } else if (!changed.wait_until(guard, Deadline(timeoutMs), [this] { return signalled; })) {
        return false;
    }
    return TryConsumeLocked();
}

void Event::AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> guard(stateLock);
    w->next = waiters;
    waiters = w;
}

void Event::RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> guard(stateLock);
    for (Waiter** link = &waiters; *link != nullptr; link = &(*link)->next) {
        if (*link == w) {
            *link = w->next;
            return;
        }
    }
}

int Event::WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
    if (events.empty()) return -1;
    WaitTarget target;
    std::vector<Waiter> links(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        links[i].target = &target;
        if (events[i] != nullptr) events[i]->AddWaiter(&links[i]);
    }
    auto deadline = Deadline(timeoutMs == kInfinite ? 0 : timeoutMs);
    int result = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(target.lock);
            target.woken = false;
        }
        // A Set() after this scan marks the target woken, so it is not missed.
        for (size_t i = 0; i < events.size() && result < 0; ++i) {
            if (events[i] == nullptr) continue;
            std::lock_guard<std::mutex> guard(events[i]->stateLock);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
        if (result >= 0) break;
        std::unique_lock<std::mutex> guard(target.lock);
        if (timeoutMs == kInfinite) {
            target.wake.wait(guard, [&] { return target.woken; });
        } else if (!target.wake.wait_until(guard, deadline, [&] { return target.woken; })) {
            break;
        }
    }
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] != nullptr) events[i]->RemoveWaiter(&links[i]);
    }
    return result;
}

}  // namespace platform
