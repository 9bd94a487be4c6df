// Server event receiving driven alone, with a recording event path: the
// silence rule on an injected clock, stopping whatever state a run is in,
// batched delivery on the window timer, messages longer than the receive
// buffer, the limit of undelivered events, a new target while reconnecting
// and the time-zone watcher.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/utility/events/JsonCheck.h"
#include "utility/events/EventReceiver.h"
#include "utility/events/MessageCut.h"
#include "utility/search/EventForms.h"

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

// The control's own conversion, counting the messages it was given and
// keeping the longest.
struct ControlForm {
    std::atomic<int> calls{0};
    std::atomic<size_t> longest{0};
    korvane::events::MessageForm Form() {
        return [this](std::string_view xml, const korvane::events::FormSettings& form, std::string& fields,
                      int32_t& count) {
            ++calls;
            if (xml.size() > longest) longest = xml.size();
            int pending = count;
            const korvane::TimeSettings times{form.showLocalTime, false, form.timeFormat};
            if (!korvane::EventMessageToFields(xml, times, pending, fields)) return false;
            count = pending;
            return true;
        };
    }
    bool WaitForCalls(int count) {
        for (int i = 0; i < 6000 && calls < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return calls >= count;
    }
};

// The wall's screen status with `screens` screens, as its server writes it.
std::string ScreenStatus(int screens) {
    std::string text =
        "<Message type=\"Event\" Time=\"1700000000.5\" Bias=\"-60\" DaylightBias=\"0\"><Event type=\"Status\" "
        "id=\"Dorivan:ScreenStatus\"><Screens>";
    for (int i = 1; i <= screens; ++i)
        text += "<Screen id=\"" + std::to_string(i) + "\" name=\"\\\\.\\DISPLAY" + std::to_string(i) +
                "\" primary=\"false\" status=\"0\" enable=\"true\" layoutproto=\"\" rect=\"0,0,1920,1080\"/>";
    return text + "</Screens></Event></Message>";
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

TEST(EventsMessageCut, ALongMessageEndsAtWholeMarkupWithItsElementsClosed) {
    struct Case {
        const char* message;
        size_t limit;
        const char* cut;
    };
    static constexpr Case kCases[] = {
        // Short enough: as it is, even when it is no XML.
        {"<M><E a=\"1\"/></M>", 17, "<M><E a=\"1\"/></M>"},
        {"not xml at all", 14, "not xml at all"},
        // The last element that fits with the end tags of those around it.
        {"<M><E><S a=\"1\"/><S a=\"2\"/><S a=\"3\"/></E></M>", 33, "<M><E><S a=\"1\"/></E></M>"},
        {"<M><E><S a=\"1\"/><S a=\"2\"/><S a=\"3\"/></E></M>", 34, "<M><E><S a=\"1\"/><S a=\"2\"/></E></M>"},
        // Whole text only; an end tag read before the cut is not written twice.
        {"<M><E>text</E><F>more text</F></M>", 24, "<M><E>text</E></M>"},
        {"<M><E>text</E><F>more text</F></M>", 25, "<M><E>text</E><F></F></M>"},
        // A '>' in a value, a comment and CDATA do not end a piece early.
        {"<M><E a=\"x>y\" b=\"2\"/></M>", 20, "<M></M>"},
        {"<M><!-- a > b --><E/><!-- long comment --></M>", 30, "<M><!-- a > b --><E/></M>"},
        {"<M><![CDATA[ <E/> ]]><E/></M>", 26, "<M><![CDATA[ <E/> ]]></M>"},
        {"<?xml version=\"1.0\"?><M><E/><E/></M>", 32, "<?xml version=\"1.0\"?><M><E/></M>"},
        // Nothing that could be closed in time: the plain cut, which no reader takes.
        {"<Message type=\"Event\"/>", 10, "<Message t"},
        {"<M>", 2, "<M"},
    };
    for (const Case& c : kCases) {
        const std::string cut = korvane::events::CutMessage(c.message, c.limit);
        EXPECT_EQ(cut, c.cut) << c.message << " / " << c.limit;
        EXPECT_LE(cut.size(), c.limit) << c.message;
    }
    // The wall's status of 40 screens: cut to the buffer, it still reads, with
    // as many whole screens as fit.
    const std::string status = ScreenStatus(40);
    ASSERT_GT(status.size(), korvane::events::kMessageLimit + 500);
    const std::string cut = korvane::events::CutMessage(status);
    EXPECT_LE(cut.size(), korvane::events::kMessageLimit);
    EXPECT_GT(cut.size(), korvane::events::kMessageLimit - 140);  // one screen's text at most is lost
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(cut.data(), cut.size())) << cut;
    int screens = 0;
    for (pugi::xml_node screen : document.child("Message").child("Event").child("Screens").children("Screen")) {
        EXPECT_STREQ(screen.attribute("rect").value(), "0,0,1920,1080");
        ++screens;
    }
    EXPECT_GT(screens, 20);
    EXPECT_LT(screens, 40);
}

// A message longer than the receive buffer is cut and read; the link stays
// and the next message arrives.
TEST(EventsReceiver, AMessageLongerThanTheBufferIsCutAndTheLinkStays) {
    SilentServer server({ScreenStatus(40), "<Message type=\"Event\"><Event type=\"Status\" id=\"After\"/></Message>"});
    RecordingPath path;
    ControlForm form;
    ReceiverSettings settings;
    settings.form = form.Form();
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start("127.0.0.1", server.port, "", "");
    ASSERT_TRUE(path.WaitFor(Note::EventReceive, "\"EVENTID\":\"After\""));
    EXPECT_EQ(path.Count(Note::EventReceive, "ServerLoss"), 0u);
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(form.longest, korvane::events::CutMessage(ScreenStatus(40)).size());
    ASSERT_EQ(path.Count(Note::EventReceive, "Dorivan:ScreenStatus"), 1u);
    for (const auto& [note, batch] : path.Notes()) {
        if (note != Note::EventReceive) continue;
        EXPECT_TRUE(korvane_test::JsonCheck::Valid(batch)) << batch;
        if (batch.find("Dorivan:ScreenStatus") == std::string::npos) continue;
        EXPECT_NE(batch.find("{\"id\":\"1\",\"name\":\"\\\\\\\\.\\\\DISPLAY1\""), std::string::npos) << batch;
        EXPECT_EQ(batch.find("DISPLAY40"), std::string::npos) << batch;
    }
    receiver.Stop();
}

// Past 1,000 undelivered events, messages of type "Event" are dropped whole:
// the batch stays JSON and holds the first 1,000.
TEST(EventsReceiver, PastTheLimitDroppedMessagesLeaveNothingInTheBatch) {
    std::vector<std::string> parts;
    for (int i = 1; i <= 1100; ++i)
        parts.push_back("<Message type=\"Event\" Time=\"1700000000\"><Event type=\"Event\" id=\"E" + std::to_string(i) +
                        "\"/></Message>");
    SilentServer server(parts);
    RecordingPath path;
    FakeTimer timer;
    ControlForm form;
    ReceiverSettings settings;
    settings.form = form.Form();
    settings.timer = &timer;
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start2("127.0.0.1", server.port, "", "", "0", 1000);
    ASSERT_TRUE(form.WaitForCalls(1101));  // ServerConnect and every message of the server
    receiver.OnBatchTimer();
    ASSERT_EQ(path.Count(Note::EventReceive, ""), 1u);
    const std::string batch = path.Notes().back().second;
    EXPECT_TRUE(korvane_test::JsonCheck::Valid(batch)) << batch.substr(batch.size() - 200);
    size_t messages = 0;
    for (size_t at = batch.find("{\"MSGTYPE\""); at != std::string::npos; at = batch.find("{\"MSGTYPE\"", at + 1))
        ++messages;
    EXPECT_EQ(messages, 1000u);
    EXPECT_NE(batch.find("ServerConnect"), std::string::npos);
    EXPECT_NE(batch.find("\"E999\""), std::string::npos);
    EXPECT_EQ(batch.find("\"E1000\""), std::string::npos);
    receiver.Stop();
}

// A start while the reconnect thread retries a wrong address: the next
// attempt goes to the new one, without a stop.
TEST(EventsReceiver, AStartWhileReconnectingTakesTheNewTargetAtTheNextAttempt) {
    SilentServer server;
    RecordingPath path;
    ReceiverSettings settings;
    settings.form = PlainForm;
    settings.reconnectDelayMs = 100;
    settings.zoneCheckPasses = 1000000;
    CEventReceiver receiver(path, settings);
    path.receiver = &receiver;
    receiver.Start("127.0.0.1", ClosedPort(), "", "");
    ASSERT_TRUE(path.WaitFor(Note::EventReceive, "ServerLoss", 2));  // the first run's and a failed retry
    receiver.Start("127.0.0.1", server.port, "", "");
    ASSERT_TRUE(path.WaitFor(Note::EventReceive, "ServerRecovery"));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(path.Count(Note::EventReceive, "ServerConnect"), 0u);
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
