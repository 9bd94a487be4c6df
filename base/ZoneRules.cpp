// UTC calendar arithmetic, yearly-rule zones and local time read back into
// UTC (see ZoneRules.h).
#include "base/ZoneRules.h"

#include "base/LocalTime.h"

namespace base {

namespace {

constexpr int64_t kDay = 86400;

// C++ division truncates towards zero, so one is taken off when a remainder is left and the signs
// differ: second -1 falls on day -1, not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date, month 1-12.
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February belong to the year before.
    year -= month <= 2;
    const int64_t era = FloorDiv(year, 400);
    const int64_t yearOfEra = year - era * 400;
    // The days before a month counted from March: April (1) gives 155 / 5 = 31, May (2) gives 308
    // / 5 = 61.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The day of month of the `week`-th `weekday` (week 5 and beyond: the last).
int SwitchDay(int64_t year, const YearlySwitch& when) {
    const int64_t first = DaysFromCivil(year, when.month, 1);
    const int64_t nextMonth = when.month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, when.month + 1, 1);
    const int length = static_cast<int>(nextMonth - first);
    const int firstWeekday = static_cast<int>(FloorMod(first + 4, 7));
    // Worked for the last Sunday of October 2024: the 1st is a Tuesday (2), so the first Sunday is
    // 1 + 5 = 6, week 5 gives 34, and the loop steps back to 27.
    int day = 1 + static_cast<int>(FloorMod(when.weekday - firstWeekday, 7)) + (when.week - 1) * 7;
    while (day > length) day -= 7;
    return day;
}

// The UTC instant of a switch in `year`, whose hour is given in the local time
// in force before it.
int64_t SwitchInstant(int64_t year, const YearlySwitch& when, int offsetBeforeMinutes) {
    const CivilTime local{year, when.month, SwitchDay(year, when), when.hour, when.minute, 0};
    return SecondsFromCivil(local) - int64_t{offsetBeforeMinutes} * 60;
}

int OffsetSeconds(int64_t instant) { return LocalZoneAt(instant).offsetMinutes * 60; }

}  // namespace

int64_t SecondsFromCivil(const CivilTime& civil) {
    // Only the month needs normalising, since day, hour, minute and second are plain sums below:
    // month 0 gives index -1, which becomes December of the year before.
    const int64_t monthIndex = int64_t{civil.month} - 1;
    const int64_t year = civil.year + FloorDiv(monthIndex, 12);
    const int month = static_cast<int>(FloorMod(monthIndex, 12)) + 1;
    const int64_t days = DaysFromCivil(year, month, 1) + (int64_t{civil.day} - 1);
    return days * kDay + int64_t{civil.hour} * 3600 + int64_t{civil.minute} * 60 + civil.second;
}

CivilTime CivilFromSeconds(int64_t seconds, int* weekday) {
    const int64_t days = FloorDiv(seconds, kDay);
    const int64_t secondOfDay = seconds - days * kDay;
    const int64_t shifted = days + 719468;
    const int64_t era = FloorDiv(shifted, 146097);
    const int64_t dayOfEra = shifted - era * 146097;
    // Leap days are taken out before dividing by 365. The last term keeps the final day of the 400
    // years in year 399: 146096 - 100 + 4 - 1 = 145999, and 146000 would already give year 400.
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime civil;
    civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    civil.year = yearOfEra + era * 400 + (civil.month <= 2);
    civil.hour = static_cast<int>(secondOfDay / 3600);
    civil.minute = static_cast<int>(secondOfDay / 60 % 60);
    civil.second = static_cast<int>(secondOfDay % 60);
    if (weekday) *weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
    return civil;
}

// Clearing the switches sets their month to 0, which is what makes HasDaylight false.
YearlyZoneRule YearlyZoneRule::WithoutDaylight() const {
    YearlyZoneRule plain = *this;
    plain.daylightBiasMinutes = 0;
    plain.toDaylight = {};
    plain.toStandard = {};
    return plain;
}

int YearlyZoneRule::OffsetMinutesAt(int64_t utcSeconds) const {
    if (!HasDaylight()) return standardOffsetMinutes;
    // The switches belong to a local year, so the year is read in standard time: at offset 60,
    // 23:30 UTC on 31 December already counts as the next year.
    const int64_t year = CivilFromSeconds(utcSeconds + int64_t{standardOffsetMinutes} * 60).year;
    const int64_t start = SwitchInstant(year, toDaylight, standardOffsetMinutes);
    const int64_t end = SwitchInstant(year, toStandard, standardOffsetMinutes + daylightBiasMinutes);
    // The start instant is already daylight time and the end instant already standard. When the
    // start comes later in the year, daylight time runs across New Year, hence the "or".
    const bool daylight = start < end ? (utcSeconds >= start && utcSeconds < end)
                                      : (utcSeconds >= start || utcSeconds < end);
    return standardOffsetMinutes + (daylight ? daylightBiasMinutes : 0);
}

int64_t LocalTimeToUtc(const CivilTime& local, bool standardOnly) {
    const int64_t wall = SecondsFromCivil(local);
    // The offsets well before and well after the instant: at most one change
    // of offset lies between them in any zone.
    const int before = OffsetSeconds(wall - kDay);
    const int after = OffsetSeconds(wall + kDay);
    const int64_t readBefore = wall - before;
    const int64_t readAfter = wall - after;
    int64_t instant = readBefore;  // also the skipped hour's reading
    // Take a zone going from 60 to 120 minutes at 01:00 UTC. The skipped 02:30 reads as 01:30 or
    // 00:30 UTC; neither offset fits its instant, so the first stays and shows as 03:30.
    if (OffsetSeconds(readBefore) != before && OffsetSeconds(readAfter) == after) instant = readAfter;
    if (!standardOnly) return instant;
    // The instant found serves only to look up the standard offset in force then; the wall time is
    // read again with that offset.
    return wall - int64_t{LocalZoneAt(instant).standardOffsetMinutes} * 60;
}

}  // namespace base
