// Backup, restore, image upload and image sending against a Python server
// (tests/utility/peers/backup_server.py) that reads the posts with Python's
// own MIME parser: the stamped backup file, refusals, broken answers and
// unreachable servers, the restore's checks and the server's answers, and
// the upload's form fields.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

const std::string kBackup = "<SystemBackup><Screen id=\"1\" name=\"Lobby\"/><User name=\"op\"/></SystemBackup>";
const std::string kStamped =
    "<SystemBackup productType=\"NVR\" version=\"2.1\"><Screen id=\"1\" name=\"Lobby\"/><User name=\"op\"/>"
    "</SystemBackup>";
const std::string kMark = "\xEF\xBB\xBF";

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.Start("backup_server.py")); }
    std::string File(const std::string& name) const { return server.folder.path + "/" + name; }
    std::string Closed() const { return "http://127.0.0.1:" + std::to_string(devices_test::ClosedPort()); }

    devices_test::PeerServer server;
    EventRecorder recorder;
};

TEST_F(BackupTest, BackupStampsTheElementItFoundAndReportsEveryFailure) {
    struct Row {
        std::string url;
        const char* result;
        std::string file;  // what the file holds afterwards
    };
    const std::string old = "old backup";
    const std::vector<Row> rows = {
        {server.Url("/backup/plain"), "0", kMark + kStamped},
        // The stamp follows the element's name wherever the element starts.
        {server.Url("/backup/declared"), "0", kMark + "<?xml version=\"1.0\"?>\r\n<!-- saved -->\r\n" + kStamped},
        // A multipart answer ends with its closing delimiter.
        {server.Url("/backup/multipart"), "0",
         kMark + "--xyz\r\nContent-Type: text/xml\r\n\r\n" + kStamped + "\r\n--xyz--"},
        {server.Url("/backup/refused"), "204", old},
        // Broken off, or never reached: a failure, and the old file stays.
        {server.Url("/backup/cut"), "205", old},
        {Closed() + "/backup/plain", "205", old},
    };
    CSystemBackup backup(recorder);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const std::string file = File("backup.xml");
        devices_test::WriteAll(file, old);
        std::optional<std::string> result = backup.SystemBackup(row.url, "admin", "pw", "NVR", "2.1", file);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.result);
        EXPECT_EQ(devices_test::ReadAll(file), row.file);
    }
    EXPECT_FALSE(backup.SystemBackup("ftp://127.0.0.1/backup/plain", "", "", "NVR", "1", File("b.xml")));
    EXPECT_EQ(backup.SystemBackup(server.Url("/backup/plain"), "", "", "NVR", "1", File("no/such/folder.xml")),
              std::optional<std::string>("200"));
    // Values that would end the attribute are written as entities.
    ASSERT_EQ(backup.SystemBackup(server.Url("/backup/plain"), "", "", "N\"V<R", "1&2", File("odd.xml")),
              std::optional<std::string>("0"));
    const std::string odd = devices_test::ReadAll(File("odd.xml"));
    EXPECT_EQ(odd.rfind(kMark + "<SystemBackup productType=\"N&quot;V&lt;R\" version=\"1&amp;2\"><Screen id=", 0), 0u)
        << odd;
}

