// Request reading: the request line, header matching, framing errors,
// pipelined requests, the header-block limit, and content types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/Service/HTTPService.h"
#include "server/Session/HttpRequest.h"

using namespace wall;

namespace {

// The cases feed request text to two layers and check what comes out. Parse hands a whole header
// block, without its closing blank line, to ParseHeaderBlock, which fills a Request. RequestReader
// instead takes raw bytes through Append, or written straight into FreeSpace, and its Parse
// reports whether a request is complete, still short, bad or too large. A complete request is read
// through Current, and ResetRequest comes before the next one is parsed. The last test maps paths
// to content types and needs no request.
bool Parse(const std::string& block, http::Request& r) { return http::ParseHeaderBlock(block.data(), block.size(), r); }

// The target splits at its first question mark, and the query keeps that mark: "/x?y?z" gives the
// path "/x" and the query "?y?z".
struct LineCase {
    const char* line;
    const char* method;
    const char* target;
    const char* path;
    const char* query;  // null: none
    int major, minor;
};

TEST(HttpRequest, RequestLine) {
    const LineCase cases[] = {
        {"GET /a?b=1 HTTP/1.1", "GET", "/a?b=1", "/a", "?b=1", 1, 1},
        {"GET /index.html HTTP/1.0", "GET", "/index.html", "/index.html", nullptr, 1, 0},
        {"POST /x?y?z HTTP/1.1", "POST", "/x?y?z", "/x", "?y?z", 1, 1},
    };
    // One Request serves all rows, so each parse must clear what the last one left: the second row
    // has no query and would fail if "?b=1" from the first survived.
    auto r = std::make_unique<http::Request>();
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(std::string(c.line) + "\r\nHost: h\r\n", *r)) << c.line;
        EXPECT_STREQ(r->method, c.method) << c.line;
        ASSERT_TRUE(r->target) << c.line;
        EXPECT_STREQ(r->target, c.target);
        EXPECT_STREQ(r->path, c.path);
        if (c.query) {
            ASSERT_TRUE(r->query);
            EXPECT_STREQ(r->query, c.query);
        } else {
            EXPECT_EQ(r->query, nullptr);
        }
        EXPECT_EQ(r->major, c.major);
        EXPECT_EQ(r->minor, c.minor);
    }
}

// A request line that does not parse is refused whole: no version, extra
// blanks, a control byte (a NUL that would cut the path short), an over-long
// method.
TEST(HttpRequest, MalformedRequestLinesAreRefused) {
    // The row with a NUL gives its length, 30, because a string built from the bare literal would
    // stop at the NUL after 15 characters and be refused merely for lacking a version. The empty
    // row makes a block that opens with CRLF, which is refused here although RequestReader skips
    // such lines.
    const std::string cases[] = {
        "GET /novers ",
        "GET /",
        "GET  / HTTP/1.1",
        "GET / HTTP/1.1 ",
        std::string("GET /index.html\0/../x HTTP/1.1", 30),
        "GET /a\tb HTTP/1.1",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG / HTTP/1.1",
        "GET / FTP/1.1",
        "",
    };
    auto r = std::make_unique<http::Request>();
    for (const auto& line : cases) EXPECT_FALSE(Parse(line + "\r\nHost: h\r\n", *r)) << line;
}

// The reader answers a bad first line or a bare LF at once, without waiting
// for a header block that would never end.
TEST(RequestReader, BadFirstLineOrBareLfIsBadBeforeTheBlockEnds) {
    // None of these texts contains CRLF CRLF, so a reader that only looked for the end of the
    // block would answer Incomplete. The last length, 32, is the 30 bytes of the line with its
    // NUL, plus CRLF.
    const std::string cases[] = {
        "GET /\r\n",
        "GET / HTTP/1.1\nHost: a\n\n",
        "GET / HTTP/1.1\r\nHost: a\n",
        std::string("GET /index.html\0/../x HTTP/1.1\r\n", 32),
    };
    for (const auto& text : cases) {
        http::RequestReader reader(4096);
        ASSERT_EQ(reader.Append(text.data(), text.size()), text.size());
        EXPECT_EQ(reader.Parse(), http::ParseStatus::Bad) << text;
    }
    // Empty lines before the request line are skipped.
    http::RequestReader reader(4096);
    const std::string lead = "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(reader.Append(lead.data(), lead.size()), lead.size());
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().method, "GET");
}

