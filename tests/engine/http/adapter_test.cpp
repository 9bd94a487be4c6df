// The three HTTP adapters against real peers: a Python recording server
// (multipart streams of FrameHeader frames, plain and chunked, both boundary
// forms, 401 then 200 with Basic and Digest, 404, uploads and the message
// channel) and ffmpeg as an MJPEG camera.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "engine/adapters/http/HTTPADP.h"
#include "engine/adapters/http/HTTPAUDIOADP.h"
#include "engine/adapters/http/HTTPNVRMESSAGE.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/camera/CameraControl.h"
#include "tests/engine/http_test_support.h"

using namespace engine;

namespace {

MediaConfig Config(int type, int port, const std::string& path, const char* user = "admin",
                   const char* password = "secret") {
    MediaConfig c{};
    c.mediaType = type;
    std::strcpy(c.host, "127.0.0.1");
    std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
    std::snprintf(c.user, sizeof c.user, "%s", user);
    std::snprintf(c.password, sizeof c.password, "%s", password);
    c.httpPort = port;
    c.connectTimeout = 5;
    c.receiveTimeout = 5;
    return c;
}

class HttpAdapterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(server.port, 0); }
    httptest::TempDir dir;
    httptest::RecordingServer server{dir};
};

struct Pulled {
    std::vector<FrameHeader> headers;
    int last = 0;
};

Pulled PullAll(CBasADPObject& adp) {
    Pulled p;
    for (int i = 0; i < 50; ++i) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int n = adp.XGetNextFrame2(&type, &frame, &capacity);
        if (n <= 0) {
            p.last = n;
            break;
        }
        EXPECT_GE(capacity, n);
        EXPECT_EQ(type, frame->Type);
        p.headers.push_back(*frame);
    }
    return p;
}

}  // namespace

TEST_F(HttpAdapterTest, ServerStreamsOfReadyMadeFrames) {
    const char* queries[] = {
        "/stream?frames=4",
        "/stream?frames=4&form=dash",
        "/stream?frames=4&chunked=1",
        "/stream?frames=4&chunked=1&form=dash&nolength=1",
        "/stream?frames=4&nolength=1&lower=1",
        "/stream?frames=4&auth=basic",
        "/stream?frames=4&auth=digest",
        "/stream?frames=4&auth=digest&chunked=1&keep=1",
    };
    for (const char* query : queries) {
        CHTTPADP adp;
        MediaConfig c = Config(23, server.port, query);
        adp.XSetMediaConfig4(&c);
        ASSERT_TRUE(adp.XConnect()) << query;
        ASSERT_TRUE(adp.XStartStreaming()) << query << " status " << adp.XGetStatusCode();
        Pulled p = PullAll(adp);
        ASSERT_EQ(p.headers.size(), 4u) << query;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(p.headers[i].Type, kFrameH264);
            EXPECT_EQ(p.headers[i].sequence, i + 1);  // the server's own headers pass unchanged
            EXPECT_EQ(p.headers[i].Time, 1700000001u + i);
        }
        EXPECT_EQ(p.last, -3) << query;
        adp.XStopStreaming();
        adp.XDisconnect();
    }
}

TEST_F(HttpAdapterTest, RefusedStreamReportsStatusAndText) {
    CHTTPADP adp;
    MediaConfig c = Config(23, server.port, "/notfound");
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    EXPECT_FALSE(adp.XStartStreaming());
    EXPECT_EQ(adp.XGetStatusCode(), 404);
    EXPECT_STREQ(adp.XGetErrMsg(), "no such stream");
    int type;
    FrameHeader* frame;
    int capacity;
    EXPECT_EQ(adp.XGetNextFrame2(&type, &frame, &capacity), -1);  // disconnected

    CHTTPADP wrong;
    MediaConfig w = Config(23, server.port, "/stream?auth=digest", "admin", "wrong");
    wrong.XSetMediaConfig4(&w);
    ASSERT_TRUE(wrong.XConnect());
    EXPECT_FALSE(wrong.XStartStreaming());
    EXPECT_EQ(wrong.XGetStatusCode(), 401);

    CHTTPADP nobody;
    MediaConfig n = Config(23, httptest::FreePort(), "/stream");
    nobody.XSetMediaConfig4(&n);
    ASSERT_TRUE(nobody.XConnect());
    EXPECT_FALSE(nobody.XStartStreaming());
    EXPECT_EQ(nobody.XGetStatusCode(), 0);
}

