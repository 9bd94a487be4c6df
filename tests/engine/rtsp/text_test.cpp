// The texts of the RTSP dialogue read on their own: URLs, answer fields,
// Transport and RTP-Info values, and session descriptions.
#include <gtest/gtest.h>

#include <string>

#include "engine/rtsp/RtspText.h"
#include "engine/rtsp/Sdp.h"

namespace {

using namespace engine;

TEST(RtspText, UrlParts) {
    // A refused URL gives only its text and false.
    struct Row {
        const char* url;
        bool ok;
        const char* user = "";
        const char* password = "";
        const char* host = "";
        int port = 0;
        const char* path = "";
        const char* request = "";
    };
    const Row rows[] = {
        {"rtsp://cam", true, "", "", "cam", 554, "/", "rtsp://cam"},
        {"rtsp://u%40x:p%3Aw@cam:8554/live/1?x=y", true, "u@x", "p:w", "cam", 8554, "/live/1?x=y",
         "rtsp://cam:8554/live/1?x=y"},
        {"rtsp://admin@10.0.0.2/s", true, "admin", "", "10.0.0.2", 554, "/s", "rtsp://10.0.0.2/s"},
        {"rtsp://a:b@c@[::1]:9000/p", true, "a", "b@c", "[::1]", 9000, "/p", "rtsp://[::1]:9000/p"},
        {"rtsp://[fe80::1]/x", true, "", "", "[fe80::1]", 554, "/x", "rtsp://[fe80::1]/x"},
        // The host part ends at the first '/', '?' or '#': no credentials for "evil".
        {"rtsp://cam?u=a@evil/x", true, "", "", "cam", 554, "/?u=a@evil/x", "rtsp://cam/?u=a@evil/x"},
        {"RTSP://cam", false},
        {"http://cam/", false},
        {"rtsp://", false},
        {"rtsp://cam:0/", false},
        {"rtsp://cam:99999/", false},
        {"rtsp://[::1/", false},
        // Bytes that would split a request line, raw or escaped.
        {"rtsp://u%0D%0AX:p@cam/", false},
        {"rtsp://u:p%0A@cam/", false},
        {"rtsp://u:p%00@cam/", false},
        {"rtsp://cam/a\r\nInjected: 1", false},
        {"rtsp://cam/a b", false},
    };
    for (const Row& row : rows) {
        RtspUrl url;
        SCOPED_TRACE(row.url);
        ASSERT_EQ(ParseRtspUrl(row.url, url), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(url.user, row.user);
        EXPECT_EQ(url.password, row.password);
        EXPECT_EQ(url.host, row.host);
        EXPECT_EQ(url.port, row.port);
        EXPECT_EQ(url.path, row.path);
        EXPECT_EQ(RequestUrlOf(url), row.request);
    }
    RtspUrl longUser;
    EXPECT_FALSE(ParseRtspUrl("rtsp://" + std::string(256, 'u') + ":p@cam/", longUser));
}

TEST(RtspText, AnswerFields) {
    const std::string head =
        "RTSP/1.0 200 OK\r\ncseq: 7\r\nsession:  ABC123;timeout=20\r\nPUBLIC: OPTIONS,DESCRIBE, SETUP,  TEARDOWN, PLAY, "
        "GET_PARAMETER\r\n\r\n";
    EXPECT_EQ(AnswerStatus(head), 200);
    EXPECT_EQ(AnswerCSeq(head), 7);
    std::string_view value;
    ASSERT_TRUE(AnswerHeader(head, "Session", value));
    SessionValue session;
    ASSERT_TRUE(ParseSessionHeader(value, session));
    EXPECT_EQ(session.id, "ABC123");
    EXPECT_EQ(session.timeoutSeconds, 20);
    ASSERT_TRUE(AnswerHeader(head, "Public", value));
    EXPECT_EQ(ParsePublicMethods(value),
              kRtspOptions | kRtspDescribe | kRtspSetup | kRtspTeardown | kRtspPlay | kRtspGetParameter);
    EXPECT_EQ(AnswerStatus("HTTP/1.0 200 OK\r\n\r\n"), -1);
    EXPECT_EQ(AnswerCSeq("RTSP/1.0 200 OK\r\n\r\n"), -1);
    EXPECT_FALSE(ParseSessionHeader(std::string(256, 's'), session));
}

TEST(RtspText, AnswerLength) {
    struct Row {
        std::string text;
        long length;
    };
    const Row rows[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0},
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n$\x00", 28},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", 0},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA", 42},
        {"RTSP/1.0 200 OK\r\nContent-Length: 999999\r\n\r\n", -1},
        {"RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", -1},
    };
    for (const Row& row : rows) EXPECT_EQ(AnswerLength(row.text, 65536), row.length) << row.text;
    EXPECT_EQ(AnswerLength(std::string(100, 'x'), 100), -1);
}

