// Event search, system log search and export against lighttpd's mod_auth,
// which checks the Digest answers independently of our own server code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/Codec.h"
#include "platform/fs/Paths.h"
#include "tests/support/EventRecorder.h"
#include "tests/utility/devices_support.h"
#include "tests/utility/search/support.h"
#include "utility/search/EventSearch.h"
#include "utility/search/SystemLog.h"

using namespace korvane;
using korvane_test::EventRecorder;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SearchDigest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/lighttpd", X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
        std::filesystem::create_directories(dir.File("www"));
        // Finite replies with their closing delimiters; lighttpd closes
        // each connection after its answer, and answers the event search's
        // "Range: bytes=0-" with a 206 of the whole file.
        std::ofstream(dir.File("www/log.syslog"), std::ios::binary)
            << "--xyz\r\nContent-Type: text/xml\r\n\r\n"
               "<SystemLog type=\"1\" userid=\"a\" deviceid=\"1\" DateTime=\"0\"><Data>one</Data></SystemLog>"
               "<SystemLog type=\"2\" userid=\"b\" deviceid=\"2\" DateTime=\"60\"><Data>two</Data></SystemLog>"
               "\r\n--xyz--\r\n";
        const std::string answer = "<Events><Event id=\"d1\" deviceid=\"4\" Time=\"0\" name=\"Door\"/></Events>";
        std::ofstream(dir.File("www/events.search"), std::ios::binary)
            << "--b\r\nContent-Type: text/xml\r\nContent-Length: " << answer.size() << "\r\n\r\n"
            << answer << "\r\n--b--\r\n";
        // The same answer without its closing delimiter: only its length
        // says where it ends, on a connection lighttpd keeps open.
        std::ofstream(dir.File("www/open.search"), std::ios::binary)
            << "--b\r\nContent-Type: text/xml\r\nContent-Length: " << answer.size() << "\r\n\r\n"
            << answer << "\r\n";
        std::ofstream(dir.File("htdigest")) << "admin:nvr:" << base::Md5Hex("admin:nvr:s3cret") << "\n";
        port = httptest::FreePort();
        std::ofstream(dir.File("lighttpd.conf"))
            << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
            << "server.document-root = \"" << dir.File("www") << "\"\n"
            << "server.errorlog = \"" << dir.File("error.log") << "\"\n"
            << "mimetype.assign = (\".syslog\" => \"multipart/mixed; boundary=xyz\", "
               "\".search\" => \"multipart/x-mixed-replace; boundary=b\")\n"
            // Longer than a test waits: an answer must end by its length.
            << "server.max-keep-alive-idle = 120\n"
            << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << dir.File("htdigest") << "\"\n"
            << "auth.require = (\"/\" => (\"method\" => \"digest\", \"realm\" => \"nvr\", \"require\" => "
               "\"valid-user\"))\n";
        ASSERT_TRUE(server.Start({"/usr/sbin/lighttpd", "-D", "-f", dir.File("lighttpd.conf")}));
        ASSERT_TRUE(httptest::WaitListening(port, 10000));
    }
    std::string Url(const std::string& target) { return "http://127.0.0.1:" + std::to_string(port) + target; }

    httptest::TempDir dir;
    httptest::PeerProcess server;
    int port = 0;
    TimeSettings times;
};

