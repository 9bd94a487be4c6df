// The fisheye views through the connection object into a live player
// (streaming an H.264 clip from the recording-server peer, dewarped for a
// 400 x 300 rendering): what the setters give the player, read back through
// the getters and into the control's view state by SyncViews; the settings
// each connect applies; the guard while the control's connect worker runs;
// relative moves by direction, also from the view state's move worker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/player/Player.h"
#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/pipeline/player_support.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/ConnectionAdapters.h"
#include "viewer/PlayerConnection.h"
#include "viewer/VidornaCtrl.h"
#include "viewer/interaction/FisheyeImpl.h"

namespace viewer {
namespace {

using namespace platform::com;

struct Ptz {
    int pan = 0, tilt = 0, zoom = 0;
    bool operator==(const Ptz&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ptz& p) {
    return o << "(" << p.pan << ", " << p.tilt << ", " << p.zoom << ")";
}

class ConnectionFisheyeViews : public viewer_testing::ControlHarness {
protected:
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        clip = dir.File("clip.h264");
        ASSERT_TRUE(viewer_testing::MakeH264Clip(clip));
        server = std::make_unique<playertest::RecordingServer>(dir);
        ASSERT_TRUE(server->started && server->port > 0);
        ControlHarness::SetUp();
        control->GetWindow().SetSize(400, 316);
        conn = std::make_unique<CPlayerConnection>(*control);
        MediaSettings& s = conn->Settings();
        viewer_testing::PointAtRecordingServer(s, server->port, "/stream?clip=" + clip + "&pace=20&end=hold");
        conn->SetRenderRect(0, 16, 400, 300);
        adapter = std::make_unique<ConnectionFisheye>(
            *conn, [this] { return control->ConnectWorkerRuns() || control->DisconnectWorkerRuns(); });
        views = std::make_unique<CFisheyeImpl>(*adapter);
        conn->SetFisheyeViews(views.get());
    }
    void TearDown() override {
        if (views) views->StopWorker();
        if (conn) conn->Stop();
        conn.reset();
        views.reset();
        ControlHarness::TearDown();
    }
    pipeline::CFishEye& PlayerViews() { return conn->GetPlayer()->FishEye(); }
    Ptz PlayerPtz(int view) {
        Ptz p{-1, -1, -1};
        conn->GetFisheyePTZMoveTo(view, p.pan, p.tilt, p.zoom);
        return p;
    }
    Ptz ViewPtz(int view) { return {views->View(view).pan, views->View(view).tilt, views->View(view).zoom}; }
    // Once the player has decoded a picture it knows the source size, which
    // relative moves need.
    bool WaitForPicture() {
        std::vector<uint8_t> buffer(64 + 704 * 480 * 4);
        return ServeUntil([&] {
            return conn->GetPlayer()->Snapshot(buffer.data(), static_cast<int>(buffer.size())) == 1;
        });
    }

    httptest::TempDir dir;
    std::string clip;
    std::unique_ptr<playertest::RecordingServer> server;
    std::unique_ptr<CPlayerConnection> conn;
    std::unique_ptr<ConnectionFisheye> adapter;
    std::unique_ptr<CFisheyeImpl> views;
};

TEST_F(ConnectionFisheyeViews, EveryConnectAppliesTheControlsViewState) {
    views->SetEnabled(1);
    views->SetModeDefaults(20);
    views->SetModule(3);
    views->SetViewPosition(1, 1200, -3000, 400, 1);
    views->SetRotation(0, 1.25f, 0.5f);
    conn->UseFisheyePanTilt(1);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);

