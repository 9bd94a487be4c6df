// The engine helpers as each library that links the engine chooses them:
// the viewer's default and the utility control's variant, from the one
// source. The URL splitter both share takes bracketed IPv6 hosts.
#include <gtest/gtest.h>

#include <string>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/http/HttpGet.h"
#include "engine/net/HelperVariant.h"
#include "tests/engine/probes_test_support.h"

using namespace engine;
using namespace probes_test;

namespace {

// The variant chosen for one test, the default again afterwards.
class UtilityHelpers {
public:
    UtilityHelpers() { SetHelperVariant(kUtilityHelpers); }
    ~UtilityHelpers() { SetHelperVariant(kViewerHelpers); }
};

TEST(HelperVariant, SpsWithoutTimingGivesNoRateInTheUtilitysBuild) {
    struct Row {
        const char* what;
        SpsParams sps;
        int viewerRate;
        int utilityRate;
        int width, height, code;
    };
    SpsParams noVui;
    noVui.widthMbs = 80;
    noVui.heightMapUnits = 45;  // 1280 x 720
    SpsParams timed = noVui;
    timed.vui = true;
    timed.numUnitsInTick = 1;
    timed.timeScale = 50;
    SpsParams escaped;  // 16 x 16: its codes need emulation-prevention bytes
    escaped.widthMbs = 1;
    escaped.heightMapUnits = 1;
    escaped.vui = true;
    escaped.numUnitsInTick = 1;
    escaped.timeScale = 2;
    const Row rows[] = {
        {"no VUI", noVui, 30, 0, 1280, 720, 65},
        {"VUI with timing", timed, 25, 25, 1280, 720, 65},
        {"escaped", escaped, 1, 1, 16, 16, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto sps = MakeSps(row.sps);
        H264SpsResult viewer{};
        EXPECT_EQ(ParseH264SPS(sps.size(), sps.data(), viewer), row.viewerRate);
        H264SpsResult utility{};
        {
            UtilityHelpers chosen;
            EXPECT_EQ(ParseH264SPS(sps.size(), sps.data(), utility), row.utilityRate);
        }
        EXPECT_EQ(utility.frameRate, row.utilityRate);
        for (const H264SpsResult& r : {viewer, utility}) {
            EXPECT_EQ(r.width, row.width);
            EXPECT_EQ(r.height, row.height);
            EXPECT_EQ(r.resolutionCode, row.code);
        }
    }
    EXPECT_EQ(CurrentHelperVariant().spsRateWithoutVui, 30);
}

TEST(HelperVariant, UrlSplitterTakesBracketedHostsAndKeepsQueriesWhole) {
    struct Row {
        const char* url;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* path;
    };
    const Row rows[] = {
        {"http://[fe80::1:2]:8080/cgi-bin/snap?ch=1", "[fe80::1:2]", 8080, "", "", "/cgi-bin/snap?ch=1"},
        {"http://u:p@[::1]/", "[::1]", 80, "u", "p", "/"},
        {"http://cam", "cam", 80, "", "", "/"},
        // A time in the query changes neither host nor port.
        {"http://cam:81/play?at=10:20:30", "cam", 81, "", "", "/play?at=10:20:30"},
        // A '?' before the '@': no credentials come from the URL.
        {"http://cam/x?pw=a@b", "cam", 80, "", "", "/x?pw=a@b"},
    };
    UtilityHelpers chosen;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        char host[kUrlHostSize], user[kUrlUserSize], password[kUrlPasswordSize], path[kUrlPathSize];
        int port = -1;
        ASSERT_TRUE(ParseHttpURL(row.url, host, &port, user, password, path));
        EXPECT_STREQ(host, row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_STREQ(user, row.user);
        EXPECT_STREQ(password, row.password);
        EXPECT_STREQ(path, row.path);
    }
}

}  // namespace
