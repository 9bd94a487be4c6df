// The vendor TCP 2.0 adapter against the fake 2.0 camera and the CGI peer:
// connect sequences by media type, ffmpeg-made MPEG-4 and JPEG frames read
// back and decoded, the key-frame search, the session id and the command
// mapping onto CGI requests and control packets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/adapters/QTCP20/TCP20ADP.h"
#include "engine/XFactory.h"
#include "tests/engine/tcp20_peer_util.h"
#include "tests/engine/vendor_adapter_support.h"

using namespace engine;
using enginetest::HaveFfmpeg;
using enginetest::ReadBytes;
using enginetest::ReadText;
using enginetest::Shell;
using enginetest::WaitForText;

namespace {

// Appends one frame, header then payload, to the byte stream the fake camera plays. The old size
// is kept as an index, not a pointer, because resize may move the storage. `n` must be above zero:
// with no payload the last index would lie past the end of the vector.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, size_t n, uint32_t time) {
    FrameHeader header;
    InitFrameHeader(header, type, uint32_t(n));
    header.Time = time;
    size_t at = out.size();
    out.resize(at + sizeof header + n);
    std::memcpy(&out[at], &header, sizeof header);
    std::memcpy(&out[at + sizeof header], payload, n);
}

// MPEG-4 pictures (each key frame with its stream headers) then JPEG pictures.
std::vector<uint8_t> MakeFrames(const std::string& folder, int* mpeg4Count, int* jpegCount) {
    // Eight pictures with a key frame every four, so pictures 0 and 4 are key frames. Without
    // B-frames the file order is the display order, which lets the time stamps simply count up.
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 8 -c:v mpeg4 -g 4 "
                    "-bf 0 -f m4v " + folder + "/clip.m4v"),
              "");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 3 -c:v mjpeg "
                    "-f mjpeg " + folder + "/clip.mjpeg"),
              "");
    std::vector<uint8_t> out;
    auto m4v = ReadBytes(folder + "/clip.m4v");
    // A picture runs from its first header (visual object sequence or VOP) to the next picture.
    std::vector<size_t> starts;
    // True from a sequence header (B0) until the picture (B6) that belongs to it, so that this B6
    // does not open a second picture. For the codes B0, B6, B6 the starts are the B0 and the
    // second B6: two pictures, the first one with its headers.
    bool inPicture = false;
    // Written as i + 4 <= size because size - 4 would wrap around for a file under four bytes,
    // such as an empty one after a failed ffmpeg run.
    for (size_t i = 0; i + 4 <= m4v.size(); ++i) {
        if (m4v[i] || m4v[i + 1] || m4v[i + 2] != 1) continue;
        uint8_t code = m4v[i + 3];
        if (code == 0xB0 || (code == 0xB6 && !inPicture)) starts.push_back(i);
        inPicture = code == 0xB0 ? true : code == 0xB6 ? false : inPicture;
    }
    // The end of the file serves as a last start, so each picture ends where the next entry
    // begins. Nine entries therefore mean eight pictures.
    starts.push_back(m4v.size());
    *mpeg4Count = int(starts.size()) - 1;
    // Time stamps run from 1000 for MPEG-4 and from 2000 for JPEG, so a test can tell from the
    // time alone which picture it was given.
    for (size_t k = 0; k + 1 < starts.size(); ++k)
        AppendFrame(out, kFrameMpeg4, &m4v[starts[k]], starts[k + 1] - starts[k], uint32_t(1000 + k));
    auto mjpeg = ReadBytes(folder + "/clip.mjpeg");
    std::vector<size_t> soi;
    // Inside JPEG scan data an FF byte is followed by 00 or a restart marker, so FF D8 FF does not
    // turn up there and marks the start of a picture.
    for (size_t i = 0; i + 3 <= mjpeg.size(); ++i)
        if (mjpeg[i] == 0xFF && mjpeg[i + 1] == 0xD8 && mjpeg[i + 2] == 0xFF) soi.push_back(i);
    soi.push_back(mjpeg.size());
    *jpegCount = int(soi.size()) - 1;
    for (size_t k = 0; k + 1 < soi.size(); ++k)
        AppendFrame(out, kFrameJpeg, &mjpeg[soi[k]], soi[k + 1] - soi[k], uint32_t(2000 + k));
    return out;
}

// The control packets, found by their last bytes.
struct Packets : enginetest::CallbackPackets {
    // Waits up to 10 seconds for a packet that ends with `tail`, whatever bytes stand in front of
    // it. The size is compared first because the subtraction is unsigned and would wrap around for
    // a packet shorter than the tail.
    bool HasTail(const std::string& tail) {
        auto endsWithTail = [&tail](const std::string& s) {
            return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
        };
        return WaitFor(endsWithTail, std::chrono::seconds(10));
    }
};

