// Talk-back against real peers: SDL's disk driver plays the microphone from
// a file of known samples, and a Python destination records what each upload
// path received, part by part, and can go away on request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestFolder.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/talk/support.h"
#include "utility/talk/TalkBack.h"

namespace {

using korvane::Note;
using korvane::talk::CTalkBack;

class TalkBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        microphone = folder.path + "/microphone.raw";
        // Eight seconds of a ramp that never repeats within a block.
        std::ofstream out(microphone, std::ios::binary);
        for (int i = 0; i < 8 * 8000; ++i) {
            const int16_t sample = static_cast<int16_t>((i * 7) % 30011 - 15000);
            out.write(reinterpret_cast<const char*>(&sample), 2);
        }
        out.close();
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILEIN", microphone.c_str(), 1);
        ::setenv("SDL_DISKAUDIOFILE", (folder.path + "/speaker.raw").c_str(), 1);
        ASSERT_TRUE(sink.Start(folder.path));
    }

    korvane::talk::AudioSourceRequest To(int32_t id, const std::string& name, int port = 0) const {
        return {id, "127.0.0.1", port ? port : sink.port, "admin", "pass", "/" + name, 3};
    }

    // The ids of GetAudioTokenStatus, sorted: destinations connect at once,
    // so their slots fill in any order.
    static std::vector<int> Ids(const std::string& status) {
        std::vector<int> ids;
        std::stringstream in(status);
        for (std::string item; std::getline(in, item, ',');) ids.push_back(std::stoi(item));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::string MicrophoneBytes() const {
        std::ifstream in(microphone, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing_support::TestFolder folder;
    std::string microphone;
    talk_test::Sink sink;
    korvane_test::EventRecorder events;
};

TEST_F(TalkBackTest, EveryDestinationHearsTheMicrophoneAndStopsBySourceId) {
    CTalkBack talk(events);
    talk.Start();  // nothing queued: the microphone stays closed
    EXPECT_FALSE(talk.MicrophoneOpen());
    EXPECT_EQ(talk.TokenStatus(), "");

    talk.AddSource(To(1, "a"));
    talk.AddSource(To(2, "b"));
    talk.AddSource(To(2, "c"));
    talk.Start();
    EXPECT_TRUE(talk.MicrophoneOpen());
    const std::string status = talk.TokenStatus();
    EXPECT_EQ(Ids(status), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(std::count(status.begin(), status.end(), ','), 3);  // each id with its comma

    const std::string spoken = MicrophoneBytes();
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_TRUE(sink.WaitParts(name, 2)) << name;
        const std::vector<int> parts = sink.Parts(name);
        const std::string heard = sink.Bytes(name);
        ASSERT_EQ(static_cast<size_t>(std::accumulate(parts.begin(), parts.end(), 0)), heard.size()) << name;
        // What a destination hears is the microphone's sound from where it
        // joined, in order, nothing missing and nothing added.
        ASSERT_GE(heard.size(), 4096u) << name;
        const size_t from = spoken.find(heard.substr(0, 64));
        ASSERT_NE(from, std::string::npos) << name;
        EXPECT_EQ(heard, spoken.substr(from, heard.size())) << name;
    }

    talk.Stop(2);
    EXPECT_EQ(talk.TokenStatus(), "1,");
    EXPECT_TRUE(talk.MicrophoneOpen());
    talk.Stop(1);
    EXPECT_EQ(talk.TokenStatus(), "");
    EXPECT_FALSE(talk.MicrophoneOpen());
    EXPECT_EQ(events.Count(Note::AudioTransferFail), 0u);
}

TEST_F(TalkBackTest, ARefusedDestinationIsDroppedWithoutAnEvent) {
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    const int refusing = ntohs(address.sin_port);
    ::close(closed);  // nothing listens there now

    CTalkBack talk(events);
    talk.AddSource(To(7, "refused", refusing));
    talk.AddSource(To(8, "a"));
    talk.Start();
    EXPECT_EQ(talk.TokenStatus(), "8,");
    ASSERT_TRUE(sink.WaitParts("a", 1));
    talk.StopAll();
    EXPECT_EQ(events.Count(Note::AudioTransferFail), 0u);
}

TEST_F(TalkBackTest, ADestinationThatGoesAwayIsStoppedAndReportedWhileTheOthersGoOn) {
    CTalkBack talk(events);
    talk.AddSource(To(1, "a"));
    talk.AddSource(To(2, "b"));
    talk.Start();
    ASSERT_TRUE(sink.WaitParts("a", 1));
    ASSERT_TRUE(sink.WaitParts("b", 1));
    sink.Drop("b");
    ASSERT_TRUE(events.WaitFor(Note::AudioTransferFail, 1));
    EXPECT_EQ(events.Events().front().number, 2);
    EXPECT_EQ(talk.TokenStatus(), "1,");
    const size_t before = sink.Parts("a").size();
    EXPECT_TRUE(sink.WaitParts("a", before + 2));  // the other still hears
    talk.StopAll();
    EXPECT_EQ(events.Count(Note::AudioTransferFail), 1u);
}

// Without a microphone nothing can be sent: every destination that connected
// is stopped and reported, not only the first of them.
TEST_F(TalkBackTest, WithoutAMicrophoneEveryDestinationIsStoppedAndReported) {
    ::setenv("SDL_DISKAUDIOFILEIN", (folder.path + "/no-such-microphone.raw").c_str(), 1);
    CTalkBack talk(events);
    talk.AddSource(To(5, "a"));
    talk.AddSource(To(6, "b"));
    talk.AddSource(To(9, "c"));
    talk.Start();
    EXPECT_FALSE(talk.MicrophoneOpen());
    ASSERT_TRUE(events.WaitFor(Note::AudioTransferFail, 3));
    std::vector<intptr_t> reported;
    for (const auto& e : events.Events()) reported.push_back(e.number);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<intptr_t>{5, 6, 9}));
    EXPECT_EQ(talk.TokenStatus(), "");
}

// A block shorter than the capture's buffer goes out as it is: the part
// carries the bytes captured, not the buffer's size.
TEST_F(TalkBackTest, ABlockGoesOutWithTheBytesCapturedOnly) {
    CTalkBack talk(events);
    talk.AddSource(To(3, "a"));
    talk.Start();
    ASSERT_TRUE(sink.WaitParts("a", 1));
    std::vector<uint8_t> buffer(4096, 0xEE);
    for (size_t i = 0; i < 1000; ++i) buffer[i] = static_cast<uint8_t>(i * 13 + 1);
    talk.SendToAll(buffer.data(), 1000);
    const size_t sent = sink.Parts("a").size() + 2;
    ASSERT_TRUE(sink.WaitParts("a", sent));
    talk.StopAll();
    // The short part among the microphone's, with exactly its bytes.
    const std::vector<int> parts = sink.Parts("a");
    const std::string heard = sink.Bytes("a");
    size_t offset = 0;
    bool found = false;
    for (int length : parts) {
        if (length != 1000) {
            offset += static_cast<size_t>(length);
            continue;
        }
        found = true;
        EXPECT_EQ(heard.substr(offset, 1000), std::string(buffer.begin(), buffer.begin() + 1000));
        break;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(std::count(parts.begin(), parts.end(), 4096), static_cast<long>(parts.size()) - 1);
}

}  // namespace