TEST_F(BackupTest, RestoreChecksTheFileAndPostsItWhole) {
    devices_test::WriteAll(File("stamped.xml"), kMark + kStamped);
    devices_test::WriteAll(File("plain.xml"), kBackup);
    devices_test::WriteAll(File("other.xml"), "<Config/>");
    struct Row {
        const char* file;
        const char* user;
        const char* product;
        std::string url;
        const char* result;
        bool posted;
    };
    const std::string closed = Closed() + "/";
    const std::vector<Row> rows = {
        {"stamped.xml", "ok", "NVR", server.Url("/ignored/path"), "0", true},
        {"stamped.xml", "ok", "DVR", server.Url("/"), "201", false},
        {"plain.xml", "ok", "NVR", server.Url("/"), "0", true},
        {"plain.xml", "ok", "DVR", server.Url("/"), "201", false},
        {"other.xml", "ok", "NVR", server.Url("/"), "201", false},
        {"missing.xml", "ok", "NVR", server.Url("/"), "200", false},
        {"stamped.xml", "deny", "NVR", server.Url("/"), "204", true},
        {"stamped.xml", "text", "NVR", server.Url("/"), "restore refused: busy", true},
        {"stamped.xml", "ok", "NVR", closed, "205", false},
    };
    CSystemBackup backup(recorder);
    size_t posts = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + row.user + " " + row.product);
        std::optional<std::string> result = backup.SystemRestore(row.url, row.user, "pw", row.product, File(row.file));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.result);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), posts + (row.posted ? 1 : 0));
        if (!row.posted) continue;
        const std::string& line = requests[posts++];
        EXPECT_NE(line.find("\"path\": \"/Media/System/restore\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"type\": \"text/xml; boundary=myboundary\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"body_hex\": \"" + Hex(devices_test::ReadAll(File(row.file))) + "\""),
                  std::string::npos);
    }
    EXPECT_FALSE(backup.SystemRestore("http//x", "", "", "NVR", File("plain.xml")));
}

TEST_F(BackupTest, RestoredFilesAreReadWithABound) {
    BackupSettings settings;
    settings.fileLimit = 64;
    CSystemBackup backup(recorder, settings);
    devices_test::WriteAll(File("large.xml"), kBackup + std::string(100, ' '));
    EXPECT_EQ(backup.SystemRestore(server.Url("/"), "ok", "", "NVR", File("large.xml")),
              std::optional<std::string>("200"));
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(BackupTest, UploadPostsTheImageAsAFormAndReportsTheStatus) {
    const std::string folder = server.folder.path + "/my maps";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string image = devices_test::Picture(5000);
    devices_test::WriteAll(folder + "/floor 1.jpg", image);
    struct Row {
        const char* user;
        const char* status;
    };
    CSystemBackup backup(recorder);
    size_t round = 0;
    for (const Row& row : {Row{"op", "200"}, Row{"full", "507"}}) {
        ASSERT_TRUE(backup.UploadImage("127.0.0.1", server.port, row.user, "pw", folder + "/floor 1.jpg",
                                       "C:\\my maps\\floor 1\xC3\xA9#.jpg"));
        ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, ++round));
        EXPECT_EQ(recorder.Texts(Note::UploadImage).back(), row.status);
    }
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& line = requests[0];
    EXPECT_NE(line.find("\"path\": \"/Media/Map/uploadimage\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"type\": \"multipart/form-data; boundary=myboundary\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"image_name\": \"\\\"\""), std::string::npos) << line;
    EXPECT_NE(line.find("filename=\\\"C:\\\\my%20maps\\\\floor%201%C3%A9%23.jpg\\\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"image_type\": \"image/pjpeg\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"image_hex\": \"" + Hex(image) + "\""), std::string::npos) << line;

    // Unreachable: the event says no status came.
    ASSERT_TRUE(backup.UploadImage("127.0.0.1", devices_test::ClosedPort(), "op", "pw", folder + "/floor 1.jpg", "a"));
    ASSERT_TRUE(recorder.WaitFor(Note::UploadImage, 3));
    EXPECT_EQ(recorder.Texts(Note::UploadImage).back(), "0");
}

