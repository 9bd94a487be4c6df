// A first-in-first-out queue of task records between a control method and
// its workers: the queue owns what it holds, a pop waits a while for work.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/sync/Event.h"

namespace korvane {

template <class Task>
class CJobQueue {
public:
    // A pop waits this long for a push before it gives up.
    static constexpr uint32_t kPopWaitMs = 3000;

    explicit CJobQueue(uint32_t popWaitMs = kPopWaitMs) : popWaitMs(popWaitMs) {}
    CJobQueue(const CJobQueue&) = delete;
    CJobQueue& operator=(const CJobQueue&) = delete;

    void Push(std::unique_ptr<Task> task) {
        std::lock_guard lock(listLock);
        tasks.push_back(std::move(task));
        wake.Set();
    }

    // The oldest task, or null when none came within the wait.
    std::unique_ptr<Task> Pop() {
        if (Empty() && !wake.Wait(popWaitMs)) return nullptr;
        std::lock_guard lock(listLock);
        wake.Reset();
        if (tasks.empty()) return nullptr;
        std::unique_ptr<Task> head = std::move(tasks.front());
        tasks.pop_front();
        if (!tasks.empty()) wake.Set();  // the next popper need not wait
        return head;
    }

    void Clear() {
        std::deque<std::unique_ptr<Task>> gone;
        {
            std::lock_guard lock(listLock);
            gone.swap(tasks);
        }
    }

    bool Empty() const {
        std::lock_guard lock(listLock);
        return tasks.empty();
    }
    size_t Size() const {
        std::lock_guard lock(listLock);
        return tasks.size();
    }

private:
    const uint32_t popWaitMs;
    mutable std::mutex listLock;
    std::deque<std::unique_ptr<Task>> tasks;
    platform::Event wake{true, false};
};

}  // namespace korvane
