// Resolution codes, names and the time-zone table.
#include <gtest/gtest.h>

#include <string>

#include "engine/bitstream/ResolutionTable.h"

using namespace engine;

namespace {
// Pins the lookup tables that turn picture sizes into one-byte codes, codes into sizes and names,
// and time-zone indexes into minutes and back. The directions are checked apart because they are
// not inverses of one another. Lookups without a match are covered too, and their results differ:
// an untouched output, a zero size, a default name or 255.
struct SizeCase {
    int width, height;
    int code;  // -1: unchanged
};
}  // namespace

TEST(TablesResolution, SizeToCode) {
    // 3860x2160 gives code 92, yet 92 reads back as 3648x2160 in the next test, and that size
    // itself has no code.
    const SizeCase cases[] = {
        {1920, 1080, 69}, {1920, 1072, 74}, {640, 360, 77},  {3860, 2160, 92}, {3648, 2160, -1},
        {1000, 1000, -1}, {160, 120, 71},   {176, 120, 6},   {2048, 1536, 76}, {720, 576, 3},
        {640, 480, 64},   {768, 576, 136},  {3648, 2736, 80}, {2032, 1920, 72}, {320, 240, 70},
    };
    for (const auto& c : cases) {
        // No row expects 200, so finding it afterwards proves the output was not written.
        uint8_t code = 200;
        ResolutionCodeFromSize(c.width, c.height, code);
        EXPECT_EQ(c.code < 0 ? 200 : c.code, code) << c.width << "x" << c.height;
    }
}

TEST(TablesResolution, CodeToSizeAndName) {
    struct Case {
        int code, width, height;
        const char* name;
    };
    // Names need not agree with sizes: 74 is 1072 rows high but named N1920x1080, and 6 and 71
    // share the name N720x480.
    const Case cases[] = {
        {92, 3648, 2160, "N3648x2160"}, {69, 1920, 1080, "N1920x1080"}, {74, 1920, 1072, "N1920x1080"},
        {192, 640, 480, "P640x480"},    {6, 176, 120, "N720x480"},      {71, 160, 120, "N720x480"},
        {199, 160, 112, "P160x112"},    {135, 704, 576, "P704x576"},    {0, 720, 480, "N720x480"},
    };
    for (const auto& c : cases) {
        int w = -1, h = -1;
        EXPECT_TRUE(ResolutionSizeFromCode(w, h, static_cast<uint8_t>(c.code))) << c.code;
        EXPECT_EQ(c.width, w) << c.code;
        EXPECT_EQ(c.height, h) << c.code;
        char name[32];
        EXPECT_TRUE(ResolutionName(sizeof name, name, static_cast<uint8_t>(c.code)));
        EXPECT_STREQ(c.name, name) << c.code;
    }
}

TEST(TablesResolution, UnknownCode) {
    int w = 7, h = 9;
    EXPECT_FALSE(ResolutionSizeFromCode(w, h, 150));
    EXPECT_EQ(7, w);
    EXPECT_EQ(9, h);
    // This overload has no success flag, so a zero size is its sign of an unknown code.
    const PictureSize size = ResolutionSizeFromCode(150);
    EXPECT_EQ(0, size.width);
    EXPECT_EQ(0, size.height);
    char name[32];
    // True means the name fitted the buffer, not that the code is known: 150 gets the default
    // name.
    EXPECT_TRUE(ResolutionName(sizeof name, name, 150));
    EXPECT_STREQ("N720x480", name);
    char tiny[4];
    EXPECT_FALSE(ResolutionName(sizeof tiny, tiny, 69));  // never overflows
}

TEST(TablesResolution, TimeZones) {
    // Whole-hour rows follow (index - 12) * 60, so 20 gives 480; rows such as 37 and 42 hold
    // offsets that formula cannot give.
    EXPECT_EQ(480, TimeZoneOffsetFromIndex(20));
    EXPECT_EQ(330, TimeZoneOffsetFromIndex(37));
    EXPECT_EQ(0, TimeZoneOffsetFromIndex(30));
    EXPECT_EQ(-720, TimeZoneOffsetFromIndex(0));
    EXPECT_EQ(780, TimeZoneOffsetFromIndex(25));
    EXPECT_EQ(765, TimeZoneOffsetFromIndex(42));
    EXPECT_EQ(20, ZoneIndexFromMinutesWest(-480));  // UTC+8
    EXPECT_EQ(17, ZoneIndexFromMinutesWest(-330));  // UTC+5:30 truncates
    EXPECT_EQ(300, TimeZoneOffsetFromIndex(17));
    EXPECT_EQ(37, ZoneIndexFromOffset(330));
    // 255 means that no row has exactly this offset.
    EXPECT_EQ(255, ZoneIndexFromOffset(333));
    int rows = 0;
    // Entries with a negative index are not zones and are left out of the count.
    for (const auto& row : TimeZoneOffsetTable) rows += row.index >= 0;
    EXPECT_EQ(37, rows);
}
