// A backup against answers that come a piece every 0.25 s
// (tests/utility/http/steady_http.py): a backup that keeps coming for twice
// its 3-s time-out is saved whole; with the shortest time-out the member
// takes (1 s), one that stops midway, or drips without end, ends as a server
// that did not answer ("205") and leaves the file as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "tests/utility/http/SteadyPeer.h"
#include "utility/backup/SystemBackup.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;

// Far more than the drip's bound (about 8 s) takes on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(120);

// What a backup of steady_test::Backup(n) saves, stamped for NVR 2.1.
std::string Saved(size_t n) {
    const std::string body = steady_test::Backup(n);
    return "\xEF\xBB\xBF<SystemBackup productType=\"NVR\" version=\"2.1\"" + body.substr(13);
}

TEST(BackupSteadyAnswers, OnlySilenceOrTheWholeBoundEndsABackup) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start(steady_test::kScript));
    EventRecorder recorder;
    // Many pieces to each time-out: a peer late on a loaded machine still
    // keeps its answer coming.
    BackupSettings patient;
    patient.backupTimeoutSeconds = 3;
    CSystemBackup steady(recorder, patient);
    BackupSettings shortest;
    shortest.backupTimeoutSeconds = 1;
    CSystemBackup cut(recorder, shortest);
    struct Row {
        CSystemBackup& backup;
        std::string path;
        const char* result;
    };
    const std::vector<Row> rows = {
        {steady, steady_test::Path("steady", "backup", 3000, 500), "0"},
        {cut, steady_test::Path("stall", "backup", 3000, 500, 600), "205"},
        {cut, steady_test::Path("endless", "backup", 0, 40), "205"},
    };
    // Side by side, as pages of several windows would.
    std::vector<std::future<std::optional<std::string>>> results;
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string file = server.folder.path + "/saved" + std::to_string(i) + ".xml";
        devices_test::WriteAll(file, "old");
        results.push_back(std::async(std::launch::async, [&, i, file] {
            return rows[i].backup.SystemBackup(server.Url(rows[i].path), "op", "pw", "NVR", "2.1", file);
        }));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        ASSERT_EQ(results[i].wait_for(kEndBound), std::future_status::ready);
        EXPECT_EQ(results[i].get(), std::optional<std::string>(rows[i].result));
        const std::string saved = devices_test::ReadAll(server.folder.path + "/saved" + std::to_string(i) + ".xml");
        EXPECT_EQ(saved, i == 0 ? Saved(3000) : "old");
    }
}

}  // namespace
