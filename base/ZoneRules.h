// Calendar arithmetic in UTC, zones that switch to daylight time by a fixed
// yearly rule (a recording server's zone has no history, only its rule), and
// local wall-clock time read back into UTC in the local zone. Companions of
// LocalTime.h: nothing here sets TZ or calls tzset.
#pragma once

#include <cstdint>

namespace base {

// A calendar time without a zone. Fields out of their range carry over as in
// mktime: month 13 is January of the next year, day 0 the last day of the
// month before, second 60 the next minute.
struct CivilTime {
    int64_t year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Seconds since 1970-01-01 00:00:00 of `civil`, read as UTC.
int64_t SecondsFromCivil(const CivilTime& civil);
// The UTC calendar time of `seconds` and its weekday (0 Sunday).
CivilTime CivilFromSeconds(int64_t seconds, int* weekday = nullptr);

// A yearly switch: the `week`-th `weekday` of `month` (week 5: the last one)
// at `hour`:`minute` of the local time still in force before the switch.
struct YearlySwitch {
    int month = 0;    // 1-12; 0: no switch
    int week = 1;     // 1-5
    int weekday = 0;  // 0 Sunday
    int hour = 0;
    int minute = 0;
};

// A zone with one standard offset and, when both switches are set, daylight
// time between the switch to daylight and the switch back (either order in
// the year, so southern zones work too).
struct YearlyZoneRule {
    int standardOffsetMinutes = 0;  // east of UTC
    int daylightBiasMinutes = 60;   // added while daylight time is in effect
    YearlySwitch toDaylight;
    YearlySwitch toStandard;

    bool HasDaylight() const { return toDaylight.month != 0 && toStandard.month != 0; }
    // The same zone on standard time all year.
    YearlyZoneRule WithoutDaylight() const;
    // Offset east of UTC in minutes at the instant `utcSeconds`.
    int OffsetMinutesAt(int64_t utcSeconds) const;
};

// UTC seconds of the local wall-clock time `local` in the process's zone.
// A time that occurs twice (the hour the clock goes back) is read with the
// offset in force before the change, daylight time; a time the clock skips
// (the hour it goes forward) likewise with the offset before it, standard
// time, which lands as far after the change as the time is after it.
// With `standardOnly` the time is read as the zone's standard time.
int64_t LocalTimeToUtc(const CivilTime& local, bool standardOnly);

}  // namespace base