TEST_F(SearchDigest, SystemLogSearchAndExport) {
    EventRecorder recorder;
    CSystemLog log(recorder);
    log.SearchSystemLog(Url("/log.syslog?from=0&to=%20"), "admin", "s3cret", times);
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 1));
    std::string page = recorder.Texts(Note::SystemLog).back();
    EXPECT_TRUE(Has(page, "\"userid\":\"a\"") && Has(page, "\"userid\":\"b\"")) << page;
    EXPECT_TRUE(Has(page, "\"isOver\":1")) << page;

    // A wrong password: the server's 401 ends the search.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log.SearchSystemLog(Url("/log.syslog"), "admin", "wrong", times);
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 2));
    EXPECT_EQ(recorder.Texts(Note::SystemLog).back(),
              "{\"log\":[{}],\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1}");

    ASSERT_TRUE(log.WriteSystemLog(Url("/log.syslog"), "admin", "s3cret", "C:\\digest\\log.csv", times));
    ASSERT_TRUE(recorder.WaitFor(Note::WriteSystemLog, 1));
    EXPECT_EQ(search_test::CsvRows(platform::MapDrivePath("C:\\digest\\log.csv")),
              "[[\"Type\", \"Userid\", \"Deviceid\", \"DateTime\", \"Data\"], "
              "[\"Request Log\", \"a\", \"\", \"1970/01/01 00:00:00 (GMT -00:00)\", \"<Data>one</Data>\", \"\"], "
              "[\"Setup System\", \"b\", \"\", \"1970/01/01 00:01:00 (GMT -00:00)\", \"<Data>two</Data>\", \"\"]]");
}

// Each answer held back 2.5 s by a proxy, inside the search's 4-s time-outs:
// the log comes after the request with credentials, as it does at once.
TEST_F(SearchDigest, SystemLogSearchFromAServerSlowToAnswer) {
    devices_test::PeerServer proxy;
    ASSERT_TRUE(proxy.Start("slow_proxy.py", {std::to_string(port), "2.5"}));
    EventRecorder recorder;
    CSystemLog log(recorder, SystemLogSettings{4000, 4000});
    log.SearchSystemLog(proxy.Url("/log.syslog"), "admin", "s3cret", times);
    ASSERT_TRUE(recorder.WaitFor(Note::SystemLog, 1));
    const std::string page = recorder.Texts(Note::SystemLog).back();
    EXPECT_TRUE(Has(page, "\"userid\":\"a\"") && Has(page, "\"userid\":\"b\"")) << page;
    EXPECT_TRUE(Has(page, "\"isOver\":1")) << page;
}

TEST_F(SearchDigest, EventSearchWrongPassword) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    search.SearchEvent(Url("/events.search"), "admin", "wrong", times);
    ASSERT_TRUE(recorder.WaitFor(Note::Search, 1));
    EXPECT_TRUE(Has(recorder.Texts(Note::Search).back(), "\"isConnect\":1,\"isOver\":1,\"pageCount\":1,"
                                                         "\"recordCount\":1,\"status\":-999,"));
}

TEST_F(SearchDigest, EventSearch) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    search.SearchEvent(Url("/events.search"), "admin", "s3cret", times);
    ASSERT_TRUE(recorder.WaitFor(Note::Search, 1));
    EXPECT_TRUE(Has(recorder.Texts(Note::Search)[0],
                    "{\"data\":[{\"EVENTID\":\"d1\",\"DEVID\":\"4\",\"UTCTIME\":\"0\",\"EVENTNAME\":\"Door\","))
        << recorder.Texts(Note::Search)[0];
    // The page ends the search; its closing text comes before the confirmation.
    search.StopSearchEvent();
    ASSERT_TRUE(recorder.WaitFor(Note::StopSearchEvent, 1));
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(Has(texts[1], "\"isOver\":1")) << texts[1];
}

TEST_F(SearchDigest, AnswerEndsWithItsLengthOnAKeptConnection) {
    EventRecorder recorder;
    CEventSearch search(recorder);
    search.SearchEvent(Url("/open.search"), "admin", "s3cret", times);
    // The closing text follows the result without a stop, as when a server closes.
    ASSERT_TRUE(recorder.WaitFor(Note::Search, 2));
    std::vector<std::string> texts = recorder.Texts(Note::Search);
    EXPECT_TRUE(Has(texts[0], "\"EVENTID\":\"d1\"")) << texts[0];
    EXPECT_TRUE(Has(texts[1], "\"isConnect\":1,\"isOver\":1,\"pageCount\":1,\"recordCount\":1,\"status\":-1,"))
        << texts[1];
}

}  // namespace
