// HTTP and RTSP heads: the header table, the end of a head found however the
// bytes arrive, request and status lines, and header lines (case, blanks
// before the colon, LF-only lines, folded and malformed lines).
#include "base/HttpHead.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace base;

// Walks the whole id range and takes each name back to its id, as spelled in the table, in lower
// case and in upper case.
TEST(HttpHeaderTable, EveryNameFindsItsIdInAnyCase) {
    int named = 0;
    for (int id = 0; id < kHttpHeaderCount; ++id) {
        const char* name = HttpHeaderName(id);
        // The id range has gaps, and an id without a name yields null, which must not reach the
        // std::string constructor below.
        if (!name) continue;
        ++named;
        std::string bare(name);
        ASSERT_EQ(bare.back(), ':') << id;
        // The table stores names with the colon that follows them in a head, while the lookup
        // takes the bare name and refuses one with a colon.
        bare.pop_back();
        EXPECT_EQ(HttpHeaderIdOf(bare), id) << bare;
        std::string lower = bare, upper = bare;
        // std::tolower is undefined for negative values other than EOF, so the character goes
        // through unsigned char first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(HttpHeaderIdOf(lower), id) << lower;
        EXPECT_EQ(HttpHeaderIdOf(upper), id) << upper;
    }
    // Pins the number of named ids, so a name added or dropped must be matched here. It also shows
    // that the loop did not just skip gaps.
    EXPECT_EQ(named, 41);
    // Id 5 is one of the gaps. The two lines after it step just outside the range at either end,
    // where null is returned as well.
    EXPECT_EQ(HttpHeaderName(5), nullptr);
    EXPECT_EQ(HttpHeaderName(-1), nullptr);
    EXPECT_EQ(HttpHeaderName(kHttpHeaderCount), nullptr);
}

TEST(HttpHeaderTable, LookupRefusesNearMisses) {
    // Each name misses a known one narrowly: a colon or blank too many, a prefix added, the last
    // letter gone. The lookup has to compare the full name, since a match on a part would take
    // X-Content-Length for the real length.
    for (std::string_view name : {"Content-Length:", "X-Content-Length", "Content-Lengt", "Content-Length ", "",
                                  "C", "Session-Cookie", "Cache-Control-Extra-Long-Name-That-Is-Too-Long"})
        EXPECT_EQ(HttpHeaderIdOf(name), -1) << name;
    // Lookup ignores case, but the table keeps one spelling for writing, here all lower case with
    // the colon.
    EXPECT_EQ(HttpHeaderIdOf("X-SESSIONCOOKIE"), kHttpSessionCookie);
    EXPECT_STREQ(HttpHeaderName(kHttpSessionCookie), "x-sessioncookie:");
    EXPECT_STREQ(HttpHeaderName(kHttpCSeq), "CSeq:");
    EXPECT_EQ(HttpHeaderIdOf("rtp-info"), kHttpRtpInfo);
}

TEST(HttpHeaderTable, IdsKeepTheOrderHeadsAreWrittenIn) {
    // Answers of the wall server and requests of the engine list their
    // headers in id order; these are the orders their peers see.
    const int answer[] = {kHttpCacheControl, kHttpConnection,  kHttpPragma,
                          kHttpContentLength, kHttpContentType, kHttpAcceptRanges};
    // Comparing neighbours is enough, because "less than" carries along the list. It also rules
    // out two headers sharing an id.
    for (size_t i = 1; i < std::size(answer); ++i) EXPECT_LT(answer[i - 1], answer[i]);
    const int push[] = {kHttpCacheControl, kHttpConnection, kHttpPragma, kHttpContentType, kHttpSessionCookie,
                        kHttpAccessControlAllowOrigin};
    for (size_t i = 1; i < std::size(push); ++i) EXPECT_LT(push[i - 1], push[i]);
    const int request[] = {kHttpCacheControl, kHttpConnection, kHttpContentLength, kHttpContentType, kHttpAccept,
                           kHttpAcceptEncoding, kHttpAuthorization, kHttpHost, kHttpRange, kHttpUserAgent,
                           kHttpSessionCookie, kHttpIcyMetaData};
    for (size_t i = 1; i < std::size(request); ++i) EXPECT_LT(request[i - 1], request[i]);
}

// ---- the end of a head ------------------------------------------------------------

