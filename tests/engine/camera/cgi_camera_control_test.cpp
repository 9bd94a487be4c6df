// The camera CGI command set and the camera control adapters: request
// texts, answer parsing, and CCTRLADP / CAUDIOCTRLADP / CControlSession
// against the fake vendor TCP 2.0 camera and the Python CGI server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/adapters/camera/CTRLADP.h"
#include "engine/camera/CameraControl.h"
#include "engine/camera/CameraControlSession.h"
#include "tests/engine/tcp20_peer_util.h"

using namespace engine;
using enginetest::WaitForText;

namespace {

// Checks the text the engine sends to a camera's CGI interface and the way it reads the answers,
// first as plain string functions and then through the adapters and the control session. The later
// tests run two local peer processes, a control-link camera and an HTTP server, and wait for the
// expected lines in their logs. A command may travel as a CGI request or as a packet on the
// control link, depending on its code and on whether the link is up, so several tests send the
// same command in both states.
TEST(CameraCgi, SettingParameters) {
    struct Row {
        uint32_t code;
        std::vector<uint8_t> data;
        const char* expected;
    };
    // Packs an int into four bytes in the machine's own order, the form in which the integer
    // commands take their data.
    auto i32 = [](int32_t v) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &v, 4);
        return bytes;
    };
    // Bit rates and resolutions are table codes, not quantities: 18 is the last bit rate with a
    // name, and 19 still yields the parameter but with an empty value. Digital output takes the
    // upper four bits, so 0x50 is written as 0x05. Serial settings are two indexes, line format
    // then speed, and unknown ones give an empty format and speed 0.
    const Row rows[] = {
        {kCmdBrightness, i32(-5), "VIDEO_BRIGHTNESS=-5"},
        {kCmdContrast, i32(3), "VIDEO_CONTRAST=3"},
        {kCmdSaturation, i32(4), "VIDEO_SATURATION=4"},
        {kCmdHue, i32(0), "VIDEO_HUE=0"},
        {kCmdFrameRate, i32(15), "VIDEO_FPS_NUM=15"},
        {kCmdBitRate, i32(18), "VIDEO_BITRATE=6M"},
        {kCmdBitRate, i32(0), "VIDEO_BITRATE=28K"},
        {kCmdBitRate, i32(19), "VIDEO_BITRATE="},
        {kCmdResolution, i32(64), "VIDEO_RESOLUTION=N640x480"},
        {kCmdResolution, i32(3), "VIDEO_RESOLUTION=P720x576"},
        {kCmdDigitalOut, {0x50}, "DIO_OUTPUT=0x05"},
        {kCmdSerialSetting, {24, 7}, "SERIAL_SETTING=8E1,115200"},
        {kCmdSerialSetting, {1, 9}, "SERIAL_SETTING=,0"},
        {kCmdVariableFps, i32(12), "VIDEO_VARIABLE_FPS=0,12"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(HasCameraCgiParameter(row.code)) << row.expected;
        auto text = CameraCgiParameter(row.code, row.data.data(), static_cast<uint32_t>(row.data.size()), 0);
        ASSERT_TRUE(text.has_value()) << row.expected;
        EXPECT_EQ(*text, row.expected);
    }
    // Codes that go to the control link or have a request of their own.
    for (uint32_t code : std::initializer_list<uint32_t>{kCmdControl54, kCmdSaveReboot, kCmdGetUrl, kCmdAudioData, 0x70})
        EXPECT_FALSE(HasCameraCgiParameter(code)) << code;
    uint8_t two[2] = {1, 2};
    EXPECT_FALSE(CameraCgiParameter(kCmdBrightness, two, 2, 0).has_value());  // short data
    // A plausible length does not make up for a null pointer; the data is checked as well as the
    // size.
    EXPECT_FALSE(CameraCgiParameter(kCmdBrightness, nullptr, 4, 0).has_value());
    EXPECT_FALSE(CameraCgiParameter(kCmdSerialSetting, two, 1, 0).has_value());
    // A code without a CGI parameter gives no text whatever data comes with it.
    EXPECT_FALSE(CameraCgiParameter(0x70, two, 2, 0).has_value());
}

