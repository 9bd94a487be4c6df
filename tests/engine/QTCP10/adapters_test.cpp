// The vendor TCP 1.0 adapter against a fake camera written from the
// protocol: the session set-up with MD5 login, frames built around
// ffmpeg-made MPEG-4 (decoded again by ffmpeg and measured by ffprobe),
// notices, odd packets, keep-alives on a stepped clock and CGI commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/XFactory.h"
#include "engine/adapters/QTCP10/TCP10ADP.h"
#include "platform/registry/Registry.h"
#include "tests/engine/tcp20_peer_util.h"
#include "tests/engine/vendor_adapter_support.h"

using namespace engine;
using enginetest::HaveFfmpeg;
using enginetest::ReadText;
using enginetest::Shell;
using enginetest::WaitForText;

namespace {

// Atomic because it is read off the test thread: in the keep-alive test no adapter call is made
// between a step of the clock and its effect, so some other thread must see the new value.
std::atomic<int64_t> fakeNow{1000};
int64_t FakeClock() { return fakeNow.load(); }

// The notices, found by the code in their first four bytes.
struct Notices : enginetest::CallbackPackets {
    // Waits up to 15 seconds for a match. The size test stands first in the &&, so a packet under
    // four bytes is passed over without being read. The code is compared in host byte order: on a
    // little-endian machine 0x1000C matches a packet that starts 0C 00 01 00. After a time-out
    // `out` is untouched; after a match its old content is replaced, so one vector can serve
    // several calls.
    bool Find(uint32_t code, std::vector<uint8_t>* out = nullptr) {
        std::string packet;
        auto hasCode = [code](const std::string& p) {
            uint32_t c;
            return p.size() >= 4 && (std::memcpy(&c, p.data(), 4), c == code);
        };
        if (!WaitFor(hasCode, std::chrono::seconds(15), &packet)) return false;
        if (out) out->assign(packet.begin(), packet.end());
        return true;
    }
};

// The helpers depend on their order: StartCamera first, then Create, which reads the port numbers
// of the running camera, then XConnect in the test itself.
class Tcp10AdapterTest : public enginetest::PeerFolderTest {
protected:
    void SetUp() override {
        PeerFolderTest::SetUp();
        logPath = folder + "/camera.log";
        // The clock is a global shared by the tests of this process, and the keep-alive test
        // leaves it at 1101, so it is put back here.
        fakeNow = 1000;
    }
    // The adapter goes first, while the camera and `notices` still exist. It was given the address
    // of `notices` for its callback, and plain member destruction would take `notices` before
    // `adapter`. The camera becomes an idle object rather than null because StartCamera calls
    // through the pointer without a check.
    void StopAdapterAndPeers() override {
        adapter.reset();
        camera = std::make_unique<enginetest::PeerProcess>();
    }

    // Twelve pictures with a key frame every six make pictures 0 and 6 key frames; without
    // B-frames they are stored in display order. The rate 25000/1001 agrees with what
    // KeyFramePrefix writes for code 4 at rate 25: resolution 25000, increment 1001. The width of
    // the time field in every picture follows from that resolution, so a clip at another rate may
    // not decode behind such a header.
    std::string MakeClip() {
        std::string clip = folder + "/clip.m4v";
        std::string out = Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25000/1001 "
                              "-frames:v 12 -c:v mpeg4 -g 6 -bf 0 -f m4v " + clip);
        // At this log level ffmpeg prints errors only, so empty output is the sign of success.
        // ASSERT cannot be used here: it returns without a value, and this function returns a
        // string.
        EXPECT_EQ(out, "");
        return clip;
    }

    // A failed ASSERT leaves only this helper, and the calling test goes on with its next line.
    // The 4 matches the four port numbers that Create reads.
    void StartCamera(const std::string& options) {
        ASSERT_TRUE(camera->Start(enginetest::PeerScript("fake_tcp10_camera.py"), logPath + " " + options, 4));
    }