TEST(HttpHeadEnd, FoundOnceWhereverTheBytesAreSplit) {
    const std::string request =
        "POST /wall/api?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody";
    // The result counts the bytes up to and including the blank line, so it is also the offset of
    // the four-byte body.
    const size_t end = request.size() - 4;
    // The request uses CRLF throughout, so allowing bare LF must not move the end.
    for (bool bareLf : {false, true}) {
        for (size_t split = 0; split <= request.size(); ++split) {
            // Every first split is tried, while the second moves in steps of 7 to keep the number
            // of runs down. Starting at split makes the middle arrival empty, which must do no
            // harm.
            for (size_t second = split; second <= request.size(); second += 7) {
                // Three arrivals: [0, split), [split, second), the rest.
                size_t found = 0;
                size_t searched = 0;
                for (size_t filled : {split, second, request.size()}) {
                    // Each call sees the buffer from its start up to filled, not just the new
                    // bytes. That lets the search step back over a line break that was split
                    // between arrivals.
                    found = FindHeadEnd(request.data(), filled, searched, bareLf);
                    if (found) break;
                    // Moves on only after a miss, so searched is the length in which no end was
                    // found.
                    searched = filled;
                }
                ASSERT_EQ(found, end) << "split " << split << "/" << second;
            }
        }
    }
}

