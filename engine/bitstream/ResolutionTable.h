// Picture-size codes and time-zone indices: the one-byte vocabularies that
// frame headers, RAW files and camera commands use, and the lookups over them.
#pragma once

#include <cstdint>

namespace engine {

struct ResolutionRow {
    int code;
    char name[32];
    int width;
    int height;
    int palFlag;  // 1 for the "P" names
};

// Further codes, searched before the fixed ones; the all-zero row ends it.
extern const ResolutionRow ResolutionTable[];

struct TimeZoneRow {
    int index;
    int minutes;  // offset from UTC, east positive
};
constexpr int kTimeZoneRowCount = 37;
extern const TimeZoneRow TimeZoneOffsetTable[kTimeZoneRowCount];
constexpr uint8_t kNoZoneIndex = 255;

// Stores the code of a known size; leaves `code` unchanged for any other.
void ResolutionCodeFromSize(int width, int height, uint8_t& code);

// True with the size of a known code; false with the outputs untouched.
bool ResolutionSizeFromCode(int& width, int& height, uint8_t code);

// The same lookup for callers that want a plain size: 0 x 0 for a code
// without one. Both forms share the table walk above.
struct PictureSize {
    int width;
    int height;
};
PictureSize ResolutionSizeFromCode(uint8_t code);

// Writes the code's camera name ("N640x480", ...); unknown codes name as
// "N720x480". False only when the buffer cannot hold the name.
bool ResolutionName(int bufferSize, char* buffer, uint8_t code);

// The zone's offset in minutes; 0 for an index not in the table.
int TimeZoneOffsetFromIndex(int index);
// True when the table holds the index.
bool HasTimeZoneIndex(int index);

// 12 - (minutes west of UTC / 60), whole hours (integer division).
uint8_t ZoneIndexFromMinutesWest(int minutesWest);
// The row with these minutes east of UTC; 255 when none has them.
uint8_t ZoneIndexFromOffset(int minutesEast);

}  // namespace engine