TEST_F(HttpAdapterTest, ConnectRulesByMediaType) {
    for (int type : {12, 17, 23}) {
        CHTTPADP adp;
        MediaConfig c = Config(type, server.port, "/stream");
        adp.XSetMediaConfig4(&c);
        EXPECT_TRUE(adp.XConnect()) << type;
        EXPECT_FALSE(adp.XConnect()) << type;  // a second connect fails
    }
    // Type 18 opens the camera's control link first and goes on without it.
    CHTTPADP control;
    MediaConfig c18 = Config(18, server.port, "/stream");
    c18.controlPort = httptest::FreePort();
    c18.connectTimeout = 1;
    control.XSetMediaConfig4(&c18);
    EXPECT_TRUE(control.XConnect());
    control.XDisconnect();
    CHTTPADP other;
    MediaConfig c3 = Config(3, server.port, "/stream");
    other.XSetMediaConfig4(&c3);
    EXPECT_FALSE(other.XConnect());
    // Never connected: start does nothing and the reads report no link.
    CHTTPADP idle;
    EXPECT_TRUE(idle.XStartStreaming());
    int type;
    FrameHeader* frame;
    int capacity;
    char buffer[16];
    EXPECT_EQ(idle.XGetNextFrame2(&type, &frame, &capacity), -1);
    EXPECT_EQ(idle.XGetNextFrame(&type, buffer, sizeof buffer), -1);
}

TEST_F(HttpAdapterTest, NextKeyFrameSkipsToTheSequenceParameterSet) {
    CHTTPADP adp;
    MediaConfig c = Config(23, server.port, "/stream?kind=h264&frames=7&keyevery=3");
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    ASSERT_TRUE(adp.XStartStreaming());
    std::vector<uint32_t> sequences;
    for (;;) {
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int n = adp.XGetNextIFrame2(&frame, &capacity);
        if (n <= 0) {
            EXPECT_EQ(n, -3);
            break;
        }
        const uint8_t* payload = reinterpret_cast<const uint8_t*>(frame) + 44;
        EXPECT_EQ(payload[4] & 0x1f, 7);
        sequences.push_back(frame->sequence);
    }
    EXPECT_EQ(sequences, (std::vector<uint32_t>{1, 4, 7}));
}

TEST_F(HttpAdapterTest, SilenceInsideAFrameIsATimeOutAndTheFrameStillComes) {
    CHTTPADP adp;
    // The adapter gives up on a frame after 3 s of silence, checked at each
    // 1 s receive wait, so a 5 s stall always crosses it.
    MediaConfig c = Config(23, server.port, "/stream?kind=jpeg&frames=3&stall=5000");
    c.receiveTimeout = 1;
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    ASSERT_TRUE(adp.XStartStreaming());
    std::vector<int> results;
    for (int i = 0; i < 12; ++i) {
        int type;
        FrameHeader* frame;
        int capacity;
        int n = adp.XGetNextFrame2(&type, &frame, &capacity);
        int result = n > 0 ? 1 : n;
        // A busy machine may add waits before the first frame or stretch the
        // silence over several; what matters is their place in the order.
        bool repeatedWait = result == -2 && (results.empty() || results.back() == -2);
        if (!repeatedWait) results.push_back(result);
        if (n == -3 || n == -1) break;
    }
    // Frame 1, then a time-out in the middle of frame 2, then frames 2 and 3.
    EXPECT_EQ(results, (std::vector<int>{1, -2, 1, 1, -3}));
}