    EXPECT_EQ(conn->IsFisheyeEnabled(), 1);
    EXPECT_EQ(conn->GetFisheyeMode(), 20);
    EXPECT_EQ(conn->GetFisheyeModule(), 3);
    pipeline::CFishEye& fishEye = PlayerViews();
    EXPECT_TRUE(fishEye.IsEnabled());
    EXPECT_EQ(fishEye.LayoutMode(), 20);
    EXPECT_FALSE(fishEye.IsSubWindowEnabled());
    EXPECT_EQ(PlayerPtz(1), (Ptz{1200, -3000, 400}));
    double rx = 0, ry = 0;
    conn->GetFisheyeRotationAngle(0, rx, ry);
    EXPECT_DOUBLE_EQ(rx, 1.25);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    // The lens model reached the player: its preset circle is model 3's.
    int c[5] = {};
    EXPECT_EQ(conn->GetFisheyeDefaultCircle(c[0], c[1], c[2], c[3], c[4]), 1);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1055, 768, 695, 2048, 1536}));

    // A user circle goes with the next connect; placing by percent skips the
    // lower view of mode 20.
    views->SetCircle(1, 352, 240, 230, 704, 480, true);
    views->SetViewPosition(0, 0.25f, 0.5f, 200, 0);
    views->SetViewPosition(1, 0.75f, 0.75f, 300, 0);
    conn->UseFisheyePanTilt(0);
    ASSERT_EQ(conn->Stop(), 1);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);
    ASSERT_TRUE(WaitForPicture());
    float x = -1, y = -1;
    int zoom = -1;
    conn->GetFisheyeImageWithPercent(0, x, y, zoom);
    EXPECT_FLOAT_EQ(x, 0.25f);
    EXPECT_FLOAT_EQ(y, 0.5f);
    conn->GetFisheyeImageWithPercent(1, x, y, zoom);
    EXPECT_FLOAT_EQ(x, 0.0f) << "view 1 of mode 20 is not placed by percent";
    int circle[5] = {};
    ASSERT_TRUE(ServeUntil([&] { return PlayerViews().GetCircle(&circle[0], &circle[1], &circle[2], &circle[3], &circle[4]); }));
    EXPECT_EQ(std::vector<int>(circle, circle + 5), (std::vector<int>{352, 240, 230, 704, 480}));
}

TEST_F(ConnectionFisheyeViews, SettersReachThePlayerAndSyncViewsFillsTheViewState) {
    views->SetEnabled(1);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);
    ASSERT_TRUE(WaitForPicture());

    // Modes: the layout, the picture-in-picture for single dewarped views,
    // and each view's defaults read back into the view state.
    struct ModeRow {
        int mode;
        bool subWindow;
        int view;
        Ptz expected;
    };
    const ModeRow modes[] = {
        {0, true, 0, {0, 0, 256}},      {1, false, 0, {0, 0, 0}},     {2, true, 0, {0, 0, 256}},
        {4, false, 1, {32768, 0, 0}},   {5, true, 0, {0, 0, 256}},    {20, false, 1, {0, -8500, 512}},
        {22, false, 3, {0, 0, 256}},
    };
    for (const ModeRow& row : modes) {
        conn->SetFisheyeMode(row.mode);
        EXPECT_EQ(PlayerViews().LayoutMode(), row.mode);
        EXPECT_EQ(PlayerViews().IsSubWindowEnabled(), row.subWindow) << row.mode;
        EXPECT_EQ(PlayerPtz(row.view), row.expected) << "mode " << row.mode;
        EXPECT_EQ(ViewPtz(row.view), row.expected) << "mode " << row.mode;
    }
    // The double panoramas keep the pan in the percent slot too.
    conn->SetFisheyeMode(4);
    EXPECT_FLOAT_EQ(views->View(1).percentX, 32768.0f);

    // Rotation: a double panorama reports X as 1.0 and keeps Y.
    conn->SetFisheyeRotationAngle(1, 2.0f, 0.5f);
    double rx = 0, ry = 0;
    conn->GetFisheyeRotationAngle(1, rx, ry);
    EXPECT_DOUBLE_EQ(rx, 1.0);
    EXPECT_DOUBLE_EQ(ry, 0.5);
    EXPECT_FLOAT_EQ(views->View(1).rotationX, 1.0f);
    EXPECT_FLOAT_EQ(views->View(1).rotationY, 0.5f);
    // The wall panorama keeps both.
    conn->SetFisheyeMode(1);
    conn->SetFisheyeRotationAngle(0, 1.5f, 0.75f);
    conn->GetFisheyeRotationAngle(0, rx, ry);
    EXPECT_DOUBLE_EQ(rx, 1.5);
    EXPECT_DOUBLE_EQ(ry, 0.75);
    EXPECT_FLOAT_EQ(views->View(0).rotationX, 1.5f);

    // Pan, tilt and zoom; the zoom is limited by the player.
    conn->SetFisheyeMode(0);
    conn->SetFisheyePTZMoveTo(0, 1000, -2000, 1000);
    EXPECT_EQ(PlayerPtz(0), (Ptz{1000, -2000, 256}));
    EXPECT_EQ(ViewPtz(0), (Ptz{1000, -2000, 256}));

    // Percent positions, read back as given.
    conn->UseFisheyePanTilt(0);
    EXPECT_EQ(conn->GetUseFisheyePanTilt(), 0);
    conn->SetFisheyeImageWithPercent(0, 0.25f, 0.75f, 128);
    float x = -1, y = -1;
    int zoom = -1;
    conn->GetFisheyeImageWithPercent(0, x, y, zoom);
    EXPECT_FLOAT_EQ(x, 0.25f);
    EXPECT_FLOAT_EQ(y, 0.75f);
    EXPECT_EQ(zoom, 128);
    EXPECT_FLOAT_EQ(views->View(0).percentX, 0.25f);
    EXPECT_FLOAT_EQ(views->View(0).percentY, 0.75f);
    // In mode 20 the lower view is not moved by percent; the upper one is.
    conn->SetFisheyeMode(20);
    conn->SetFisheyeImageWithPercent(1, 0.5f, 0.5f, 300);
    conn->GetFisheyeImageWithPercent(1, x, y, zoom);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
    conn->SetFisheyeImageWithPercent(0, 0.5f, 0.25f, 0);
    conn->GetFisheyeImageWithPercent(0, x, y, zoom);
    EXPECT_FLOAT_EQ(x, 0.5f);
    EXPECT_FLOAT_EQ(y, 0.25f);

    // The module: the player's preset circle follows it.
    int c[5] = {};
    conn->SetFisheyeModule(2);
    EXPECT_EQ(conn->GetFisheyeDefaultCircle(c[0], c[1], c[2], c[3], c[4]), 1);
    EXPECT_EQ(std::vector<int>(c, c + 5), (std::vector<int>{1322, 977, 880, 2592, 1944}));

    // The circle, digital PTZ and a snapshot file of the last picture.
    EXPECT_EQ(conn->SetFisheyeCircle(352, 240, 230, 704, 480), 1);
    conn->EnableDigitalPTZMode(1);
    conn->DigitalPTZTo(10, 20, 300, 200);
    EXPECT_EQ(conn->GetPlayer()->ZoomY(), 480 - 20 - 200);
    const std::string name = conn->Snapshot2(0, "Lobby", 0, dir.path);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(std::filesystem::exists(dir.File(name + ".bmp")));

    // Without a player the getters leave their outputs alone.
    ASSERT_EQ(conn->Stop(), 1);
    EXPECT_EQ(conn->GetPlayer(), nullptr);
    x = y = -7;
    zoom = -7;
    conn->GetFisheyeImageWithPercent(0, x, y, zoom);
    EXPECT_EQ(zoom, -7);
    EXPECT_EQ(conn->Snapshot2(0, "", 0, dir.path), "");
    EXPECT_EQ(conn->SetFisheyeCircle(1, 1, 1, 2, 2), 1);
}

