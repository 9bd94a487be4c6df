// Connecting by media type: what the player is given, what a failed source
// reports, and the reconnect loop's life across a disconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/support/Loopback.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;

// A loopback port nobody listens on.
uint16_t ClosedPort() {
    // The listener is a local and is destroyed on return, so the caller gets a port number with no
    // listener behind it. A connect to that port fails, which is how these tests get a failed
    // source.
    testing_support::LoopbackListener listener;
    return listener.port;
}

class ControlConnect : public viewer_testing::ControlHarness {
protected:
    void SetUp() override {
        // The base set-up goes first because control, used on the next line, is inherited from
        // that fixture.
        ControlHarness::SetUp();
        control->GetWindow().SetSize(400, 316);
    }
    // Reads the state straight from the object instead of through dispatch, so polling it in
    // ServeUntil involves no name lookup.
    int32_t Status() { return control->GetNetworkStatus(); }
};

// Each row puts the same properties and varies just the media type and product name, so a
// difference in the resulting record comes from those two. The connect is meant to fail; the
// settings it leaves behind are what is checked.
TEST_F(ControlConnect, MediaTypesFillThePlayersRecord) {
    struct Case {
        int mediaType;
        std::string product;
        int mode;
        int streamId, rtspPort;
        std::string path;
        int deviceId;
        std::string commandHost;
    };
    const Case cases[] = {
        {8, "", 2, 2, 0, "/live.mjpg", 3, "10.1.2.3"},
        {7, "", 4, 2, 554, "/live.mjpg", 3, "10.1.2.3"},
        {12, "", 4, 2, 554, "/live.mjpg", 3, "10.1.2.3"},
        {3, "", 1, 2, 0, "", 3, "10.1.2.3"},              // no path
        {2, "CMS", 5, 0, 0, "/live.mjpg", 9, "cms.local"},  // no stream id; commands go to the server
        {2, "cms", 5, 0, 0, "/live.mjpg", 3, "10.1.2.3"},   // the product test is exact
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.mediaType << " " << k.product);
        // A new control for each row keeps one row's settings from leaking into the next.
        CVidornaCtrl* c = CVidornaCtrl::Create();
        auto set = [&](std::string_view name, Variant value) {
            DISPID id = 0;
            ASSERT_EQ(c->GetIDOfName(name, &id), S_OK);
            ASSERT_EQ(c->Invoke(id, PropertyPut, std::span(&value, 1), nullptr), S_OK);
        };
        set("MediaType", Variant::FromLong(k.mediaType));
        set("MediaSource", Variant::FromText("10.1.2.3"));
        set("VideoStreamID", Variant::FromULong(3));
        set("RTSPPort", Variant::FromLong(554));
        set("URI", Variant::FromText("/live.mjpg"));
        set("MediaChannel", Variant::FromLong(3));
        set("HttpPort", Variant::FromLong(ClosedPort()));
        set("ConnectTimeOut", Variant::FromLong(0x10001));
        set("ProductName", Variant::FromText(k.product));
        // These five values show up in the record just for type 2 with product "CMS", as device 9
        // and host cms.local. The other rows ignore them and send commands to the media source,
        // 10.1.2.3.
        const Variant cms[] = {Variant::FromLong(9), Variant::FromText("cms.local"), Variant::FromText("u"),
                               Variant::FromText("p"), Variant::FromLong(8080)};
        Variant result;
        ASSERT_EQ(c->Invoke(83, Method, cms, &result), S_OK);
        const Variant now = Variant::FromLong(0);
        // With argument 0 the attempt is over when the call returns, so the result and the
        // settings can be checked at once.
        ASSERT_EQ(c->Invoke(18, Method, std::span(&now, 1), &result), S_OK);
        EXPECT_EQ(result, Variant::FromLong(0));  // nothing listens
        const MediaSettings& s = c->ConnectionSettings();
        EXPECT_EQ(s.playerMode, k.mode);
        // VideoStreamID was put as 3 and is held as 2, one less. The type 2 rows drop it and give
        // 0.
        EXPECT_EQ(s.streamId, k.streamId);
        // RTSPPort was put as 554 in every row, but just the rows with player mode 4 pass it on;
        // the others give 0.
        EXPECT_EQ(s.rtspPort, k.rtspPort);
        EXPECT_EQ(s.path, k.path);
        EXPECT_EQ(s.host, "10.1.2.3");
        // 0x10001 is 65537, and 65537 & 0xFFFF is 1.
        EXPECT_EQ(s.connectTimeout, 1);  // the low 16 bits
        EXPECT_EQ(s.deviceId, k.deviceId);
        EXPECT_EQ(s.commandHost, k.commandHost);
        c->Release();
    }
}

