// The export members through the control by name, as a page calls them:
// OnEventConvertStatus carries the status, StopConvert ends the export, and
// a second export while one runs is refused at once on the page's thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/http_test_support.h"
#include "tests/support/TestFolder.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using korvane::CBrimsel;
using platform::com::Variant;
namespace fs = std::filesystem;

class ExportControlTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    testing_support::TestFolder folder;

    std::vector<std::string> Statuses() const {
        std::vector<std::string> texts;
        for (const auto& e : Fired(korvane::EventId(korvane::Note::ConvertStatus))) {
            texts.push_back(e.arguments.empty() ? std::string() : e.arguments[0].Text());
        }
        return texts;
    }
};

TEST_F(ExportControlTest, ConvertVideo2StopConvertAndTheRefusedSecondExport) {
    // A server that sends nothing but keeps the stream open.
    httptest::PeerProcess peer;
    const std::string log = folder.path + "/server.log";
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/export_server.py",
                            "--log", log, "--lifetime", "60"}));
    const std::string line = peer.ReadLine(60000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    const std::string url = "http://127.0.0.1:" + line.substr(5) +
                            "/Media/Export?deviceid=1&starttime=1000000&endtime=1002000&end=hold";
    const std::string out = folder.path + "/out";
    std::vector<Variant> arguments = {Variant::FromText(url),     Variant::FromText("admin"),
                                      Variant::FromText("secret"), Variant::FromText(out),
                                      Variant::FromText("Cam"),    Variant::FromLong(0),
                                      Variant::FromLong(0),        Variant::FromText(""),
                                      Variant::FromText("0"),      Variant::FromLong(1)};
    EXPECT_EQ(TryCall("ConvertVideo2", arguments), platform::com::S_OK);
    ASSERT_TRUE(viewer_testing::ServeUntil([&] { return fs::exists(log); }, 120000));
    // The second export is refused before the call returns.
    EXPECT_EQ(TryCall("ConvertVideo2", arguments), platform::com::S_OK);
    EXPECT_EQ(Statuses(), std::vector<std::string>{"-1"});
    EXPECT_EQ(TryCall("StopConvert", {}), platform::com::S_OK);
    ASSERT_TRUE(viewer_testing::ServeUntil([&] { return Statuses().size() == 2; }, 120000));
    EXPECT_EQ(Statuses().back(), "-3");
    EXPECT_TRUE(fs::is_empty(out));
    arguments.pop_back();
    EXPECT_EQ(TryCall("ConvertVideo2", arguments), platform::com::DISP_E_BADPARAMCOUNT);
}

}  // namespace