TEST_F(ConnectionFisheyeViews, RelativeMovesFollowTheDirectionTable) {
    views->SetEnabled(1);
    views->SetModeDefaults(0);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);
    ASSERT_TRUE(WaitForPicture());
    // Tilt speed s = 3 and pan speed t = 2: a step of 10 t pan and 10 s tilt
    // units, which the player turns into 16.5 angle units each.
    struct Row {
        int direction;
        Ptz expected;
    };
    const Row rows[] = {
        {1, {-330, 0, 256}},   {2, {0, 495, 256}},    {3, {330, 0, 256}},    {4, {0, -495, 256}},
        {5, {-330, 495, 256}}, {6, {330, 495, 256}},  {7, {-330, -495, 256}}, {8, {330, -495, 256}},
        {0, {0, 0, 256}},      {9, {0, 0, 256}},      {11, {0, 0, 256}},
    };
    for (const Row& row : rows) {
        conn->SetFisheyePTZMoveTo(0, 0, 0, 256);
        EXPECT_EQ(conn->MoveViewByDirection(0, row.direction, 3, 2), 1) << row.direction;
        EXPECT_EQ(PlayerPtz(0), row.expected) << "direction " << row.direction;
        EXPECT_EQ(ViewPtz(0), row.expected) << "direction " << row.direction;
    }
    // Zoom: 9 in by 20 a speed step, 10 out, any other direction nothing.
    conn->SetFisheyePTZMoveTo(0, 0, 0, 256);
    EXPECT_EQ(conn->ZoomView(0, 9, 2), 1);
    EXPECT_EQ(PlayerPtz(0).zoom, 216);
    EXPECT_EQ(conn->ZoomView(0, 10, 1), 1);
    EXPECT_EQ(PlayerPtz(0).zoom, 236);
    EXPECT_EQ(conn->ZoomView(0, 3, 1), 1);
    EXPECT_EQ(ViewPtz(0).zoom, 236);

    // Fisheye off: nothing moves; only the direction move reports 1.
    conn->EnableFisheye(0);
    EXPECT_EQ(conn->MoveViewByDirection(0, 1, 3, 2), 1);
    EXPECT_EQ(conn->ZoomView(0, 9, 2), 0);
    EXPECT_EQ(conn->MoveViewTo(0, 10, 10), 0);
    EXPECT_EQ(conn->MoveViewByWindowOffset(0, 5, 5), 0);
    EXPECT_EQ(PlayerPtz(0), (Ptz{0, 0, 236}));
    // Speeds far out of range stay within the player's limits.
    conn->EnableFisheye(1);
    EXPECT_EQ(conn->MoveViewByDirection(0, 3, 1, INT32_MAX), 1);
    EXPECT_EQ(PlayerPtz(0).pan, 16384);

    ASSERT_EQ(conn->Stop(), 1);
    EXPECT_EQ(conn->MoveViewByDirection(0, 1, 1, 1), 0);
    EXPECT_EQ(conn->ZoomView(0, 9, 1), 0);
}

