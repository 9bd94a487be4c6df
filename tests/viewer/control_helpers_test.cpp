// Rounding, folder creation and the texts pages set.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TestFolder.h"
#include "viewer/ControlHelpers.h"

namespace viewer {
namespace {

// Feeds fixed inputs to the control's free helpers and compares the results: rounding, creating
// Windows-style folder paths, decoding URL-encoded display texts and spotting characters that
// would split a request line. The tests share no state; the folder test works below its own root
// and removes it.
TEST(ControlHelpers, RoundToIntIsSymmetricForEverySign) {
    // Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3, where adding 0.5 and
    // rounding down would give -2.
    const struct { double x; int rounded; } cases[] = {
        {0.0, 0}, {0.4, 0}, {0.5, 1}, {2.5, 3}, {14.6, 15}, {15.5, 16},
        {-0.4, 0}, {-0.5, -1}, {-2.5, -3}, {-14.6, -15},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundToInt(c.x), c.rounded) << c.x;
}

TEST(ControlHelpers, MakeDirectoriesSucceedsOnlyWhenEveryLevelIsAFolder) {
    const std::string root = testing_support::MakeSettingsFolder("viewer-dirs");
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(MakeDirectories(""), 0);
    EXPECT_EQ(MakeDirectories("C:\\Snapshots\\Cam 1"), 1);
    // Drive C: appears as the folder c below the test's root.
    EXPECT_TRUE(std::filesystem::is_directory(root + "/c/Snapshots/Cam 1"));
    EXPECT_EQ(MakeDirectories("C:\\Snapshots\\Cam 1"), 1);  // already there

    // A plain file in the way fails both as the last level and as a level in between.
    std::ofstream(root + "/c/Snapshots/file") << "x";
    EXPECT_EQ(MakeDirectories("C:\\Snapshots\\file"), 0);
    EXPECT_EQ(MakeDirectories("C:\\Snapshots\\file\\below"), 0);
    std::filesystem::remove_all(root);
}

TEST(ControlHelpers, DisplayTextsAreUrlDecodedAndBounded) {
    EXPECT_EQ(DecodeDisplayText("Gate%20A+North"), "Gate A North");
    EXPECT_EQ(DecodeDisplayText("%E6%9D%B1%E9%96%80"), "\xE6\x9D\xB1\xE9\x96\x80");
    // Bounded in characters, never inside a UTF-8 sequence.
    EXPECT_EQ(DecodeDisplayText("%C3%A9%C3%A9%C3%A9", 2), "\xC3\xA9\xC3\xA9");
    // Without an explicit limit the bound is 255 characters.
    EXPECT_EQ(DecodeDisplayText(std::string(300, 'a')).size(), 255u);
    EXPECT_EQ(DecodeDisplayText("100%"), "100%");
    // Bytes that are not UTF-8 (a lone continuation, an overlong slash, a cut
    // sequence, a surrogate) each show as one replacement character.
    EXPECT_EQ(DecodeDisplayText("a%80b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(DecodeDisplayText("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(DecodeDisplayText("x%E6%9D"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(DecodeDisplayText("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ControlHelpers, RequestTextsWithLineBreaksOrNulAreRefused) {
    EXPECT_FALSE(BreaksRequestLine("camera.local"));
    EXPECT_TRUE(BreaksRequestLine("a\r\nHost: evil"));
    EXPECT_TRUE(BreaksRequestLine("a\nb"));
    // The length is given because a bare literal would end at its NUL.
    EXPECT_TRUE(BreaksRequestLine(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace viewer
