// One event to many /Media/Message subscribers of a whole server: enough of
// them that the delivery is shared out among the I/O workers. Each stream is
// read off its socket and parsed part by part, so that a part framed with
// another subscriber's boundary, a lost, doubled or reordered event, or a
// subscriber that leaves (before the events or while they are on their
// way) and disturbs the others shows.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "tests/server/InProcessServer.h"
#include "server/MediaSource/MessageSource.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

constexpr const char* kAuth = "Authorization: Basic YWRtaW46YQ==\r\n";  // admin:a

// A subscriber's stream as it arrives, cut into the messages of its parts.
struct Stream {
    int fd = -1;
    std::string bytes;
    std::string boundary;
    size_t parsed = 0;          // bytes of `bytes` taken into `messages`
    bool opened = false;        // the opening boundary has come
    bool broken = false;        // a part that is not framed as it must be
    std::vector<std::string> messages;

    // Takes the parts complete so far: each is the content headers, the
    // message of the announced length and the stream's own boundary.
    void Parse() {
        if (boundary.empty()) {
            const size_t end = bytes.find("\r\n\r\n");
            if (end == std::string::npos) return;
            const std::string head = bytes.substr(0, end);
            const size_t at = head.find("boundary=");
            if (head.rfind("HTTP/1.1 200", 0) != 0 || at == std::string::npos) {
                broken = true;
                return;
            }
            boundary = head.substr(at + 9, head.find("\r\n", at) - at - 9);
            parsed = end + 4;
        }
        // The first part brings the opening boundary with it.
        if (!opened) {
            const std::string opening = "--" + boundary + "\r\n";
            if (bytes.size() < parsed + opening.size()) return;
            if (bytes.compare(parsed, opening.size(), opening) != 0) {
                broken = true;
                return;
            }
            parsed += opening.size();
            opened = true;
        }
        const std::string closing = "\r\n--" + boundary + "\r\n";
        for (;;) {
            const size_t headEnd = bytes.find("\r\n\r\n", parsed);
            if (headEnd == std::string::npos) return;
            const std::string head = bytes.substr(parsed, headEnd - parsed);
            const std::string prefix = "Content-Type: text/xml\r\nContent-Length: ";
            if (head.rfind(prefix, 0) != 0) {
                broken = true;
                return;
            }
            const size_t length = std::strtoul(head.c_str() + prefix.size(), nullptr, 10);
            const size_t bodyAt = headEnd + 4;
            if (bytes.size() < bodyAt + length + closing.size()) return;
            if (bytes.compare(bodyAt + length, closing.size(), closing) != 0) {
                broken = true;
                return;
            }
            messages.push_back(bytes.substr(bodyAt, length));
            parsed = bodyAt + length + closing.size();
        }
    }
    // Reads what is there (waiting up to `ms` for the first bytes).
    bool Read(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return false;
        bytes.append(buffer, static_cast<size_t>(n));
        Parse();
        return true;
    }
};

// An event's Time="S.M" in milliseconds (M is written without padding).
long long TimeOf(const std::string& message) {
    const size_t at = message.find("Time=\"");
    if (at == std::string::npos) return -1;
    char* end = nullptr;
    const long long seconds = std::strtoll(message.c_str() + at + 6, &end, 10);
    const long long ms = (end && *end == '.') ? std::strtoll(end + 1, nullptr, 10) : 0;
    return seconds * 1000 + ms;
}

// The events the changes raised (made from `since` on). The server's first
// live check may come while the subscriptions are made, so that some
// subscribers see it (or only the screen status it raises, which carries the
// live check's own time) and others do not; those are left out.
std::vector<std::string> ChangeEvents(const std::vector<std::string>& messages, long long since) {
    std::vector<std::string> out;
    long long liveCheck = -1;
    for (const std::string& message : messages) {
        if (message.find("id=\"LiveCheck\"") != std::string::npos) {
            liveCheck = TimeOf(message);
        } else if (TimeOf(message) < since || (liveCheck >= 0 && TimeOf(message) == liveCheck)) {
            liveCheck = -1;
        } else {
            out.push_back(message);
        }
    }
    return out;
}

