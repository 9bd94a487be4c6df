// The control against a real recording-server peer (the Python fake,
// streaming an H.264 clip that ffmpeg made): events in order on the window
// thread, the picture letterboxed under the title bar, a lost stream and
// its recovery.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/pipeline/player_support.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;

class ControlStream : public viewer_testing::StreamingControlHarness {
protected:
    void SetUp() override {
        StreamingControlHarness::SetUp();
        if (HasFatalFailure()) return;  // no peer or no control
        Set("TitleBarText", Variant::FromText("Lobby"));
    }
};

// `count` pictures of the clip (repeated as needed) 40 ms apart, stamped as
// a recording from `t0`.
std::string Repeated(const std::string& clip, int count) {
    return "/stream?clip=" + clip + "&t0=1700000000000&count=" + std::to_string(count) + "&pace=40&end=hold";
}

bool PictureAt(platform::Window& window, int x, int y) {
    platform::SurfaceAccess s = window.LockSurface();
    return s.Surface() && (s.Pixel(x, y) & 0xFFFFFF) != 0;
}

TEST_F(ControlStream, ThePictureIsLetterboxedUnderTheTitleBarAndEventsComeInOrder) {
    // 20 s of pictures: they still come after the layout, however slowly the
    // test gets to look.
    Set("URI", Variant::FromText(Repeated(clip, 500)));
    Call("EnableTimeCodeEvent", 1);
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnTimeCode) >= 3 && control->GetVideoWidth() == 704; }));

    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events[0].id, kOnConnect);
    EXPECT_EQ(recorder.events[0].arguments, (std::vector<Variant>{Variant::FromLong(9), Variant::FromLong(1)}));
    for (const auto& e : recorder.events) EXPECT_EQ(e.thread, std::this_thread::get_id());
    const auto& time = *std::find_if(recorder.events.begin(), recorder.events.end(),
                                     [](const auto& e) { return e.id == kOnTimeCode; });
    EXPECT_EQ(time.arguments[0], Variant::FromLong(9));
    EXPECT_EQ(time.arguments[2].Text().size(), 19u) << time.arguments[2].Text();  // YYYY-MM-DD hh:mm:ss

    // 704 x 480 in 400 x 300 below the title bar: 272 rows of picture from y = 30.
    EXPECT_EQ(control->Layout().videoArea, (Box{0, 16, 400, 300}));
    EXPECT_EQ(control->Layout().pictureRect, (Rect{0, 30, 400, 302}));
    // Judged on a picture drawn wholly after the layout (and the time codes):
    // one may have been under way while the layout ran.
    const uint64_t laidOut = Pictures();
    ASSERT_TRUE(ServeUntil([&] { return Pictures() >= laidOut + 2; }));
    platform::SurfaceAccess s = control->GetWindow().LockSurface();
    const auto& rows = TitleBarRows(TitleColours::Inactive);
    for (int row = 0; row < kTitleBarHeight; ++row) EXPECT_EQ(s.Pixel(250, row) & 0xFFFFFF, rows[row]) << row;
    EXPECT_EQ(s.Pixel(200, 20) & 0xFFFFFF, 0u) << "letterbox band above the picture";
    EXPECT_EQ(s.Pixel(200, 310) & 0xFFFFFF, 0u) << "letterbox band below the picture";
    EXPECT_NE(s.Pixel(200, 160) & 0xFFFFFF, 0u) << "the picture";
    EXPECT_EQ(control->TitleLine().substr(0, 8), "Lobby   ");
    EXPECT_GT(control->TitleLine().size(), 8u) << "the time follows the title";
    cairo_surface_write_to_png(s.Surface(), DORIVAN_BINARY_DIR "/viewer_stream.png");
}

TEST_F(ControlStream, APictureDrawnBeforeTheControlKnowsItsSizeIsFittedAsThePageAsked) {
    // One picture and no other: what it left on screen stays there.
    Set("URI", Variant::FromText(Repeated(clip, 1)));
    // Letterboxed by default, as a page that never touched StretchToFit has it.
    for (const bool stretched : {false, true}) {
        SCOPED_TRACE(stretched ? "stretched" : "letterboxed");
        if (stretched) Set("StretchToFit", Variant::FromLong(1));
        platform::PumpMessages();
        const uint64_t before = Pictures();
        ASSERT_EQ(Call("Connect", 0), 1);
        // The window's messages are not served, so the size the player
        // reports waits in the queue while the player draws the picture.
        const auto drawn = [&] { return Pictures() > before && PictureAt(control->GetWindow(), 200, 160); };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!drawn() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(drawn());
        ASSERT_EQ(control->GetVideoWidth(), 0) << "the control knew the picture's size before it was drawn";

        ASSERT_TRUE(ServeUntil([&] { return control->GetVideoWidth() == 704; }));
        {
            platform::SurfaceAccess s = control->GetWindow().LockSurface();
            // Letterboxed: 272 rows of picture from y = 30; stretched: all 300.
            EXPECT_EQ((s.Pixel(200, 20) & 0xFFFFFF) != 0, stretched) << "above the letterboxed picture";
            EXPECT_EQ((s.Pixel(200, 310) & 0xFFFFFF) != 0, stretched) << "below the letterboxed picture";
            EXPECT_NE(s.Pixel(200, 160) & 0xFFFFFF, 0u) << "the picture";
        }
        Call("Disconnect", 0);
    }
}

TEST_F(ControlStream, AnEndedStreamIsALossAndReconnectingRecoversIt) {
    // The stream ends after its clip; with reconnecting on, the control tries
    // again and the server streams the clip anew.
    Set("URI", Variant::FromText("/stream?clip=" + clip + "&pace=10&end=close"));
    Set("AutoReconnectInterval", Variant::FromLong(1));
    Set("AutoReconnect", Variant::FromLong(1));
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnNetworkLoss) >= 1; }));
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnConnectionRecovery) >= 1; }));
    EXPECT_EQ(Count(kOnConnect), 1u);
    EXPECT_EQ(control->GetNetworkStatus(), kConnected);
}

}  // namespace
}  // namespace viewer
