// The local zone at an instant and the local calendar time (see LocalTime.h).
// localtime_r reads the zone the process has loaded and changes no global
// that other threads read, unlike tzset and the `timezone`/`daylight` globals.
#include "base/LocalTime.h"

#include <initializer_list>
#include <time.h>

namespace base {

namespace {

constexpr int64_t kDay = 86400;
// Other instants of the surrounding year are tried every two weeks, nearest
// first, up to a little more than a year away in each direction.
constexpr int64_t kProbeStep = 14 * kDay;
constexpr int kProbeSteps = 27;

bool LocalParts(int64_t unixSeconds, struct tm& parts) {
    const time_t seconds = static_cast<time_t>(unixSeconds);
    if (static_cast<int64_t>(seconds) != unixSeconds) return false;
    return localtime_r(&seconds, &parts) != nullptr;
}

ZoneState ZoneFrom(int64_t unixSeconds, const struct tm& parts) {
    ZoneState zone;
    zone.offsetMinutes = static_cast<int>(parts.tm_gmtoff / 60);
    zone.daylight = parts.tm_isdst > 0;
    zone.standardOffsetMinutes = zone.offsetMinutes;
    if (!zone.daylight) return zone;
    bool found = false;
    for (int step = 1; step <= kProbeSteps && !found; ++step) {
        // The earlier instant first: of two equally near, the one already past
        // tells the standard time this daylight period left.
        for (const int64_t sign : {int64_t{-1}, int64_t{1}}) {
            struct tm other {};
            if (!LocalParts(unixSeconds + sign * step * kProbeStep, other) || other.tm_isdst > 0) continue;
            zone.standardOffsetMinutes = static_cast<int>(other.tm_gmtoff / 60);
            found = true;
            break;
        }
    }
    if (!found) zone.standardOffsetMinutes = zone.offsetMinutes - 60;
    zone.daylightBiasMinutes = zone.offsetMinutes - zone.standardOffsetMinutes;
    return zone;
}

}  // namespace

ZoneState LocalZoneAt(int64_t unixSeconds) {
    struct tm parts {};
    if (!LocalParts(unixSeconds, parts)) return ZoneState{};
    return ZoneFrom(unixSeconds, parts);
}

LocalCalendar LocalCalendarAt(int64_t unixSeconds) {
    LocalCalendar calendar;
    struct tm parts {};
    if (LocalParts(unixSeconds, parts)) {
        calendar.zone = ZoneFrom(unixSeconds, parts);
    } else {
        const time_t seconds = static_cast<time_t>(unixSeconds);
        if (static_cast<int64_t>(seconds) != unixSeconds || !gmtime_r(&seconds, &parts)) return calendar;
    }
    calendar.year = parts.tm_year + 1900;
    calendar.month = parts.tm_mon + 1;
    calendar.day = parts.tm_mday;
    calendar.hour = parts.tm_hour;
    calendar.minute = parts.tm_min;
    calendar.second = parts.tm_sec;
    calendar.weekday = parts.tm_wday;
    calendar.yearDay = parts.tm_yday;
    return calendar;
}

}  // namespace base