class EventFanOut : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testing_support::MakeServerFolder("dorivan-fanout");
        ::unsetenv("DISPLAY");
        testing_support::WriteServerConfig(dir,
                                           "<Authentication><UseBase64>1</UseBase64></Authentication>"
                                           "<MaxConnectionsPerAddress>1000</MaxConnectionsPerAddress>");
        std::ofstream(dir / "DataSource" / "ScreenConfig.xml")
            << "<ScreenConfig><Screens><Screen id=\"1\" layoutproto=\"1\"><Windows/></Screen></Screens></ScreenConfig>";
        // Only the changes raise events while the test runs.
        CMessageSource::SetLiveCheckPeriodForTest(600000);
        testing_support::StartServer(dir, server, port);
    }
    void TearDown() override {
        for (Stream& s : streams)
            if (s.fd >= 0) ::close(s.fd);
        server.reset();
        CMessageSource::SetLiveCheckPeriodForTest(CMessageSource::kLiveCheckMs);
        fs::remove_all(dir);
    }
    // One change, answered before the next one is made.
    void Change(int n) {
        const std::string body = "<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"1\"><Connection>"
                                 "<HostName>10.0.0." + std::to_string(n) +
                                 "</HostName></Connection></Window></Windows></Screen></Screens></WindowConfig>";
        const int fd = testing_support::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        testing_support::SendAll(fd, "POST /Media/Dorivan/Monitor/setWindowConfig HTTP/1.1\r\nHost: x\r\n" +
                                         std::string(kAuth) + "Content-Type: text/xml\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
        Stream answer;
        answer.fd = fd;
        while (answer.bytes.find("\r\n\r\n") == std::string::npos && answer.Read(20000)) {
        }
        ::close(fd);
        EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), "HTTP/1.1 204 No Content");
    }

    // `count` subscriptions, each standing (its boundary seen) on return.
    void Subscribe(int count) {
        for (int i = 0; i < count; ++i) {
            Stream s;
            s.fd = testing_support::ConnectLoopback(port);
            ASSERT_GE(s.fd, 0);
            testing_support::SendAll(s.fd,
                                     "GET /Media/Message HTTP/1.1\r\nHost: x\r\n" + std::string(kAuth) + "\r\n");
            streams.push_back(std::move(s));
        }
        for (Stream& s : streams) {
            while (s.boundary.empty() && !s.broken && s.Read(20000)) {
            }
            ASSERT_FALSE(s.boundary.empty());
        }
    }
    static long long NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    fs::path dir;
    std::unique_ptr<CDorivanServer> server;
    uint16_t port = 0;
    std::vector<Stream> streams;
};

TEST_F(EventFanOut, EverySubscriberGetsEveryEventInOrderInItsOwnFraming) {
    constexpr int kSubscribers = 60;
    constexpr int kChanges = 12;
    // Every subscription stands before the first change.
    ASSERT_NO_FATAL_FAILURE(Subscribe(kSubscribers));
    // One leaves before the events: the others must not notice.
    ::close(streams.back().fd);
    streams.back().fd = -1;

    const long long since = NowMs();
    for (int n = 1; n <= kChanges; ++n) Change(n);
    // Time for anything beyond the events raised to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    for (size_t i = 0; i + 1 < streams.size(); ++i) {
        Stream& s = streams[i];
        while (!s.broken && ChangeEvents(s.messages, since).size() < static_cast<size_t>(kChanges) && s.Read(20000)) {
        }
        s.Read(0);  // nothing more than the events raised may follow
        SCOPED_TRACE("subscriber " + std::to_string(i));
        EXPECT_FALSE(s.broken) << s.bytes.substr(0, 2000);
        const std::vector<std::string> events = ChangeEvents(s.messages, since);
        ASSERT_EQ(events.size(), static_cast<size_t>(kChanges));
        for (const std::string& message : events)
            EXPECT_NE(message.find("id=\"Dorivan:ScreenStatus\""), std::string::npos) << message;
        // The same events in the same order as the first subscriber got
        // them (on another worker). Their times need not rise: a change is
        // answered before its event is made, so two events may be stamped
        // out of the order they are queued in.
        EXPECT_EQ(events, ChangeEvents(streams.front().messages, since));
    }
    // Each subscriber's boundary is its own.
    for (size_t i = 1; i + 1 < streams.size(); ++i) EXPECT_NE(streams[i].boundary, streams[0].boundary);
}

// Subscribers that go while the events are on their way, reset so that the
// sends to them fail, leave the streams of the others untouched: those get
// every event, whole and in the same order, and the server goes on.
TEST_F(EventFanOut, SubscribersLeavingMidFanOutDisturbNoOther) {
    constexpr int kSubscribers = 90;
    constexpr int kChanges = 16;
    ASSERT_NO_FATAL_FAILURE(Subscribe(kSubscribers));
    const long long since = NowMs();
    std::thread changes([&] {
        for (int n = 1; n <= kChanges; ++n) Change(n);
    });
    // Once the first events arrive, every third subscriber goes.
    while (!streams.front().broken && ChangeEvents(streams.front().messages, since).size() < 2 &&
           streams.front().Read(20000)) {
    }
    for (size_t i = 2; i < streams.size(); i += 3) {
        linger reset{1, 0};
        ::setsockopt(streams[i].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(streams[i].fd);
        streams[i].fd = -1;
    }
    changes.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    for (size_t i = 0; i < streams.size(); ++i) {
        Stream& s = streams[i];
        if (s.fd < 0) continue;
        while (!s.broken && ChangeEvents(s.messages, since).size() < static_cast<size_t>(kChanges) && s.Read(20000)) {
        }
        s.Read(0);
        SCOPED_TRACE("subscriber " + std::to_string(i));
        EXPECT_FALSE(s.broken) << s.bytes.substr(0, 2000);
        const std::vector<std::string> events = ChangeEvents(s.messages, since);
        ASSERT_EQ(events.size(), static_cast<size_t>(kChanges));
        EXPECT_EQ(events, ChangeEvents(streams.front().messages, since));
    }
}

}  // namespace