TEST_F(BackupTest, UploadOfAFileThatCannotBeReadFiresNothing) {
    BackupSettings settings;
    settings.fileLimit = 100;
    devices_test::WriteAll(File("large.jpg"), std::string(101, 'x'));
    {
        CSystemBackup backup(recorder, settings);
        EXPECT_TRUE(backup.UploadImage("127.0.0.1", server.port, "op", "pw", File("missing.jpg"), "missing.jpg"));
    }
    {
        CSystemBackup backup(recorder, settings);
        EXPECT_TRUE(backup.UploadImage("127.0.0.1", server.port, "op", "pw", File("large.jpg"), "large.jpg"));
    }
    EXPECT_TRUE(recorder.Events().empty());
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(BackupTest, SendImageHandsTheFileOnAsBase64) {
    CSystemBackup backup(recorder);
    const std::string image = devices_test::Picture(1001);
    devices_test::WriteAll(File("a.jpg"), image);
    backup.SendImage(File("a.jpg"));
    backup.SendImage(File("missing.jpg"));
    EXPECT_EQ(recorder.Texts(Note::SendImage), (std::vector<std::string>{base::Base64Encode(image), ""}));
}

// Servers that take the picture slowly but steadily, each pause shorter
// than the upload's time-out and the whole body longer: the upload goes on
// until the server has the picture and reports its 200. The server reads the
// challenged first post as slowly, so the retry with the credentials sends
// the body anew and has its own time: the upload takes two bodies' time. The
// picture fits in the sockets between us. What the sender sees of a server's
// reads are its acknowledgements, which on loopback come a step every 100 to
// 400 KB read: at these paces some 3 s apart at most, within the time-out.
TEST(BackupSlowServer, AnUploadTheServerKeepsTakingGoesOn) {
    struct Row {
        size_t pictureBytes;
        const char* paceBytes;
        const char* paceSeconds;
        int timeoutSeconds;
    };
    const std::vector<Row> rows = {
        {768u << 10, "65536", "0.5", 5},  // some 6 s a body, the member's own time-out
        {384u << 10, "32768", "0.5", 5},  // as long, at half the pace
    };
    struct Upload {
        devices_test::PeerServer server;
        EventRecorder recorder;
        std::unique_ptr<CSystemBackup> backup;
        std::string picture;
    };
    std::vector<std::unique_ptr<Upload>> uploads;
    for (const Row& row : rows) {  // side by side, so that the test takes as long as one
        auto upload = std::make_unique<Upload>();
        ASSERT_TRUE(upload->server.Start("backup_server.py", {row.paceBytes, row.paceSeconds}));
        BackupSettings settings;
        settings.uploadTimeoutSeconds = row.timeoutSeconds;
        upload->backup = std::make_unique<CSystemBackup>(upload->recorder, settings);
        upload->picture = devices_test::Picture(row.pictureBytes);
        const std::string file = upload->server.folder.path + "/map.jpg";
        devices_test::WriteAll(file, upload->picture);
        ASSERT_TRUE(upload->backup->UploadImage("127.0.0.1", upload->server.port, "op", "pw", file, "map.jpg"));
        uploads.push_back(std::move(upload));
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].paceBytes);
        Upload& upload = *uploads[i];
        ASSERT_TRUE(upload.recorder.WaitFor(Note::UploadImage, 1, std::chrono::seconds(120)));
        EXPECT_EQ(upload.recorder.Texts(Note::UploadImage), (std::vector<std::string>{"200"}));
        std::vector<std::string> requests = upload.server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].find("\"image_hex\": \"" + Hex(upload.picture) + "\""), std::string::npos);
        // The server took longer than the time-out, as the row meant it to.
        const size_t at = requests[0].find("\"seconds\": ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(std::strtod(requests[0].c_str() + at + 11, nullptr), rows[i].timeoutSeconds);
    }
}

}  // namespace

namespace {

// lighttpd with Digest authentication serving a saved configuration: an
// independent server for the backup's request and its credentials.
TEST(BackupDigest, BackupFromAnIndependentServer) {
    if (!testing_support::DigestLighttpd::Installed()) GTEST_SKIP() << "lighttpd is not installed";
    testing_support::TestFolder folder;
    const std::string& dir = folder.path;
    devices_test::WriteAll(dir + "/config.xml", kBackup);
    testing_support::DigestLighttpd server(dir, dir, "nvr", "admin", "s3cret");
    ASSERT_TRUE(server.Running());
    EventRecorder recorder;
    CSystemBackup backup(recorder);
    const std::string url = server.Url("/config.xml");
    EXPECT_EQ(backup.SystemBackup(url, "admin", "s3cret", "NVR", "2.1", dir + "/saved.xml"),
              std::optional<std::string>("0"));
    EXPECT_EQ(devices_test::ReadAll(dir + "/saved.xml"), kMark + kStamped);
    EXPECT_EQ(backup.SystemBackup(url, "admin", "wrong", "NVR", "2.1", dir + "/refused.xml"),
              std::optional<std::string>("204"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/refused.xml"));
}

}  // namespace