TEST(CameraCgi, CredentialsCannotAddParameters) {
    CameraCgiTarget target;
    target.base = "http://cam:80/cgi-bin/";
    target.user = "admin";
    // The ampersand, equals sign and space would end or split a query parameter, so they must come
    // out as %26, %3D and %20.
    target.password = "p&w=1 x";
    EXPECT_EQ(target.Mpeg4Prefix(), "http://cam:80/cgi-bin/mpeg4?USER=admin&PWD=p%26w%3D1%20x");
    // The channel is appended after the credentials once it is set; with the default target above,
    // the parameter is missing altogether.
    target.channel = 3;
    EXPECT_EQ(target.Mpeg4Prefix(), "http://cam:80/cgi-bin/mpeg4?USER=admin&PWD=p%26w%3D1%20x&CHANNEL=3");
}

TEST(CameraCgi, SettingsWritesAndMotionRequests) {
    CameraCgiTarget target;
    target.base = "/cgi-bin/";
    target.user = "u";
    target.password = "p";
    VideoConfig config{};
    config.resolution = 65;
    config.bitRate = 18;  // only 0..12 have names here
    config.frameRate = 30;
    config.brightness = 1;
    config.contrast = 2;
    config.hue = 3;
    config.saturation = 4;
    // Bit rate 18 is out of range for this function and is sent as 1.5M, although
    // CameraCgiParameter names the same code 6M. The two use different ranges, so a code valid in
    // one need not be valid in the other.
    EXPECT_EQ(VideoConfigUpdate(target, config),
              "/cgi-bin/mpeg4?USER=u&PWD=p&VIDEO_BITRATE=1.5M&VIDEO_RESOLUTION=N1280x720&VIDEO_FPS_NUM=30"
              "&VIDEO_BRIGHTNESS=1&VIDEO_CONTRAST=2&VIDEO_HUE=3&VIDEO_SATURATION=4");
    config.bitRate = 12;
    // The ampersand in the searched text makes sure the value ends right after 3M.
    EXPECT_NE(VideoConfigUpdate(target, config).find("VIDEO_BITRATE=3M&"), std::string::npos);
    // A parameter name without an equals sign asks for its value instead of setting it.
    EXPECT_EQ(VideoConfigQuery(target),
              "/cgi-bin/mpeg4?USER=u&PWD=p&VIDEO_BITRATE&VIDEO_RESOLUTION&VIDEO_FPS_NUM&VIDEO_BRIGHTNESS"
              "&VIDEO_CONTRAST&VIDEO_HUE&VIDEO_SATURATION");

    MotionInfo motion{};
    motion.enabled = 1;
    motion.regionCount = 2;
    // Regions are stored as left, top, width and height but sent as two corners: 10 + 100 gives
    // 110 and 20 + 50 gives 70, followed by the sensitivity, also 70 here.
    motion.regions[0] = {10, 20, 100, 50};
    motion.regions[1] = {1, 2, 3, 4};
    motion.sensitivity[0] = 70;
    motion.sensitivity[1] = 80;
    EXPECT_EQ(MotionInfoUpdate(target, motion),
              "/cgi-bin/mpeg4?USER=u&PWD=p&MOTION_ENABLED=0x01&MOTION_SETTING=1,10,20,110,70,70"
              "&MOTION_SETTING=2,1,2,4,6,80");
    // The flag is not passed through as a number: 1 is sent as 0x01, while 2 is sent as 0x00.
    motion.enabled = 2;
    motion.regionCount = 1;
    EXPECT_EQ(MotionInfoUpdate(target, motion),
              "/cgi-bin/mpeg4?USER=u&PWD=p&MOTION_ENABLED=0x00&MOTION_SETTING=1,10,20,110,70,70");
    // A region count of 4 or 0 produces an empty string, so a caller has to check for that before
    // sending anything.
    motion.regionCount = 4;
    EXPECT_EQ(MotionInfoUpdate(target, motion), "");
    motion.regionCount = 0;
    EXPECT_EQ(MotionInfoUpdate(target, motion), "");
    EXPECT_EQ(MotionInfoQuery(target), "/cgi-bin/mpeg4?USER=u&PWD=p&MOTION_ENABLED&MOTION_STATUS");
}