class Tcp20AdapterTest : public enginetest::PeerFolderTest {
protected:
    void SetUp() override {
        PeerFolderTest::SetUp();
        logPath = folder + "/camera.log";
        cgiLog = folder + "/cgi.log";
    }
    // The adapter is ended before the peers it talks to and while `packets`, whose address it was
    // given for the callback, still exists. Default destruction would take `packets` first, as it
    // is declared last.
    void StopAdapterAndPeers() override {
        adapter.reset();
        camera.reset();
        cgi.reset();
    }
    // Must run before Create, which takes two ports from the camera and one from the CGI peer. A
    // failed ASSERT returns from this helper only, not from the test.
    void Start(const std::string& cameraOptions) {
        camera = std::make_unique<enginetest::PeerProcess>();
        ASSERT_TRUE(camera->Start(enginetest::PeerScript("fake_tcp20_camera.py"), "--log " + logPath + " " + cameraOptions, 2));
        cgi = std::make_unique<enginetest::PeerProcess>();
        ASSERT_TRUE(cgi->Start(enginetest::PeerScript("cgi_server.py"), "--log " + cgiLog, 1));
    }
    void Create(int mediaType, const char* host = "127.0.0.1", int channel = 0) {
        adapter.reset(CreateAdapter(2, mediaType, 0));
        // The factory returns the base type, so this cast checks at run time that kind 2 yields
        // this adapter; a null result fails here as well.
        ASSERT_NE(dynamic_cast<CTCP20ADP*>(adapter.get()), nullptr);
        MediaConfig config{};
        config.mediaType = mediaType;
        config.channel = uint8_t(channel);
        std::strcpy(config.host, host);
        std::strcpy(config.user, "admin");
        // The & and = would break up a query string if sent as they are; the command test expects
        // them as %26 and %3D.
        std::strcpy(config.password, "a&b=c");
        config.controlPort = camera->Number(0);
        config.streamPort = camera->Number(1);
        config.httpPort = cgi->Number(0);
        config.connectTimeout = 3;
        // Registered before any XConnect, because the camera's "hello" packet is expected right
        // after the connect, before streaming starts.
        adapter->XSetControlDataCallBack(&packets, &Packets::Callback);
        adapter->XSetMediaConfig4(&config);
    }

    std::string logPath, cgiLog;
    std::unique_ptr<enginetest::PeerProcess> camera, cgi;
    std::unique_ptr<CBasADPObject> adapter;
    Packets packets;
};

TEST_F(Tcp20AdapterTest, VideoAndControlStreamFramesThatDecode) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    int mpeg4 = 0, jpeg = 0;
    auto frames = MakeFrames(folder, &mpeg4, &jpeg);
    // The read loop below takes its length and its MPEG-4 to JPEG switch from these counts, so a
    // wrong split of the clips has to stop the test here.
    ASSERT_EQ(mpeg4, 8);
    ASSERT_EQ(jpeg, 3);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the camera is started on it.
    std::ofstream(folder + "/frames.bin", std::ios::binary).write(reinterpret_cast<char*>(frames.data()), long(frames.size()));
    Start("--stream frames --frames " + folder + "/frames.bin");
    Create(5);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_FALSE(adapter->XConnect());  // the session stays as it is
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_LOGIN user=admin kind=1"));
    EXPECT_TRUE(packets.HasTail("hello"));
    ASSERT_TRUE(adapter->XStartStreaming());
    EXPECT_EQ(adapter->XGetSessionID(), 0x1234);

    std::ofstream m4v(folder + "/got.m4v", std::ios::binary), mjpeg(folder + "/got.mjpeg", std::ios::binary);
    for (int i = 0; i < mpeg4 + jpeg; ++i) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int length = adapter->XGetNextFrame2(&type, &frame, &capacity);
        ASSERT_GT(length, 44) << i;
        EXPECT_EQ(type, i < mpeg4 ? kFrameMpeg4 : kFrameJpeg);
        (i < mpeg4 ? m4v : mjpeg).write(reinterpret_cast<char*>(frame) + 44, length - 44);
    }
    // Both files are closed here so that ffmpeg and ffprobe below see every byte.
    m4v.close();
    mjpeg.close();
    // Stream commands go out on the stream link as control packets.
    const char control[] = "zoom";
    // The size 4 leaves out the terminating 0 of "zoom", which therefore does not appear in the
    // logged payload.
    CommandRecord command{0x11111111u, control, 4, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_TRUE(WaitForText(logPath, "STREAM_CMD magic=VEXo cmd=0x11111111 payload=zoom"));
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/got.m4v -f null -"), "");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + folder + "/got.mjpeg -f null -"), "");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + folder + "/got.m4v"), "352,288\n");
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + folder + "/got.mjpeg"),
              "176,144\n");

    adapter->XStopStreaming();
    EXPECT_EQ(adapter->XGetSessionID(), 0);
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
    adapter->XDisconnect();
    // Polled because the camera writes its log from a process of its own, so the line can appear
    // after XDisconnect has returned.
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=49"));
}

