// The connection's record setters, one field at a time, as the player gets
// them on the next connect to the recording-server peer; the upload
// player's record and start refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/window/Window.h"
#include "tests/pipeline/player_support.h"
#include "viewer/PlayerConnection.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

TEST(ConnectionRecord, FieldSettersFillWhatTheNextConnectUses) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    httptest::TempDir dir;
    playertest::RecordingServer server(dir);
    ASSERT_TRUE(server.started && server.port > 0);
    CVidornaCtrl* control = CVidornaCtrl::Create();
    {
        CPlayerConnection conn(*control);
        constexpr int main = CPlayerConnection::kMainRecord, upload = CPlayerConnection::kUploadRecord;
        conn.SetPlayerMode(main, 2);
        conn.SetChannel(main, 3);
        conn.SetStreamId(main, 2);
        conn.SetHost(main, "127.0.0.1");
        conn.SetHttpPort(main, server.port);
        conn.SetRtspPort(8554);
        conn.SetUri("/stream?script=H,H,H&end=hold");
        conn.SetUser(main, "admin");
        conn.SetPassword(main, "secret");
        conn.SetTimeout(main, 5);
        conn.SetDeviceId(main, 7);
        conn.SetCommandHost(main, "127.0.0.1");
        conn.SetCommandUser(main, std::string(300, 'u'));
        conn.SetCommandPassword(main, "ptz");
        conn.SetCommandPort(main, 8080);
        // The upload record and an unknown record leave the main one alone.
        conn.SetHost(upload, "10.1.2.3");
        conn.SetHttpPort(upload, 81);
        conn.SetHost(2, "10.9.9.9");
        conn.SetHttpPort(-1, 1);
        EXPECT_EQ(conn.UploadSettings().host, "10.1.2.3");
        EXPECT_EQ(conn.UploadSettings().httpPort, 81);

        ASSERT_EQ(conn.ConnectOnce(), kStreaming);
        const auto& r = conn.GetPlayer()->NvrConfig();
        EXPECT_EQ(r.playerMode, 2);
        EXPECT_EQ(r.channel, 3);
        EXPECT_EQ(r.streamId, 2);
        EXPECT_STREQ(r.host, "127.0.0.1");
        EXPECT_EQ(r.httpPort, server.port);
        EXPECT_EQ(r.rtspPort, 8554);
        EXPECT_STREQ(r.path, "/stream?script=H,H,H&end=hold");
        EXPECT_EQ(r.connectTimeout, 5);
        EXPECT_EQ(r.deviceId, 7);
        EXPECT_STREQ(r.commandHost, "127.0.0.1");
        EXPECT_EQ(std::string(r.commandUser), std::string(255, 'u')) << "cut to its field";
        EXPECT_STREQ(r.commandPassword, "ptz");
        EXPECT_EQ(r.commandPort, 8080);
        // The server saw the stream asked for with the record's credentials.
        const auto requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), "/stream?script=H,H,H&end=hold");
        EXPECT_NE(httptest::CountContaining(httptest::ReadLines(server.log), "Basic YWRtaW46c2VjcmV0"), 0);
        EXPECT_EQ(conn.Stop(), 1);
        EXPECT_EQ(conn.GetVolume(), -1);

        // Upload: nothing to start without a player; a player whose server
        // cannot be reached is closed again.
        EXPECT_EQ(conn.StartUpload(), 0);
        conn.OpenUploadPlayer();
        MediaSettings dead;
        dead.playerMode = 3;
        dead.host = "127.0.0.1";
        dead.httpPort = 1;
        dead.path = "/Media/AudioTransfer?deviceid=7";
        dead.connectTimeout = 2;
        conn.SetUploadConfig(dead);
        EXPECT_EQ(conn.UploadSettings().path, dead.path);
        EXPECT_EQ(conn.StartUpload(), 0);
        EXPECT_FALSE(conn.IsUploading());
        EXPECT_EQ(conn.StartUpload(), 0) << "the failed player was closed";
    }
    platform::PumpMessages();
    control->Release();
}

}  // namespace
}  // namespace viewer