TEST(CameraCgi, VideoAnswerParsing) {
    struct Row {
        const char* answer;
        int bitRate, resolution, standard;
    };
    // The first letter of the name decides the standard, N giving 0 and P giving 1. Unknown values
    // still set the fields: 9M becomes code 7, and Q1x1 becomes code 3 with standard 1. The last
    // row has no bit rate, so the zero from the cleared record remains.
    const Row rows[] = {
        {"VIDEO_BITRATE='2.5M'\nVIDEO_RESOLUTION='N1280x720'\n", 11, 65, 0},
        {"VIDEO_BITRATE='2M'\nVIDEO_RESOLUTION='P720x576'\n", 10, 3, 1},
        {"VIDEO_BITRATE='9M'\nVIDEO_RESOLUTION='Q1x1'\n", 7, 3, 1},
        {"VIDEO_BITRATE='28K'\nVIDEO_RESOLUTION='N3860x2160'\n", 0, 92, 0},
        {"VIDEO_BITRATE='1.2M'\nVIDEO_RESOLUTION='P640x480'\n", 8, 192, 1},
        {"VIDEO_RESOLUTION='N1920x1072'", 0, 74, 0},
    };
    for (const Row& row : rows) {
        VideoConfig config{};
        ParseVideoConfigAnswer(row.answer, std::strlen(row.answer), config);
        EXPECT_EQ(config.bitRate, row.bitRate) << row.answer;
        EXPECT_EQ(config.resolution, row.resolution) << row.answer;
        EXPECT_EQ(config.standard, row.standard) << row.answer;
    }
    const char* numbers = "VIDEO_FPS_NUM='25'\nVIDEO_BRIGHTNESS='-3'\nVIDEO_CONTRAST='4'\nVIDEO_HUE='0'\n"
                          "VIDEO_SATURATION='6'";
    VideoConfig config{};
    // Starting from 99 shows that a zero in the answer is really stored and not taken for a
    // missing value.
    config.hue = 99;
    ParseVideoConfigAnswer(numbers, std::strlen(numbers), config);
    EXPECT_EQ(config.frameRate, 25);
    EXPECT_EQ(config.brightness, -3);
    EXPECT_EQ(config.contrast, 4);
    EXPECT_EQ(config.hue, 0);
    EXPECT_EQ(config.saturation, 6);
    // A value cut off at the end of the answer is read up to the end, no further.
    const char cut[] = {'V', 'I', 'D', 'E', 'O', '_', 'H', 'U', 'E', '=', '\'', '7'};
    // The array has no terminating zero, so the size passed in is the sole limit on the read.
    ParseVideoConfigAnswer(cut, sizeof cut, config);
    EXPECT_EQ(config.hue, 7);
    const char bare[] = "VIDEO_HUE=";
    // With nothing after the equals sign the field keeps its old value, the 7 from the call
    // before.
    ParseVideoConfigAnswer(bare, std::strlen(bare), config);
    EXPECT_EQ(config.hue, 7);
}

