// The RTSP adapters against a scripted server that does what real servers
// will not: wrong CSeq or Session, repeated challenges, noise and media
// before answers, answers between media frames, a 40,000-byte and an empty
// frame, stray datagrams, a session that ends when nothing keeps it, an
// answer dripped a byte at a time, and a PLAY with no media behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "engine/adapters/rtsp/RTPADP.h"
#include "engine/adapters/rtsp/RTPTCPADP.h"
#include "tests/engine/rtsp/test_support.h"
#include "tests/engine/tcp20_peer_util.h"

namespace {

struct Scripted {
    explicit Scripted(const std::vector<std::string>& args) { started = server.Start("rtsp_script_server.py", args); }
    // Request lines the server logged so far ("REQ <method> <cseq> <auth>").
    std::vector<std::string> Requests(int waitMs = 300) {
        std::vector<std::string> out;
        for (;;) {
            std::string line = server.ReadLine(waitMs);
            if (line.empty()) return log;
            log.push_back(line);
        }
    }
    int Count(const std::string& method) {
        int n = 0;
        for (const std::string& line : Requests())
            if (line.rfind("REQ " + method + " ", 0) == 0) ++n;
        return n;
    }
    rtsptest::Peer server;
    bool started = false;
    std::vector<std::string> log;
};

TEST(RtspScripted, ChallengesAreAnsweredTwiceAtMost) {
    {
        Scripted s({"--scenario", "three-401"});
        ASSERT_TRUE(s.started);
        engine::MediaConfig config = rtsptest::Config(16, s.server.port, "viewer", "secret");
        rtsptest::Adapter adapter(16);
        adapter->XSetMediaConfig4(&config);
        EXPECT_FALSE(adapter->XConnect());
        const std::vector<std::string> log = s.Requests();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], "REQ OPTIONS 0 -");  // the first request carries no credentials
        EXPECT_EQ(log[1].substr(0, 12), "REQ OPTIONS ");
        EXPECT_EQ(log[2].substr(log[2].size() - 5), "Basic");
    }
    {
        Scripted s({"--scenario", "two-401"});
        ASSERT_TRUE(s.started);
        engine::MediaConfig config = rtsptest::Config(16, s.server.port, "viewer", "secret");
        rtsptest::Adapter adapter(16);
        adapter->XSetMediaConfig4(&config);
        EXPECT_TRUE(adapter->XConnect());
        EXPECT_TRUE(adapter->XStartStreaming());
    }
}

TEST(RtspScripted, WrongCSeqOrSessionFailsTheStart) {
    for (const char* scenario : {"cseq", "session"}) {
        for (int mediaType : {14, 16}) {
            Scripted s({"--scenario", scenario});
            ASSERT_TRUE(s.started);
            engine::MediaConfig config = rtsptest::Config(mediaType, s.server.port);
            rtsptest::Adapter adapter(mediaType);
            adapter->XSetMediaConfig4(&config);
            ASSERT_TRUE(adapter->XConnect());
            EXPECT_FALSE(adapter->XStartStreaming()) << scenario << " " << mediaType;
        }
    }
}

TEST(RtspScripted, NoiseAndFramesAroundAnswersAreSkipped) {
    Scripted s({"--scenario", "garbage"});
    ASSERT_TRUE(s.started);
    engine::MediaConfig config = rtsptest::Config(16, s.server.port);
    engine::CRTPTCPADP adapter;
    adapter.XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter.XConnect());
    ASSERT_TRUE(adapter.XStartStreaming());
    EXPECT_GE(rtsptest::Collect(&adapter, 10, 5).videoFrames, 10);
    // Frames the server sends before its TEARDOWN answer do not spoil it.
    engine::CRTSPMediaSession* session = adapter.MediaSession();
    session->StopReceiving();
    EXPECT_TRUE(session->Teardown());
}

TEST(RtspScripted, AnswersBetweenFramesLargeAndEmptyFrames) {
    Scripted s({"--scenario", "mixed"});
    ASSERT_TRUE(s.started);
    engine::MediaConfig config = rtsptest::Config(16, s.server.port);
    rtsptest::Adapter adapter(16);
    adapter->XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter->XConnect());
    ASSERT_TRUE(adapter->XStartStreaming());
    int frames = 0;
    int largest = 0;
    int result = 0;
    for (int i = 0; i < 40; ++i) {
        int type = 0;
        engine::FrameHeader* frame = nullptr;
        int capacity = 0;
        result = adapter->XGetNextFrame2(&type, &frame, &capacity);
        if (result < 0) break;
        if (result > 0) {
            ++frames;
            largest = std::max(largest, result);
        }
    }
    // Eight frames (one of 40,000 bytes) came before the empty one, which
    // reports the link lost.
    EXPECT_GE(frames, 8);
    EXPECT_GT(largest, 40000);
    EXPECT_EQ(result, -1);
}

