// Backup, restore and image upload against a Digest server that is slow to
// answer every request (tests/utility/peers/stale_digest_server.py with a
// delay, and lighttpd behind tests/utility/peers/slow_proxy.py): a call with
// credentials makes two requests, each answered well inside the time-out
// but both together not; each request has its own answer time. A server
// slower than the time-out still ends the call.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Codec.h"
#include "tests/support/DigestLighttpd.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "utility/backup/SystemBackup.h"

namespace {

using namespace korvane;
using korvane_test::EventRecorder;

// Every time-out of the calls; each answer comes kDelay after its request.
constexpr int kTimeOutSeconds = 4;
const std::string kDelay = "2.5";
// A server slower than the time-out.
const std::string kTooSlow = "6";
// Far more than the calls take on two loaded cores.
constexpr auto kEndBound = std::chrono::seconds(60);

const std::string kBackup = "<SystemBackup><Screen id=\"1\"/></SystemBackup>";
const std::string kStamped = "\xEF\xBB\xBF<SystemBackup productType=\"NVR\" version=\"2.1\"><Screen id=\"1\"/></SystemBackup>";

BackupSettings ShortTimeOuts() {
    BackupSettings settings;
    settings.backupTimeoutSeconds = kTimeOutSeconds;
    settings.restoreConnectTimeoutSeconds = kTimeOutSeconds;
    settings.restoreReceiveTimeoutSeconds = kTimeOutSeconds;
    settings.uploadTimeoutSeconds = kTimeOutSeconds;
    return settings;
}

// What backup, restore and upload gave against one server, all three run
// at once.
struct Results {
    std::optional<std::string> backup;
    std::string backupFile;
    std::optional<std::string> restore;
    std::vector<std::string> upload;
};

Results RunAll(const std::string& base, const std::string& user, const std::string& password,
               const std::string& folder) {
    EventRecorder recorder;
    CSystemBackup backup(recorder, ShortTimeOuts());
    const std::string saved = folder + "/saved.xml";
    devices_test::WriteAll(folder + "/restore.xml", kBackup);
    devices_test::WriteAll(folder + "/map.jpg", devices_test::Picture(200000));
    Results results;
    auto backedUp = std::async(std::launch::async, [&] {
        return backup.SystemBackup(base + "/config.xml", user, password, "NVR", "2.1", saved);
    });
    auto restored = std::async(std::launch::async, [&] {
        return backup.SystemRestore(base + "/", user, password, "NVR", folder + "/restore.xml");
    });
    const size_t colon = base.rfind(':');
    EXPECT_TRUE(backup.UploadImage("127.0.0.1", std::atoi(base.c_str() + colon + 1), user, password,
                                   folder + "/map.jpg", "map.jpg"));
    if (backedUp.wait_for(kEndBound) != std::future_status::ready ||
        restored.wait_for(kEndBound) != std::future_status::ready || !recorder.WaitFor(Note::UploadImage, 1, kEndBound)) {
        ADD_FAILURE() << "a call does not end";
        std::abort();  // nothing else would end it
    }
    results.backup = backedUp.get();
    results.restore = restored.get();
    results.upload = recorder.Texts(Note::UploadImage);
    std::error_code ignored;
    if (std::filesystem::exists(saved, ignored)) results.backupFile = devices_test::ReadAll(saved);
    return results;
}

TEST(SlowAnswers, EachRequestWithCredentialsHasItsOwnAnswerTime) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("stale_digest_server.py",
                             {"--delay", kDelay, "--let-through", "op:pw", "--body", kBackup}));
    const Results results = RunAll(server.Url(""), "op", "pw", server.folder.path);
    EXPECT_EQ(results.backup, std::optional<std::string>("0"));
    EXPECT_EQ(results.backupFile, kStamped);
    EXPECT_EQ(results.restore, std::optional<std::string>("0"));
    EXPECT_EQ(results.upload, std::vector<std::string>{"200"});
    // Each call: its request without credentials, then the one with them.
    size_t passed = 0;
    for (const std::string& line : server.Requests()) passed += line.find("\"status\": 200") != std::string::npos;
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_EQ(passed, 3u);
}

// Each request is still bounded by the time-out: an answer slower than it
// ends the call as a time-out would (no answer: "205", upload "0").
TEST(SlowAnswers, AnAnswerSlowerThanTheTimeOutEndsTheCall) {
    devices_test::PeerServer server;
    ASSERT_TRUE(server.Start("stale_digest_server.py",
                             {"--delay", kTooSlow, "--let-through", "op:pw", "--body", kBackup}));
    const Results results = RunAll(server.Url(""), "op", "pw", server.folder.path);
    EXPECT_EQ(results.backup, std::optional<std::string>("205"));
    EXPECT_EQ(results.backupFile, "");
    EXPECT_EQ(results.restore, std::optional<std::string>("205"));
    EXPECT_EQ(results.upload, std::vector<std::string>{"0"});
}

// lighttpd with Digest authentication, each of its answers held back by a
// proxy: the same calls against an independent server.
TEST(SlowAnswers, AnIndependentServerThatIsSlowToAnswer) {
    if (!testing_support::DigestLighttpd::Installed()) GTEST_SKIP() << "lighttpd is not installed";
    testing_support::TestFolder folder;
    const std::string& dir = folder.path;
    std::filesystem::create_directories(dir + "/root");
    devices_test::WriteAll(dir + "/root/config.xml", kBackup);
    // The posts go to paths lighttpd does not have: past the credentials,
    // its 404 page.
    testing_support::DigestLighttpd server(dir, dir + "/root", "nvr", "op", "pw");
    ASSERT_TRUE(server.Running());
    devices_test::PeerServer proxy;
    ASSERT_TRUE(proxy.Start("slow_proxy.py", {std::to_string(server.Port()), kDelay}));
    const Results results = RunAll(proxy.Url(""), "op", "pw", dir);
    server.Stop();

    EXPECT_EQ(results.backup, std::optional<std::string>("0"));
    EXPECT_EQ(results.backupFile, kStamped);
    // Past the credentials: lighttpd's 404 page, its text the restore's
    // answer (the first 255 bytes), its status the upload's.
    ASSERT_TRUE(results.restore);
    EXPECT_EQ(results.restore->rfind("<?xml", 0), 0u) << *results.restore;
    EXPECT_EQ(results.restore->size(), CSystemBackup::kRestoreAnswerBytes);
    EXPECT_EQ(results.upload, std::vector<std::string>{"404"});
}

}  // namespace