TEST(HttpHeadEnd, LineFormsTable) {
    struct Case {
        std::string_view head;
        bool bareLf;
        size_t expected;
    };
    // Zero means no end yet. In the first row the status line has 15 characters and its CRLF makes
    // 17, "A: b" brings 21 and two more CRLFs 25. With LF only it is 15 + 1 + 4 + 1 + 1 = 22, and
    // the mixed forms come to 24. The last row shows that a stray CR before a line break does not
    // hide the end.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", false, 25},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", true, 25},
        {"HTTP/1.1 200 OK\nA: b\n\nbody", true, 22},
        {"HTTP/1.1 200 OK\nA: b\n\nbody", false, 0},
        {"HTTP/1.1 200 OK\r\nA: b\n\r\nbody", true, 24},  // LF CR LF
        {"HTTP/1.1 200 OK\r\nA: b\r\n\nbody", true, 24},  // CR LF LF
        {"HTTP/1.1 200 OK\r\nA: b\r\n", true, 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r", false, 0},
        {"\r\n\r\n", false, 4},
        {"\n\n", true, 2},
        {"\n", true, 0},
        {"", true, 0},
        {"A\r\r\n\r\n", false, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindHeadEnd(c.head.data(), c.head.size(), 0, c.bareLf), c.expected) << c.head;
}

// ---- start lines -------------------------------------------------------------------

TEST(HttpRequestLine, AcceptsWellFormedLines) {
    // Method and target are views into the line that was parsed. String literals last for the
    // whole run, so they can be compared after the call.
    std::string_view method, target;
    int major = -1, minor = -1;
    ASSERT_TRUE(ParseRequestLine("GET /wall/screen?id=1&x=%20 HTTP/1.1", method, target, major, minor));
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(target, "/wall/screen?id=1&x=%20");
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    // A method may hold any token character, here a hyphen, and the target need not start with a
    // slash.
    ASSERT_TRUE(ParseRequestLine("M-SEARCH * HTTP/1.0", method, target, major, minor));
    EXPECT_EQ(method, "M-SEARCH");
    EXPECT_EQ(target, "*");
    EXPECT_EQ(minor, 0);
    // The longest method that is accepted; the refusal test below uses one character more, so the
    // limit is pinned from both sides.
    const std::string longest(kMaxMethodLength, 'A');
    // The joined line is a temporary that is gone after this statement, so only the result is
    // checked and the views are not read.
    EXPECT_TRUE(ParseRequestLine(longest + " / HTTP/1.1", method, target, major, minor));
    EXPECT_TRUE(ParseRequestLine("GET /\xC3\xA4 HTTP/1.1", method, target, major, minor));  // raw UTF-8 target
}

TEST(HttpRequestLine, RefusesMalformedLines) {
    const std::string tooLong(kMaxMethodLength + 1, 'A');
    // The rows are std::string because two of them hold a NUL, which a plain literal would end at.
    // Their lengths count it: "GET /a", NUL, "b HTTP/1.1" is 6 + 1 + 10 = 17.
    const std::string bad[] = {
        "GET /",                        // no version (HTTP/0.9)
        "GET / ",                       // empty version
        "GET",                          //
        "",                             //
        " GET / HTTP/1.1",              // leading blank
        "GET  / HTTP/1.1",              // two blanks
        "GET / HTTP/1.1 ",              // trailing blank
        "GET\t/ HTTP/1.1",              // tab
        "GET /\ta HTTP/1.1",            //
        std::string("GET /a\0b HTTP/1.1", 17),  // NUL in the target
        std::string("GET / HTTP/1.1\0", 15),    // NUL after the version
        "GET /a\x01 HTTP/1.1",          // control byte
        "GET /a\x7F HTTP/1.1",          // DEL
        "GET /a\r HTTP/1.1",            //
        "GET / HTTP/1.1\r",             //
        "G(T / HTTP/1.1",               // method is no token
        tooLong + " / HTTP/1.1",        //
        "GET / http/1.1",               // the protocol name is case-sensitive
        "GET / HTTP/1",                 //
        "GET / HTTP/1.",                //
        "GET / HTTP/.1",                //
        "GET / HTTP/1.1x",              //
        "GET / HTTP/123.1",             //
        "GET / HTTP/1.1.1",             //
        "GET / RTSP/1.0",               // not an HTTP request
        "GET  HTTP/1.1",                // no target
    };
    for (const std::string& line : bad) {
        std::string_view method, target;
        int major = 0, minor = 0;
        EXPECT_FALSE(ParseRequestLine(line, method, target, major, minor)) << "'" << line << "'";
    }
}

TEST(HttpStatusLine, HttpAndRtspTable) {
    struct Case {
        std::string_view line;
        std::string_view protocol;
        bool ok;
        // The defaults let refused rows stop after the flag, as their numbers are not compared.
        int major = 0, minor = 0, status = 0;
        std::string_view reason = {};
    };
    // The status needs exactly three digits and a value from 100, so 099 and 1000 both fail. The
    // blank after it is required even when the reason is empty. A reason may hold a tab but no
    // other control byte shown here, and the protocol must be the one asked for, in upper case.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "HTTP", true, 1, 1, 200, "OK"},
        {"HTTP/1.0 401 Unauthorized", "HTTP", true, 1, 0, 401, "Unauthorized"},
        {"RTSP/1.0 200 OK", "RTSP", true, 1, 0, 200, "OK"},
        {"RTSP/1.0 454 Session Not Found", "RTSP", true, 1, 0, 454, "Session Not Found"},
        {"HTTP/1.1 204 ", "HTTP", true, 1, 1, 204, ""},  // empty reason
        {"HTTP/1.1 200 O\tK", "HTTP", true, 1, 1, 200, "O\tK"},
        {"HTTP/10.10 999 x", "HTTP", true, 10, 10, 999, "x"},
        {"RTSP/1.0 200 OK", "HTTP", false},
        {"HTTP/1.1 200 OK", "RTSP", false},
        {"HTTP/1.1 200", "HTTP", false},  // no blank after the status
        {"HTTX/1.1 200 OK", "HTTP", false},
        {"HTTP/1.1 2x0 OK", "HTTP", false},
        {"HTTP/11 200 OK", "HTTP", false},
        {"HTTP/1.1 099 OK", "HTTP", false},
        {"HTTP/1.1 1000 OK", "HTTP", false},
        {"HTTP/1.1  200 OK", "HTTP", false},
        {"HTTP/1.1", "HTTP", false},
        {"http/1.1 200 OK", "HTTP", false},
        {"HTTP/1.1 200 O\x01K", "HTTP", false},
        {"HTTP/1.1 200 OK\r", "HTTP", false},
        {"", "HTTP", false},
    };
    for (const Case& c : cases) {
        int major = -1, minor = -1, status = -1;
        // A value no row expects, so a parser that left the reason alone would fail, even in the
        // row where the reason is empty.
        std::string_view reason = "unchanged";
        EXPECT_EQ(ParseStatusLine(c.line, c.protocol, major, minor, status, reason), c.ok) << c.line;
        // What the outputs hold after a refusal is left open here.
        if (!c.ok) continue;
        EXPECT_EQ(major, c.major) << c.line;
        EXPECT_EQ(minor, c.minor) << c.line;
        EXPECT_EQ(status, c.status) << c.line;
        EXPECT_EQ(reason, c.reason) << c.line;
    }
}