TEST(HttpRequest, HeaderNamesIgnoreCaseAndCountOnlyAtLineStart) {
    auto r = std::make_unique<http::Request>();
    // The name is matched without regard to case, while the value comes back as sent, without the
    // blank after the colon.
    ASSERT_TRUE(Parse("GET / HTTP/1.1\r\ncontent-length: 12\r\nAUTHORIZATION: Basic x\r\n", *r));
    EXPECT_TRUE(r->hasContentLength);
    EXPECT_EQ(r->contentLength, 12u);
    EXPECT_EQ(r->Header(base::kHttpAuthorization), "Basic x");

    // Two near misses: a header name inside another header's value, and one that is only the tail
    // of a longer name. The Request still held a length of 12 from the parse above, so
    // hasContentLength must also be reset.
    ASSERT_TRUE(Parse("GET / HTTP/1.1\r\nX-Note: Content-Length: 99\r\nProxy-Authorization: Basic y\r\n", *r));
    EXPECT_FALSE(r->hasContentLength);
    EXPECT_TRUE(r->Header(base::kHttpContentLength).empty());
    EXPECT_TRUE(r->Header(base::kHttpAuthorization).empty());

    // For a repeated Host the first value wins; repeated lengths are held to a stricter rule in
    // FramingErrors.
    ASSERT_TRUE(Parse("GET / HTTP/1.1\r\nHost: first\r\nHost: second\r\n", *r));
    EXPECT_EQ(r->Header(base::kHttpHost), "first");
}

TEST(HttpRequest, FramingErrors) {
    auto r = std::make_unique<http::Request>();
    // Two lengths that differ leave the end of the body ambiguous, so the block is refused; the
    // same length given twice is accepted.
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 6\r\n", *r));
    EXPECT_TRUE(Parse("POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n", *r));
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nContent-Length: -1\r\n", *r));
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nContent-Length: 1e3\r\n", *r));
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nContent-Length : 5\r\n", *r));
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nNo colon here\r\n", *r));
    // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the number must be
    // refused rather than wrapped to a smaller length.
    EXPECT_FALSE(Parse("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n", *r));
}

struct CloseCase {
    const char* block;
    bool close;
};

TEST(HttpRequest, WhenThePeerWantsTheConnectionClosed) {
    // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to keep alive.
    // Where a list names both, close wins, whatever its case.
    const CloseCase cases[] = {
        {"GET / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: close\r\n", true},
        {"GET / HTTP/1.1\r\nconnection: Keep-Alive, Close\r\n", true},
        {"GET / HTTP/1.0\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n", false},
    };
    auto r = std::make_unique<http::Request>();
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(c.block, *r));
        EXPECT_EQ(r->WantsClose(), c.close) << c.block;
    }
}

TEST(RequestReader, KeepsPipelinedRequestsInOrder) {
    http::RequestReader reader(4096);
    // The third request breaks off at "/thr", so after two complete requests the reader must
    // report Incomplete and keep those bytes for the "ee" that follows.
    std::string two = "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\nGET /thr";
    ASSERT_EQ(reader.Append(two.data(), two.size()), two.size());
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().path, "/one");
    reader.ResetRequest();
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().path, "/two");
    reader.ResetRequest();
    EXPECT_EQ(reader.Parse(), http::ParseStatus::Incomplete);
    std::string rest = "ee HTTP/1.1\r\n\r\n";
    ASSERT_EQ(reader.Append(rest.data(), rest.size()), rest.size());
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().path, "/three");
}

