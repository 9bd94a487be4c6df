// The local zone at an instant: offset, daylight time, standard offset and
// daylight bias in UTC, Berlin (winter and summer), Kolkata (+5:30) and
// St. John's (-3:30, with daylight time), each in a child process so that
// the zone set for it touches nothing else.
#include "base/LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

namespace {

using namespace base;

// 2024-01-15 12:00:00 UTC and 2024-07-15 12:00:00 UTC.
constexpr int64_t kWinter = 1705320000;
constexpr int64_t kSummer = 1721044800;

struct ZoneCase {
    const char* zone;
    int64_t at;
    int offset;
    bool daylight;
    int standard;
    int bias;
    int hour;  // local hour at `at`
    int minute;
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.zone << " at " << c.at; }

void ExpectZone(const ZoneCase& c) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    const ZoneState zone = LocalZoneAt(c.at);
    EXPECT_EQ(zone.offsetMinutes, c.offset);
    EXPECT_EQ(zone.daylight, c.daylight);
    EXPECT_EQ(zone.standardOffsetMinutes, c.standard);
    EXPECT_EQ(zone.daylightBiasMinutes, c.bias);
    const LocalCalendar local = LocalCalendarAt(c.at);
    EXPECT_EQ(local.hour, c.hour);
    EXPECT_EQ(local.minute, c.minute);
    EXPECT_EQ(local.year, 2024);
    EXPECT_EQ(local.day, 15);
    EXPECT_EQ(local.zone.offsetMinutes, c.offset);
    // Every check above must hold for the child to end well.
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

class LocalZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalZone, StateAtTheInstant) {
    const ZoneCase c = GetParam();
    EXPECT_EXIT(ExpectZone(c), ::testing::ExitedWithCode(0), "") << c.zone << " at " << c.at;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LocalZone,
    ::testing::Values(ZoneCase{"UTC", kWinter, 0, false, 0, 0, 12, 0},
                      ZoneCase{"UTC", kSummer, 0, false, 0, 0, 12, 0},
                      ZoneCase{"Europe/Berlin", kWinter, 60, false, 60, 0, 13, 0},
                      ZoneCase{"Europe/Berlin", kSummer, 120, true, 60, 60, 14, 0},
                      ZoneCase{"Asia/Kolkata", kWinter, 330, false, 330, 0, 17, 30},
                      ZoneCase{"Asia/Kolkata", kSummer, 330, false, 330, 0, 17, 30},
                      ZoneCase{"America/St_Johns", kWinter, -210, false, -210, 0, 8, 30},
                      ZoneCase{"America/St_Johns", kSummer, -150, true, -210, 60, 9, 30},
                      // Southern summer in January: daylight time around the turn of the year.
                      ZoneCase{"Australia/Sydney", kWinter, 660, true, 600, 60, 23, 0},
                      ZoneCase{"Australia/Sydney", kSummer, 600, false, 600, 0, 22, 0},
                      // A POSIX rule rather than a file: daylight time on all year.
                      ZoneCase{"XXX-3YYY-4,0/0,J365/25", kSummer, 240, true, 180, 60, 16, 0}));

TEST(LocalZoneDeath, AcrossTheSpringChangeInBerlin) {
    EXPECT_EXIT(
        {
            ::setenv("TZ", "Europe/Berlin", 1);
            ::tzset();
            // 2024-03-31 00:59:59 UTC is 01:59:59 CET; a second later 03:00:00 CEST.
            const ZoneState before = LocalZoneAt(1711846799);
            const ZoneState after = LocalZoneAt(1711846800);
            const bool ok = !before.daylight && before.offsetMinutes == 60 && after.daylight &&
                            after.offsetMinutes == 120 && after.standardOffsetMinutes == 60 &&
                            LocalCalendarAt(1711846800).hour == 3;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
