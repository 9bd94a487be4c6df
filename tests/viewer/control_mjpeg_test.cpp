// The control against a camera's live MJPEG stream (ffmpeg's HTTP server,
// answering as ffmpeg does by default): events in order on the window
// thread, the picture letterboxed under the title bar, the camera dying as
// a network loss, and a camera back on the same port as a recovery.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/pipeline/peers/mjpeg_camera.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;

class ControlMjpeg : public viewer_testing::ControlHarness {
protected:
    void SetUp() override {
        if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        port = httptest::FreePort();
        ASSERT_TRUE(camera.Start(port));
        ControlHarness::SetUp();
        control->GetWindow().SetSize(400, 316);
        Set("ID", Variant::FromLong(9));
        Set("MediaType", Variant::FromLong(8));  // a camera's live HTTP stream
        Set("MediaSource", Variant::FromText("127.0.0.1"));
        Set("HttpPort", Variant::FromLong(port));
        Set("URI", Variant::FromText(mjpegtest::MjpegCamera::Path()));
        Set("TitleBarText", Variant::FromText("Gate"));
        Call("EnableTimeCodeEvent", 1);
    }
    template <class F>
    bool ServeUntil(F done, int allowanceMs = 30000) {
        return viewer_testing::ServeUntil(done, allowanceMs);
    }
    bool PictureShown() {
        platform::SurfaceAccess s = control->GetWindow().LockSurface();
        return (s.Pixel(200, 160) & 0xFFFFFF) != 0;
    }

    int port = 0;
    mjpegtest::MjpegCamera camera;
};

TEST_F(ControlMjpeg, TheCameraPictureIsLetterboxedUnderTheTitleBarAndEventsComeInOrder) {
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnTimeCode) >= 3 && control->GetVideoWidth() == 704; }));
    EXPECT_EQ(control->GetVideoHeight(), 480);

    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events[0].id, kOnConnect);
    EXPECT_EQ(recorder.events[0].arguments, (std::vector<Variant>{Variant::FromLong(9), Variant::FromLong(1)}));
    for (const auto& e : recorder.events) {
        EXPECT_EQ(e.thread, std::this_thread::get_id());
        EXPECT_TRUE(e.id == kOnConnect || e.id == kOnTimeCode) << "event " << e.id;
    }
    EXPECT_EQ(Count(kOnConnect), 1u);
    const auto& time = recorder.events[IndexOf(kOnTimeCode)];
    EXPECT_EQ(time.arguments[0], Variant::FromLong(9));
    EXPECT_EQ(time.arguments[2].Text().size(), 19u) << time.arguments[2].Text();  // YYYY-MM-DD hh:mm:ss

    // 704 x 480 in the 400 x 300 below the title bar: 272 rows of picture
    // from y = 30, black bands of 14 rows above and below, none at the sides.
    EXPECT_EQ(control->Layout().videoArea, (Box{0, 16, 400, 300}));
    EXPECT_EQ(control->Layout().pictureRect, (Rect{0, 30, 400, 302}));
    ASSERT_TRUE(ServeUntil([&] { return PictureShown(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::PumpMessages();
    platform::SurfaceAccess s = control->GetWindow().LockSurface();
    const auto& rows = TitleBarRows(TitleColours::Inactive);
    for (int row = 0; row < kTitleBarHeight; ++row) EXPECT_EQ(s.Pixel(250, row) & 0xFFFFFF, rows[row]) << row;
    for (int x : {0, 100, 200, 300, 399}) {
        for (int y : {16, 22, 29, 302, 310, 315}) EXPECT_EQ(s.Pixel(x, y) & 0xFFFFFF, 0u) << "band at " << x << "," << y;
    }
    // The test pattern: its blue and yellow bars, and its colour gradient
    // across the whole width (the picture has no side bands).
    auto channels = [&](int x, int y) {
        const uint32_t p = s.Pixel(x, y);
        return std::array<int, 3>{int(p >> 16 & 0xFF), int(p >> 8 & 0xFF), int(p & 0xFF)};  // R, G, B
    };
    const auto blue = channels(175, 100), yellow = channels(225, 100);
    EXPECT_TRUE(blue[0] < 60 && blue[1] < 60 && blue[2] > 200) << blue[0] << " " << blue[1] << " " << blue[2];
    EXPECT_TRUE(yellow[0] > 200 && yellow[1] > 200 && yellow[2] < 60) << yellow[0] << " " << yellow[1] << " " << yellow[2];
    for (int x : {0, 1, 100, 200, 300, 398, 399}) EXPECT_NE(s.Pixel(x, 250) & 0xFFFFFF, 0u) << "gradient at " << x;
    EXPECT_EQ(control->TitleLine().substr(0, 7), "Gate   ");
    EXPECT_EQ(cairo_surface_write_to_png(s.Surface(), DORIVAN_BINARY_DIR "/viewer_mjpeg.png"), CAIRO_STATUS_SUCCESS);
}

TEST_F(ControlMjpeg, TheCameraDyingIsALossAndItsReturnARecovery) {
    Set("AutoReconnectInterval", Variant::FromLong(1));
    Set("AutoReconnect", Variant::FromLong(1));
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnTimeCode) >= 3 && PictureShown(); }));

    camera.Kill();
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnNetworkLoss) >= 1; }));
    // The control retries every second; the camera comes back on its port.
    ASSERT_TRUE(camera.Start(port));
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnConnectionRecovery) >= 1; }, 60000));
    const size_t recovered = IndexOf(kOnConnectionRecovery);
    // Time codes come as frames arrive, the picture's size once one is decoded.
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnTimeCode, recovered) >= 3 && control->GetVideoWidth() == 704; }))
        << "pictures again";

    EXPECT_EQ(Count(kOnConnect), 1u);
    EXPECT_EQ(Count(kOnNetworkLoss), 1u);
    EXPECT_LT(IndexOf(kOnConnect), IndexOf(kOnNetworkLoss));
    EXPECT_LT(IndexOf(kOnNetworkLoss), recovered);
    EXPECT_EQ(recorder.events[recovered].arguments[0], Variant::FromLong(9));
    for (const auto& e : recorder.events) EXPECT_EQ(e.thread, std::this_thread::get_id());
    EXPECT_EQ(control->GetNetworkStatus(), kConnected);
    EXPECT_EQ(control->GetVideoWidth(), 704);
}

}  // namespace
}  // namespace viewer