TEST(RequestReader, ConsumingWhileAReceiveIsPendingKeepsItsPlace) {
    http::RequestReader reader(4096);
    std::string first = "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\nGET /th";
    ASSERT_EQ(reader.Append(first.data(), first.size()), first.size());
    // A receive starts; meanwhile the held requests are answered.
    uint8_t* landing = reader.FreeSpace();
    // From here until OnReceived the reader may not shift its held bytes: the landing address was
    // handed out already, and "ree" must end up directly behind "GET /th".
    reader.SetReceiving(true);
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    reader.ResetRequest();
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().path, "/two");
    reader.ResetRequest();
    std::string rest = "ree HTTP/1.1\r\n\r\n";
    // The copy plays the part of the receive: bytes arrive at the address taken earlier, and
    // OnReceived then tells the reader how many.
    std::memcpy(landing, rest.data(), rest.size());
    reader.OnReceived(rest.size());
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().path, "/three");
    // Filled no longer counts the bytes of a completed request, even before ResetRequest.
    EXPECT_EQ(reader.Filled(), 0u);
}

TEST(RequestReader, EveryByteSeparately) {
    std::string request = "GET /split?q=1 HTTP/1.1\r\nHost: a\r\nUser-Agent: t\r\n\r\n";
    http::RequestReader reader(4096);
    // Parse runs before each byte is added, so it sees every prefix from the empty one to the
    // request short of its final LF, and none may count as complete or bad.
    for (size_t i = 0; i < request.size(); ++i) {
        EXPECT_EQ(reader.Parse(), http::ParseStatus::Incomplete) << i;
        ASSERT_EQ(reader.Append(&request[i], 1), 1u);
    }
    ASSERT_EQ(reader.Parse(), http::ParseStatus::Complete);
    EXPECT_STREQ(reader.Current().query, "?q=1");
    EXPECT_EQ(reader.Current().Header(base::kHttpUserAgent), "t");
    EXPECT_EQ(reader.Filled(), 0u);
}

TEST(RequestReader, HeaderBlockOver64KiBIsTooLarge) {
    http::RequestReader reader;
    // The text is 24 bytes longer than the limit and has no end. Append still takes it all, so the
    // refusal comes from Parse and not from a full buffer.
    std::string big = "GET / HTTP/1.1\r\nX-Fill: " + std::string(http::kMaxHeaderBlock, 'a');
    ASSERT_EQ(reader.Append(big.data(), big.size()), big.size());
    EXPECT_EQ(reader.Parse(), http::ParseStatus::TooLarge);

    http::RequestReader fits;
    // With its line, header name and closing CRLFs this block is 60028 bytes, below the 65536 of
    // the limit.
    std::string ok = "GET / HTTP/1.1\r\nX-Fill: " + std::string(60000, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.Append(ok.data(), ok.size()), ok.size());
    EXPECT_EQ(fits.Parse(), http::ParseStatus::Complete);
}

struct MimeCase {
    const char* path;
    const char* type;  // null: none
};

TEST(StaticFiles, MimeTypeByExtension) {
    // Extensions match in either case. A known extension may map to the generic binary type, as
    // json does, which differs from null for an unknown, missing or overlong one. The dot in
    // "/dir.d/file" belongs to a folder and gives no extension.
    const MimeCase cases[] = {
        {"/index.html", "text/html"}, {"/a.HTM", "text/html"},      {"/pic.JPG", "image/jpeg"},
        {"/x.css", "text/css"},       {"/app.js", "application/x-javascript"},
        {"/d.json", "application/octet-stream"},                    {"/v.mp2v", "video/mpeg-2"},
        {"/s.mpega", "audio/x-mpeg"}, {"/readme", nullptr},         {"/x.unknown", nullptr},
        {"/dir.d/file", nullptr},     {"/a.toolongext", nullptr},   {"/t.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        const char* type = CHTTPService::MimeTypeForPath(c.path);
        if (c.type) {
            ASSERT_TRUE(type) << c.path;
            EXPECT_STREQ(type, c.type) << c.path;
        } else {
            EXPECT_EQ(type, nullptr) << c.path;
        }
    }
}

}  // namespace
