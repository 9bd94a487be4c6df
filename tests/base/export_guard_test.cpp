// The guard of the exported C functions: a null handle and a throw give the
// neutral result, and the call gets the object the handle stands for.
#include "base/ExportGuard.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

struct Counter {
    int calls = 0;
    int Add(int n) {
        if (n < 0) throw std::invalid_argument("negative");
        if (n > 1000) throw 42;  // not even an exception class
        return calls += n;
    }
};

constexpr base::ExportGuard<Counter> kGuard;

TEST(ExportGuard, NullHandleAndThrowsGiveTheNeutralResult) {
    Counter counter;
    void* handle = &counter;
    struct Case {
        void* handle;
        int n;
        int expected;
    } cases[] = {
        {handle, 2, 2},
        {handle, 3, 5},
        {nullptr, 4, -1},
        {handle, -1, -1},    // std::exception
        {handle, 5000, -1},  // anything thrown
        {handle, 1, 6},      // the object is intact after a throw
    };
    for (const Case& c : cases) EXPECT_EQ(kGuard(c.handle, -1, [&](Counter* p) { return p->Add(c.n); }), c.expected);
    // By reference, as the call takes it.
    EXPECT_EQ(kGuard(handle, 0, [](Counter& r) { return r.calls; }), 6);
}

TEST(ExportGuard, VoidCallsAndGuardedBodies) {
    Counter counter;
    kGuard(&counter, [](Counter& r) { r.Add(1); });
    kGuard(&counter, [](Counter& r) { r.Add(-1); });  // swallowed
    kGuard(nullptr, [](Counter& r) { r.Add(100); });  // never called
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(base::Guarded(static_cast<void*>(nullptr), []() -> void* { throw std::bad_alloc(); }), nullptr);
    EXPECT_EQ(base::Guarded(7, [] { return 8; }), 8);
    bool ran = false;
    base::Guarded([&] {
        ran = true;
        throw 1;
    });
    EXPECT_TRUE(ran);
}

}  // namespace
