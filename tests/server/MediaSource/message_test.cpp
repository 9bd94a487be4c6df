// The "//Message" source and its service, driven in-process: subscribing,
// the answer to the session, delivery of events into a subscriber's pushed
// stream, routing by Destination, subscribers that leave or vanish, the
// live check, sinks and loss reports, and the bounds of every queue.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "tests/server/MessageSourceFixture.h"
#include "server/MediaSource/EventMessage.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Service/MessageSourceService.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"
#include "tests/support/FakeDisplay.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

class MessageChannel : public MessageSourceFixture {
protected:
    void SetUp() override {
        CMessageSource::SetLiveCheckPeriodForTest(600000);
        root = testing_support::MakeSettingsFolder("dorivan-media");
        ASSERT_FALSE(root.empty());
        ::unsetenv("DISPLAY");
        fs::create_directories(root / "DataSource");
        data.Screens().LoadScreenConfig((root / "DataSource").string());
        OpenMessageSource();
        if (HasFatalFailure()) return;
        // The live check the thread queued at start is not part of the tests.
        WaitForCommands(1);
        while (auto stale = Source()->PopCommand()) {
        }
    }
    CBaseMediaSource* Source() {
        CMediaSourceOperator op(sources, kMessageSourceName, false);
        return op.Get();  // the registry keeps it alive for the test
    }
    void WaitForFrames(int n, std::chrono::seconds allowance) {
        auto end = std::chrono::steady_clock::now() + allowance;
        while (Source()->QueuedFrames() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void WaitForCommands(int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Source()->QueuedCommands() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What the routes and the HTTP service do for a subscriber, in order.
    CHTTPUserClient* Subscribe(const char* role = nullptr) {
        CHTTPUserClient* client = NewSession();
        CommandRecord record = role ? CommandRecord::Make(client->Id(), kCmdAddSubscriber, Role(role).data(), 64)
                                    : CommandRecord::Make(client->Id(), kCmdAddSubscriber);
        EXPECT_EQ(Source()->PushCommand(record), PushResult::Stored);
        service.RunCommand(messageId);
        auto answer = client->Commands().Pop();
        EXPECT_TRUE(answer);
        if (answer) {
            CommandRecord parsed;
            EXPECT_TRUE(CommandRecord::Parse(answer->Data(), answer->Length(), parsed));
            EXPECT_EQ(parsed.head.code, static_cast<uint32_t>(kCmdSubscriptionAnswer));
            EXPECT_EQ(parsed.head.objectId, messageId);
            EXPECT_EQ(parsed.head.extraLength, 4u);
            EXPECT_EQ(parsed.Word(0), 1);
        }
        client->SetFlag(CClient::kFlagSubscribed);
        client->StartPushStream();
        client->SetStreaming(true);
        return client;
    }
    static std::string Role(const char* text) {
        std::string role(64, '\0');
        std::memcpy(role.data(), text, std::strlen(text));
        return role;
    }
    // Delivers every queued frame, then completes every send.
    void DeliverAll() {
        while (Source()->QueuedFrames() > 0) service.DeliverMessage(messageId);
        CompleteSends();
    }
    void CompleteSends() {
        while (auto* record = io.TakeSend()) {
            CClientOperator op(clients, record->objectId);
            if (op.Get()) static_cast<CHTTPUserClient*>(op.Get())->OnSent(record);
            delete record;
        }
    }
    // Raises <Event id="id"/> and hands it to the fan-out.
    void RaiseAndDeliver(const std::string& id) {
        ASSERT_TRUE(RaiseEvent(sources, "<Message><Event id=\"" + id + "\"/></Message>"));
        service.DeliverMessage(messageId);
    }
    // Where `what` stands on the wire, in order.
    std::vector<size_t> Positions(const std::string& what) const {
        std::vector<size_t> at;
        for (size_t found = io.wire.find(what); found != std::string::npos; found = io.wire.find(what, found + 1))
            at.push_back(found);
        return at;
    }
    // Where that event's parts ended with `client`'s own boundary.
    std::vector<size_t> PartsOf(const std::string& id, CHTTPUserClient* client) const {
        return Positions("<Message><Event id=\"" + id + "\"/></Message>\r\n--" + client->Boundary() + "\r\n");
    }
    size_t Occurrences(const std::string& what) const { return Positions(what).size(); }
    void SweepWithEventsComingMidSweep();
};

TEST_F(MessageChannel, SubscriberReceivesRaisedEventsWhole) {
    CHTTPUserClient* client = Subscribe();
    EXPECT_EQ(Source()->GetClientCount(), 1u);
    ASSERT_TRUE(RaiseEvent(sources, "<Message type=\"Event\"><Event id=\"A\"/></Message>"));
    ASSERT_TRUE(RaiseScreenStatus(sources, data.Screens()));
    DeliverAll();
    std::string b = client->Boundary();
    EXPECT_NE(io.wire.find("Content-Type: text/xml\r\nContent-Length: 47\r\n\r\n"
                           "<Message type=\"Event\"><Event id=\"A\"/></Message>\r\n--" + b + "\r\n"),
              std::string::npos)
        << io.wire;
    EXPECT_EQ(Occurrences("Dorivan:ScreenStatus"), 1u);
}

TEST_F(MessageChannel, EventWithNoSubscriberIsDroppedAndSourceOutlivesTheLast) {
    EXPECT_FALSE(RaiseEvent(sources, "<Message><Event/></Message>"));
    EXPECT_EQ(Source()->QueuedFrames(), 0);

    CHTTPUserClient* first = Subscribe();
    CommandRecord gone = CommandRecord::Make(first->Id(), kCmdSubscriberGone);
    Source()->PushCommand(gone);
    service.RunCommand(messageId);
    EXPECT_EQ(Source()->GetClientCount(), 0u);
    EXPECT_FALSE(Source()->IsClosing());  // the channel stays open
    EXPECT_FALSE(RaiseEvent(sources, "<Message><Event id=\"nobody\"/></Message>"));

    // A failed subscription with nobody left does not close it either.
    Source()->PushCommand(CommandRecord::Make(12345, kCmdSubscriptionFailed));
    service.RunCommand(messageId);
    EXPECT_FALSE(Source()->IsClosing());

    CHTTPUserClient* second = Subscribe();
    size_t postsBefore = io.posted.size();
    ASSERT_TRUE(RaiseEvent(sources, "<Message><Event id=\"later\"/></Message>"));
    EXPECT_GT(io.posted.size(), postsBefore);  // the frame queue still wakes the service
    DeliverAll();
    EXPECT_EQ(Occurrences("id=\"later\""), 1u);
    EXPECT_EQ(Occurrences("id=\"nobody\""), 0u);
    (void)second;
}

TEST_F(MessageChannel, DestinationPicksOneClientAndResponsesNeedOne) {
    CHTTPUserClient* a = Subscribe("viewer");
    CHTTPUserClient* b = Subscribe();
    uint32_t found = 0;
    EXPECT_EQ(Source()->FindRole("viewer", &found), 1);
    EXPECT_EQ(found, a->Id());
    char text[128];
    std::snprintf(text, sizeof text, "<Message Destination=\"0x%X\"><Event id=\"one\"/></Message>", b->Id());
    ASSERT_TRUE(RaiseEvent(sources, text));
    ASSERT_TRUE(RaiseEvent(sources, "<Command type=\"Response\"><x id=\"resp\"/></Command>"));
    ASSERT_TRUE(RaiseEvent(sources, "<Command type=\"Notice\"><x id=\"all\"/></Command>"));
    ASSERT_TRUE(RaiseEvent(sources, "not < xml at all id=\"broken\""));
    DeliverAll();
    EXPECT_EQ(Occurrences("id=\"one\""), 1u);
    EXPECT_EQ(Occurrences("id=\"resp\""), 0u);  // a response without destination reaches nobody
    EXPECT_EQ(Occurrences("id=\"all\""), 2u);
    EXPECT_EQ(Occurrences("id=\"broken\""), 2u);  // not well-formed: to everyone
    // Leaving drops the role with the client.
    Source()->PushCommand(CommandRecord::Make(a->Id(), kCmdSubscriberGone));
    service.RunCommand(messageId);
    EXPECT_EQ(Source()->FindRole("viewer", &found), 0);
}

// One worker serves every subscriber here, a few of them per run, and the
// test makes the runs: events that come while a sweep over the subscribers
// is under way reach those still ahead in it and, in the next sweep, those
// it has passed, each event once and in order; a subscriber that comes
// mid-sweep gets only what was raised after it came.
// Three events, one raised before the sweep, two while it is under way, a
// subscriber joining mid-sweep: each subscriber gets each event once, in
// order, framed by its own boundary.
void MessageChannel::SweepWithEventsComingMidSweep() {
    io.steppedRuns = true;
    std::vector<CHTTPUserClient*> early;
    for (int i = 0; i < 40; ++i) early.push_back(Subscribe());
    RaiseAndDeliver("A");
    ASSERT_TRUE(io.StepRun());  // the sweep has passed the first few
    CompleteSends();
    CHTTPUserClient* late = Subscribe();
    RaiseAndDeliver("B");
    ASSERT_TRUE(io.StepRun());
    CompleteSends();
    RaiseAndDeliver("C");
    for (int runs = 0; io.StepRun(); ++runs) {
        ASSERT_LT(runs, 100) << "the sweeps do not end";
        CompleteSends();
    }
    EXPECT_EQ(Source()->QueuedFrames(), 0);

    // Each part ends with its stream's own boundary: the events one
    // subscriber got, in the order they reached the wire.
    const auto eventsOf = [&](CHTTPUserClient* client) {
        std::vector<std::pair<size_t, std::string>> found;
        for (const char* id : {"A", "B", "C"})
            for (size_t at : PartsOf(id, client)) found.emplace_back(at, id);
        std::sort(found.begin(), found.end());
        std::string order;
        for (const auto& [at, id] : found) order += id;
        return order;
    };
    for (size_t i = 0; i < early.size(); ++i) EXPECT_EQ(eventsOf(early[i]), "ABC") << "subscriber " << i;
    EXPECT_EQ(eventsOf(late), "BC");
}

TEST_F(MessageChannel, EventsComingMidSweepReachEveryoneOnceInOrder) { SweepWithEventsComingMidSweep(); }

// The same with the sends of each run made by a batch that refuses some
// subscribers (sent alone after its flush) and has no room for others (their
// parts wait in their queues): nothing is lost, doubled or reordered.
TEST_F(MessageChannel, EventsSentInBatchesReachEveryoneOnceInOrder) {
    io.batches = true;
    SweepWithEventsComingMidSweep();
    EXPECT_GT(io.batchSends, io.batchFull);
}

// A subscriber that subscribes again while a sweep that has not reached it
// is under way gets what it had not had before, and what came after from
// its new subscription: each event once.
TEST_F(MessageChannel, SubscribingAgainMidSweepDoublesNothing) {
    io.steppedRuns = true;
    std::vector<CHTTPUserClient*> subscribers;
    for (int i = 0; i < 40; ++i) subscribers.push_back(Subscribe());
    CHTTPUserClient* again = subscribers.back();  // the sweep reaches it last
    RaiseAndDeliver("A");
    ASSERT_TRUE(io.StepRun());
    ASSERT_EQ(Source()->PushCommand(CommandRecord::Make(again->Id(), kCmdAddSubscriber)), PushResult::Stored);
    service.RunCommand(messageId);
    EXPECT_TRUE(again->Commands().Pop());
    RaiseAndDeliver("B");
    for (int runs = 0; io.StepRun(); ++runs) ASSERT_LT(runs, 100) << "the sweeps do not end";
    DeliverAll();
    for (const char* id : {"A", "B"}) EXPECT_EQ(PartsOf(id, again).size(), 1u) << "event " << id;
}

TEST_F(MessageChannel, VanishedOrNotStreamingClients) {
    CHTTPUserClient* streaming = Subscribe();
    CHTTPUserClient* waiting = NewSession();
    Source()->PushCommand(CommandRecord::Make(waiting->Id(), kCmdAddSubscriber));
    service.RunCommand(messageId);
    Source()->AddClient(0xABCDEF);  // a session the registry no longer has
    EXPECT_EQ(Source()->GetClientCount(), 3u);
    ASSERT_TRUE(RaiseEvent(sources, "<Message><Event id=\"e\"/></Message>"));
    DeliverAll();
    EXPECT_EQ(Occurrences("id=\"e\""), 1u);       // only the streaming one
    EXPECT_EQ(Source()->GetClientCount(), 2u);   // the vanished one is dropped
    (void)streaming;
}

TEST_F(MessageChannel, LiveCheckTickQueuesLiveCheckThenScreenStatus) {
    CHTTPUserClient* client = Subscribe();
    Source()->PushCommand(CommandRecord::Make(0, kCmdLiveCheck));
    service.RunCommand(messageId);
    // The screen status follows once the monitors have been read, off the
    // command's thread.
    WaitForFrames(2, std::chrono::seconds(20));
    EXPECT_EQ(Source()->QueuedFrames(), 2);
    DeliverAll();
    size_t live = io.wire.find("<Event type=\"Status\" id=\"LiveCheck\"/></Message>");
    size_t status = io.wire.find("id=\"Dorivan:ScreenStatus\"");
    ASSERT_NE(live, std::string::npos);
    ASSERT_NE(status, std::string::npos);
    EXPECT_LT(live, status);
    (void)client;
}

// A display that takes its time to answer: the screen status comes once the
// read has given up, and still carries the live check's own time, so that a
// subscriber can tell it from the events raised meanwhile.
TEST_F(MessageChannel, TheLiveChecksScreenStatusCarriesItsTimeHoweverLongTheMonitorsTake) {
    testing_support::FakeDisplay silent(false);
    ASSERT_TRUE(silent.Ready());
    ::setenv("DISPLAY", silent.Display().c_str(), 1);
    CHTTPUserClient* client = Subscribe();
    Source()->PushCommand(CommandRecord::Make(0, kCmdLiveCheck));
    service.RunCommand(messageId);
    WaitForFrames(2, std::chrono::seconds(60));  // the read gives up after 5 s
    ::unsetenv("DISPLAY");
    ASSERT_EQ(Source()->QueuedFrames(), 2);
    EXPECT_EQ(silent.accepted.load(), 1);
    DeliverAll();
    const std::regex stamped(R"re(<Message type="Event" Time="(\d+\.\d+)"[^>]*><Event type="Status" id="([^"]+)")re");
    std::vector<std::pair<std::string, std::string>> events;  // id, time
    for (std::sregex_iterator at(io.wire.begin(), io.wire.end(), stamped), last; at != last; ++at)
        events.emplace_back((*at)[2], (*at)[1]);
    ASSERT_EQ(events.size(), 2u) << io.wire;
    EXPECT_EQ(events[0].first, "LiveCheck");
    EXPECT_EQ(events[1].first, "Dorivan:ScreenStatus");
    EXPECT_EQ(events[1].second, events[0].second);
    (void)client;
}

TEST_F(MessageChannel, LiveCheckThreadQueuesTicks) {
    CMessageSource::SetLiveCheckPeriodForTest(5);
    CMessageSource source(&io, service.Id());
    EXPECT_EQ(source.StartSource(), 1);
    EXPECT_EQ(source.StartSource(), 1);  // already running: no second thread
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (source.QueuedCommands() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    source.StopSource();
    ASSERT_GE(source.QueuedCommands(), 3);
    auto tick = source.PopCommand();
    CommandRecord record;
    ASSERT_TRUE(CommandRecord::Parse(tick->Data(), tick->Length(), record));
    EXPECT_EQ(record.head.objectId, 0u);
    EXPECT_EQ(record.head.code, static_cast<uint32_t>(kCmdLiveCheck));
    EXPECT_EQ(record.head.extraLength, 0u);
    EXPECT_EQ(source.IsSourceStarted(), 0);
    EXPECT_EQ(source.StartSource(), 0);  // stopped for removal: not again
}

TEST_F(MessageChannel, StoppedSourceRefusesSubscribers) {
    CHTTPUserClient* client = NewSession();
    Source()->StopSource();
    Source()->PushCommand(CommandRecord::Make(client->Id(), kCmdAddSubscriber));
    service.RunCommand(messageId);
    auto answer = client->Commands().Pop();
    ASSERT_TRUE(answer);
    CommandRecord parsed;
    ASSERT_TRUE(CommandRecord::Parse(answer->Data(), answer->Length(), parsed));
    EXPECT_EQ(parsed.Word(0), 0);
    EXPECT_EQ(Source()->GetClientCount(), 0u);
}

TEST_F(MessageChannel, QueuesAreBounded) {
    Subscribe();
    // Nobody takes the frames: the queue stops at its bound.
    int stored = 0;
    for (int i = 0; i < CBaseMediaSource::kFrameBound + 50; ++i)
        stored += RaiseEvent(sources, "<Message><Event/></Message>") ? 1 : 0;
    EXPECT_EQ(stored, CBaseMediaSource::kFrameBound);
    EXPECT_EQ(Source()->QueuedFrames(), CBaseMediaSource::kFrameBound);
    int commands = 0;
    for (int i = 0; i < CBaseMediaSource::kCommandBound + 50; ++i)
        commands += Source()->PushCommand(CommandRecord::Make(0, kCmdLiveCheck)) == PushResult::Stored ? 1 : 0;
    EXPECT_EQ(commands, CBaseMediaSource::kCommandBound);
    // Past the bound, a subscriber's departure is still taken: a crowd
    // leaving at once is not left behind in the source.
    EXPECT_EQ(Source()->PushCommand(CommandRecord::Make(7, kCmdSubscriberGone)), PushResult::Stored);
    EXPECT_EQ(Source()->PushCommand(CommandRecord::Make(0, kCmdLiveCheck)), PushResult::Dropped);
    // Other types than events and messages are dropped.
    EXPECT_EQ(Source()->PushFrame(1, "\0\0\1\xB2\0", 5), PushResult::Dropped);
    // An event too long to send whole is not sent at all.
    while (Source()->PopFrame()) {
    }
    std::string big = "<Message>" + std::string(kMaxEventText, 'x') + "</Message>";
    EXPECT_FALSE(RaiseEvent(sources, big));
    EXPECT_EQ(Source()->QueuedFrames(), 0);
}

TEST_F(MessageChannel, SinksGetMessagesAndLossReports) {
    CHTTPUserClient* client = Subscribe();
    // A second source attaches to "//Message" as a sink.
    auto made = std::make_unique<CMessageSource>(&io, service.Id());
    made->SetName("//Sink");
    CMessageSource* sink = made.get();
    uint32_t sinkId = sink->Id();
    sources.AddSource(std::move(made), sinkId);
    sink->AddClient(777);  // so that it queues what reaches it
    Source()->PushCommand(CommandRecord::Make(sinkId, kCmdAttachSink));
    service.RunCommand(messageId);
    EXPECT_EQ(Source()->GetSinkCount(), 1u);
    auto answer = sink->PopCommand();
    ASSERT_TRUE(answer);
    CommandRecord parsed;
    ASSERT_TRUE(CommandRecord::Parse(answer->Data(), answer->Length(), parsed));
    EXPECT_EQ(parsed.head.code, static_cast<uint32_t>(kCmdAttachAnswer));
    EXPECT_EQ(parsed.Word(0), 1);
    ASSERT_TRUE(RaiseEvent(sources, "<Message><Event id=\"s\"/></Message>"));
    service.DeliverMessage(messageId);
    EXPECT_EQ(sink->QueuedFrames(), 1);

    // A lost source with a number and no state is announced on "//Message".
    int32_t lost[2] = {3, 0};
    sink->PushCommand(CommandRecord::Words(99, kCmdSourceLost, lost, 2));
    service.RunCommand(sinkId);
    DeliverAll();
    EXPECT_NE(io.wire.find("<Event type=\"Event\" id=\"SourceNetworkLoss\" src=\"3\"/></Message>"), std::string::npos);

    // Detaching leaves "//Message" open.
    Source()->PushCommand(CommandRecord::Make(sinkId, kCmdDetachSink));
    service.RunCommand(messageId);
    EXPECT_EQ(Source()->GetSinkCount(), 0u);
    EXPECT_FALSE(Source()->IsClosing());
    (void)client;
}

TEST_F(MessageChannel, TearDownRefusesWaitingSubscribersAndRemovesTheSource) {
    auto made = std::make_unique<CMessageSource>(&io, service.Id());
    made->SetName("//Doomed");
    CMessageSource* doomed = made.get();
    uint32_t id = doomed->Id();
    sources.AddSource(std::move(made), id);
    CHTTPUserClient* waiting = NewSession();
    doomed->PushCommand(CommandRecord::Make(waiting->Id(), kCmdAddSubscriber));
    service.TearDownSource(id);
    EXPECT_EQ(sources.AcquireSource(id), nullptr);
    auto answer = waiting->Commands().Pop();
    ASSERT_TRUE(answer);
    CommandRecord parsed;
    ASSERT_TRUE(CommandRecord::Parse(answer->Data(), answer->Length(), parsed));
    EXPECT_EQ(parsed.head.code, static_cast<uint32_t>(kCmdSubscriptionAnswer));
    EXPECT_EQ(parsed.head.extraLength, 12u);
    EXPECT_EQ(parsed.Word(0), 0);
}

TEST(CommandRecordParse, RefusesShortOrOverlongRecords) {
    CommandRecord r;
    uint8_t bytes[12 + 64] = {};
    EXPECT_FALSE(CommandRecord::Parse(bytes, 11, r));
    uint32_t head[3] = {1, 10, 64};
    std::memcpy(bytes, head, 12);
    EXPECT_FALSE(CommandRecord::Parse(bytes, 12 + 63, r));  // announces more than it has
    EXPECT_TRUE(CommandRecord::Parse(bytes, 12 + 64, r));
    head[2] = 65;
    std::memcpy(bytes, head, 12);
    EXPECT_FALSE(CommandRecord::Parse(bytes, sizeof bytes, r));
    EXPECT_EQ(CommandRecord::Make(1, 2, bytes, 65).head.extraLength, 0u);  // refused, not cut
}

}  // namespace