    void Create(int mediaType, const char* password = "secret") {
        adapter.reset(static_cast<CTCP10ADP*>(CreateAdapter(1, mediaType, 0)));
        ASSERT_TRUE(adapter);
        ASSERT_NE(dynamic_cast<CTCP10ADP*>(adapter.get()), nullptr);
        MediaConfig config{};
        config.mediaType = mediaType;
        std::strcpy(config.host, "127.0.0.1");
        std::strcpy(config.user, "admin");
        std::strcpy(config.password, password);
        config.loginPort = camera->Number(0);
        config.controlPort = camera->Number(1);
        config.streamPort = camera->Number(2);
        config.httpPort = camera->Number(3);
        config.connectTimeout = 5;
        // Clock and callback are in place before the configuration and before any XConnect, so
        // nothing that arrives during the connect is missed or timed by another clock.
        adapter->Control().SetClock(FakeClock);
        adapter->XSetControlDataCallBack(&notices, &Notices::Callback);
        adapter->XSetMediaConfig4(&config);
    }

    std::string logPath;
    // One process object per peer started: its port list belongs to that run.
    std::unique_ptr<enginetest::PeerProcess> camera = std::make_unique<enginetest::PeerProcess>();
    std::unique_ptr<CTCP10ADP> adapter;
    Notices notices;
};

TEST_F(Tcp10AdapterTest, StreamsFfmpegFramesThatDecodeAgain) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    std::string clip = MakeClip();
    // Code 4 is 352x288 in the layer table, the size of the clip; the ffprobe check at the end
    // depends on the two agreeing.
    StartCamera("--m4v " + clip + " --resolution 4 --fps 25");
    Create(5);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_FALSE(adapter->XConnect());  // the session stays as it is
    ASSERT_TRUE(adapter->XStartStreaming());

    std::ofstream out(folder + "/received.m4v", std::ios::binary);
    int frames = 0, keys = 0;
    for (int i = 0; i < 12; ++i) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int length = adapter->XGetNextFrame2(&type, &frame, &capacity);
        ASSERT_GT(length, 44) << "frame " << i;
        EXPECT_EQ(type, 1);
        EXPECT_EQ(std::memcmp(frame->startCode, kFrameStartCode, 4), 0);
        // The length field leaves out the first 12 bytes of the frame: for a 1000-byte payload the
        // call returns 1044 and the field holds 1032.
        EXPECT_EQ(frame->length + 12u, uint32_t(length));
        EXPECT_EQ(frame->Time, 1700000000u + uint32_t(i));
        EXPECT_EQ(frame->zone, 13);
        EXPECT_EQ(frame->Resolution, 4);
        EXPECT_EQ(frame->FpsNum, 25);
        EXPECT_EQ(frame->sequence, uint32_t(i));
        bool key = IsTcp10KeyFrame(reinterpret_cast<uint8_t*>(frame), length);
        if (i == 0) {
            EXPECT_TRUE(key);
        }
        keys += key;
        // The payload follows the 44-byte frame header. Of a 1044-byte frame, a key frame adds
        // 1000 bytes to the file and a predicted one 984.
        const uint8_t* payload = reinterpret_cast<uint8_t*>(frame) + 44;
        // A predicted frame keeps its 16-byte sub-header in front of the VOP.
        out.write(reinterpret_cast<const char*>(key ? payload : payload + 16), length - 44 - (key ? 0 : 16));
        ++frames;
    }
    // Closed before ffmpeg opens the file, or its last buffered bytes could be missing.
    out.close();
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/received.m4v -f null -"), "");
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + folder +
                  "/received.m4v"),
              "352,288\n");
    std::string log = ReadText(logPath);
    EXPECT_NE(log.find("LOGIN 0 \n"), std::string::npos);
    EXPECT_NE(log.find("CONTROL 20 "), std::string::npos);  // once the first header came
    EXPECT_NE(log.find("CONTROL 33 "), std::string::npos);
    EXPECT_NE(log.find("CONTROL 34 "), std::string::npos);
    adapter->XDisconnect();
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 18 "));
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
}

TEST_F(Tcp10AdapterTest, RefusedSessionsLeaveEveryLinkClosed) {
    struct Case {
        const char* options;
        const char* password;
        bool loginSent;
    };
    const Case cases[] = {
        {"--key 0", "secret", false},        // no session key: no login record goes out
        {"--login refuse", "secret", true},
        {"", "wrong", true},                  // digests do not match
    };
    for (const Case& c : cases) {
        camera = std::make_unique<enginetest::PeerProcess>();
        // Lines left by the case before would count for this one: the "LOGIN 1 " of the refused
        // login would satisfy the wrong-password case even if that one sent nothing.
        std::remove(logPath.c_str());
        StartCamera(c.options);
        Create(5, c.password);
        EXPECT_FALSE(adapter->XConnect()) << c.options;
        std::string log = ReadText(logPath);
        EXPECT_EQ(log.find("LOGIN 1 ") != std::string::npos, c.loginSent) << c.options;
        // The trailing space matters: without it code 2 would also match a line such as "CONTROL
        // 20 ".
        EXPECT_EQ(log.find("CONTROL 2 "), std::string::npos) << c.options;
        EXPECT_EQ(adapter->XGetNextFrame(nullptr, nullptr, 0), -1);
    }
}

