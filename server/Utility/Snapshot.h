// A value that a writer makes whole and hands out, and that any number of
// threads then read without a lock: each thread keeps the one it saw last
// with its version, so while the value stays as it is a read costs one
// atomic load. Versions come from one counter per kind of value, so a
// thread's copy is never taken for another object's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace wall {

template <class T>
class CSnapshot {
public:
    // The value from now on; never changed again by anyone.
    void Publish(std::shared_ptr<const T> made) {
        std::lock_guard<std::mutex> guard(valueLock);
        value = std::move(made);
        version.store(Versions().fetch_add(1) + 1, std::memory_order_release);
    }

    // The value last published (null before the first).
    std::shared_ptr<const T> Get() const {
        thread_local Seen seen;
        if (seen.version != version.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(valueLock);
            seen.value = value;
            seen.version = version.load(std::memory_order_relaxed);
        }
        return seen.value;
    }

private:
    struct Seen {
        uint64_t version = 0;
        std::shared_ptr<const T> value;
    };
    static std::atomic<uint64_t>& Versions() {
        static std::atomic<uint64_t> counter{0};
        return counter;
    }

    mutable std::mutex valueLock;  // guards value
    std::shared_ptr<const T> value;
    std::atomic<uint64_t> version{0};
};

}  // namespace wall
