// The HTTP service's handling of clients that go: detaching a subscriber
// from its source once, and callbacks for clients that are already gone.
#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
