// Base64 (RFC 4648 vectors), MD5 (RFC 1321 vectors) and URL decoding.
#include "base/Codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base;

// Checks the codecs against fixed tables and by round trips: Base64 in both directions, MD5 at
// once and in pieces, percent decoding into a string and into a bounded buffer, and percent
// encoding. The tests share no state and can run in any order. Most comparisons print the input,
// which tells the rows of a table apart when one fails.
TEST(Codec, Base64Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(Base64Encode(plain), encoded);
        auto decoded = Base64Decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, plain);
    }
}

TEST(Codec, Base64BinaryRoundTripAndWhiteSpace) {
    std::string bytes;
    // Covers each byte value once, zero and those above 127 included. 256 is 85 groups of three
    // and one byte over, so the text also ends in padding.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
    EXPECT_EQ(Base64Decode("YWRtaW46cGFzcw==").value(), "admin:pass");
}

TEST(Codec, Base64RejectsWhatIsNotBase64) {
    // A last group of one character, as in "Z" and "Zm9vY", carries 6 bits, too few for a byte.
    // The others have a character outside the alphabet, data after padding or too much padding.
    for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg=x", "Zg===", "Z===", "Zm9=v"}) {
        EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
    }
}

TEST(Codec, Md5Rfc1321Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto [text, digest] : vectors) EXPECT_EQ(Md5Hex(text), digest) << text;
}

TEST(Codec, Md5InPiecesEqualsMd5AtOnce) {
    std::string text(1000, '\0');
    // The values wrap at 256, and neighbouring 64-byte blocks differ, so a block hashed twice or
    // out of turn would change the digest.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    // MD5 works on blocks of 64 bytes and puts the length at byte 56 of the last one. The splits
    // fall on and beside these edges, and 0 makes the first piece empty.
    for (size_t split : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{999}}) {
        Md5 md5;
        md5.Update(std::string_view(text).substr(0, split));
        md5.Update(std::string_view(text).substr(split));
        auto digest = md5.Final();
        Md5 whole;
        whole.Update(text);
        EXPECT_EQ(digest, whole.Final()) << split;
    }
}

TEST(Codec, UrlDecodeTable) {
    struct Case {
        const char* text;
        bool plus;
        const char* expected;
    } cases[] = {
        {"a%20b", false, "a b"}, {"a+b", false, "a+b"},   {"a+b", true, "a b"},  {"%41%62%2f", false, "Ab/"},
        {"100%", false, "100%"}, {"%4", false, "%4"},     {"%zz1", false, "%zz1"}, {"%%41", false, "%A"},
        {"", false, ""},
    };
    // In "%%41" the first percent sign is followed by "%4", which is no escape, so it is kept
    // alone and reading goes on at "%41", giving "%A".
    for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.text, c.plus), c.expected) << c.text;
}

// The bounded form: the same reading by default, the wall's reading of a bad
// escape on request, cut one byte short of full or at a decoded zero byte.
TEST(Codec, UrlDecodeIntoTable) {
    // In the Lenient rows a bad or missing digit counts as zero: "%g1" gives 0x01, "%4g" gives
    // 0x40 and "%2" gives 0x20, a space. The lone percent sign of "100%" thus becomes a zero byte,
    // which ends the text and makes the result false.
    struct Case {
        std::string text;
        BadEscape bad;
        bool plus;
        std::string expected;
        bool complete;
    } cases[] = {
        {"a%20b+c", BadEscape::Keep, false, "a b+c", true},
        {"a%20b+c", BadEscape::Keep, true, "a b c", true},
        {"%zz1", BadEscape::Keep, false, "%zz1", true},
        {"x%zz1", BadEscape::Lenient, false, "x", false},  // "%zz" gives a zero byte, which ends the text
        {"%g1", BadEscape::Lenient, false, "\x01", true},
        {"%4g", BadEscape::Lenient, false, "\x40", true},
        {"%2", BadEscape::Keep, false, "%2", true},
        {"%2", BadEscape::Lenient, false, " ", true},
        {"100%", BadEscape::Keep, false, "100%", true},
        {"100%", BadEscape::Lenient, false, "100", false},
        {"ab%00cd", BadEscape::Keep, false, "ab", false},
        {"abcdefghij", BadEscape::Keep, false, "abcdefg", false},  // one short of the 8 bytes
    };
    for (const Case& c : cases) {
        char out[8];
        size_t n = 99;
        EXPECT_EQ(UrlDecodeInto(c.text, out, sizeof out, &n, c.bad, c.plus), c.complete) << c.text;
        EXPECT_EQ(std::string(out, n), c.expected) << c.text;
        // The count leaves out the terminator, which has to be there even when the text was cut:
        // "abcdefghij" fills seven bytes and the eighth is the zero.
        EXPECT_EQ(out[n], '\0') << c.text;
    }
    // Starts at a wrong count to show that the call writes it. Empty text succeeds even with no
    // buffer at all, where there is no room for a terminator.
    size_t n = 99;
    EXPECT_TRUE(UrlDecodeInto("", nullptr, 0, &n));
    EXPECT_EQ(n, 0u);
}

}  // namespace

TEST(PercentEncode, KeepsUnreservedBytesAndEncodesTheRest) {
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d", "a%20b%26c%3Dd"},
        {"50%", "50%25"},
        {"line\r\nX: y", "line%0D%0AX%3A%20y"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::PercentEncode(c.text), c.encoded);
        // The row with a zero byte comes back whole here, since UrlDecode returns a string with
        // its own length and does not stop at a decoded zero as UrlDecodeInto does.
        EXPECT_EQ(base::UrlDecode(base::PercentEncode(c.text)), c.text);  // and back
    }
}