TEST(HttpStartLine, SplitFirstLine) {
    std::string_view line, rest;
    // The line comes back without its line break, and rest begins right after it.
    ASSERT_TRUE(SplitFirstLine("GET / HTTP/1.1\r\nHost: a\r\n", false, line, rest));
    EXPECT_EQ(line, "GET / HTTP/1.1");
    EXPECT_EQ(rest, "Host: a\r\n");
    // In strict mode an LF ends no line, and with no CRLF in the text there is no first line at
    // all.
    EXPECT_FALSE(SplitFirstLine("GET / HTTP/1.1\nHost: a\n", false, line, rest));
    ASSERT_TRUE(SplitFirstLine("GET / HTTP/1.1\nHost: a\n", true, line, rest));
    EXPECT_EQ(line, "GET / HTTP/1.1");
    // A line still lacking its end is refused even in lenient mode, because more of it may be on
    // the way.
    EXPECT_FALSE(SplitFirstLine("GET / HTTP/1.1", true, line, rest));
}

// ---- header lines --------------------------------------------------------------------

std::vector<HeaderLine> AllLines(std::string_view block, bool bareLf = true) {
    // The collected lines are views into block, so the caller has to keep that text alive while it
    // reads them.
    std::vector<HeaderLine> out;
    HeaderLines lines(block, bareLf);
    HeaderLine line;
    while (lines.Next(line)) out.push_back(line);
    return out;
}

TEST(HttpHeaderLines, NamesInAnyCaseValuesTrimmed) {
    // The first colon splits a line, so "X-Other: a: b" keeps "a: b" as its value. An empty value
    // still makes a field, an unknown name gets id -1, and the blank line ends the walk without
    // being reported.
    auto lines = AllLines("content-length:  20 \r\nCONTENT-TYPE:\ttext/plain\r\nX-Other: a: b\r\nEmpty:\r\n\r\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].kind, HeaderLine::kField);
    EXPECT_EQ(lines[0].id, kHttpContentLength);
    EXPECT_EQ(lines[0].name, "content-length");
    EXPECT_EQ(lines[0].value, "20");
    EXPECT_EQ(lines[1].id, kHttpContentType);
    EXPECT_EQ(lines[1].value, "text/plain");
    EXPECT_EQ(lines[2].id, -1);
    EXPECT_EQ(lines[2].name, "X-Other");
    EXPECT_EQ(lines[2].value, "a: b");
    EXPECT_EQ(lines[3].kind, HeaderLine::kField);
    EXPECT_EQ(lines[3].value, "");
}

TEST(HttpHeaderLines, MalformedAndFoldedLinesAreReported) {
    struct Case {
        std::string_view line;
        HeaderLine::Kind kind;
    };
    // The literal in the last row is split in two because a hex escape takes every hex digit that
    // follows: "\x01b" would be the single byte 0x1B.
    const Case cases[] = {
        {"Content-Length : 5", HeaderLine::kMalformed},  // blank before the colon
        {"Content-Length\t: 5", HeaderLine::kMalformed},
        {"No colon here", HeaderLine::kMalformed},
        {": no name", HeaderLine::kMalformed},
        {"Na(me: x", HeaderLine::kMalformed},
        {" folded value", HeaderLine::kContinuation},
        {"\tfolded", HeaderLine::kContinuation},
        {"Host: a\rb", HeaderLine::kMalformed},  // a bare CR inside
        {"Host: a\x01" "b", HeaderLine::kField},  // other control bytes are the caller's to judge
    };
    for (const Case& c : cases) {
        // Held in a named string because the lines returned are views into it. The good Host line
        // behind each case shows whether the walk goes on.
        std::string block = std::string(c.line) + "\r\nHost: h\r\n";
        auto lines = AllLines(block);
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0].kind, c.kind) << c.line;
        EXPECT_EQ(lines[0].line, c.line);
        // Iteration goes on after a bad line.
        EXPECT_EQ(lines[1].id, kHttpHost);
        EXPECT_EQ(lines[1].value, "h");
    }
    // The length of 8 keeps the NUL in the string. Unlike the 0x01 byte above, a NUL makes the
    // line malformed.
    std::string nul("A: b\0c\r\n", 8);
    auto lines = AllLines(nul);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, HeaderLine::kMalformed);
}

