// The stored password form: known vectors, round trips and lenient reading.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/PasswordForm.h"

namespace {

using namespace base;

// One row fixes both directions: text must encode to exactly stored, and stored must decode back
// to text.
struct Vector {
    const char* key;
    const char* text;
    const char* stored;
};

// Computed with an independent implementation of the scrambler and Base64.
const Vector kVectors[] = {
    {"BbEYzoqDmV9hs8Nv", "", ""},
    {"BbEYzoqDmV9hs8Nv", "a", "QbQ="},
    {"BbEYzoqDmV9hs8Nv", "ab", "I5I="},
    {"BbEYzoqDmV9hs8Nv", "admin", "JfLoIrG0"},
    {"BbEYzoqDmV9hs8Nv", "Pa$$w0rd&<>\"'", "M6Ix9hC3FPIJd5aWJbQ="},
    {"0123456789ABCDEF", "", ""},
    {"0123456789ABCDEF", "a", "G2k="},
    {"0123456789ABCDEF", "ab", "eU8="},
    {"0123456789ABCDEF", "admin", "fy+y/+tp"},
    {"0123456789ABCDEF", "Pa$$w0rd&<>\"'", "aX9rK0pqTi9TqsxLf2k="},
};

// "admin" has 5 bytes, is completed to 6 and so fills 8 Base64 characters without padding; "a"
// becomes 2 bytes and ends in one '='.
TEST(PasswordForm, KnownVectors) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(std::string(v.key) + " / " + v.text);
        const PairScrambler scrambler(v.key);
        EXPECT_EQ(EncodePassword(scrambler, v.text), v.stored);
        EXPECT_EQ(DecodePassword(scrambler, v.stored), v.text);
    }
}

// Ties the constant to the default key: changing one without the other fails here.
TEST(PasswordForm, DefaultAdministratorPasswordDecodesToPrintableText) {
    const PairScrambler scrambler;  // the default key
    EXPECT_EQ(DecodePassword(scrambler, kDefaultAdminPassword), "a");
}

TEST(PasswordForm, PairsAreInverseForEveryKey) {
    // A fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::string key(16, ' ');
        for (char& c : key) c = static_cast<char>(random());
        const PairScrambler scrambler(key);
        // The steps of 7 and 5 give 37 * 52 = 1924 pairs for each of the 20 keys, instead of all
        // 65536.
        for (int a = 0; a < 256; a += 7)
            for (int b = 0; b < 256; b += 5) {
                uint8_t y0, y1, x0, x1;
                scrambler.ScramblePair(a, b, y0, y1);
                scrambler.UnscramblePair(y0, y1, x0, x1);
                ASSERT_EQ(x0, a);
                ASSERT_EQ(x1, b);
            }
    }
}

TEST(PasswordForm, RoundTripOfEveryLengthAndByte) {
    const PairScrambler scrambler("0123456789ABCDEF");
    std::mt19937 random(11);
    for (size_t length = 0; length <= 300; ++length) {
        std::string text(length, 'x');
        // The values run from 1 to 255. A zero in the text could not be told from the zero that
        // completes an odd length.
        for (char& c : text) c = static_cast<char>(1 + random() % 255);  // no zero bytes
        const std::string stored = EncodePassword(scrambler, text);
        // Length 5 is rounded up to 6 scrambled bytes, and (6 + 2) / 3 * 4 gives 8 characters.
        const size_t scrambled = (length + 1) / 2 * 2;
        ASSERT_EQ(stored.size(), (scrambled + 2) / 3 * 4);
        ASSERT_EQ(DecodePassword(scrambler, stored), text) << length;
        ASSERT_EQ(EncodePassword(scrambler, text), stored);  // no salt: equal texts, equal forms
    }
}

TEST(PasswordForm, OddLengthIsCompletedWithZero) {
    const PairScrambler scrambler;
    uint8_t out[2];
    const uint8_t one = 'z';
    // One byte in, two bytes out: the output buffer needs room for the length rounded up to even.
    EXPECT_EQ(scrambler.ScrambleBuffer(&one, 1, out), 2u);
    uint8_t y0, y1;
    scrambler.ScramblePair('z', 0, y0, y1);
    EXPECT_EQ(out[0], y0);
    EXPECT_EQ(out[1], y1);
    EXPECT_EQ(scrambler.UnscrambleBuffer(out, 0, out), 0u);
}

// Blanks, tabs, line ends and a stray '!' are skipped, which leaves the known form of "admin" in
// both lines.
TEST(PasswordForm, HandEditedStoredFormStillDecodes) {
    const PairScrambler scrambler("0123456789ABCDEF");
    EXPECT_EQ(DecodePassword(scrambler, " fy+y\r\n/+tp \t"), "admin");
    EXPECT_EQ(DecodePassword(scrambler, "fy+y!/+tp"), "admin");
}

TEST(PasswordForm, AnotherKeyDoesNotGiveTheText) {
    const std::string stored = EncodePassword(PairScrambler("0123456789ABCDEF"), "secret");
    // DecodePassword returns nothing but text, so a wrong key shows itself just by a different
    // result.
    EXPECT_NE(DecodePassword(PairScrambler("FEDCBA9876543210"), stored), "secret");
}

TEST(PasswordForm, AnyInputDecodesWithoutFault) {
    const PairScrambler scrambler;
    // Incomplete groups, padding in the middle, nothing but padding.
    for (const char* stored : {"Q", "QQ", "QQQ", "QbTzWrNsQQ", "====", "QQ==QUJD", "=", "%%%%", "QbTz=rNs"}) {
        const std::string text = DecodePassword(scrambler, stored);
        // Whatever the input, the decoded text must hold no zero byte, so that it can also be used
        // as a C string without being cut.
        EXPECT_EQ(text.find('\0'), std::string::npos) << stored;
    }
    EXPECT_EQ(DecodePassword(scrambler, ""), "");
}

TEST(PasswordForm, KeyOfWrongLengthFallsBackToDefault) {
    EXPECT_FALSE(PairScrambler::IsValidKey("short"));
    // The constructor takes a key of the wrong length without complaint and works with the default
    // one, so a caller that wants to refuse such a key has to ask IsValidKey first.
    EXPECT_EQ(EncodePassword(PairScrambler("short"), "admin"), EncodePassword(PairScrambler(), "admin"));
}

}  // namespace
