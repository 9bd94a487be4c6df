// Object identities and the service registry.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/Service/Service.h"

using namespace wall;

namespace {

// Passing 0 leaves the id to the shared counter, which the tests below set beforehand.
struct Thing : CMyObject {
    Thing() : CMyObject(0) {}
};

TEST(ObjectIds, SkipLiveIdsAndAdvanceCounter) {
    CMyObject::SetNextIdForTest(5000);
    Thing a, b;  // 5000, 5001
    EXPECT_EQ(a.Id(), 5000u);
    EXPECT_EQ(b.Id(), 5001u);
    // Rewinds onto ids that a and b still hold: candidates 5000 and 5001 are taken, so c gets
    // 5002.
    CMyObject::SetNextIdForTest(5000);
    Thing c;
    EXPECT_EQ(c.Id(), 5002u);
    Thing d;
    EXPECT_EQ(d.Id(), 5003u);  // the counter moved on to candidate + 1
}

TEST(ObjectIds, WrapNeverGivesZero) {
    CMyObject::SetNextIdForTest(99999999);
    Thing a;
    EXPECT_EQ(a.Id(), 99999999u);
    Thing b;
    EXPECT_EQ(b.Id(), 100000000u);  // no wrap on a free candidate
    CMyObject::SetNextIdForTest(99999999);
    Thing c;  // 99999999 is live: the counter wraps to 1, not 0
    EXPECT_NE(c.Id(), 0u);
    // A bound rather than exactly 1, since other live objects may already hold the lowest ids.
    EXPECT_LT(c.Id(), 100u);
}

struct CountingService : CService {
    // Not owned; the counter must outlive the service, so the test declares it before the bin.
    std::atomic<int>* closed;
    explicit CountingService(std::atomic<int>* c) : closed(c) {}
    void Close() override { ++*closed; }
};

TEST(ServiceBin, RemoveAllWaitsForHeldService) {
    std::atomic<int> closed{0};
    CServiceBin bin;
    auto service = std::make_unique<CountingService>(&closed);
    // Read before the move below, which leaves the pointer null.
    uint32_t id = service->Id();
    ASSERT_EQ(bin.AddService(std::move(service)), 1);
    // This hold keeps RemoveAllServices blocked until the matching ReleaseService.
    ASSERT_NE(bin.AcquireService(id), nullptr);
    EXPECT_EQ(bin.AcquireService(id + 100000), nullptr);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        bin.RemoveAllServices();
        removed = true;
    });
    // Gives the remover time to return early if the hold did not stop it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed.load());
    bin.ReleaseService(id);
    remover.join();
    EXPECT_TRUE(removed.load());
    // More than one Close call is accepted.
    EXPECT_GE(closed.load(), 1);
    EXPECT_EQ(bin.Count(), 0u);
}

}  // namespace
