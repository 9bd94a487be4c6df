// The page's time conversions (see TimeMethods.h).
#include "utility/time/TimeMethods.h"

#include <array>
#include <cstdio>
#include <limits>

#include "base/LocalTime.h"

namespace korvane::times {

namespace {

// The same six characters isspace accepts in the C locale, tested directly so that neither the
// process locale nor a negative char can change the answer.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d" of scanf: blanks, a sign, digits; false when no digit comes.
// Numbers beyond int are held at its ends.
bool ReadInt(std::string_view text, size_t& at, int& value) {
    // Works on a copy of the position: when no digit follows, even after blanks or a lone sign,
    // the caller's `at` and `value` stay untouched.
    size_t i = at;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    int64_t magnitude = 0;
    // Growth stops once the magnitude passes 2147483648, so the 64-bit sum cannot overflow, yet
    // the loop still consumes the remaining digits. 99999999999 stops growing at 9999999999, is
    // held at 2147483647 below, and `at` ends after its last digit.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (magnitude <= int64_t{std::numeric_limits<int>::max()} + 1) magnitude = magnitude * 10 + (text[i] - '0');
    if (negative) magnitude = -magnitude;
    if (magnitude > std::numeric_limits<int>::max()) magnitude = std::numeric_limits<int>::max();
    if (magnitude < std::numeric_limits<int>::min()) magnitude = std::numeric_limits<int>::min();
    value = static_cast<int>(magnitude);
    at = i;
    return true;
}

std::string Format(const base::CivilTime& t, int16_t format) {
    char text[64];
    if (format == 1) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(t.year), t.month, t.day,
                      t.hour, t.minute, t.second);
    } else if (format == 2) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    } else {
        return {};
    }
    return text;
}

}  // namespace

base::YearlyZoneRule ServerZone() {
    base::YearlyZoneRule zone;
    // Minutes added to UTC to get local time, hence negative west of Greenwich: -480 is eight
    // hours behind.
    zone.standardOffsetMinutes = -480;
    zone.daylightBiasMinutes = 60;
    zone.toDaylight = {3, 2, 0, 2, 0};
    // The first Sunday of November, as the zone's own rules say: a switch in
    // February would keep daylight time through the winter.
    zone.toStandard = {11, 1, 0, 2, 0};
    return zone;
}

std::string UtcToDateString(int64_t utcSeconds, const ZoneChoice& zone, int16_t format) {
    if (format != 1 && format != 2) return {};
    // The range applies to the instant before any offset, so 0 passes and reads 1969-12-31
    // 16:00:00 in the server's zone.
    if (utcSeconds < 0 || utcSeconds > kLastInstant) return {};
    const bool daylight = zone.enableDaylight && zone.pcObservesDaylight;
    if (zone.serverTime) {
        const base::YearlyZoneRule rule = daylight ? ServerZone() : ServerZone().WithoutDaylight();
        return Format(base::CivilFromSeconds(utcSeconds + int64_t{rule.OffsetMinutesAt(utcSeconds)} * 60), format);
    }
    if (daylight) {
        const base::LocalCalendar local = base::LocalCalendarAt(utcSeconds);
        return Format({local.year, local.month, local.day, local.hour, local.minute, local.second}, format);
    }
    // With daylight time off, only the zone's standard offset is added, so a summer instant reads
    // an hour behind the wall clock wherever daylight time adds one hour.
    const int standard = base::LocalZoneAt(utcSeconds).standardOffsetMinutes;
    return Format(base::CivilFromSeconds(utcSeconds + int64_t{standard} * 60), format);
}

int64_t ReadUtcNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated negatively: the most negative number has no positive twin.
    int64_t value = 0;
    constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests whether the next step would pass the lowest value, before it can overflow.
        // Division truncates toward zero, which makes the bound exact: at -922337203685477580 a
        // digit 8 still fits and gives the minimum itself, while a 9 is held there.
        if (value < (kLowest + digit) / 10) {
            value = kLowest;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum cannot be negated in 64 bits, so an unsigned text that reaches it gets the
    // highest value instead.
    return value == kLowest ? std::numeric_limits<int64_t>::max() : -value;
}

std::string DateStringToUtc(std::string_view text, bool enableDaylight) {
    // "%d/%d/%d %d:%d:%d": a blank in the pattern takes any run of blanks,
    // the other separators must stand right after their number.
    std::array<int, 6> fields{};
    // The separator expected after each of the first five fields; the sixth has none, so whatever
    // follows the seconds is ignored.
    static constexpr char kAfter[] = {'/', '/', ' ', ':', ':'};
    size_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Leaving early keeps the zeros of the fields not yet read: "2024/3/5 7:08" gives 2024, 3,
        // 5, 7, 8, 0.
        if (!ReadInt(text, at, fields[i])) break;
        if (i == fields.size() - 1) break;
        if (kAfter[i] == ' ') {
            while (at < text.size() && IsBlank(text[at])) ++at;
        } else if (at < text.size() && text[at] == kAfter[i]) {
            ++at;
        } else {
            break;
        }
    }
    const base::CivilTime local{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]};
    // The second argument has the opposite sense of `enableDaylight`: true asks for standard time.
    int64_t utc = base::LocalTimeToUtc(local, !enableDaylight);
    // The -1 becomes 4294967295 once cut to 32 bits below, which is the text the page gets for no
    // valid instant.
    if (utc < 0 || utc > kLastInstant) utc = -1;
    return std::to_string(static_cast<uint32_t>(static_cast<uint64_t>(utc) & 0xFFFFFFFFu));
}

}  // namespace korvane::times