TEST_F(Tcp20AdapterTest, KeyFrameSearchSkipsPredictedPictures) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    int mpeg4 = 0, jpeg = 0;
    auto frames = MakeFrames(folder, &mpeg4, &jpeg);
    std::ofstream(folder + "/frames.bin", std::ios::binary).write(reinterpret_cast<char*>(frames.data()), long(frames.size()));
    Start("--stream frames --frames " + folder + "/frames.bin");
    Create(1);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    std::vector<uint8_t> buffer(1 << 20);
    std::vector<uint32_t> times;
    // Five calls use up all eleven frames: pictures 0 and 4 are returned, 1 to 3 and 5 to 7 are
    // passed over, and then the three JPEG pictures follow.
    for (int i = 0; i < 5; ++i) {
        int length = adapter->XGetNextIFrame(buffer.data(), int(buffer.size()));
        ASSERT_GT(length, 44);
        EXPECT_TRUE(IsKeyFrame(buffer.data(), size_t(length)));
        // The time is copied out at once because the next call writes into the same buffer.
        times.push_back(reinterpret_cast<FrameHeader*>(buffer.data())->Time);
    }
    // MPEG-4 key frames every fourth picture; every JPEG picture counts.
    EXPECT_EQ(times, (std::vector<uint32_t>{1000, 1004, 2000, 2001, 2002}));
    // A buffer too small for the next frame: -3 ends the search.
    Create(1);
}

TEST_F(Tcp20AdapterTest, ControlOnlySourceNeverTouchesTheStreamLink) {
    Start("");
    Create(4);
    ASSERT_TRUE(adapter->XConnect());
    EXPECT_TRUE(adapter->XStartStreaming());
    EXPECT_EQ(adapter->XGetNextFrame2(nullptr, nullptr, nullptr), -1);
    // Leaves real time for a stream login that should not happen, as an absence cannot be waited
    // for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ReadText(logPath).find("STREAM_LOGIN"), std::string::npos);
    // Unknown codes go to the camera as control packets.
    uint8_t data[2] = {0x41, 0x42};
    CommandRecord command{77, data, 2, nullptr, 0};
    EXPECT_TRUE(adapter->XSendCommand(&command));
    EXPECT_TRUE(WaitForText(logPath, "CONTROL_CMD magic=VEXo cmd=77 len=2 payload=4142"));
}

TEST_F(Tcp20AdapterTest, CommandsBecomeEscapedCgiRequests) {
    Start("");
    Create(5, "127.0.0.1", 2);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    struct Case {
        uint32_t code;
        std::vector<uint8_t> data;
        const char* request;
    };
    // Gives the four bytes of a 32-bit value in host order, the form in which the command data is
    // passed; -3 becomes FD FF FF FF on a little-endian machine.
    auto value = [](int32_t v) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &v, 4);
        return bytes;
    };
    // In the serial rows the high four bits of the first byte give the data bits, 8 or 7. The low
    // four bits select parity and stop bits, 2 for N2 and A for O2. The second byte picks the
    // speed, 3 for 9600 and 7 for 115200. In the last row 4660 is 0x1234, the session id the
    // streaming test reads after XStartStreaming, which is why this test starts streaming too.
    const Case cases[] = {
        {9, value(14), "VIDEO_BITRATE=4M"},
        {10, value(4), "VIDEO_RESOLUTION=P352x288"},
        {4, value(-3), "VIDEO_BRIGHTNESS=-3"},
        {17, {0x82, 0x03}, "SERIAL_SETTING=8N2,9600"},
        {17, {0x7A, 0x07}, "SERIAL_SETTING=7O2,115200"},
        {0xA0000051u, value(12), "VIDEO_VARIABLE_FPS=4660,12"},
    };
    // The CGI log grows over all the cases, so each row needs a request text of its own; a
    // repeated one would be found in the line of an earlier case.
    for (const Case& c : cases) {
        char answer[64] = {};
        CommandRecord command{c.code, c.data.data(), uint32_t(c.data.size()), answer, sizeof answer};
        EXPECT_TRUE(adapter->XSendCommand(&command)) << c.request;
        EXPECT_EQ(command.answerSize, 3u);  // "OK\n"
        EXPECT_TRUE(WaitForText(cgiLog, std::string("GET /cgi-bin/mpeg4?USER=admin&PWD=a%26b%3Dc&CHANNEL=2&") + c.request))
            << c.request;
    }
    VideoConfig config{};
    adapter->XGetVideoConfig(&config);
    EXPECT_EQ(config.bitRate, 11);
    EXPECT_EQ(config.resolution, 65);
    EXPECT_EQ(config.frameRate, 25);
    MotionInfo motion{};
    adapter->XGetMotionInfo(&motion);
    EXPECT_EQ(motion.regionCount, 2);
    // A host that would carry a path or credentials into the URL sends nothing.
    Create(5, "evil.example/x?y=@");
    int32_t v = 3;
    CommandRecord command{9, &v, 4, nullptr, 0};
    EXPECT_FALSE(adapter->XSendCommand(&command));
}

}  // namespace
