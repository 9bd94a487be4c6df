// The HTTP service's handling of clients that go: detaching a subscriber
// from its source once, callbacks for clients that are already gone, and
// when the memory of those gone goes back to the system.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/Service/HttpUserService.h"
#include "tests/support/FakeIo.h"
#include "tests/support/SessionOnSocketPair.h"

using namespace wall;

namespace {

TEST(HttpUserService, ClientGoneTwiceIsHarmlessAndDetachesOnce) {
    FakeIo io;
    SystemConfig config;
    CClientBin clients;
    CMediaSourceBin sources;
    CHttpUserService service(0, config, nullptr, &io, clients, sources);
    testing_support::SocketPairs pairs;
    auto client = testing_support::NewSession(io, pairs, service.Id());
    ASSERT_NE(client, nullptr);
    uint32_t id = client->Id();
    client->SetSourceName(kMessageSourceName);
    ASSERT_EQ(clients.AddClient(std::move(client)), 1);

    service.OnClientGone(id);
    service.OnClientGone(id);
    EXPECT_EQ(io.shutdowns, 1);  // the socket is shut down through the transport, once
    EXPECT_EQ(clients.Count(), 1u);  // kept until the transport's Disconnect
    {
        CMediaSourceOperator message(sources, kMessageSourceName, false);
        ASSERT_NE(message.Get(), nullptr);
        // The source's live-check thread may queue its tick at any moment;
        // of the rest, exactly one "subscriber gone" for this client.
        int gone = 0;
        while (auto command = message.Get()->PopCommand()) {
            CommandRecordHead head;
            std::memcpy(&head, command->Data(), sizeof head);
            if (head.code == static_cast<uint32_t>(kCmdLiveCheck)) continue;
            EXPECT_EQ(head.objectId, id);
            EXPECT_EQ(head.code, static_cast<uint32_t>(kCmdSubscriberGone));
            ++gone;
        }
        EXPECT_EQ(gone, 1);
    }

    IoRecord record;
    record.serviceId = service.Id();
    service.OnDisconnect(id, &record);
    EXPECT_EQ(clients.Count(), 0u);
    // Late callbacks for the id find nothing and do nothing.
    service.OnClientGone(id);
    service.OnDisconnect(id, &record);
    record.op = platform::iocp::kOpRecv;
    service.OnRecv(id, 0, 10, &record);
    EXPECT_TRUE(service.OnSend(id, &record));
    service.OnCommand(id, 0, 0, 0, &record);
}

// The connection counts a sweeper sees, one per sweep, and the sweeps at
// which the heap's free memory goes back (with 64 as the number gone).
TEST(HttpUserService, MemoryGoesBackOnceABurstHasGoneAndTheCountHoldsStill) {
    struct Case {
        const char* name;
        std::vector<size_t> counts;
        std::vector<size_t> returns;  // indexes into counts
    } cases[] = {
        {"a burst leaves over two sweeps, then holds", {0, 10000, 10000, 4305, 0, 0, 0}, {5}},
        {"a new crowd arrives before the count held still", {0, 10000, 4305, 0, 6000, 10000, 10000}, {}},
        {"a few leave: below the bar", {0, 100, 100, 40, 40}, {}},
        {"a part leaves, the rest stay served", {0, 10000, 10000, 9000, 9000, 9000}, {4}},
        {"the count creeps down by less than the bar each sweep", {0, 200, 200, 150, 100, 60, 60}, {4}},
        {"a second burst after the first was given back", {0, 5000, 0, 0, 5000, 5000, 0, 0}, {3, 7}},
    };
    for (const Case& c : cases) {
        CMemoryReturnPolicy policy(64);
        std::vector<size_t> returned;
        for (size_t i = 0; i < c.counts.size(); ++i)
            if (policy.AfterSweep(c.counts[i])) returned.push_back(i);
        EXPECT_EQ(returned, c.returns) << c.name;
    }
}

}  // namespace
