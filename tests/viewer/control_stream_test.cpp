// The control against a real recording-server peer (the Python fake,
// streaming an H.264 clip that ffmpeg made): events in order on the window
// thread, the picture letterboxed under the title bar, a lost stream and
// its recovery.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <chrono>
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
        Set("TitleBarText", Variant::FromText("Lobby"));
    }
};

TEST_F(ControlStream, ThePictureIsLetterboxedUnderTheTitleBarAndEventsComeInOrder) {
    Set("URI", Variant::FromText("/stream?clip=" + clip + "&pace=40&end=hold"));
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
    ASSERT_TRUE(ServeUntil([&] {
        platform::SurfaceAccess s = control->GetWindow().LockSurface();
        return (s.Pixel(200, 160) & 0xFFFFFF) != 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    platform::PumpMessages();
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
