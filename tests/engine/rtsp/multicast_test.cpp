// Multicast RTSP: two viewers of one group on one host both play (the
// group's port is shared, and each socket takes only the groups it joined),
// whether the description names the group's port or leaves it to the SETUP
// answer. The server is the scripted one: GStreamer's multicast server binds
// the group's port for itself, so it cannot share a host with its viewers.
// Runs in a network namespace of its own with multicast on its loopback; the
// outer test starts this program again inside one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>

#include "engine/adapters/rtsp/RTPADP.h"
#include "tests/engine/rtsp/test_support.h"

namespace {

constexpr const char* kInsideFlag = "DORIVAN_RTSP_INSIDE_NETNS";

TEST(RtspMulticast, TwoViewersOfOneGroup) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && "
        "ip route add 224.0.0.0/4 dev lo' 2>&1";
    // Can this host give us a namespace at all?
    if (FILE* probe = ::popen(command.c_str(), "r")) {
        char line[256];
        std::string out;
        while (std::fgets(line, sizeof line, probe)) out += line;
        if (::pclose(probe) != 0) GTEST_SKIP() << "network namespaces are refused here: " << out;
    }
    const std::string inner =
        std::string(kInsideFlag) + "=1 unshare -rn sh -c 'ip link set lo up && ip link set lo multicast on && "
        "ip route add 224.0.0.0/4 dev lo && exec \"" + self +
        "\" --gtest_filter=RtspMulticastInside.*' 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = ::popen(inner.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        status = ::pclose(pipe);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(RtspMulticastInside, TwoViewersOfOneGroup) {
    if (!std::getenv(kInsideFlag)) GTEST_SKIP() << "run by RtspMulticast.TwoViewersOfOneGroup inside a namespace";
    for (const char* scenario : {"multicast", "multicast-late"}) {
        SCOPED_TRACE(scenario);
        rtsptest::Peer server;
        ASSERT_TRUE(server.Start("rtsp_script_server.py", {"--scenario", scenario}));
        engine::MediaConfig config = rtsptest::Config(14, server.port);
        engine::CRTPADP first, second;
        for (engine::CRTPADP* viewer : {&first, &second}) {
            viewer->XSetMediaConfig4(&config);
            ASSERT_TRUE(viewer->XConnect());
            ASSERT_TRUE(viewer->XStartStreaming());
        }
        const rtsptest::Collected a = rtsptest::Collect(&first, 30, 10);
        const rtsptest::Collected b = rtsptest::Collect(&second, 30, 10);
        EXPECT_GE(a.videoFrames, 30);
        EXPECT_GE(b.videoFrames, 30);
        for (const engine::CRTPADP* viewer : {&first, &second}) {
            const engine::CRTPMediaSession* media = viewer->MediaSession(0);
            ASSERT_NE(media, nullptr);
            EXPECT_EQ(media->RtpPort(), 5004);  // the group's port, not a unicast pair
            EXPECT_EQ(media->Receiver().Counts().lostPackets.load(), 0u);
        }
    }
}

}  // namespace
