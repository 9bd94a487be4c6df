// The three RTSP adapters against GStreamer's RTSP server: every transport
// (UDP, interleaved TCP, HTTP tunnel) with H.264 (parameter sets in band,
// STAP-A aggregates, several slices per picture, sets only in the SDP),
// MPEG-4 and JPEG, with and without audio, Basic and Digest. The frames
// handed out are written as an elementary stream and read back by ffprobe.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/rtsp/test_support.h"

namespace {

struct Case {
    const char* name;
    int mediaType;
    const char* codec;   // server's codec option
    const char* format;  // ffprobe's input format for the frames
    const char* probeCodec;
    const char* auth;
    const char* audio;
    int slices;
};

constexpr Case kCases[] = {
    {"TcpH264", 15, "h264", "h264", "h264", "none", "none", 1},
    {"TcpH264StapDigest", 16, "h264-stap", "h264", "h264", "digest", "none", 1},
    {"TcpH264SlicesBasic", 15, "h264", "h264", "h264", "basic", "none", 4},
    {"TcpH264SetsInSdp", 16, "h264-sdp", "h264", "h264", "none", "none", 1},
    {"TcpMpeg4", 16, "mpeg4", "m4v", "mpeg4", "none", "none", 1},
    {"TcpJpegAudio", 16, "jpeg", "mjpeg", "mjpeg", "none", "pcma", 1},
    {"UdpH264DigestAudio", 14, "h264", "h264", "h264", "digest", "pcmu", 1},
    {"UdpMpeg4", 14, "mpeg4", "m4v", "mpeg4", "basic", "none", 1},
    {"UdpJpeg", 14, "jpeg", "mjpeg", "mjpeg", "none", "none", 1},
    {"UdpH264Slices", 14, "h264-stap", "h264", "h264", "none", "none", 4},
    {"TunnelH264Basic", 10, "h264", "h264", "h264", "basic", "pcma", 1},
    {"TunnelJpegDigest", 10, "jpeg", "mjpeg", "mjpeg", "digest", "none", 1},
    {"TunnelMpeg4", 10, "mpeg4", "m4v", "mpeg4", "none", "none", 1},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RtspGStreamer : public ::testing::TestWithParam<Case> {};

TEST_P(RtspGStreamer, FramesDecodeWhole) {
    const Case& c = GetParam();
    httptest::TempDir folder;
    rtsptest::Peer server;
    ASSERT_TRUE(server.Start("rtsp_gst_server.py", {"--codec", c.codec, "--auth", c.auth, "--audio", c.audio,
                                                    "--slices", std::to_string(c.slices)}));
    const bool withAuth = std::string(c.auth) != "none";
    engine::MediaConfig config = rtsptest::Config(c.mediaType, server.port, withAuth ? "viewer" : "",
                                                  withAuth ? "secret" : "");
    const bool withAudio = std::string(c.audio) != "none";
    if (withAudio) config.audioTrack = 2;
    rtsptest::Adapter adapter(c.mediaType);
    ASSERT_TRUE(adapter.object);
    adapter->XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    rtsptest::Collected got = rtsptest::Collect(adapter.object.get(), 40, 20, withAudio ? 10 : 0);
    adapter->XStopStreaming();
    adapter->XDisconnect();

    EXPECT_GE(got.videoFrames, 40);
    EXPECT_TRUE(got.firstIsKey) << "a stream must start at a key frame";
    EXPECT_GE(got.keyFrames, 1);
    if (withAudio) {
        EXPECT_GE(got.audioFrames, 10);
        EXPECT_GT(got.audio.size(), 1000u);
    }
    rtsptest::Probe probe = rtsptest::ProbeStream(folder.path, got.elementary, c.format);
    EXPECT_EQ(probe.codec, c.probeCodec) << probe.raw;
    EXPECT_EQ(probe.width, 320) << probe.raw;
    EXPECT_EQ(probe.height, 240) << probe.raw;
    // Whole pictures: every frame handed out decodes. (GStreamer's MPEG-4
    // payloader may pack two small pictures into one packet, so a frame can
    // decode to two.)
    EXPECT_GE(probe.frames, got.videoFrames) << probe.raw;
    if (std::string(c.codec) != "mpeg4") {
        EXPECT_EQ(probe.frames, got.videoFrames) << probe.raw;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspGStreamer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtspGStreamerAuth, WrongPasswordFailsConnect) {
    for (const char* auth : {"basic", "digest"}) {
        rtsptest::Peer server;
        ASSERT_TRUE(server.Start("rtsp_gst_server.py", {"--auth", auth}));
        for (int mediaType : {14, 16, 10}) {
            engine::MediaConfig config = rtsptest::Config(mediaType, server.port, "viewer", "wrong");
            rtsptest::Adapter adapter(mediaType);
            adapter->XSetMediaConfig4(&config);
            // The server may challenge OPTIONS or only DESCRIBE; either way nothing plays.
            const bool started = adapter->XConnect() && adapter->XStartStreaming();
            EXPECT_FALSE(started) << auth << " type " << mediaType;
            adapter->XDisconnect();
        }
    }
}

// A second start on a running adapter is refused, as any operation that
// does not fit the state, and the stream it would have disturbed goes on.
TEST(RtspGStreamerLifecycle, ASecondStartIsRefusedAndTheStreamGoesOn) {
    httptest::TempDir folder;
    rtsptest::Peer server;
    ASSERT_TRUE(server.Start("rtsp_gst_server.py", {"--codec", "jpeg"}));
    for (int mediaType : {14, 16, 10}) {
        SCOPED_TRACE("type " + std::to_string(mediaType));
        engine::MediaConfig config = rtsptest::Config(mediaType, server.port);
        rtsptest::Adapter adapter(mediaType);
        adapter->XSetMediaConfig4(&config);
        ASSERT_TRUE(adapter->XConnect());
        ASSERT_TRUE(adapter->XStartStreaming());
        EXPECT_GE(rtsptest::Collect(adapter.object.get(), 5, 20).videoFrames, 5);
        EXPECT_FALSE(adapter->XStartStreaming());
        const rtsptest::Collected later = rtsptest::Collect(adapter.object.get(), 20, 20);
        EXPECT_GE(later.videoFrames, 20);
        EXPECT_GE(later.lastResult, 0);
        adapter->XStopStreaming();
        EXPECT_FALSE(adapter->XStartStreaming()) << "stopped: only a new connection starts again";
        adapter->XDisconnect();
    }
}

}  // namespace
