// The local time zone as it stands at a given instant: offset, daylight time
// and the zone's standard offset, and the local calendar time of an instant.
// Reads the zone per call; never sets TZ or calls tzset, so threads may ask
// at once.
#pragma once

#include <cstdint>

namespace base {

struct ZoneState {
    int offsetMinutes = 0;          // east of UTC, daylight time included (+120 Berlin summer)
    bool daylight = false;          // daylight time is in effect at the instant
    int standardOffsetMinutes = 0;  // east of UTC without daylight time (+60 Berlin all year)
    int daylightBiasMinutes = 0;    // offsetMinutes - standardOffsetMinutes while daylight
                                    // time is in effect (+60 Berlin summer), else 0
};

// The zone's state at `unixSeconds`. The standard offset during daylight time
// is the offset of the nearest instant of the surrounding year not in
// daylight time; when no such instant exists (a zone on daylight time all
// year), one hour less than the offset. A UTC zone when the system cannot
// convert the instant.
ZoneState LocalZoneAt(int64_t unixSeconds);

// Local calendar time of an instant.
struct LocalCalendar {
    int year = 1970;
    int month = 1;    // 1-12
    int day = 1;      // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;   // 0-60
    int weekday = 4;  // 0 Sunday
    int yearDay = 0;  // 0-365
    ZoneState zone;
};
LocalCalendar LocalCalendarAt(int64_t unixSeconds);

}  // namespace base