TEST_F(HttpAdapterTest, MessageChannelHandsOutTextAndSendsMessages) {
    CHTTPNVRMESSAGE adp;
    MediaConfig c = Config(110, server.port, "/stream?kind=xml&frames=2&end=hold");
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    ASSERT_TRUE(adp.XStartStreaming());
    EXPECT_EQ(adp.XGetXSession(), 0x2a);
    EXPECT_STREQ(adp.SessionCookie(), "0000002a");
    int type = -1;
    FrameHeader* frame = nullptr;
    int capacity = 0;
    int n = adp.XGetNextFrame2(&type, &frame, &capacity);
    ASSERT_GT(n, 0);
    EXPECT_EQ(type, 0);
    ASSERT_GT(capacity, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), n), "<Event><Id>1</Id></Event>");
    char copy[64];
    n = adp.XGetNextFrame(&type, copy, sizeof copy);
    EXPECT_EQ(std::string(copy, n), "<Event><Id>2</Id></Event>");
    const char message[] = "<Query/>";
    EXPECT_TRUE(adp.XSendData(message, sizeof message - 1));
    adp.XStopStreaming();
    adp.XDisconnect();
    // The upload's parts reach the server only as it reads them.
    for (int i = 0; i < 100 && httptest::CountContaining(server.Log(), "\"part\"") < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto log = server.Log();
    EXPECT_EQ(httptest::CountContaining(log, "\"upload-open\", \"ctype\": \"multipart/x-mixed-replace; boundary=myboundary\""), 1);
    EXPECT_EQ(httptest::CountContaining(log, "\"ctype\": \"text/xml\", \"length\": 8"), 1);
}

TEST_F(HttpAdapterTest, AudioUploadReconnectsOnceForTheChallenge) {
    CHTTPAUDIOADP adp;
    MediaConfig c = Config(103, server.port, "/upload?auth=digest");
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    EXPECT_FALSE(adp.XConnect());
    ASSERT_TRUE(adp.XStartStreaming());
    // Let the server's 401 arrive before the first part goes out.
    for (int i = 0; i < 100 && httptest::CountContaining(server.Log(), "\"connect\"") < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string pcm(320, '\x11');
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(adp.XSendData(pcm.data(), static_cast<int>(pcm.size()))) << i;
    adp.XStopStreaming();
    adp.XDisconnect();
    for (int i = 0; i < 100 && httptest::CountContaining(server.Log(), "\"part\"") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto log = server.Log();
    EXPECT_EQ(httptest::CountContaining(log, "\"connect\""), 2);
    EXPECT_EQ(httptest::CountContaining(log, "\"scheme\": \"digest\""), 1);
    EXPECT_EQ(httptest::CountContaining(log, "\"ctype\": \"audio/PCM\", \"length\": 320"), 3);
    // Without a transfer there is nothing to send.
    CHTTPAUDIOADP idle;
    EXPECT_FALSE(idle.XSendData(pcm.data(), 4));
}

TEST_F(HttpAdapterTest, UrlCommandFetchesThroughTheGetHelper) {
    CHTTPADP adp;
    char answer[64] = {};
    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/text";
    CommandRecord command{};
    command.code = kCmdGetUrl;
    command.data = url.c_str();
    command.dataLength = static_cast<uint32_t>(url.size() + 1);
    command.answer = answer;
    command.answerSize = sizeof answer;
    EXPECT_TRUE(adp.XSendCommand(&command));
    EXPECT_EQ(command.answerSize, 13u);
    EXPECT_STREQ(answer, "VIDEO_HUE='7'");
    std::string missing = "http://127.0.0.1:" + std::to_string(server.port) + "/notfound";
    command.data = missing.c_str();
    command.dataLength = static_cast<uint32_t>(missing.size());
    command.answerSize = sizeof answer;
    EXPECT_FALSE(adp.XSendCommand(&command));
    EXPECT_EQ(command.answerSize, 0u);
    command.code = 4;
    EXPECT_FALSE(adp.XSendCommand(&command));
    EXPECT_FALSE(adp.XSendCommand(nullptr));
}

// ffmpeg as an MJPEG camera: chunked answer, lower-case part headers.
TEST(HttpAdapterFfmpeg, ReadsTheCameraStream) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    httptest::TempDir dir;
    int port = httptest::FreePort();
    httptest::PeerProcess ffmpeg;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg";
    ASSERT_TRUE(ffmpeg.Start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "testsrc2=s=1280x720:r=25", "-t", "20", "-c:v", "mjpeg", "-f", "mpjpeg",
                              "-content_type", "multipart/x-mixed-replace;boundary=ffmpeg", "-listen", "1", url}));
    // ffmpeg serves one client: the adapter's own connect is the probe.
    CHTTPADP adp;
    MediaConfig c = Config(17, port, "/cam.mjpg", "", "");
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
        adp.XSetMediaConfig4(&c);
        ASSERT_TRUE(adp.XConnect());
        started = adp.XStartStreaming();  // a failed start disconnects
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(started);
    uint32_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        int type = -1;
        FrameHeader* frame = nullptr;
        int capacity = 0;
        int n = adp.XGetNextFrame2(&type, &frame, &capacity);
        ASSERT_GT(n, 44) << i;
        EXPECT_EQ(type, kFrameJpeg);
        EXPECT_EQ(frame->length, static_cast<uint32_t>(n - 12));
        EXPECT_EQ(frame->sequence, previous + 1);
        previous = frame->sequence;
        const uint8_t* jpeg = reinterpret_cast<const uint8_t*>(frame) + 44;
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[n - 44 - 2], 0xFF);  // the CR LF after the part is not in it
        EXPECT_EQ(jpeg[n - 44 - 1], 0xD9);
        VideoProbeResult size;
        ASSERT_NE(ParseJpegSof(jpeg, static_cast<size_t>(n - 44), &size), nullptr);
        EXPECT_EQ(size.width, 1280);
        EXPECT_EQ(size.height, 720);
    }
    FrameHeader* key = nullptr;
    int capacity = 0;
    EXPECT_GT(adp.XGetNextIFrame2(&key, &capacity), 44);
    adp.XStopStreaming();
    adp.XDisconnect();
}