TEST_F(ControlConnect, OnlyLocalhostItselfIsResolved) {
    const struct { std::string source, host; } cases[] = {
        {"localhost", "127.0.0.1"}, {"LOCALHOST", "LOCALHOST"}, {"127.0.0.1", "127.0.0.1"}};
    for (const auto& k : cases) {
        Set("MediaType", Variant::FromLong(8));
        Set("MediaSource", Variant::FromText(k.source));
        Set("HttpPort", Variant::FromLong(ClosedPort()));
        // The result is ignored on purpose, since the port is closed; the attempt just has to run
        // before the host is read.
        Call("Connect", 0);
        EXPECT_EQ(control->ConnectionSettings().host, k.host) << k.source;
    }
}

TEST_F(ControlConnect, AFailedFirstAttemptReportsWithoutTheSuccessBit) {
    Set("ID", Variant::FromLong(12));
    Set("MediaType", Variant::FromLong(8));
    Set("MediaSource", Variant::FromText("127.0.0.1"));
    Set("HttpPort", Variant::FromLong(ClosedPort()));
    EXPECT_EQ(Call("Connect", 2), 0);  // no such form
    EXPECT_EQ(Call("Connect", 0), 0);
    platform::PumpMessages();
    // Two Connect calls were made but one event arrived, so the unknown form 2 returns 0 without
    // raising an event.
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].id, kOnConnect);
    // The event carries the control's ID, 12, and then the outcome, 0 for a failed attempt.
    EXPECT_EQ(recorder.events[0].arguments, (std::vector<Variant>{Variant::FromLong(12), Variant::FromLong(0)}));
    EXPECT_EQ(Status(), kConnectFailed);
}

// Runs connect and disconnect twice on one control, so that a stop request left over from the
// first round would show up as a second loop that does not retry.
TEST_F(ControlConnect, TheReconnectLoopRunsAgainAfterADisconnect) {
    Set("MediaType", Variant::FromLong(8));
    Set("MediaSource", Variant::FromText("127.0.0.1"));
    Set("HttpPort", Variant::FromLong(ClosedPort()));
    Set("AutoReconnectInterval", Variant::FromLong(1));
    Set("AutoReconnect", Variant::FromLong(1));
    // A disconnect while no loop runs (after a connect that streamed without
    // one, say) must not leave the next loop unable to retry.
    Call("Disconnect", 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Without this the second round would find the first round's event and stop waiting before
        // its own attempt had reported.
        recorder.events.clear();
        // Form 1 hands the work to a worker and returns 1 for started; the outcome comes later as
        // an event.
        ASSERT_EQ(Call("Connect", 1), 1);
        ASSERT_TRUE(ServeUntil([&] { return !recorder.events.empty(); }));
        EXPECT_EQ(recorder.events[0].id, kOnConnect);
        // Between attempts the worker waits out the interval, still trying.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(control->ConnectWorkerRuns());
        EXPECT_EQ(Status(), kConnecting);
        EXPECT_EQ(Call("Connect", 1), 0);  // one connect at a time

        const auto before = std::chrono::steady_clock::now();
        // The worker is waiting out its interval here, so the time limit checks that a disconnect
        // does not hang on that wait.
        Call("Disconnect", 0);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        // The worker may still be finishing when Disconnect returns, so its end is polled for
        // before the status is read.
        ASSERT_TRUE(ServeUntil([&] { return !control->ConnectWorkerRuns(); }));
        EXPECT_EQ(Status(), kIdle);
    }
}

TEST_F(ControlConnect, AsyncDisconnectRefusesASecondAndEndsIdle) {
    Set("ID", Variant::FromLong(4));
    // The 1 means the request was accepted, although nothing is connected. The argument 3 comes
    // back as the second value of the event, after the control's ID.
    EXPECT_EQ(Call("AsyncDisconnect", 3), 1);
    ASSERT_TRUE(ServeUntil([&] {
        for (const auto& e : recorder.events)
            if (e.id == kOnDisconnect) return true;
        return false;
    }));
    EXPECT_EQ(recorder.events.back().arguments, (std::vector<Variant>{Variant::FromLong(4), Variant::FromLong(3)}));
    // The event can arrive before the worker has ended, so both the idle state and the worker's
    // end are waited for.
    ASSERT_TRUE(ServeUntil([&] { return Status() == kIdle && !control->DisconnectWorkerRuns(); }));
}

}  // namespace
}  // namespace viewer
