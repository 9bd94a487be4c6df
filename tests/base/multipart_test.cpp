// Multipart: the boundary parameter of a Content-Type in its token and
// quoted forms, and the delimiter search over a stream, with and without
// the dashes some cameras put into the boundary.
#include "base/Multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base;

TEST(MultipartBoundary, Table) {
    const std::string longest(kMaxBoundary, 'b');
    const std::string tooLong(kMaxBoundary + 1, 'b');
    struct Case {
        std::string contentType;
        std::optional<std::string> boundary;
    };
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
        ASSERT_EQ(got.has_value(), c.boundary.has_value()) << c.contentType;
        if (got) {
            EXPECT_EQ(*got, *c.boundary) << c.contentType;
        }
    }
}

TEST(MultipartDelimiter, AtTheStart) {
    EXPECT_EQ(MultipartDelimiterAt("--myboundary\r\n", "myboundary"), 12u);
    EXPECT_EQ(MultipartDelimiterAt("--myboundary--\r\n", "myboundary"), 12u);
    // A boundary announced with its dashes is found with or without two more.
    EXPECT_EQ(MultipartDelimiterAt("--myboundary\r\n", "--myboundary"), 12u);
    EXPECT_EQ(MultipartDelimiterAt("----myboundary\r\n", "--myboundary"), 14u);
    EXPECT_EQ(MultipartDelimiterAt("--myboundar", "myboundary"), 0u);
    EXPECT_EQ(MultipartDelimiterAt("myboundary", "myboundary"), 0u);
    EXPECT_EQ(MultipartDelimiterAt("--x", ""), 0u);
}

TEST(MultipartDelimiter, FoundOnlyAfterALineBreak) {
    const std::string stream =
        "--b\r\nContent-Type: image/jpeg\r\n\r\nJPEG--b bytes\r\n--c\r\n--b\r\nContent-Type: image/jpeg";
    const size_t first = stream.find("\r\n--b\r\n");
    EXPECT_EQ(FindMultipartDelimiter(stream, "b"), first);
    EXPECT_EQ(FindMultipartDelimiter(stream, "b", first + 1), std::string_view::npos);
    EXPECT_EQ(FindMultipartDelimiter(stream, "--b"), first);
    // Incomplete: the delimiter has not fully arrived.
    EXPECT_EQ(FindMultipartDelimiter("data\r\n--bound", "boundary"), std::string_view::npos);
    EXPECT_EQ(FindMultipartDelimiter("data\r\n--boundary", "boundary"), 4u);
    EXPECT_EQ(FindMultipartDelimiter("data\r", "boundary"), std::string_view::npos);
    EXPECT_EQ(FindMultipartDelimiter("\r\n--b", ""), std::string_view::npos);
}

}  // namespace
