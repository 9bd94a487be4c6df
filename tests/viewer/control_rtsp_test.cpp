// The control on an RTSP camera (GStreamer's RTSP server): MediaType 7 with
// the RTSP port and the mount as URI, Digest credentials, the picture under
// the title bar, and a wrong password refused.
#include <gtest/gtest.h>

#include "tests/engine/rtsp/test_support.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/ControlEvents.h"

namespace viewer {
namespace {

using namespace platform::com;

class ControlRtsp : public viewer_testing::ControlHarness {};

TEST_F(ControlRtsp, ADigestProtectedCameraShowsItsPicture) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    rtsptest::Peer camera;
    ASSERT_TRUE(camera.Start("rtsp_gst_server.py", {"--auth", "digest", "--size", "640x480"}));
    control->GetWindow().SetSize(400, 316);
    Set("ID", Variant::FromLong(3));
    Set("MediaType", Variant::FromLong(7));
    Set("MediaSource", Variant::FromText("127.0.0.1"));
    Set("RTSPPort", Variant::FromLong(camera.port));
    Set("URI", Variant::FromText("/cam"));
    Set("MediaUsername", Variant::FromText("viewer"));
    Set("MediaPassword", Variant::FromText("secret"));
    ASSERT_EQ(Call("Connect", 0), 1);
    ASSERT_TRUE(ServeUntil([&] { return control->GetVideoWidth() == 640; }));
    // The server's picture is a white ball moving on black.
    ASSERT_TRUE(ServeUntil([&] {
        platform::SurfaceAccess s = control->GetWindow().LockSurface();
        for (int y = 20; y < 310; y += 2)
            for (int x = 0; x < 400; x += 2)
                if ((s.Pixel(x, y) & 0xFFFFFF) == 0xFFFFFF) return true;
        return false;
    }));
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events[0].id, kOnConnect);
    EXPECT_EQ(Longs(recorder.events[0]), (std::vector<int32_t>{3, 1}));

    // A wrong password is a failed first attempt.
    Call("Disconnect", 0);
    Set("MediaPassword", Variant::FromText("wrong"));
    EXPECT_EQ(Call("Connect", 0), 0);
    EXPECT_EQ(control->GetNetworkStatus(), kConnectFailed);
}

}  // namespace
}  // namespace viewer