TEST_F(Tcp10AdapterTest, ControlOnlySourceStillOpensVideoAndSendsStop) {
    StartCamera("");
    Create(4);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_TRUE(WaitForText(logPath, "VIDEO 2 "));
    ASSERT_TRUE(adapter->XStartStreaming());
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 35 "));
    // Looked for only after 35 has been logged, so the start command has already reached the
    // camera. A source of type 5 does log 34.
    EXPECT_EQ(ReadText(logPath).find("CONTROL 34 "), std::string::npos);
}

TEST_F(Tcp10AdapterTest, StopFromAnotherThreadEndsAWaitingRead) {
    StartCamera("");  // sends no pictures
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    // Starts at a value that is neither -1 nor -2, so a result the reader never stored cannot
    // pass.
    std::atomic<int> result{1};
    std::thread reader([&] { result = adapter->XGetNextFrame2(nullptr, nullptr, nullptr); });
    // Gives the reader time to enter its wait, since the test is about waking a read that has
    // already begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    adapter->XStopStreaming();
    reader.join();
    EXPECT_EQ(result.load(), -1);  // woken: a wait that ran out would give -2
}

TEST_F(Tcp10AdapterTest, NoticesReachTheCallbackAndTheFrames) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    std::string clip = MakeClip();
    StartCamera("--m4v " + clip + " --notices 1000C:0E,10013:20,1000E:01");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    std::vector<uint8_t> packet;
    ASSERT_TRUE(notices.Find(0x1000C, &packet));
    ASSERT_EQ(packet.size(), 9u);  // code, length, one payload byte
    EXPECT_EQ(packet[8], 2);       // 0x0E of a camera outside the model list reads 2
    ASSERT_TRUE(notices.Find(0x10013, &packet));
    EXPECT_EQ(packet.back(), 0x20);
    // All three notices are awaited before the frame is read, because the source bytes checked
    // below reflect what they reported.
    ASSERT_TRUE(notices.Find(0x1000E));
    FrameHeader* frame = nullptr;
    ASSERT_GT(adapter->XGetNextFrame2(nullptr, &frame, nullptr), 0);
    EXPECT_EQ(frame->source19, 2);  // digital input
    EXPECT_EQ(frame->source18, 1);  // motion
}

TEST_F(Tcp10AdapterTest, OddPacketsAndSmallBuffersKeepTheStreamInStep) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    std::string clip = MakeClip();
    // The two odd packets come ahead of the clip, so the reads below meet them first and then
    // picture 0.
    StartCamera("--m4v " + clip + " --extra short,novop");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    std::vector<uint8_t> buffer(1 << 20);
    int type = 0;
    // The packet without a sub-header is skipped; the one without a picture gives -1.
    EXPECT_EQ(adapter->XGetNextFrame(&type, buffer.data(), int(buffer.size())), -1);
    // Too small for the key frame: -3, and the packet is drained.
    EXPECT_EQ(adapter->XGetNextFrame(&type, buffer.data(), 100), -3);
    int length = adapter->XGetNextFrame(&type, buffer.data(), int(buffer.size()));
    ASSERT_GT(length, 44);
    // Picture 1, not 0: the read that gave -3 used up the key frame instead of leaving it for the
    // next call.
    EXPECT_EQ(reinterpret_cast<FrameHeader*>(buffer.data())->Time, 1700000001u);
    // The next key frame is the seventh picture.
    length = adapter->XGetNextIFrame(buffer.data(), int(buffer.size()));
    ASSERT_GT(length, 80);
    EXPECT_EQ(reinterpret_cast<FrameHeader*>(buffer.data())->Time, 1700000006u);
}

