// Server event receiving driven alone, with a recording event path: the
// silence rule on an injected clock, stopping whatever state a run is in,
// batched delivery on the window timer and the time-zone watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "utility/events/EventReceiver.h"

namespace {

using korvane::Note;
using korvane::events::CEventReceiver;
using korvane::events::ReceiverSettings;
using korvane::events::SilenceWatch;
using korvane::events::ZoneReading;

// Every note with its text; a reception note is recorded with the batch the
// window thread would fire.
class RecordingPath final : public korvane::IEventPath {
public:
    bool Send(Note note, const std::string& text, intptr_t) override {
        std::string recorded = text;
        if (note == Note::EventReceive) {
            std::optional<std::string> batch = receiver ? receiver->TakeBatch() : std::nullopt;
            if (!batch) return true;
            recorded = *batch;
        }
        std::lock_guard lock(notesLock);
        notes.push_back({note, recorded});
        changed.notify_all();
        return true;
    }
    bool Closing() const override { return false; }

    // True once `count` notes of the kind whose text holds `part` came.
    bool WaitFor(Note note, const std::string& part, size_t count = 1, int allowanceMs = 30000) {
        std::unique_lock lock(notesLock);
        return changed.wait_for(lock, std::chrono::milliseconds(allowanceMs),
                                [&] { return CountLocked(note, part) >= count; });
    }
    size_t Count(Note note, const std::string& part) {
        std::lock_guard lock(notesLock);
        return CountLocked(note, part);
    }
    std::vector<std::pair<Note, std::string>> Notes() {
        std::lock_guard lock(notesLock);
        return notes;
    }

    CEventReceiver* receiver = nullptr;

private:
    size_t CountLocked(Note note, const std::string& part) const {
        size_t n = 0;
        for (const auto& [kind, text] : notes) n += kind == note && text.find(part) != std::string::npos;
        return n;
    }
    std::mutex notesLock;
    std::condition_variable changed;
    std::vector<std::pair<Note, std::string>> notes;
};

// The message text itself as its fields, one event each.
bool PlainForm(std::string_view xml, const korvane::events::FormSettings&, std::string& fields, int32_t& count) {
    if (xml.find("<Event") == std::string_view::npos) return false;
    fields.assign(xml);
    ++count;
    return true;
}

class FakeTimer final : public korvane::events::IBatchTimer {
public:
    void StartBatchTimer(uint32_t periodMs) override { period = periodMs; }
    void StopBatchTimer() override { period = 0; }
    std::atomic<uint32_t> period{0};
};

// A message server on the loopback: answers each GET with a multipart head,
// sends the given parts and then keeps the connection open and silent.
class SilentServer {
public:
    explicit SilentServer(std::vector<std::string> parts = {}) : parts(std::move(parts)) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        socklen_t length = 0;
        sockaddr_storage address = testing_support::LoopbackAddress(AF_INET, 0, &length);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 8);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~SilentServer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
        for (int client : clients) ::close(client);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    void Serve() {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) return;
            clients.push_back(client);
            ++accepted;
            char request[4096];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, request, sizeof request, 0);
                if (got <= 0) break;
                head.append(request, static_cast<size_t>(got));
            }
            std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n";
            for (const std::string& part : parts)
                answer += "--b\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(part.size()) +
                          "\r\n\r\n" + part + "\r\n";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    std::vector<std::string> parts;
    int listener = -1;
    std::vector<int> clients;
    std::thread thread;
};

// A port nothing listens on.
int ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    socklen_t length = 0;
    sockaddr_storage address = testing_support::LoopbackAddress(AF_INET, 0, &length);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    ::close(s);
    return port;
}

TEST(EventsSilenceWatch, ALinkIsLostAfterThirtySecondsOfEmptyFetchesOnly) {
    struct Step {
        bool heard;       // a message came (else an empty fetch)
        uint64_t nowMs;
        bool lost;
    };
    static constexpr Step kSteps[] = {
        {false, 1000, false},   // the silence starts
        {false, 30999, false},  // 29.999 s
        {true, 31000, false},   // a message ends it
        {false, 40000, false},  // a new silence starts
        {false, 69999, false},
        {false, 70000, true},   // 30 s exactly
    };
    SilenceWatch watch(30000);
    for (const Step& step : kSteps) {
        if (step.heard) {
            watch.Heard();
            continue;
        }
        EXPECT_EQ(watch.Quiet(step.nowMs), step.lost) << step.nowMs;
    }
}