TEST_F(ConnectionFisheyeViews, TheMoveWorkerPansTheFocusedViewThroughTheConnection) {
    views->SetEnabled(1);
    views->SetModeDefaults(0);
    views->SetFocus(0, 1);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);
    ASSERT_TRUE(WaitForPicture());
    conn->SetFisheyePTZMoveTo(0, 0, 0, 256);
    views->StartWorker();
    views->Command("PANLEFT", 2, 1);
    ASSERT_TRUE(ServeUntil([&] { return PlayerPtz(0).pan <= -660; }));
    views->Command("PANTILTSTOP", 0, 0);
    views->StopWorker();
    const Ptz last = PlayerPtz(0);
    EXPECT_EQ(last.pan % 330, 0) << last;
    EXPECT_EQ(last.tilt, 0);
    EXPECT_EQ(ViewPtz(0), last);
}

TEST_F(ConnectionFisheyeViews, GuardedSettersWaitWhileTheControlsConnectWorkerRuns) {
    views->SetEnabled(1);
    views->SetModeDefaults(0);
    ASSERT_EQ(conn->ConnectOnce(), kStreaming);
    // The control's own connection retries a source that never streams, so
    // its connect worker keeps running.
    Set("MediaType", Variant::FromLong(8));
    Set("MediaSource", Variant::FromText("127.0.0.1"));
    Set("HttpPort", Variant::FromLong(server->port));
    Set("URI", Variant::FromText("/missing"));
    Set("AutoReconnectInterval", Variant::FromLong(60));
    Set("AutoReconnect", Variant::FromLong(1));
    ASSERT_EQ(Call("Connect", 1), 1);
    ASSERT_TRUE(control->ConnectWorkerRuns());
    EXPECT_TRUE(adapter->WorkerRunning());

    conn->SetFisheyeMode(22);
    EXPECT_EQ(conn->GetFisheyeMode(), 22) << "stored for the next connect";
    EXPECT_EQ(PlayerViews().LayoutMode(), 0);
    conn->SetFisheyePTZMoveTo(0, 500, 500, 100);
    EXPECT_EQ(PlayerPtz(0), (Ptz{0, 0, 256}));
    EXPECT_EQ(conn->SetFisheyeCircle(352, 240, 230, 704, 480), 0);
    conn->EnableDigitalPTZMode(1);
    conn->DigitalPTZTo(10, 20, 300, 200);
    EXPECT_EQ(conn->GetPlayer()->ZoomY(), 0);
    // The view state does not read the player meanwhile.
    EXPECT_EQ(views->SettingsText(false), "0|0,0.000000,0.000000,256,1.000000,1.000000");

    Set("AutoReconnect", Variant::FromLong(0));
    Call("Disconnect", 0);
    ASSERT_TRUE(ServeUntil([&] { return !control->ConnectWorkerRuns() && !control->DisconnectWorkerRuns(); }));
    conn->SetFisheyeMode(22);
    EXPECT_EQ(PlayerViews().LayoutMode(), 22);
    EXPECT_EQ(conn->SetFisheyeCircle(352, 240, 230, 704, 480), 1);
}

}  // namespace
}  // namespace viewer