TEST_F(Tcp10AdapterTest, KeepAlivesFollowTheClockAndSilenceLosesTheLink) {
    StartCamera("--tick --keepalive deaf");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    fakeNow = 1010;
    // An absence cannot be polled for, so the test allows some real time in which a wrong
    // keep-alive could show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ReadText(logPath).find("CONTROL 3 "), std::string::npos);  // not before video starts
    ASSERT_TRUE(adapter->XStartStreaming());
    fakeNow = 1016;
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 3 "));
    // Counted from 1010, the time at which streaming began. The wait for "CONTROL 3 " above has to
    // come first, or the clock could jump before the keep-alive went out.
    fakeNow = 1010 + 91;
    EXPECT_TRUE(notices.Find(kLinkLostNotice));
    EXPECT_FALSE(adapter->Control().Running());
}

TEST_F(Tcp10AdapterTest, CgiCommandsEscapeValuesAndRespectTheAnswerBuffer) {
    StartCamera("--password 'p&w d'");
    Create(5, "p&w d");
    ASSERT_TRUE(adapter->XConnect());
    int32_t value = 14;
    CommandRecord command{kCmdBitRate, &value, 4, nullptr, 0};
    EXPECT_FALSE(adapter->XSendCommand(&command));  // a 1.0 camera has no "4M"
    value = 3;
    // Filled with 'x' so that the 0 found in the last byte must have been written by the adapter.
    // Of two bytes one is kept for that terminator, which leaves at most 1 for answerSize.
    char answer[2] = {'x', 'x'};
    command = CommandRecord{kCmdBitRate, &value, 4, answer, sizeof answer};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_LE(command.answerSize, 1u);
    EXPECT_EQ(answer[1], 0);
    EXPECT_TRUE(WaitForText(logPath, "mpeg4?USER=admin&PWD=p%26w%20d&VIDEO_BITRATE=256K"));
    value = 5;
    command = CommandRecord{kCmdResolution, &value, 4, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_TRUE(WaitForText(logPath, "VIDEO_RESOLUTION=P176x144"));
    // The camera logs 10 for a byte given as 1, so the value is translated on the way out, and
    // that must happen on a copy.
    uint8_t output = 1;
    command = CommandRecord{13, &output, 1, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_TRUE(WaitForText(logPath, "CONTROL 13 10"));
    EXPECT_EQ(output, 1);  // the caller's byte is left as given
    VideoConfig config{};
    adapter->XGetVideoConfig(&config);
    EXPECT_EQ(config.standard, 1);
    EXPECT_EQ(config.resolution, 4);
    EXPECT_EQ(config.frameRate, 25);
    EXPECT_EQ(config.brightness, 55);
    MotionInfo motion{};
    adapter->XGetMotionInfo(&motion);
    EXPECT_EQ(motion.regions[0].width, 30);
}

TEST_F(Tcp10AdapterTest, ListedModelsReportDigitalInputsAsSent) {
    const char* reply = "Name = cam\nProduction ID = ABC1234\n";
    // Has to run before WriteString, as it relies on the list being empty.
    EXPECT_FALSE(IsListedCameraModel(reply, std::strlen(reply)));  // no list set
    ASSERT_TRUE(platform::Registry().WriteString("HKLM\\SOFTWARE\\Dorivan\\Settings", "Tcp10ModelCodes",
                                                 "XYZ9999, ABC1234"));
    EXPECT_TRUE(IsListedCameraModel(reply, std::strlen(reply)));
    // 21 is the full length of this text. ABC12 is only the beginning of a listed code, and a
    // partial code must not match.
    EXPECT_FALSE(IsListedCameraModel("Production ID = ABC12", 21));  // cut short
    StartCamera("--model ABC1234 --notices 1000C:0E,10014:01");
    Create(5);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_TRUE(adapter->Control().ModelFlag());
    EXPECT_TRUE(WaitForText(logPath, "SYSTEM_INFO"));
    ASSERT_TRUE(adapter->XStartStreaming());
    std::vector<uint8_t> packet;
    ASSERT_TRUE(notices.Find(0x1000C, &packet));
    // The same notice reads 2 for a camera that is not on the list; here the byte comes through
    // unchanged.
    EXPECT_EQ(packet[8], 0x0E);
    ASSERT_TRUE(notices.Find(0x10014, &packet));
    EXPECT_EQ(packet[8], 3);
}

}  // namespace
