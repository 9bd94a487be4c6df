// UTC calendar arithmetic against the C library's timegm and gmtime_r, and
// yearly-rule zones against Python's zoneinfo for zones whose rules have
// stood for decades: Europe/Berlin (the last Sundays of March and October)
// and Australia/Sydney (a southern zone, daylight time across the new year).
#include "base/ZoneRules.h"

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

#include "tests/support/RunCommand.h"

namespace {

using namespace base;

TEST(Civil, SecondsAsTimegmCountsThemFieldsCarryingOver) {
    // Fields outside their range are carried into the next larger one. Month 0, day 0 of 2014 is
    // 30 November 2013, and month -13, day 40 at 25:61:61 is 11 December 2012, 02:02:01.
    const CivilTime rows[] = {
        {1970, 1, 1, 0, 0, 0},     {2024, 2, 29, 23, 59, 59}, {2000, 3, 1, 12, 0, 0},   {1900, 3, 1, 0, 0, 0},
        {1601, 1, 1, 0, 0, 0},     {2100, 12, 31, 1, 2, 3},   {3000, 12, 31, 23, 59, 59}, {1969, 12, 31, 23, 59, 59},
        {2014, 13, 1, 0, 0, 0},    {2014, 0, 0, 0, 0, 0},     {2014, -13, 40, 25, 61, 61}, {2014, 5, 15, -1, 0, 60},
        {-400, 2, 29, 0, 0, 0},    {9999, 12, 31, 23, 59, 59},
    };
    for (const CivilTime& row : rows) {
        struct tm parts {};
        // struct tm counts years from 1900 and months from 0, while CivilTime holds the plain year
        // and months from 1.
        parts.tm_year = static_cast<int>(row.year - 1900);
        parts.tm_mon = row.month - 1;
        parts.tm_mday = row.day;
        parts.tm_hour = row.hour;
        parts.tm_min = row.minute;
        parts.tm_sec = row.second;
        // timegm brings parts into range in place, so the message is built from row, which still
        // has the fields as they were given.
        EXPECT_EQ(SecondsFromCivil(row), static_cast<int64_t>(timegm(&parts)))
            << row.year << "-" << row.month << "-" << row.day << " " << row.hour << ":" << row.minute << ":"
            << row.second;
    }
}

TEST(Civil, FieldsAsGmtimeGivesThem) {
    // Runs from the start of year 1 to the end of year 9999. Each step is 37 days and 12308
    // seconds, so the time of day and the weekday shift as well; about 98,000 moments are checked.
    for (int64_t t = -62135596800; t < 253402300800; t += 86399 * 37 + 12345) {
        const time_t seconds = static_cast<time_t>(t);
        struct tm parts {};
        ASSERT_NE(gmtime_r(&seconds, &parts), nullptr);
        // No weekday has the number -1, so a value that was never written would be noticed.
        int weekday = -1;
        const CivilTime civil = CivilFromSeconds(t, &weekday);
        ASSERT_EQ(civil.year, parts.tm_year + 1900) << t;
        ASSERT_EQ(civil.month, parts.tm_mon + 1) << t;
        ASSERT_EQ(civil.day, parts.tm_mday) << t;
        ASSERT_EQ(civil.hour, parts.tm_hour) << t;
        ASSERT_EQ(civil.minute, parts.tm_min) << t;
        ASSERT_EQ(civil.second, parts.tm_sec) << t;
        ASSERT_EQ(weekday, parts.tm_wday) << t;
        // ASSERT and not EXPECT, since one mistake in the arithmetic could otherwise report
        // thousands of failures.
        ASSERT_EQ(SecondsFromCivil(civil), t);
    }
}

// The rule is compared from 1 January of firstYear on, so that year must already follow it
// completely.
struct RuleCase {
    const char* zone;
    int firstYear;
    YearlyZoneRule rule;
};

// GoogleTest finds this function through the namespace of RuleCase and would otherwise print the
// bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.zone << "'s rule from " << c.firstYear; }

class YearlyRule : public ::testing::TestWithParam<RuleCase> {};

// Every day of the years at the hours around the switches (UTC 00:00 to
// 03:00 and 14:00 to 17:00, a second before and on each hour).
TEST_P(YearlyRule, OffsetsAsZoneinfoGivesThem) {
    const RuleCase c = GetParam();
    // The quoted heredoc word keeps the shell from changing the script. Each output line holds a
    // UTC time in seconds and the zone's offset in minutes.
    const std::string out = testing_support::RunCommand(
        "/usr/bin/python3 - <<'PYTHON_END'\n"
        "import datetime as dt, zoneinfo\n"
        "z = zoneinfo.ZoneInfo('" + std::string(c.zone) + "')\n"
        "utc = dt.timezone.utc\n"
        "day = dt.datetime(" + std::to_string(c.firstYear) + ", 1, 1, tzinfo=utc)\n"
        "while day.year < 2038:\n"
        "    base = int(day.timestamp())\n"
        "    for h in (0, 1, 2, 3, 14, 15, 16, 17):\n"
        "        for s in (h * 3600 - 1, h * 3600):\n"
        "            t = base + s\n"
        "            print(t, int(dt.datetime.fromtimestamp(t, z).utcoffset().total_seconds()) // 60)\n"
        "    day += dt.timedelta(days=1)\n"
        "PYTHON_END\n");
    std::istringstream in(out);
    int checked = 0, wrong = 0;
    for (int64_t t = 0, minutes = 0; in >> t >> minutes; ++checked) {
        // wrong is raised just on a mismatch, because && stops before it otherwise, and no more
        // than ten mismatches are written out.
        if (c.rule.OffsetMinutesAt(t) != minutes && ++wrong <= 10)
            ADD_FAILURE() << c.zone << " at " << t << ": " << c.rule.OffsetMinutesAt(t) << ", zoneinfo " << minutes;
        // Without daylight time the offset must be the standard one at every moment, in summer
        // too.
        if (c.rule.WithoutDaylight().OffsetMinutesAt(t) != c.rule.standardOffsetMinutes) ++wrong;
    }
    // If Python is missing or fails, the loop may read nothing and wrong stays 0; this count keeps
    // that from passing. Berlin alone gives 15341 days * 16 = 245456 lines.
    EXPECT_GT(checked, 10000);
    EXPECT_EQ(wrong, 0);
}

// Berlin switches at 02:00 with 60 minutes offset and back at 03:00 with 120, both 01:00 UTC.
// Sydney's switches, at 02:00 with 600 and 03:00 with 660, both fall on 16:00 UTC of the day
// before, so the hours in the script cover them. Test names may not contain '/', so the part
// before it is used; a second European zone would need another name.
INSTANTIATE_TEST_SUITE_P(
    Zones, YearlyRule,
    ::testing::Values(RuleCase{"Europe/Berlin", 1996, {60, 60, {3, 5, 0, 2, 0}, {10, 5, 0, 3, 0}}},
                      RuleCase{"Australia/Sydney", 2008, {600, 60, {10, 1, 0, 2, 0}, {4, 1, 0, 3, 0}}}),
    [](const auto& info) { return std::string(info.param.zone).substr(0, std::string(info.param.zone).find('/')); });

}  // namespace
