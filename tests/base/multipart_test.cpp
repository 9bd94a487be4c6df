// Multipart: the boundary parameter of a Content-Type in its token and
// quoted forms, and the delimiter search over a stream, with and without
// the dashes some cameras put into the boundary.
#include "base/Multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace base;

// Each row gives a whole Content-Type value and the boundary expected from it, or nullopt where
// none may be reported.
TEST(MultipartBoundary, Table) {
    // The limit is inclusive: a boundary of exactly kMaxBoundary characters is returned whole,
    // while one more gives nullopt in both the token and the quoted form instead of a shortened
    // value.
    const std::string longest(kMaxBoundary, 'b');
    const std::string tooLong(kMaxBoundary + 1, 'b');
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
    // The parameter name is matched without case but its value keeps its case. A ';' inside quotes
    // does not end a parameter, so the "a;boundary=fake" row must skip the quoted name and go on
    // to "real". Of two boundaries the first counts, and an empty value or an unclosed quote
    // counts as none.
    const Case cases[] = {
        {"multipart/x-mixed-replace; boundary=myboundary", "myboundary"},
        {"multipart/x-mixed-replace;boundary=myboundary", "myboundary"},
        {"multipart/x-mixed-replace; BOUNDARY=MyBoundary", "MyBoundary"},
        {"multipart/x-mixed-replace; boundary = spaced ", "spaced"},
        {"multipart/x-mixed-replace; boundary=\"quoted\"", "quoted"},
        {"multipart/x-mixed-replace; boundary=\"with; semicolon\"; x=y", "with; semicolon"},
        {"multipart/x-mixed-replace; boundary=--myboundary", "--myboundary"},
        {"multipart/form-data; charset=utf-8; boundary=abc; other=1", "abc"},
        {"multipart/form-data; xboundary=no; boundary=yes", "yes"},
        {"multipart/form-data; name=\"a;boundary=fake\"; boundary=real", "real"},
        {"multipart/form-data; boundary=first; boundary=second", "first"},
        {"multipart/form-data; boundary=" + longest, longest},
        {"multipart/form-data; boundary=" + tooLong, std::nullopt},
        {"multipart/form-data; boundary=\"" + tooLong + "\"", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"open", std::nullopt},
        {"multipart/form-data; boundary", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data boundary=abc", std::nullopt},  // not a parameter
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::string_view> got = MultipartBoundary(c.contentType);
        // A wrong presence ends the whole test, because the dereference below needs both optionals
        // filled; a wrong value is reported and the loop goes on.
        ASSERT_EQ(got.has_value(), c.boundary.has_value()) << c.contentType;
        if (got) {
            EXPECT_EQ(*got, *c.boundary) << c.contentType;
        }
    }
}

// The result is the length of the delimiter at the start of the text, and 0 means there is none.
TEST(MultipartDelimiter, AtTheStart) {
    EXPECT_EQ(MultipartDelimiterAt("--myboundary\r\n", "myboundary"), 12u);
    // The two closing dashes are not counted: 2 + 10 = 12 as for an ordinary delimiter, so a
    // caller finds them right behind the returned length.
    EXPECT_EQ(MultipartDelimiterAt("--myboundary--\r\n", "myboundary"), 12u);
    // A boundary announced with its dashes is found with or without two more.
    EXPECT_EQ(MultipartDelimiterAt("--myboundary\r\n", "--myboundary"), 12u);
    // Two added dashes and the 12 characters of the announced boundary make 14.
    EXPECT_EQ(MultipartDelimiterAt("----myboundary\r\n", "--myboundary"), 14u);
    // A delimiter cut short by one byte is no match yet.
    EXPECT_EQ(MultipartDelimiterAt("--myboundar", "myboundary"), 0u);
    EXPECT_EQ(MultipartDelimiterAt("myboundary", "myboundary"), 0u);
    // With an empty boundary any text starting with "--" would match, so it has to give 0.
    EXPECT_EQ(MultipartDelimiterAt("--x", ""), 0u);
}

TEST(MultipartDelimiter, FoundOnlyAfterALineBreak) {
    const std::string stream =
        "--b\r\nContent-Type: image/jpeg\r\n\r\nJPEG--b bytes\r\n--c\r\n--b\r\nContent-Type: image/jpeg";
    // This is offset 51, the CR of the line break and not the first dash. The "--b" inside the
    // JPEG bytes has no line break before it, and "--c" is another boundary, so both are passed
    // over.
    const size_t first = stream.find("\r\n--b\r\n");
    EXPECT_EQ(FindMultipartDelimiter(stream, "b"), first);
    // From offset 52 just the LF is left before the dashes, which is not enough for a match.
    EXPECT_EQ(FindMultipartDelimiter(stream, "b", first + 1), std::string_view::npos);
    EXPECT_EQ(FindMultipartDelimiter(stream, "--b"), first);
    // Incomplete: the delimiter has not fully arrived.
    EXPECT_EQ(FindMultipartDelimiter("data\r\n--bound", "boundary"), std::string_view::npos);
    // The 4 is the length of "data". No line end is needed behind the boundary.
    EXPECT_EQ(FindMultipartDelimiter("data\r\n--boundary", "boundary"), 4u);
    EXPECT_EQ(FindMultipartDelimiter("data\r", "boundary"), std::string_view::npos);
    EXPECT_EQ(FindMultipartDelimiter("\r\n--b", ""), std::string_view::npos);
}

TEST(MultipartPartHead, FieldsTable) {
    struct Case {
        std::string lines;
        bool hasType;
        std::string type;
        // Presence and value are kept apart: a Content-Length that is negative, has trailing
        // letters or exceeds the bound still sets hasLength but leaves length empty, so a bad
        // length can be told from a missing one.
        bool hasLength;
        std::optional<uint64_t> length;
    } cases[] = {
        {"Content-Type: image/jpeg\r\nContent-Length: 123\r\n\r\n", true, "image/jpeg", true, 123},
        {"content-length:7\r\ncontent-type:  text/plain \r\n\r\n", true, "text/plain", true, 7},
        {"X-Other: 1\r\n\r\n", false, "", false, std::nullopt},
        {"Content-Length: 1001\r\n\r\n", false, "", true, std::nullopt},  // above the bound
        {"Content-Length: 1000\r\n\r\n", false, "", true, 1000},
        {"Content-Length: -5\r\n\r\n", false, "", true, std::nullopt},
        {"Content-Length: 12abc\r\n\r\n", false, "", true, std::nullopt},
        {"", false, "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        // The bound of 1000 is inclusive: 1000 is read, 1001 is not.
        const MultipartPartHead head = ReadMultipartPartHead(c.lines, 1000);
        EXPECT_EQ(head.hasType, c.hasType) << c.lines;
        EXPECT_EQ(head.type, c.type) << c.lines;
        EXPECT_EQ(head.hasLength, c.hasLength) << c.lines;
        EXPECT_EQ(head.length, c.length) << c.lines;
    }
}

}  // namespace
