// The one URL splitter: where the authority ends, which '@' and ':' count,
// bracketed IPv6 hosts, ports and missing paths.
#include <gtest/gtest.h>

#include <string>

#include "base/Url.h"

namespace {

TEST(SplitUrl, CutsEveryForm) {
    // The defaults let a refused row stop after ok, and they match what a URL without those parts
    // must give.
    struct Row {
        const char* url;
        bool ok;
        bool hasUserInfo = false;
        const char* user = "";
        bool hasPassword = false;
        const char* password = "";
        const char* host = "";
        bool hasPort = false;
        // The port stays text and is not checked: "cam:abc" is split successfully, and "cam:"
        // gives a port that is present but empty. Whoever needs a number has to parse it and
        // handle both.
        const char* port = "";
        // Holds everything from the first '/', '?' or '#' on, so it may be empty or start without
        // a slash.
        const char* path = "";
    };
    // Inside the user information the first ':' divides, so "u:p:q" is user "u" with password
    // "p:q". Outside brackets a host may be followed by just one ':', which is why a bare
    // "fe80::1" is refused. An empty host is accepted, so the caller has to check for it.
    const Row rows[] = {
        {"http://cam", true, false, "", false, "", "cam", false, "", ""},
        {"http://u:p@cam:8080/cgi-bin/snap?x=1:2", true, true, "u", true, "p", "cam", true, "8080",
         "/cgi-bin/snap?x=1:2"},
        // An '@' in the path or query is never credentials: the host stays cam.
        {"http://cam/a@evil/", true, false, "", false, "", "cam", false, "", "/a@evil/"},
        {"http://cam?mail=a@evil/", true, false, "", false, "", "cam", false, "", "?mail=a@evil/"},
        {"http://cam#x@evil/", true, false, "", false, "", "cam", false, "", "#x@evil/"},
        {"http://u:p@cam/a@evil:99/", true, true, "u", true, "p", "cam", false, "", "/a@evil:99/"},
        // The user information runs to the last '@' of the authority.
        {"http://a:b@c@cam/x", true, true, "a", true, "b@c", "cam", false, "", "/x"},
        {"http://u:p:q@h/x", true, true, "u", true, "p:q", "h", false, "", "/x"},
        {"http://admin@cam", true, true, "admin", false, "", "cam", false, "", ""},
        {"http://:@cam/", true, true, "", true, "", "cam", false, "", "/"},
        // IPv6 literals keep their brackets; the port follows the ']'.
        {"http://[::1]:8081/a", true, false, "", false, "", "[::1]", true, "8081", "/a"},
        {"http://u:p@[fe80::1%25eth0]/", true, true, "u", true, "p", "[fe80::1%25eth0]", false, "", "/"},
        {"http://[::1]", true, false, "", false, "", "[::1]", false, "", ""},
        {"http://[::1]:/", true, false, "", false, "", "[::1]", true, "", "/"},
        {"http://cam:/", true, false, "", false, "", "cam", true, "", "/"},
        {"http://cam:abc/", true, false, "", false, "", "cam", true, "abc", "/"},
        {"http://", true, false, "", false, "", "", false, "", ""},
        {"rtsp://cam:554/live", true, false, "", false, "", "cam", true, "554", "/live"},
        // Refused.
        {"HTTP://cam/", false},
        {"ftp://cam/", false},
        {"http:/cam", false},
        {"http://[::1/", false},
        {"http://[::1]x/", false},
        {"http://fe80::1/", false},
        {"http://cam:80:90/", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        std::string_view url(row.url);
        std::string_view scheme = url.substr(0, 7) == "rtsp://" ? "rtsp://" : "http://";
        // New for each row, so no part of an earlier URL can make a later row pass.
        base::UrlParts parts;
        ASSERT_EQ(base::SplitUrl(url, scheme, parts), row.ok);
        // After a refusal the parts are not looked at; nothing here promises what they hold then.
        if (!row.ok) continue;
        EXPECT_EQ(parts.hasUserInfo, row.hasUserInfo);
        EXPECT_EQ(parts.user, row.user);
        EXPECT_EQ(parts.hasPassword, row.hasPassword);
        EXPECT_EQ(parts.password, row.password);
        EXPECT_EQ(parts.host, row.host);
        EXPECT_EQ(parts.hasPort, row.hasPort);
        EXPECT_EQ(parts.port, row.port);
        EXPECT_EQ(parts.path, row.path);
    }
}

// Takes the path as SplitUrl leaves it and puts a '/' in front where it is missing. A query or
// fragment is kept, so "#f" becomes "/#f".
TEST(SplitUrl, RequestTargetAlwaysStartsWithASlash) {
    EXPECT_EQ(base::RequestTarget(""), "/");
    EXPECT_EQ(base::RequestTarget("?a=1"), "/?a=1");
    EXPECT_EQ(base::RequestTarget("#f"), "/#f");
    EXPECT_EQ(base::RequestTarget("/x?y"), "/x?y");
}

}  // namespace
