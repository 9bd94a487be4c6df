// EncodeBase64 and DecodeBase64: the stored password form with the process's
// key setting, their bounds and what they make of texts they did not write.
// The wall server's own forms are checked in base64_viewhost_test.py.
#include "utility/base64/StoredForm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/Codec.h"
#include "base/PasswordForm.h"
#include "tests/support/TestFolder.h"

namespace {

using korvane::codec::DecodeBase64;
using korvane::codec::EncodeBase64;
using korvane::codec::kLongestStoredForm;
using korvane::codec::kLongestText;

class StoredForm : public ::testing::Test {
protected:
    testing_support::TestFolder folder;  // no registry file: the default key
};

TEST_F(StoredForm, IsTheScrambledTextInBase64) {
    const base::PairScrambler defaultKey;
    struct Row {
        std::string text;
        size_t length;
    } rows[] = {{"a", 4}, {"ab", 4}, {"abc", 8}, {"p&w<1 \"x\"", 16}, {"Pässwörd", 16}};
    for (const Row& row : rows) {
        const std::optional<std::string> stored = EncodeBase64(row.text);
        ASSERT_TRUE(stored) << row.text;
        EXPECT_EQ(stored->size(), row.length) << row.text;
        EXPECT_EQ(*stored, base::EncodePassword(defaultKey, row.text)) << row.text;
        EXPECT_EQ(DecodeBase64(*stored), row.text);
    }
    // One character is scrambled with a zero byte: two bytes, one "=".
    EXPECT_TRUE(EncodeBase64("a")->ends_with("=") && !EncodeBase64("a")->ends_with("=="));
    // The administrator's default password.
    EXPECT_EQ(DecodeBase64("QbTzWrNs"), "a");
}

TEST_F(StoredForm, EveryTextItTakesComesBack) {
    std::mt19937 random(24);
    for (size_t length = 1; length <= kLongestText; length += (length < 40 ? 1 : 37)) {
        std::string text(length, ' ');
        for (char& c : text) c = static_cast<char>(1 + random() % 255);
        const std::optional<std::string> stored = EncodeBase64(text);
        ASSERT_TRUE(stored);
        ASSERT_LE(stored->size(), kLongestStoredForm);
        ASSERT_EQ(DecodeBase64(*stored), text) << length;
    }
    const std::string longest(kLongestText, 'x');
    EXPECT_EQ(DecodeBase64(*EncodeBase64(longest)), longest);
}

TEST_F(StoredForm, EmptyZeroAndTooLong) {
    EXPECT_EQ(EncodeBase64(""), std::nullopt);  // the page's output stays unset
    EXPECT_EQ(DecodeBase64(""), std::nullopt);
    EXPECT_EQ(EncodeBase64(std::string("ab\0cd", 5)), EncodeBase64("ab"));
    EXPECT_EQ(EncodeBase64(std::string(kLongestText + 1, 'x')), "");
    EXPECT_EQ(DecodeBase64(std::string(kLongestStoredForm + 1, 'A')), "");
}

TEST_F(StoredForm, ForeignBase64ReadsAsScrambledBytes) {
    const base::PairScrambler defaultKey;
    // Plain Base64 of "hello" is not read as "hello" but unscrambled, up to
    // its first zero byte; characters outside the alphabet are skipped.
    EXPECT_NE(DecodeBase64(base::Base64Encode("hello")), "hello");
    for (const char* text : {"aGVsbG8=", "a!G*V s", "Zm9vYmFy", "@@@@", "QbTzWr"})
        EXPECT_EQ(DecodeBase64(text), base::DecodePassword(defaultKey, text)) << text;
}

TEST_F(StoredForm, UsesTheKeySettingTheWallServerReads) {
    // The settings are read once per process: a child started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string registry = folder.path + "/registry.xml";
    std::ofstream(registry) << "<Registry><Key name=\"HKLM\\SOFTWARE\\Dorivan\\Settings\">"
                               "<Value name=\"PasswordKey\" type=\"REG_SZ\">Zq8!mW3#pL0$tR6x</Value>"
                               "</Key></Registry>";
    EXPECT_EXIT(
        {
            const base::PairScrambler key("Zq8!mW3#pL0$tR6x");
            const bool ok = EncodeBase64("s3cret") == base::EncodePassword(key, "s3cret") &&
                            EncodeBase64("s3cret") != base::EncodePassword(base::PairScrambler(), "s3cret") &&
                            DecodeBase64(base::EncodePassword(key, "s3cret")) == "s3cret";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
