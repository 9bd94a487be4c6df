// The UDP RTSP adapter against VLC's RTSP server (which offers no
// interleaved transport): its "RTP/AVP/UDP" Transport answers, absolute
// track controls, a header spelling of its own ("Cseq"), and a session
// time-out of 5 seconds that ends a silent session: a viewer past that time
// keeps playing because it sends keep-alive requests.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/rtsp/test_support.h"

namespace {

class VlcPeer {
public:
    VlcPeer() {
        std::vector<std::string> argv = {"/usr/bin/python3", httptest::PeerPath("rtsp_vlc_server.py")};
        if (!process.Start(argv)) return;
        line = process.ReadLine(30000);
        if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
    }
    httptest::PeerProcess process;
    std::string line;
    int port = 0;
};

TEST(RtspVlc, PlaysPastTheSessionTimeout) {
    for (int mediaType : {14, 3}) {
        VlcPeer vlc;
        if (vlc.line.rfind("SKIP ", 0) == 0) GTEST_SKIP() << vlc.line.substr(5);
        ASSERT_GT(vlc.port, 0) << vlc.line;
        httptest::TempDir folder;
        engine::MediaConfig config = rtsptest::Config(mediaType, vlc.port);
        rtsptest::Adapter adapter(mediaType);
        adapter->XSetMediaConfig4(&config);
        ASSERT_TRUE(adapter->XConnect()) << mediaType;
        ASSERT_TRUE(adapter->XStartStreaming()) << mediaType;
        const rtsptest::Collected first = rtsptest::Collect(adapter.object.get(), 1000000, 9);
        const rtsptest::Collected later = rtsptest::Collect(adapter.object.get(), 50, 6);
        EXPECT_TRUE(first.firstIsKey);
        EXPECT_GE(later.videoFrames, 50) << "type " << mediaType << ": the session ended after "
                                         << first.videoFrames << " frames";
        rtsptest::Probe probe = rtsptest::ProbeStream(folder.path, first.elementary + later.elementary, "h264");
        EXPECT_EQ(probe.codec, "h264") << probe.raw;
        EXPECT_EQ(probe.width, 320) << probe.raw;
        EXPECT_EQ(probe.frames, first.videoFrames + later.videoFrames) << probe.raw;
        adapter->XDisconnect();
    }
}

}  // namespace