TEST(HttpHeaderLines, LfOnlyLinesWhenAllowed) {
    auto lenient = AllLines("A: 1\nB: 2\r\n\nC: 3\n", true);
    // The lone LF after B counts as the blank line that ends the headers, so C is not reached.
    ASSERT_EQ(lenient.size(), 2u);
    EXPECT_EQ(lenient[1].value, "2");
    // Without bare LF an LF cannot end a line, and the line holding it is refused
    // rather than read as one header with a line break in its value.
    auto strict = AllLines("A: 1\nB: 2\r\nC: 3\r\n\r\n", false);
    // Two again, but for another reason: "A: 1\nB: 2" runs on to the first CRLF as one malformed
    // line, and C is the second.
    ASSERT_EQ(strict.size(), 2u);
    EXPECT_EQ(strict[0].kind, HeaderLine::kMalformed);
    EXPECT_EQ(strict[1].name, "C");
}

TEST(HttpHeaderLines, NamesOnlyAtLineStartsAndRemainder) {
    // The name of a header appears inside the value of another, and a header-like line stands in
    // the body. Neither may be taken for a header.
    HeaderLines lines("X-Note: Content-Length: 99\r\nContent-Length: 4\r\n\r\nbody\r\nHost: no\r\n");
    HeaderLine line;
    int length = 0;
    std::string_view value;
    while (lines.Next(line))
        if (line.id == kHttpContentLength) {
            ++length;
            value = line.value;
        }
    EXPECT_EQ(length, 1);
    EXPECT_EQ(value, "4");
    // The remainder starts just after the blank line, so it is the body byte for byte.
    EXPECT_EQ(lines.Remainder(), "body\r\nHost: no\r\n");
    EXPECT_FALSE(lines.Next(line));  // stays at the end

    // A last line without a line break is still handed out, unlike a first line, which
    // SplitFirstLine refuses in that state.
    auto unterminated = AllLines("A: 1\r\nB: 2");
    ASSERT_EQ(unterminated.size(), 2u);
    EXPECT_EQ(unterminated[1].value, "2");
}

TEST(HttpHeaderLines, FindHeaderValue) {
    std::string_view value;
    // The name is given without its colon and matched in any case.
    ASSERT_TRUE(FindHeaderValue("Content-type: image/jpeg\r\nContent-length: 12\r\n\r\n", "Content-Length", value));
    EXPECT_EQ(value, "12");
    // The whole name has to match; the end of a longer one is not enough.
    EXPECT_FALSE(FindHeaderValue("X-Content-Length: 12\r\n\r\n", "Content-Length", value));
    EXPECT_FALSE(FindHeaderValue("\r\nContent-Length: 12\r\n", "Content-Length", value));  // after the blank line
}

// A whole request read the way the wall server reads one: arrivals of any
// size, the head found, the start line and the headers parsed.
TEST(HttpHead, RequestParsedFromAnySplit) {
    const std::string request =
        "POST /wall/api HTTP/1.1\r\nhost: wall\r\nCONTENT-LENGTH: 4\r\nConnection: keep-alive, Upgrade\r\n\r\nbody";
    // Starts at 1 and stops before the full size, so both arrivals hold at least one byte.
    for (size_t split = 1; split < request.size(); ++split) {
        size_t end = FindHeadEnd(request.data(), split, 0, false);
        // Needed only when the first arrival stopped short of the blank line. Passing split avoids
        // searching all of the first part again.
        if (!end) end = FindHeadEnd(request.data(), request.size(), split, false);
        ASSERT_EQ(end, request.size() - 4);
        // Cut after the blank line, so the header walk meets its proper end and the body stays out
        // of reach.
        std::string_view head(request.data(), end);
        std::string_view line, rest;
        ASSERT_TRUE(SplitFirstLine(head, false, line, rest));
        std::string_view method, target;
        int major, minor;
        ASSERT_TRUE(ParseRequestLine(line, method, target, major, minor));
        EXPECT_EQ(method, "POST");
        HeaderLines lines(rest, false);
        HeaderLine header;
        int seen = 0;
        while (lines.Next(header)) {
            ASSERT_EQ(header.kind, HeaderLine::kField);
            if (header.id == kHttpContentLength) {
                EXPECT_EQ(header.value, "4");
            }
            if (header.id == kHttpHost) {
                EXPECT_EQ(header.value, "wall");
            }
            ++seen;
        }
        // Shows that the checks inside the loop were really reached; with no headers read they
        // would pass unnoticed.
        EXPECT_EQ(seen, 3);
        // Empty because the head was cut at the end of the blank line, leaving nothing behind it.
        EXPECT_EQ(lines.Remainder(), "");
    }
}

}  // namespace