TEST(CameraCgi, MotionAnswerParsing) {
    const char* answer = "MOTION_ENABLED='0x01'\nMOTION_STATUS=1,10,20,110,220,50\n"
                         "MOTION_STATUS=4,1,1,2,2,9\nMOTION_STATUS=0,1,1,2,2,9\nMOTION_STATUS=3,5,6,15,26,70\n";
    MotionInfo info;
    // Filling the record with junk proves that the parser clears it: region 2 has no line in the
    // answer, yet its width and sensitivity must read 0.
    std::memset(&info, 0x55, sizeof info);
    ParseMotionInfoAnswer(answer, std::strlen(answer), info);
    EXPECT_EQ(info.enabled, 1);
    EXPECT_EQ(info.regionCount, 2);  // lines for regions outside 1-3 are not counted
    EXPECT_EQ(info.regions[0].left, 10);
    EXPECT_EQ(info.regions[0].top, 20);
    // The answer carries corners, turned back into sizes here: 110 - 10 is 100 wide and 220 - 20
    // is 200 high.
    EXPECT_EQ(info.regions[0].width, 100);
    EXPECT_EQ(info.regions[0].height, 200);
    EXPECT_EQ(info.sensitivity[0], 50);
    EXPECT_EQ(info.regions[1].width, 0);  // lines 0 and 4 fill nothing
    EXPECT_EQ(info.sensitivity[1], 0);
    EXPECT_EQ(info.regions[2].width, 10);
    EXPECT_EQ(info.regions[2].height, 20);
    EXPECT_EQ(info.sensitivity[2], 70);
    const char* plain = "MOTION_ENABLED='0000'";
    // The same record is parsed into again, so the count has to fall from 2 to 0 when the answer
    // has no region lines.
    ParseMotionInfoAnswer(plain, std::strlen(plain), info);
    EXPECT_EQ(info.enabled, 0);
    EXPECT_EQ(info.regionCount, 0);
}

// Starts the two peers for each test and gives them log files in a temporary folder. Tests check
// what was sent by waiting for text in those logs, since the peers run as separate processes and
// write at their own pace.
class CameraControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = enginetest::UseTempDorivanFolders();
        ASSERT_FALSE(folder.empty());
        cameraLog = folder + "/camera.log";
        cgiLog = folder + "/cgi.log";
        ASSERT_TRUE(camera.Start(enginetest::PeerScript("fake_tcp20_camera.py"), "--log " + cameraLog, 2));
        ASSERT_TRUE(cgi.Start(enginetest::PeerScript("cgi_server.py"), "--log " + cgiLog, 1));
    }
    void TearDown() override {
        // The peers are stopped before the folder goes, because their logs live in it.
        camera.Stop();
        cgi.Stop();
        enginetest::RemoveFolder(folder);
    }
    // Builds a complete configuration pointing at the local peers, with just the media type and
    // channel left to the caller. The ampersand in the password makes a missing escape show up in
    // the logged request.
    MediaConfig Config(int mediaType, int channel) {
        MediaConfig config{};
        config.mediaType = mediaType;
        config.channel = static_cast<uint8_t>(channel);
        config.streamNumber = 1;
        config.videoTrack = 2;
        std::strcpy(config.host, "127.0.0.1");
        std::strcpy(config.user, "admin");
        std::strcpy(config.password, "p&w");
        // The ports come from the peers SetUp started: two from the camera for control and stream,
        // one from the HTTP server.
        config.controlPort = camera.Number(0);
        config.streamPort = camera.Number(1);
        config.httpPort = cgi.Number(0);
        config.connectTimeout = 5;
        return config;
    }
    // The log line a request must leave. auth=none is part of the match, so the credentials are
    // expected in the query and not in an HTTP header.
    std::string Cgi(const std::string& path) { return "GET " + path + " auth=none agent=client"; }

    std::string folder, cameraLog, cgiLog;
    enginetest::PeerProcess camera, cgi;
};