TEST_F(HttpAdapterTest, StopFromAnotherThreadEndsABlockedRead) {
    CHTTPADP adp;
    MediaConfig c = Config(23, server.port, "/stream?frames=1&end=hold");
    adp.XSetMediaConfig4(&c);
    ASSERT_TRUE(adp.XConnect());
    ASSERT_TRUE(adp.XStartStreaming());
    int type;
    FrameHeader* frame;
    int capacity;
    ASSERT_GT(adp.XGetNextFrame2(&type, &frame, &capacity), 44);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        adp.XStopStreaming();
    });
    EXPECT_EQ(adp.XGetNextFrame2(&type, &frame, &capacity), -1);
    stopper.join();
    adp.XDisconnect();
}

TEST(HttpMessageAdapter, ConnectRulesByMediaType) {
    MediaConfig c{};
    for (int type : {20, 111}) {
        CHTTPNVRMESSAGE adp;
        c.mediaType = type;
        adp.XSetMediaConfig4(&c);
        EXPECT_TRUE(adp.XConnect()) << type;
        EXPECT_FALSE(adp.XConnect()) << type;
        EXPECT_FALSE(adp.XSendData("x", 1)) << type;  // no transfer for these types
    }
    CHTTPNVRMESSAGE both;
    c.mediaType = 110;
    both.XSetMediaConfig4(&c);
    EXPECT_TRUE(both.XConnect());
    EXPECT_FALSE(both.XConnect());
    CHTTPNVRMESSAGE other;
    c.mediaType = 23;
    other.XSetMediaConfig4(&c);
    EXPECT_FALSE(other.XConnect());
    CHTTPAUDIOADP audio;
    audio.XSetMediaConfig4(&c);
    EXPECT_FALSE(audio.XConnect());  // only type 103
}
