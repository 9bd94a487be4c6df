// URL commands and snapshots against answers that come a piece every 0.25 s
// (tests/utility/http/steady_http.py): an answer that keeps coming for twice
// its 3-s time-out arrives whole; with the shortest time-outs the members
// take (1 s), one that stops midway ends after a time-out of silence and
// one that drips without end ends at the whole exchange's bound (about 8 s),
// with no picture and no command answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/Codec.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "tests/utility/http/SteadyPeer.h"
#include "utility/core/TaskIndexes.h"
#include "utility/devices/DeviceRequests.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;
using korvane_test::RecordedEvent;

// Far more than the drip's bound takes on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(120);
// Six seconds of picture and of command answer.
constexpr size_t kPicture = 48000;
constexpr size_t kAnswer = 2400;

int32_t Index(const RecordedEvent& e) { return static_cast<int32_t>(static_cast<uint64_t>(e.number) & 0xFFFFFFFF); }
int32_t Flag(const RecordedEvent& e) { return static_cast<int32_t>(static_cast<uint64_t>(e.number) >> 32); }

TEST(DevicesSteadyAnswers, OnlySilenceOrTheWholeBoundEndsAnAnswer) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start(steady_test::kScript));
    EventRecorder recorder;
    CTaskIndexes indexes;
    // Many pieces to each time-out: a peer late on a loaded machine still
    // keeps its answer coming.
    DeviceRequestSettings patient;
    patient.commandTimeoutSeconds = 3;
    patient.snapshotTimeoutSeconds = 3;
    CDeviceRequests steady(recorder, indexes, patient);
    DeviceRequestSettings shortest;
    shortest.commandTimeoutSeconds = 1;
    shortest.snapshotTimeoutSeconds = 1;
    CDeviceRequests cut(recorder, indexes, shortest);

    // Snapshots 1 to 3 and commands 1 to 3: steady, stalling, endless.
    const std::vector<std::string> snapshots = {steady_test::Path("steady", "picture", kPicture, 8000),
                                                steady_test::Path("stall", "picture", kPicture, 8000, 4000),
                                                steady_test::Path("endless", "picture", 0, 40)};
    const std::vector<std::string> commands = {steady_test::Path("steady", "text", kAnswer, 400),
                                               steady_test::Path("stall", "text", kAnswer, 400, 200),
                                               steady_test::Path("endless", "text", 0, 40)};
    for (size_t i = 0; i < snapshots.size(); ++i)
        (i == 0 ? steady : cut).SnapshotBuffer(server.Url(snapshots[i]), "op", "pw");
    for (size_t i = 0; i < commands.size(); ++i)
        (i == 0 ? steady : cut).AsyncSendURLCommand(server.Url(commands[i]), "op", "pw");

    ASSERT_TRUE(recorder.WaitFor(Note::SnapshotBuffer, 3, kEndBound));
    ASSERT_TRUE(devices_test::WaitUntil([&] {
        const std::vector<std::string> log = server.Requests();
        for (const std::string& path : commands)
            if (devices_test::GoneOf(log, path).count == 0) return false;
        return true;
    }, kEndBound));
    for (const RecordedEvent& e : recorder.Events()) {
        SCOPED_TRACE(static_cast<int>(e.note));
        SCOPED_TRACE(Index(e));
        if (e.note == Note::SnapshotBuffer) {
            const bool whole = Index(e) == 1;
            EXPECT_EQ(Flag(e), whole ? 1 : 0);
            EXPECT_TRUE(e.text == (whole ? base::Base64Encode(steady_test::Picture(kPicture)) : "")) << e.text.size();
        } else {
            // Only the steady command's answer comes, whole.
            EXPECT_EQ(e.note, Note::UrlCommandReceive);
            EXPECT_EQ(Index(e), 1);
            EXPECT_EQ(e.text, steady_test::Text(kAnswer));
        }
    }
    EXPECT_EQ(recorder.Count(Note::UrlCommandReceive), 1u);
    // The stalled and endless answers were left partway.
    const std::vector<std::string> log = server.Requests();
    for (size_t i : {1u, 2u}) {
        EXPECT_LT(devices_test::GoneOf(log, snapshots[i]).sent, kPicture) << snapshots[i];
        EXPECT_LT(devices_test::GoneOf(log, commands[i]).sent, kAnswer) << commands[i];
    }
}

}  // namespace