TEST(RtspScripted, KeepAliveHoldsAnExpiringSession) {
    struct Row {
        int mediaType;
        bool getParameter;
        const char* method;
    };
    for (const Row& row : {Row{16, true, "GET_PARAMETER"}, Row{16, false, "OPTIONS"}, Row{14, true, "GET_PARAMETER"}}) {
        std::vector<std::string> args = {"--scenario", "expiring", "--timeout", "4"};
        if (row.getParameter) args.push_back("--get-parameter");
        Scripted s(args);
        ASSERT_TRUE(s.started);
        engine::MediaConfig config = rtsptest::Config(row.mediaType, s.server.port);
        rtsptest::Adapter adapter(row.mediaType);
        adapter->XSetMediaConfig4(&config);
        ASSERT_TRUE(adapter->XConnect());
        ASSERT_TRUE(adapter->XStartStreaming());
        rtsptest::Collect(adapter.object.get(), 1000000, 7);
        const rtsptest::Collected later = rtsptest::Collect(adapter.object.get(), 20, 4);
        EXPECT_GE(later.videoFrames, 20) << row.method << " type " << row.mediaType;
        EXPECT_GE(s.Count(row.method), row.getParameter ? 3 : 4) << row.method;
    }
}

// Each byte comes well within the receive time-out, the whole answer only
// after ten seconds: the answer's own deadline fails the connect first.
TEST(RtspScripted, ADrippedAnswerFailsTheConnect) {
    httptest::TempDir folder;
    for (int mediaType : {14, 16}) {
        Scripted s({"--scenario", "drip"});
        ASSERT_TRUE(s.started);
        engine::MediaConfig config = rtsptest::Config(mediaType, s.server.port);
        rtsptest::Adapter adapter(mediaType);
        adapter->XSetMediaConfig4(&config);
        EXPECT_FALSE(adapter->XConnect()) << "type " << mediaType;
        adapter->XDisconnect();
    }
}

// The stops may come from another thread while a fetch waits on an empty
// bin: they wake it, and they ask the camera command link to end.
TEST(RtspScripted, StopsWakeAWaitingFetchAndEndTheCommandLink) {
    httptest::TempDir folder;
    struct Row {
        int mediaType;
        bool stopStreaming;  // XStopStreaming, else XStop
        bool linkStops;
    };
    const Row rows[] = {{13, true, false}, {13, false, true}, {15, true, true}, {15, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("type ") + std::to_string(row.mediaType) +
                     (row.stopStreaming ? " XStopStreaming" : " XStop"));
        enginetest::PeerProcess camera;
        ASSERT_TRUE(camera.Start(enginetest::PeerScript("fake_tcp20_camera.py"), "--log " + folder.File("camera.log"), 2));
        Scripted s({"--scenario", "silent"});
        ASSERT_TRUE(s.started);
        engine::MediaConfig config = rtsptest::Config(row.mediaType, s.server.port);
        config.controlPort = camera.Number(0);
        config.streamPort = camera.Number(1);
        rtsptest::Adapter adapter(row.mediaType);
        auto* rtsp = dynamic_cast<engine::CRtspAdapterBase*>(adapter.object.get());
        ASSERT_NE(rtsp, nullptr);
        adapter->XSetMediaConfig4(&config);
        ASSERT_TRUE(adapter->XConnect());
        ASSERT_TRUE(adapter->XStartStreaming());
        engine::CVideoControl_2_0* link = rtsp->Control().ControlLink();
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(link->Running());
        // No media comes: without a wake this fetch would wait ten minutes.
        auto fetch = std::async(std::launch::async, [rtsp] { return rtsp->FrameBin().Pop(600000); });
        if (row.stopStreaming) adapter->XStopStreaming();
        else adapter->XStop();
        const bool woken = fetch.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(woken);
        if (!woken) rtsp->FrameBin().Push(rtsp->FrameBin().NewItem(16));  // lets the fetch go
        engine::FrameBinItem* item = fetch.get();
        EXPECT_EQ(item, nullptr);
        if (item) rtsp->FrameBin().FreeItem(item);
        EXPECT_EQ(link->Running(), !row.linkStops);
        adapter->XDisconnect();
    }
}

TEST(RtspScripted, StrayDatagramsLeaveTheStreamGoing) {
    Scripted s({"--scenario", "plain"});
    ASSERT_TRUE(s.started);
    engine::MediaConfig config = rtsptest::Config(14, s.server.port);
    engine::CRTPADP adapter;
    adapter.XSetMediaConfig4(&config);
    ASSERT_TRUE(adapter.XConnect());
    ASSERT_TRUE(adapter.XStartStreaming());
    EXPECT_GE(rtsptest::Collect(&adapter, 25, 6).videoFrames, 25);
    const engine::CRTPMediaSession* media = adapter.MediaSession(0);
    ASSERT_NE(media, nullptr);
    // The other sender's packet reached the receiver and was dropped there;
    // the one from a foreign port never got through the connected socket.
    EXPECT_EQ(media->Receiver().Counts().droppedPackets.load(), 1u);
    EXPECT_EQ(media->Receiver().Counts().lostPackets.load(), 0u);
}

}  // namespace
