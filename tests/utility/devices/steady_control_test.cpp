// The control as a page uses it, with the members' own time-outs (5 s for
// a snapshot, 60 s for a URL command and a backup), against answers that
// come a piece every 0.25 s (tests/utility/http/steady_http.py) for longer
// than those time-outs: a 1 MiB picture at 128 KiB/s, a 4,000-byte command
// answer at 50 B/s and a 7,000-byte backup at 100 B/s each arrive whole,
// while a picture whose camera goes silent midway ends without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Codec.h"
#include "platform/fs/Paths.h"
#include "tests/utility/devices_support.h"
#include "tests/utility/http/SteadyPeer.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using namespace platform::com;
using korvane::CBrimsel;
using korvane::EventId;
using korvane::Note;

// The backup holds the page's thread for some 70 s; the command answer
// comes some 10 s after it. Far more than that on two loaded cores.
constexpr int kEventBoundMs = 180000;

class SteadyControlTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    void SetUp() override {
        ASSERT_TRUE(server.Start(steady_test::kScript, {}, 600));
        ControlHarnessFor<CBrimsel>::SetUp();
    }
    Variant Text(const std::string& text) { return Variant::FromText(text); }

    devices_test::PeerServer server;
};

TEST_F(SteadyControlTest, SteadyAnswersLongerThanTheirTimeOutsArriveWhole) {
    const size_t pictureSize = 1u << 20;
    EXPECT_EQ(CallLong("SnapshotBuffer",
                       {Text(server.Url(steady_test::Path("steady", "picture", pictureSize, 128u << 10))), Text("op"),
                        Text("pw"), Variant::FromLong(1)}),
              1);
    // Silent after a quarter of the picture.
    EXPECT_EQ(CallLong("SnapshotBuffer",
                       {Text(server.Url(steady_test::Path("stall", "picture", pictureSize, 128u << 10, 256u << 10))),
                        Text("op"), Text("pw"), Variant::FromLong(1)}),
              2);
    EXPECT_EQ(CallLong("AsyncSendURLCommand",
                       {Text(server.Url(steady_test::Path("steady", "text", 4000, 50))), Text("op"), Text("pw")}),
              1);
    EXPECT_EQ(Call("CreateFolder", {Text("C:\\saved")}).Text(), "success");
    EXPECT_EQ(Call("SystemBackup", {Text(server.Url(steady_test::Path("steady", "backup", 7000, 100))), Text("op"),
                                    Text("pw"), Text("NVR"), Text("2.1"), Text("C:\\saved\\b.xml")})
                  .Text(),
              "0");
    const std::string body = steady_test::Backup(7000);
    EXPECT_EQ(devices_test::ReadAll(platform::MapDrivePath("C:\\saved\\b.xml")),
              "\xEF\xBB\xBF<SystemBackup productType=\"NVR\" version=\"2.1\"" + body.substr(13));

    ASSERT_TRUE(ServeUntil(
        [&] { return Count(EventId(Note::SnapshotBuffer)) == 2 && Count(EventId(Note::UrlCommandReceive)) == 1; },
        kEventBoundMs));
    for (const auto& event : Fired(EventId(Note::SnapshotBuffer))) {
        ASSERT_EQ(event.arguments.size(), 3u);
        const int32_t index = event.arguments[0].Long();
        SCOPED_TRACE(index);
        EXPECT_EQ(event.arguments[1].Long(), index == 1 ? 1 : 0);
        const std::string text = event.arguments[2].Text();
        EXPECT_TRUE(text == (index == 1 ? base::Base64Encode(steady_test::Picture(pictureSize)) : ""))
            << text.size() << " characters";
    }
    EXPECT_EQ(Fired(EventId(Note::UrlCommandReceive))[0].arguments,
              (std::vector<Variant>{Variant::FromLong(1), Text(steady_test::Text(4000))}));
}

}  // namespace