// Walks one adapter through its life: connect, stream, commands by both routes, live check,
// disconnect, and then commands without the link. The order matters, as the last block relies on
// the link being closed.
TEST_F(CameraControlTest, ControlAdapterRunsTheLinkAndTheCommandSet) {
    CCTRLADP adapter;
    MediaConfig config = Config(101, 2);
    adapter.XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter.XConnect());
    EXPECT_FALSE(adapter.XConnect());  // a link is there already
    ASSERT_TRUE(adapter.XStartStreaming());
    EXPECT_TRUE(WaitForText(cameraLog, "CONTROL_LOGIN user=admin kind=1 value60=2 password=p&w"));

    int type = -1;
    FrameHeader* frame = nullptr;
    int capacity = 0;
    // The return value is the frame's size in bytes, and the call sets the frame pointer, which
    // starts out null.
    ASSERT_EQ(adapter.XGetNextFrame2(&type, &frame, &capacity), 17);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(std::memcmp(frame, "VEXo", 4), 0);

    char answer[64];
    int32_t value = 5;
    CommandRecord command{kCmdBrightness, &value, 4, answer, sizeof answer};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    // The size counts the three characters of the answer and not the zero that ends the string.
    EXPECT_EQ(command.answerSize, 3u);
    EXPECT_STREQ(answer, "OK\n");
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/mpeg4?USER=admin&PWD=p%26w&CHANNEL=2&VIDEO_BRIGHTNESS=5")));

    value = 18;
    // A null answer buffer is allowed when the caller has no interest in the reply; the command
    // still succeeds.
    command = {kCmdBitRate, &value, 4, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/mpeg4?USER=admin&PWD=p%26w&CHANNEL=2&VIDEO_BITRATE=6M")));

    command = {kCmdSaveReboot, nullptr, 0, answer, sizeof answer};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    // Save and reboot goes to the system request and carries no channel, although this adapter is
    // set to channel 2.
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/system?USER=admin&PWD=p%26w&SAVE_REBOOT")));

    std::string url = "http://127.0.0.1:" + std::to_string(cgi.Number(0)) + "/big";
    command = {kCmdGetUrl, url.c_str(), static_cast<uint32_t>(url.size()), answer, sizeof answer};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    // The answer is cut to the 64-byte buffer, leaving 63 bytes and room for the ending zero. A
    // cut answer still counts as success.
    EXPECT_EQ(command.answerSize, 63u);

    url = "http://127.0.0.1:" + std::to_string(cgi.Number(0)) + "/status401";
    command = {kCmdGetUrl, url.c_str(), static_cast<uint32_t>(url.size()), answer, sizeof answer};
    // An HTTP error status fails the command and leaves the answer size at 0, so the error page is
    // not handed over as data.
    EXPECT_FALSE(adapter.XSendCommand(&command));
    EXPECT_EQ(command.answerSize, 0u);

    // Digital output goes on the control link while it is up.
    uint8_t outputs = 0x30;
    command = {kCmdDigitalOut, &outputs, 1, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    // On the link the byte goes out unshifted as 30; the CGI form of the same byte, checked
    // further down, is 0x03.
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=50 len=1 payload=30"));
    uint8_t raw[2] = {0xAB, 0xCD};
    // 0x70 has no CGI parameter, so it goes out as a packet under its own number, 112 in decimal,
    // with the data unchanged.
    command = {0x70, raw, 2, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=112 len=2 payload=abcd"));
    command = {kCmdControl54, raw, 1, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=54 len=1 payload=ab"));
    command = {kCmdBrightness, raw, 2, nullptr, 0};
    EXPECT_FALSE(adapter.XSendCommand(&command));  // too short for an int

    // The live check shows up as an empty packet 48, and disconnecting sends an empty packet 49.
    adapter.XLiveCheck();
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=48 len=0"));
    EXPECT_EQ(adapter.XGetSessionID(), 0);
    adapter.XStopStreaming();
    adapter.XDisconnect();
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=49 len=0"));

    // Without the link, digital output takes its CGI form; packets fail.
    command = {kCmdDigitalOut, &outputs, 1, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/mpeg4?USER=admin&PWD=p%26w&CHANNEL=2&DIO_OUTPUT=0x03")));
    command = {0x70, raw, 2, nullptr, 0};
    EXPECT_FALSE(adapter.XSendCommand(&command));
    // With the link closed there is no frame to hand out, and the call returns 0.
    EXPECT_EQ(adapter.XGetNextFrame2(&type, &frame, &capacity), 0);
}

TEST_F(CameraControlTest, SingleChannelCommandsCarryNoChannelAndSettingsGoThroughCgi) {
    CCTRLADP adapter;
    MediaConfig config = Config(101, 0);
    adapter.XSetMediaConfig4(&config);
    // XConnect is not called here: commands with a CGI form need just the configuration.
    int32_t value = 64;
    CommandRecord command{kCmdResolution, &value, 4, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/mpeg4?USER=admin&PWD=p%26w&VIDEO_RESOLUTION=N640x480")));

    CameraCgiTarget target;
    target.base = "http://127.0.0.1:" + std::to_string(cgi.Number(0)) + "/cgi-bin/";
    target.user = "admin";
    VideoConfig cache{};
    VideoConfig out{};
    // The answer is stored in the cache and copied to out, so the cache can serve a later read
    // that fails.
    ReadVideoConfig(target, cache, &out);
    EXPECT_EQ(out.bitRate, 11);
    EXPECT_EQ(out.resolution, 65);
    EXPECT_EQ(out.frameRate, 25);
    EXPECT_EQ(out.brightness, -3);
    MotionInfo motion;
    ReadMotionInfo(target, &motion);
    EXPECT_EQ(motion.enabled, 1);
    EXPECT_EQ(motion.regionCount, 2);  // the region-4 line is not counted
    EXPECT_EQ(motion.regions[2].height, 20);
    // A failed read keeps the cache and zeroes the motion record.
    target.base = "http://127.0.0.1:" + std::to_string(cgi.Number(0)) + "/nothing/";
    // Clearing out first proves that the 65 found below comes from the cache and not from the
    // earlier read.
    out = VideoConfig{};
    ReadVideoConfig(target, cache, &out);
    EXPECT_EQ(out.resolution, 65);
    ReadMotionInfo(target, &motion);
    EXPECT_EQ(motion.enabled, 0);
    EXPECT_EQ(motion.regionCount, 0);
}

// The two adapters split the media types between them: the camera one connects for 101 and refuses
// 102, and the audio one does the opposite.
TEST_F(CameraControlTest, ControlAdapterRefusesOtherMediaTypesAndDeadCameras) {
    CCTRLADP adapter;
    MediaConfig config = Config(102, 0);
    adapter.XSetMediaConfig4(&config);
    EXPECT_FALSE(adapter.XConnect());
    EXPECT_FALSE(adapter.XStartStreaming());
    CCTRLADP fresh;  // ports preset, host empty: nothing to connect to
    EXPECT_FALSE(fresh.XConnect());
    CAUDIOCTRLADP audio;
    config = Config(101, 0);
    audio.XSetMediaConfig4(&config);
    EXPECT_FALSE(audio.XConnect());
}

TEST_F(CameraControlTest, AudioControlAdapterSendsAudioInPackets) {
    CAUDIOCTRLADP adapter;
    MediaConfig config = Config(102, 0);
    // The stream number returns as value60 in the login line, together with kind 2 where the
    // camera adapter sends kind 1.
    config.streamNumber = 4;
    adapter.XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter.XConnect());
    ASSERT_TRUE(adapter.XStartStreaming());
    EXPECT_TRUE(WaitForText(cameraLog, "CONTROL_LOGIN user=admin kind=2 value60=4"));
    // Longer than one packet can carry: 5000 bytes are sent as 4096 and then the remaining 904.
    std::vector<uint8_t> audio(5000, 0x11);
    ASSERT_TRUE(adapter.XSendData(audio.data(), static_cast<int>(audio.size())));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=55 len=4096"));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=55 len=904"));
    uint8_t sample[2] = {1, 2};
    // Audio may also be sent as a command and ends up in the same packet type, 55, as XSendData
    // uses.
    CommandRecord command{kCmdAudioData, sample, 2, nullptr, 0};
    ASSERT_TRUE(adapter.XSendCommand(&command));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=55 len=2 payload=0102"));
    int32_t value = 1;
    command = {kCmdBrightness, &value, 4, nullptr, 0};
    EXPECT_FALSE(adapter.XSendCommand(&command));  // only audio and URLs here
    adapter.XLiveCheck();
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=48 len=0"));
    EXPECT_FALSE(adapter.XSendData(nullptr, 5));
    adapter.XDisconnect();
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=49"));
    // Valid data is refused as well once the link is gone.
    EXPECT_FALSE(adapter.XSendData(audio.data(), 10));
}

TEST_F(CameraControlTest, ControlSessionOpensTheLinkByMediaType) {
    struct Row {
        int mediaType;
        bool result;
        bool link;
    };
    // Types 1 and 23 succeed without opening a link, so true from OpenControlLink does not promise
    // that ControlLink is non-null. Types 7 and 101 fail outright.
    const Row rows[] = {{1, true, false}, {23, true, false}, {7, false, false}, {101, false, false}};
    for (const Row& row : rows) {
        CControlSession session;
        session.ConfigureControlSession(Config(row.mediaType, 0));
        EXPECT_EQ(session.OpenControlLink(), row.result) << row.mediaType;
        EXPECT_EQ(session.ControlLink() != nullptr, row.link) << row.mediaType;
    }

    CControlSession session;
    session.ConfigureControlSession(Config(3, 1));
    // The session takes its CGI path from the owner; the contrast request below shows it at the
    // front of the URL.
    session.SetCgiPath("/cgi-bin/");
    EXPECT_EQ(session.ControlLink(), nullptr);
    ASSERT_TRUE(session.OpenControlLink());
    ASSERT_NE(session.ControlLink(), nullptr);
    EXPECT_EQ(session.ControlLink()->GetLinkConfig().streamNumber, 1);  // video track 2, minus 1
    EXPECT_FALSE(session.OpenControlLink());  // already open
    EXPECT_TRUE(WaitForText(cameraLog, "CONTROL_LOGIN user=admin kind=1 value60=1"));

    int32_t value = 9;
    char answer[16];
    CommandRecord command{kCmdContrast, &value, 4, answer, sizeof answer};
    ASSERT_TRUE(session.SendCameraCommand(&command));
    EXPECT_TRUE(WaitForText(cgiLog, Cgi("/cgi-bin/mpeg4?USER=admin&PWD=p%26w&CHANNEL=1&VIDEO_CONTRAST=9")));
    command = {kCmdVariableFps, &value, 4, nullptr, 0};
    // Variable frame rate has a CGI parameter, as the first test shows, but the session does not
    // accept the command even with valid data and an open link.
    EXPECT_FALSE(session.SendCameraCommand(&command));
    uint8_t outputs = 0x10;
    command = {kCmdDigitalOut, &outputs, 1, nullptr, 0};
    ASSERT_TRUE(session.SendCameraCommand(&command));
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=50 len=1 payload=10"));
    session.CloseControlLink();
    EXPECT_TRUE(WaitForText(cameraLog, "cmd=49"));
    // The adapter falls back to CGI for digital output when its link is down; the session does
    // not, so the same command fails here.
    EXPECT_FALSE(session.SendCameraCommand(&command));  // no link, no CGI form here

    // A camera without a control link does not fail the owner's connect.
    CControlSession lonely;
    MediaConfig config = Config(5, 0);
    config.controlPort = camera.Number(3);  // never answers
    // Shorter than the 5 that Config sets, to limit the wait for a connection that is not expected
    // to come up.
    config.connectTimeout = 1;
    lonely.ConfigureControlSession(config);
    EXPECT_TRUE(lonely.OpenControlLink());
}

}  // namespace
