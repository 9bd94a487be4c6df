// The scoped lock records where its owner took it, without the caller naming
// the place, and the lock stays re-entrant.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/sync/ScopeLock.h"

namespace {

TEST(ScopeLock, RecordsTheCallersPlace) {
    platform::CriticalSection lock;
    const int line = __LINE__ + 1;
    platform::CScopeLockEx outer(lock);
    EXPECT_EQ(outer.line, line);
    ASSERT_NE(outer.file, nullptr);
    EXPECT_NE(std::strstr(outer.file, "scope_lock_test.cpp"), nullptr) << outer.file;
    platform::CScopeLockEx inner(lock);  // re-entrant on the owning thread
    EXPECT_EQ(inner.line, line + 4);
}

TEST(ScopeLock, ExcludesOtherThreadsUntilReleased) {
    platform::CriticalSection lock;
    bool taken = true;
    {
        platform::CScopeLockEx guard(lock);
        std::thread([&] { taken = lock.try_lock(); }).join();
        EXPECT_FALSE(taken);
    }
    std::thread([&] {
        taken = lock.try_lock();
        if (taken) lock.unlock();
    }).join();
    EXPECT_TRUE(taken);
}

}  // namespace
