// The descriptors the wall server spends on its connections and on the files
// they send, counted against one bound below the process's limit: a
// connection takes one when it is admitted, a file being sent one more. What
// lies above the bound stays free for data files, pipes, logs and listings,
// so that no request fails for want of a descriptor it could not foresee.
#pragma once

#include <atomic>
#include <cstdint>

namespace wall {

class CDescriptorBudget {
public:
    // 0: no bound.
    void SetBound(uint64_t descriptors) { bound.store(descriptors, std::memory_order_relaxed); }

    // One descriptor more; false, with nothing taken, when the bound is reached.
    bool Take() {
        uint64_t now = used.load(std::memory_order_relaxed);
        do {
            const uint64_t limit = bound.load(std::memory_order_relaxed);
            if (limit != 0 && now >= limit) return false;
        } while (!used.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
        return true;
    }
    void Give() { used.fetch_sub(1, std::memory_order_relaxed); }
    uint64_t InUse() const { return used.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> bound{0};
    std::atomic<uint64_t> used{0};
};

}  // namespace wall
