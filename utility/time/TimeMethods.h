// The page's time conversions: UTC seconds, as servers send them, to date
// texts in the PC's zone or the recording server's zone, and date texts the
// user typed back to UTC seconds in the PC's zone. Run on the page's thread;
// the PC's zone is read through the C library per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ZoneRules.h"

namespace korvane::times {

// The recording server's zone: UTC-8 with daylight time from the second
// Sunday of March, 02:00, to the first Sunday of November, 02:00.
base::YearlyZoneRule ServerZone();

// The last instant the conversions take: 3000-12-31 23:59:59 UTC.
inline constexpr int64_t kLastInstant = 32535215999;

// How the page asks for a conversion. Daylight time counts only when the
// page enables it and the PC's own zone observes it.
struct ZoneChoice {
    bool serverTime = false;
    bool enableDaylight = false;
    bool pcObservesDaylight = true;
};

// UTCToDateString, UTCToDateString2: format 1 "YYYY-MM-DD hh:mm:ss", format 2
// "hh:mm:ss", any other format the empty text, as is an instant before 1970
// or after kLastInstant.
std::string UtcToDateString(int64_t utcSeconds, const ZoneChoice& zone, int16_t format);

// UTCToDateString2's number: leading blanks, a sign and decimal digits up to
// the first other character (0 without digits; beyond 64 bits the nearest end).
int64_t ReadUtcNumber(std::string_view text);

// DateStringToUTC: "Y/M/D h:m:s" (fields after the first mismatch are 0) read
// as local time of the PC (standard time unless `enableDaylight`), as UTC
// seconds in decimal; 4294967295 for a text that names no instant from 1970
// to kLastInstant.
std::string DateStringToUtc(std::string_view text, bool enableDaylight);

}  // namespace korvane::times