// A server that keeps the link open but sends nothing loses it once the
// (injected) clock says 30 s have passed.
TEST(EventsReceiver, SilenceOnAnOpenLinkCountsAsALoss) {
    SilentServer server;
    RecordingPath path;
    std::atomic<uint64_t> clock{0};
    ReceiverSettings settings;
    settings.form = PlainForm;
    settings.nowMs = [&] { return clock.fetch_add(31000); };
    settings.reconnectDelayMs = 60 * 60 * 1000;  // no retry within the test's clock steps
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    EXPECT_EQ(receiver.Start("127.0.0.1", server.port, "", ""), "");
    ASSERT_TRUE(path.WaitFor(Note::EventReceive, "ServerConnect"));
    ASSERT_TRUE(path.WaitFor(Note::EventReceive, "ServerLoss"));
    EXPECT_EQ(server.accepted, 1);  // lost by silence: the server never closed
    receiver.Stop();
}

// The reconnect thread has given up (no channel could be made): the stop
// still clears every flag, so no timer tick delivers anything afterwards and
// a new start runs again.
TEST(EventsReceiver, StopClearsEverythingAlsoWithoutAChannel) {
    RecordingPath path;
    FakeTimer timer;
    std::atomic<int> made{0};
    ReceiverSettings settings;
    settings.form = PlainForm;
    settings.timer = &timer;
    settings.makeChannel = [&]() -> engine::CBasADPObject* {
        ++made;
        return nullptr;
    };
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start2("127.0.0.1", ClosedPort(), "", "", "0", 200);
    for (int i = 0; i < 500 && made < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(made, 2);  // the first run's channel and the reconnect's, which then gives up
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(timer.period, 200u);  // batches still paced
    receiver.Stop();
    EXPECT_FALSE(receiver.Receiving());
    EXPECT_EQ(timer.period, 0u);
    receiver.OnBatchTimer();
    EXPECT_EQ(path.Count(Note::EventReceive, ""), 0u);
    // Nothing is left running: a new start makes a first run again.
    receiver.Start2("127.0.0.1", ClosedPort(), "", "", "0", 0);
    EXPECT_TRUE(path.WaitFor(Note::EventReceive, "ServerLoss"));
    receiver.Stop();
}

// With a period, the messages of each period reach the page as one text in
// the receive envelope, when the window timer ticks.
TEST(EventsReceiver, APeriodBatchesTheMessagesUntilTheTimerTicks) {
    SilentServer server({"<Message type=\"Event\"><Event id=\"A\"/></Message>",
                         "<Message type=\"Event\"><Event id=\"B\"/></Message>"});
    RecordingPath path;
    FakeTimer timer;
    ReceiverSettings settings;
    settings.form = PlainForm;
    settings.timer = &timer;
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start2("127.0.0.1", server.port, "", "", "2", 1000);
    for (int i = 0; i < 1000 && timer.period != 1000u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(timer.period, 1000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(path.Count(Note::EventReceive, ""), 0u);  // nothing before the tick
    receiver.OnBatchTimer();
    ASSERT_EQ(path.Count(Note::EventReceive, ""), 1u);
    const std::string batch = path.Notes().back().second;
    EXPECT_EQ(batch.rfind("{\"log\":[{<Message type=\"Event\" Time=", 0), 0u) << batch;
    const size_t connect = batch.find("ServerConnect"), a = batch.find("id=\"A\""), b = batch.find("id=\"B\"");
    EXPECT_TRUE(connect < a && a < b && b != std::string::npos) << batch;
    EXPECT_NE(batch.find("</Message>,{<Message"), std::string::npos) << batch;
    const std::string end = "],\"pageCount\":\"1\",\"recordCount\":\"1\"}";
    EXPECT_EQ(batch.substr(batch.size() - end.size()), end);
    receiver.OnBatchTimer();  // nothing new: nothing fired
    EXPECT_EQ(path.Count(Note::EventReceive, ""), 1u);
    receiver.Stop();
}

// The watcher reads the zone per check (never through process-wide state)
// and reports each change of offset or daylight rule, the first check always.
TEST(EventsReceiver, TheZoneWatcherReportsEachChange) {
    static const ZoneReading kReadings[] = {
        {3600, false}, {3600, false}, {3600, true}, {3600, true}, {7200, true},
    };
    std::atomic<size_t> next{0};
    RecordingPath path;
    ReceiverSettings settings;
    settings.form = PlainForm;
    settings.makeChannel = []() -> engine::CBasADPObject* { return nullptr; };
    settings.zoneCheckPasses = 1;
    settings.readZone = [&] { return kReadings[std::min(next++, std::size(kReadings) - 1)]; };
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start("127.0.0.1", 1, "", "");
    ASSERT_TRUE(path.WaitFor(Note::TimeZone, "", 3));
    while (next < std::size(kReadings) + 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receiver.Stop();
    std::vector<std::string> reported;
    for (const auto& [note, text] : path.Notes())
        if (note == Note::TimeZone) reported.push_back(text);
    EXPECT_EQ(reported, (std::vector<std::string>{"0", "1", "1"}));
}

}  // namespace
