// Resolution codes, their sizes and camera names, and the time-zone table.
#include "engine/bitstream/ResolutionTable.h"

#include <cstdio>
#include <cstring>

namespace engine {

// Translates between one-byte picture-size codes, pixel sizes and camera names, and between
// time-zone indices and minutes from UTC. Everything is a linear search over constant tables, so
// the functions share no changing state and can be called in any order. Sizes go to codes through
// two size tables. Codes go back to sizes or names through the fixed codes and this table, which
// is walked up to its all-zero last row. Codes 76 to 79 stand in both code tables with equal sizes
// and names, so search order does not affect them.
const ResolutionRow ResolutionTable[] = {
    {77, "N640x360", 640, 360, 0},     {81, "N800x480", 800, 480, 0},     {82, "N800x600", 800, 600, 0},
    {83, "N1024x576", 1024, 576, 0},   {84, "N1024x768", 1024, 768, 0},   {85, "N1280x800", 1280, 800, 0},
    {86, "N1376x768", 1376, 768, 0},   {87, "N1440x912", 1440, 912, 0},   {88, "N1680x1056", 1680, 1056, 0},
    {89, "N1920x1440", 1920, 1440, 0}, {78, "N2032x1944", 2032, 1944, 0}, {79, "N2032x1936", 2032, 1936, 0},
    {76, "N2048x1536", 2048, 1536, 0}, {90, "N3072x2048", 3072, 2048, 0}, {91, "N3840x2160", 3840, 2160, 0},
    {92, "N3648x2160", 3648, 2160, 0}, {132, "P320x192", 320, 192, 1},    {133, "P384x288", 384, 288, 1},
    {134, "P640x368", 640, 368, 1},    {135, "P704x576", 704, 576, 1},    {136, "P768x576", 768, 576, 1},
    {0, "", 0, 0, 0},
};

namespace {

// The size-to-code walk has code 92 as 3860x2160 (the name cameras answer
// with) and no row for 76, which the fixed sizes cover.
struct SizeRow {
    int code, width, height;
};
constexpr SizeRow kSizeLookupRows[] = {
    {77, 640, 360},   {81, 800, 480},   {82, 800, 600},   {83, 1024, 576},  {84, 1024, 768},
    {85, 1280, 800},  {86, 1376, 768},  {87, 1440, 912},  {88, 1680, 1056}, {89, 1920, 1440},
    {78, 2032, 1944}, {79, 2032, 1936}, {90, 3072, 2048}, {91, 3840, 2160}, {92, 3860, 2160},
    {132, 320, 192},  {133, 384, 288},  {134, 640, 368},  {135, 704, 576},  {136, 768, 576},
};

// Holds one code per size. 640x480, 320x240 and 160x112 also belong to codes 192, 198 and 199 in
// kFixedCodes, but a size lookup answers 64, 70 and 2.
constexpr SizeRow kFixedSizes[] = {
    {2, 160, 112},    {71, 160, 120},   {5, 176, 144},    {6, 176, 120},    {70, 320, 240},
    {1, 352, 240},    {4, 352, 288},    {64, 640, 480},   {77, 640, 360},   {0, 720, 480},
    {3, 720, 576},    {73, 1280, 352},  {65, 1280, 720},  {66, 1280, 960},  {67, 1280, 1024},
    {68, 1600, 1200}, {69, 1920, 1080}, {74, 1920, 1072}, {72, 2032, 1920}, {79, 2032, 1936},
    {78, 2032, 1944}, {76, 2048, 1536}, {75, 2592, 1944}, {80, 3648, 2736},
};

// Carries its own name because the name cannot be derived from the size: 640x480 is "N640x480" as
// code 64 and "P640x480" as code 192.
struct FixedCode {
    int code, width, height;
    const char* name;
};
constexpr FixedCode kFixedCodes[] = {
    {0, 720, 480, "N720x480"},      {1, 352, 240, "N352x240"},      {2, 160, 112, "N160x112"},
    {3, 720, 576, "P720x576"},      {4, 352, 288, "P352x288"},      {5, 176, 144, "P176x144"},
    {6, 176, 120, "N720x480"},      {64, 640, 480, "N640x480"},     {65, 1280, 720, "N1280x720"},
    {66, 1280, 960, "N1280x960"},   {67, 1280, 1024, "N1280x1024"}, {68, 1600, 1200, "N1600x1200"},
    {69, 1920, 1080, "N1920x1080"}, {70, 320, 240, "N320x240"},     {71, 160, 120, "N720x480"},
    {72, 2032, 1920, "N2032x1920"}, {73, 1280, 352, "N1280x352"},   {74, 1920, 1072, "N1920x1080"},
    {75, 2592, 1944, "N2592x1944"}, {76, 2048, 1536, "N2048x1536"}, {77, 640, 360, "N640x360"},
    {78, 2032, 1944, "N2032x1944"}, {79, 2032, 1936, "N2032x1936"}, {80, 3648, 2736, "N3648x2736"},
    {192, 640, 480, "P640x480"},    {198, 320, 240, "P320x240"},    {199, 160, 112, "P160x112"},
};

// The returned pointer refers to a static row and stays valid; null means the code is not fixed.
// Code 0 is an ordinary row here.
const FixedCode* FindFixedCode(int code) {
    for (const auto& row : kFixedCodes)
        if (row.code == code) return &row;
    return nullptr;
}

const ResolutionRow* FindTableRow(int code) {
    // The walk ends only where code, width and height are all zero, so that row must stay last.
    // Code 0 is therefore not found here and is resolved by FindFixedCode.
    for (const ResolutionRow* row = ResolutionTable; row->code || row->width || row->height; ++row)
        if (row->code == code) return row;
    return nullptr;
}

}  // namespace

// Indices 0 to 25 are whole hours, (index - 12) * 60 minutes, so 7 gives -300. Indices 32 to 42
// hold offsets with a part hour, and 26 to 31 are unassigned, so an index is not a position in the
// array.
const TimeZoneRow TimeZoneOffsetTable[kTimeZoneRowCount] = {
    {0, -720}, {1, -660}, {2, -600}, {3, -540}, {4, -480}, {5, -420}, {6, -360}, {7, -300},
    {8, -240}, {9, -180}, {10, -120}, {11, -60}, {12, 0},  {13, 60},  {14, 120}, {15, 180},
    {16, 240}, {17, 300}, {18, 360}, {19, 420}, {20, 480}, {21, 540}, {22, 600}, {23, 660},
    {24, 720}, {25, 780}, {32, -570}, {33, -270}, {34, -210}, {35, 210}, {36, 270}, {37, 330},
    {38, 345}, {39, 390}, {40, 570}, {41, 690}, {42, 765},
};

void ResolutionCodeFromSize(int width, int height, uint8_t& code) {
    for (const auto& row : kSizeLookupRows)
        if (row.width == width && row.height == height) {
            code = static_cast<uint8_t>(row.code);
            return;
        }
    // Sizes found in both tables (640x360, 2032x1944, 2032x1936) have the same code in each, so
    // the order of the two loops does not change a result.
    for (const auto& row : kFixedSizes)
        if (row.width == width && row.height == height) {
            code = static_cast<uint8_t>(row.code);
            return;
        }
}

bool ResolutionSizeFromCode(int& width, int& height, uint8_t code) {
    if (const FixedCode* fixed = FindFixedCode(code)) {
        width = fixed->width;
        height = fixed->height;
        return true;
    }
    if (const ResolutionRow* row = FindTableRow(code)) {
        width = row->width;
        height = row->height;
        return true;
    }
    return false;
}

PictureSize ResolutionSizeFromCode(uint8_t code) {
    // The other overload writes only on success, so these zeros are the answer for an unknown
    // code.
    PictureSize size{0, 0};
    ResolutionSizeFromCode(size.width, size.height, code);
    return size;
}

bool ResolutionName(int bufferSize, char* buffer, uint8_t code) {
    // Stays in place when neither table knows the code.
    const char* name = "N720x480";
    if (const ResolutionRow* row = FindTableRow(code))
        name = row->name;
    else if (const FixedCode* fixed = FindFixedCode(code))
        name = fixed->name;
    // The terminator needs a byte too: "N640x480" has 8 characters and needs a bufferSize of at
    // least 9. On failure the buffer is left as it was, never filled with a cut name.
    if (!buffer || bufferSize <= 0 || std::strlen(name) >= static_cast<size_t>(bufferSize)) return false;
    std::snprintf(buffer, static_cast<size_t>(bufferSize), "%s", name);
    return true;
}

int TimeZoneOffsetFromIndex(int index) {
    for (const auto& row : TimeZoneOffsetTable)
        if (row.index == index) return row.minutes;
    // Index 12 also yields 0, so a caller that must tell UTC from an unknown index asks
    // HasTimeZoneIndex.
    return 0;
}

bool HasTimeZoneIndex(int index) {
    for (const auto& row : TimeZoneOffsetTable)
        if (row.index == index) return true;
    return false;
}

uint8_t ZoneIndexFromMinutesWest(int minutesWest) {
    // Division truncates toward zero: 300 west gives 12 - 5 = 7, and -330 (5:30 east) gives 12 + 5
    // = 17, the +300 row. Inputs from 720 down to -780 give indices 0 to 25.
    return static_cast<uint8_t>(12 - minutesWest / 60);
}

uint8_t ZoneIndexFromOffset(int minutesEast) {
    // Needs an exact match, unlike the whole-hour formula above: 330 finds index 37, while 331
    // finds none.
    for (const auto& row : TimeZoneOffsetTable)
        if (row.minutes == minutesEast) return static_cast<uint8_t>(row.index);
    return kNoZoneIndex;
}

}  // namespace engine
