// Text helpers: case-insensitive compare and search, trimming, the strict
// number parsers at their bounds and against garbage, token lists, hex.
#include "base/Text.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using namespace base;

// Letters A to Z are folded and no other byte is; texts of different length are never equal.
TEST(Text, CaseInsensitiveCompareIsAsciiOnly) {
    EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(EqualsNoCase("Content-Length", "Content-Lengt"));
    EXPECT_FALSE(EqualsNoCase("a", "b"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    // Bytes above 0x7F are compared as they are, whatever the locale.
    EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4"));
    // '@' and '`' sit next to 'A' and 'a' but are no letters.
    EXPECT_FALSE(EqualsNoCase("@", "`"));
    // '[' is 0x5B and '{' is 0x7B, apart by 0x20 just like a letter and its other case. Folding by
    // that bit without checking the letter range would make them equal.
    EXPECT_FALSE(EqualsNoCase("[", "{"));
    EXPECT_TRUE(StartsWithNoCase("Digest realm=x", "digest"));
    EXPECT_FALSE(StartsWithNoCase("Dig", "digest"));
    EXPECT_TRUE(EndsWithNoCase("image.JPG", ".jpg"));
    // A text shorter than the ending must give false and not be read before its start.
    EXPECT_FALSE(EndsWithNoCase("g", ".jpg"));
}

// The result is an offset into the whole text, not one counted from the starting position.
TEST(Text, FindNoCaseTable) {
    struct Case {
        std::string_view text, what;
        size_t from, expected;
    };
    constexpr size_t npos = std::string_view::npos;
    // The first 27 characters are "multipart/x-mixed-replace; ", hence 27. An empty search text is
    // found at the starting position up to and including the end of the text (3 in "abc"), and a
    // start beyond the end gives npos instead of reading outside.
    const Case cases[] = {
        {"multipart/x-mixed-replace; BOUNDARY=abc", "boundary=", 0, 27},
        {"aaa", "AA", 0, 0},
        {"aaa", "AA", 1, 1},
        {"aaa", "AA", 2, npos},
        {"abc", "", 3, 3},
        {"abc", "", 4, npos},
        {"abc", "x", 99, npos},
        {"", "a", 0, npos},
        {"ab", "abc", 0, npos},
        {"xxBoUnDaRy", "boundary", 0, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(FindNoCase(c.text, c.what, c.from), c.expected) << c.text << " / " << c.what;
}

TEST(Text, TrimRemovesBlanksTabsAndLineEnds) {
    EXPECT_EQ(Trim(" \t\r\nvalue \r\n"), "value");
    EXPECT_EQ(Trim(" \t \r\n"), "");
    EXPECT_EQ(Trim("a b"), "a b");
    // TrimBlanks takes away blanks and tabs but leaves the line end, which Trim would remove too.
    EXPECT_EQ(TrimBlanks(" \tv\r\n"), "v\r\n");
}

TEST(Text, HexDigits) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    // These are the neighbours of the three digit ranges, where a bound that is off by one would
    // show. '\xFF' is negative where char is signed, so it must not be used as a table index as it
    // stands.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

// The whole text has to be digits: no sign, blank, prefix or trailing byte is skipped, and the
// maximum itself is still accepted.
TEST(Text, ParseDecimalBoundsOverflowAndGarbage) {
    constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string_view text;
        uint64_t max;
        std::optional<uint64_t> expected;
    };
    // Overflow has to be caught before it happens: 99999999999999999999 would wrap to
    // 7766279631452241919, which a comparison with the maximum afterwards would let through. The
    // number of digits is no measure either, since 30 characters may still mean 42.
    const Case cases[] = {
        {"0", 0, 0},
        {"1", 0, std::nullopt},
        {"4294967295", 0xFFFFFFFF, 4294967295u},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"18446744073709551615", kMax64, kMax64},
        {"18446744073709551616", kMax64, std::nullopt},   // one past 2^64 - 1
        {"99999999999999999999", kMax64, std::nullopt},   // would wrap
        {"184467440737095516150", kMax64, std::nullopt},  // ten times the maximum
        {"000000000000000000000000000042", 100, 42},      // long, but small
        {"", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {"0x1", 10, std::nullopt},
        {"1a", 100, std::nullopt},
        {std::string_view("1\0", 2), 100, std::nullopt},
        {"１", 100, std::nullopt},  // a full-width digit is no digit
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.expected) << "'" << c.text << "'";
}

// One leading '+' or '-' is allowed, and both bounds are inclusive.
TEST(Text, ParseSignedDecimalTable) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string_view text;
        int64_t min, max;
        std::optional<int64_t> expected;
    };
    // The magnitude of the smallest value, 2^63, is one more than the largest int64_t, so it
    // cannot be read as a positive int64_t and then negated. "-0" is plain 0 and fits a range that
    // starts at 0.
    const Case cases[] = {
        {"-9223372036854775808", kMin, kMax, kMin},
        {"-9223372036854775809", kMin, kMax, std::nullopt},
        {"9223372036854775807", kMin, kMax, kMax},
        {"+9223372036854775808", kMin, kMax, std::nullopt},
        {"-0", 0, 10, 0},
        {"-1", 0, 10, std::nullopt},
        {"-5", -10, -3, -5},
        {"-2", -10, -3, std::nullopt},
        {"+7", -10, 10, 7},
        {"11", -10, 10, std::nullopt},
        {"-", -10, 10, std::nullopt},
        {"+", -10, 10, std::nullopt},
        {"--1", -10, 10, std::nullopt},
        {" -1", -10, 10, std::nullopt},
        {"", -10, 10, std::nullopt},
        {"1", 5, 4, std::nullopt},  // an empty range holds nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseSignedDecimal(c.text, c.min, c.max), c.expected) << "'" << c.text << "'";
}

TEST(Text, ParseHexTable) {
    struct Case {
        std::string_view text;
        uint64_t max;
        std::optional<uint64_t> expected;
    };
    // Both cases of the digits are read and leading zeros are allowed, but a "0x" prefix is not.
    // "10000000000000000" is 2^64, one past what uint64_t holds.
    const Case cases[] = {
        {"00000001", 0xFFFFFFFF, 1},
        {"0000000A", 0xFFFFFFFF, 10},
        {"ffffffff", 0xFFFFFFFF, 0xFFFFFFFFu},
        {"100000000", 0xFFFFFFFF, std::nullopt},
        {"FFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
        {"10000000000000000", UINT64_MAX, std::nullopt},
        {"0x1f", 0xFF, std::nullopt},
        {"1z", 0xFF, std::nullopt},
        {"", 0xFF, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseHex(c.text, c.max), c.expected) << "'" << c.text << "'";
}

// Returns the leading run of digits and leaves it to the caller to parse it; an empty result means
// the text does not start with a digit.
TEST(Text, HexDigitsAtStartEndsAtTheFirstOtherByte) {
    EXPECT_EQ(HexDigitsAtStart("1aF;name=value\r\n"), "1aF");
    EXPECT_EQ(HexDigitsAtStart("0x01"), "0");
    EXPECT_EQ(HexDigitsAtStart("beef"), "beef");
    // The literal is split because "\034" would be read as one octal escape. The length of 5
    // carries the zero byte into the view, where it ends the run like any other byte.
    EXPECT_EQ(HexDigitsAtStart(std::string_view("12\0" "34", 5)), "12");
    EXPECT_EQ(HexDigitsAtStart(";1"), "");
    EXPECT_EQ(HexDigitsAtStart(""), "");
}

// Items are separated by commas, stripped of blanks and tabs and compared without case.
TEST(Text, HasTokenMatchesWholeItems) {
    EXPECT_TRUE(HasToken("keep-alive, Close", "close"));
    EXPECT_TRUE(HasToken(" \tclose\t ", "close"));
    EXPECT_TRUE(HasToken("auth,auth-int", "auth-int"));
    EXPECT_TRUE(HasToken("auth-int, auth", "auth"));
    // "auth" is the beginning of "auth-int" but not an item of the list, so a plain text search
    // would be wrong here.
    EXPECT_FALSE(HasToken("auth-int", "auth"));
    EXPECT_FALSE(HasToken("closed", "close"));
    EXPECT_FALSE(HasToken("", "close"));
    EXPECT_FALSE(HasToken("keep-alive", "close"));
}

TEST(Text, HexOutput) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    std::string out = "x";
    // Appends, so the "x" already in the string must survive.
    AppendHexLower(out, bytes, sizeof bytes);
    EXPECT_EQ(out, "x000fa5ff");
    // Four bytes need eight digits. The ninth element is zero from the start and ends the text for
    // the comparison below.
    char buffer[9] = {};
    WriteHexLower(buffer, bytes, sizeof bytes);
    EXPECT_STREQ(buffer, "000fa5ff");
}

// These lines check the results, including false for different lengths; they do not measure time.
TEST(Text, ConstantTimeEquality) {
    EXPECT_TRUE(EqualsConstantTime("abc", "abc"));
    EXPECT_FALSE(EqualsConstantTime("abc", "abd"));
    EXPECT_FALSE(EqualsConstantTime("abc", "ab"));
    EXPECT_TRUE(EqualsConstantTime("", ""));
}

TEST(Text, LineBreaks) {
    // A CR or an LF alone is enough; a tab is no line break.
    EXPECT_TRUE(HasLineBreak("a\r"));
    EXPECT_TRUE(HasLineBreak("\nb"));
    EXPECT_FALSE(HasLineBreak("a b\t"));
}

}  // namespace

// The pair 0xD83D, 0xDE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. A surrogate without its
// partner becomes U+FFFD, and the unit after it is still converted, as the 'x' row shows.
TEST(Text, WideTextBecomesUtf8WithBrokenSurrogatesReplaced) {
    struct Case {
        std::vector<uint16_t> wide;
        std::string utf8;
    } cases[] = {
        {{'C', ':', '/', 'a'}, "C:/a"},
        {{0x00E9}, "\xC3\xA9"},                        // é: two bytes
        {{0x20AC}, "\xE2\x82\xAC"},                    // €: three bytes
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},        // a pair: four bytes
        {{0xD83D, 'x'}, "\xEF\xBF\xBDx"},              // lone high surrogate
        {{0xDE00}, "\xEF\xBF\xBD"},                    // lone low surrogate
        {{0xD83D}, "\xEF\xBF\xBD"},                    // high surrogate at the end
        {{}, ""},
    };
    for (Case& c : cases) {
        // The function gets a pointer without a length, so a zero unit has to mark the end. It
        // also gives the empty row an element to point to.
        c.wide.push_back(0);
        EXPECT_EQ(base::Utf8FromUtf16(c.wide.data()), c.utf8);
    }
}

TEST(Text, ValidUtf8ReplacesBrokenSequencesAndCountsCharacters) {
    struct Case {
        std::string text;
        // Counts characters, not bytes: with a limit of 2, "a" and the three-byte euro sign both
        // stay, four bytes in all.
        size_t limit;
        std::string expected;
    } cases[] = {
        {"plain", 255, "plain"},
        {"caf\xC3\xA9", 255, "caf\xC3\xA9"},
        {"\xC3", 255, "\xEF\xBF\xBD"},                    // cut short
        {"\xC0\xAF", 255, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong "/"
        {"\xED\xA0\x80", 255, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", 255, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"\xF0\x9F\x98\x80!", 255, "\xF0\x9F\x98\x80!"},
        {"a\xE2\x82\xAC" "bc", 2, "a\xE2\x82\xAC"},        // two characters, not two bytes
    };
    // In the rows with broken input each byte gets its own U+FFFD, so the three bytes of the
    // encoded surrogate grow to nine. A buffer sized by the input length would be too small.
    for (const Case& c : cases) EXPECT_EQ(base::ValidUtf8(c.text, c.limit), c.expected);
}

// A record field is read up to its terminator or its end, and written cut to
// fit with the rest zeroed; a wire field may be filled to its last byte.
TEST(Text, FixedFieldsReadAndWritten) {
    // No terminator in here: reading must stop at the given size.
    const char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(base::FieldText(full, sizeof full), "abcd");
    EXPECT_EQ(base::FieldText("ab\0cd", 5), "ab");
    // A null field reads as empty even with a size other than zero.
    EXPECT_EQ(base::FieldText(nullptr, 8), "");

    struct Case {
        std::string text;
        // When true, the last byte is reserved for a zero, so a field of 6 takes 5 characters of
        // "abcdefgh"; when false, all 6 may be text.
        bool terminated;
        std::string expected;  // all 6 bytes of the field
    } cases[] = {
        {"abc", true, std::string("abc\0\0\0", 6)},
        {"abcdefgh", true, std::string("abcde\0", 6)},
        {"abcdefgh", false, "abcdef"},
        {"abcdef", false, "abcdef"},
        {std::string("ab\0xy", 5), true, std::string("ab\0\0\0\0", 6)},  // the text ends at its zero
        {"", false, std::string(6, '\0')},
    };
    for (const Case& c : cases) {
        char field[8];
        // The filler makes bytes that were not zeroed visible, and the two bytes behind the 6 in
        // use show a write past the end.
        std::memset(field, 'Z', sizeof field);
        base::CopyToField(field, 6, c.text, c.terminated);
        EXPECT_EQ(std::string(field, 6), c.expected) << c.text;
        EXPECT_EQ(field[6], 'Z') << "wrote past the field";
    }
    char record[4] = {'x', 'x', 'x', 'x'};
    // The field size comes from the array itself, and the text is terminated without asking for
    // it: 3 characters and a zero fill the 4 bytes.
    base::CopyToField(record, std::string("toolong"));
    EXPECT_STREQ(record, "too");
}