TEST(RtspText, Transport) {
    struct Row {
        const char* value;
        bool ok;
        int mode;
        int client0, client1, server0, server1;
    };
    const Row rows[] = {
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001;ssrc=1A2B", true, 1, 5000, 5001, 6000, 6001},
        {"RTP/AVP/UDP;unicast;client_port=5000-5001;server_port=7000-7001", true, 1, 5000, 5001, 7000, 7001},
        {"RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=1", true, 2, 5000, 5001, 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", true, 3, 4, 5, 0, 0},
        {"RTP/AVP;unicast", true, 1, 0, 0, 0, 0},
        {"RTP/SAVP;unicast;client_port=1-2", false, 0, 0, 0, 0, 0},
        {"RTP/AVP", false, 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        TransportValue t;
        SCOPED_TRACE(row.value);
        ASSERT_EQ(ParseTransport(row.value, t), row.ok);
        EXPECT_EQ(t.mode, row.mode);
        EXPECT_EQ(t.clientPort[0], row.client0);
        EXPECT_EQ(t.clientPort[1], row.client1);
        EXPECT_EQ(t.serverPort[0], row.server0);
        EXPECT_EQ(t.serverPort[1], row.server1);
    }
    TransportValue t;
    ASSERT_TRUE(ParseTransport("RTP/AVP;unicast;client_port=5000-5001;ssrc=1A2B", t));
    EXPECT_TRUE(t.hasSsrc);
    EXPECT_EQ(t.ssrc, 0x1A2Bu);
}

TEST(RtspText, RtpInfoMatchesByLastSegment) {
    std::vector<std::pair<std::string, int>> seen;
    ForEachRtpInfo("url=rtsp://h:554/cam/stream=0;seq=65535;rtptime=1,url=trackID=2;seq=17, url=/x/noseq;rtptime=3",
                   [&](std::string_view segment, uint16_t seq) { seen.emplace_back(std::string(segment), seq); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, int>{"stream=0", 65535}));
    EXPECT_EQ(seen[1], (std::pair<std::string, int>{"trackID=2", 17}));
    EXPECT_EQ(LastPathSegment("rtsp://h/a/track1/"), "track1");
}

TEST(RtspSdp, SectionsAndCodecs) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=x\r\nc=IN IP4 0.0.0.0\r\nt=0 100\r\na=control:*\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==;profile-level-id=42001e;x-am=m=1\r\n"
        "a=control:stream=0\r\na=x-dimensions:1280,720\r\n"
        "m=video 5000 RTP/AVP/TCP 26\r\nc=IN IP4 239.1.2.3/16\r\na=control:rtsp://cam/abs/track3\r\n"
        "m=application 0 RTP/AVP 107\r\n"
        "m=video 0 RTP/AVP 97\r\na=rtpmap:97 MP4V-ES/90000\r\na=fmtp:97 profile-level-id=1;config=000001B001\r\n"
        "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 G726-32/8000\r\n";
    SdpDescription d = ParseSdp(sdp);
    EXPECT_EQ(d.rangeDuration, 100);
    ASSERT_EQ(d.tracks.size(), 5u);  // the application section is skipped
    EXPECT_EQ(d.tracks[0].kind, kTrackAudio);
    EXPECT_EQ(d.tracks[0].codec, kCodecPcmu);
    EXPECT_EQ(d.tracks[0].control, "trackID=1");
    EXPECT_EQ(d.tracks[0].connectionAddress, "0.0.0.0");  // from the session level
    EXPECT_EQ(d.tracks[1].codec, kCodecH264);
    EXPECT_EQ(d.tracks[1].control, "stream=0");
    EXPECT_EQ(d.tracks[1].width, 1280);
    EXPECT_EQ(d.tracks[1].height, 720);
    EXPECT_EQ(d.tracks[1].spropParameterSets, "Z0IAHpWoKA9puAgICBA=,aM48gA==");
    // An "m=" inside Base64 text does not start a section.
    EXPECT_EQ(d.tracks[2].codec, kCodecJpeg);
    EXPECT_EQ(d.tracks[2].mediaTransport, 1);
    EXPECT_EQ(d.tracks[2].mediaPort, 5000);
    EXPECT_EQ(d.tracks[2].connectionAddress, "239.1.2.3");
    EXPECT_EQ(d.tracks[2].control, "rtsp://cam/abs/track3");
    EXPECT_EQ(d.tracks[3].codec, kCodecMpeg4);
    EXPECT_EQ(d.tracks[3].config, "000001B001");
    EXPECT_EQ(d.tracks[4].codec, kCodecG726_32);

    const std::string sets = DecodeParameterSets("Z0IAHpWoKA9puAgICBA=,aM48gA==");
    ASSERT_GT(sets.size(), 8u);
    EXPECT_EQ(sets.substr(0, 5), std::string("\0\0\0\1\x67", 5));
    EXPECT_NE(sets.find(std::string("\0\0\0\1\x68", 5)), std::string::npos);
    EXPECT_EQ(DecodeHexConfig("000001b0zz"), std::string("\0\0\1\xb0", 4));
}

TEST(RtspSdp, BadSectionsAreSkipped) {
    const std::string sdp =
        "v=0\r\nt=0 0\r\nm=video 0 RTP/AVP\r\nm=video x RTP/AVP 96\r\nm=video 0 SRTP 96\r\n"
        "m=video 0 RTP/AVP 96\r\na=control:has space\r\n"
        "m=video 0 RTP/AVP 26\r\na=control:good\r\n";
    SdpDescription d = ParseSdp(sdp);
    ASSERT_EQ(d.tracks.size(), 1u);
    EXPECT_EQ(d.tracks[0].control, "good");
    EXPECT_EQ(d.rangeDuration, 0);
}

}  // namespace
