// The page's time conversions against Python's zoneinfo, which reads the same
// tzdata: the server zone against America/Los_Angeles, and the PC's zone,
// set per zone in a child process, in both directions around every change of
// offset from 1971 to 2037 and at ordinary instants into the 2480s.
#include "utility/time/TimeMethods.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/RunCommand.h"

namespace {

using namespace korvane::times;

std::string Python(const std::string& script) {
    return testing_support::RunCommand("/usr/bin/python3 - <<'PYTHON_END'\n" + script + "\nPYTHON_END\n");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

ZoneChoice Server(bool daylight) { return {true, daylight, true}; }
ZoneChoice Pc(bool daylight) { return {false, daylight, true}; }

std::string UtcText(int64_t utc) {
    return std::to_string(static_cast<uint32_t>(static_cast<uint64_t>(utc) & 0xFFFFFFFFu));
}

// Every day of 2007-2037 at the instants around 09:00 and 10:00 UTC, when the
// zone goes back and forward, and at noon: zoneinfo's local time with
// daylight time, and UTC-8 without.
TEST(ServerZone, FollowsTheZonesOwnRulesAsZoneinfoReadsThem) {
    const std::string out = Python(R"(
import datetime as dt, zoneinfo
z = zoneinfo.ZoneInfo("America/Los_Angeles")
utc = dt.timezone.utc
fmt = "%Y-%m-%d %H:%M:%S"
day = dt.datetime(2007, 1, 1, tzinfo=utc)
while day.year < 2038:
    base = int(day.timestamp())
    for s in (8 * 3600 + 3599, 9 * 3600, 9 * 3600 + 3599, 10 * 3600, 12 * 3600):
        t = base + s
        local = dt.datetime.fromtimestamp(t, z)
        plain = dt.datetime.fromtimestamp(t - 8 * 3600, utc)
        print(t, local.strftime(fmt), plain.strftime(fmt))
    day += dt.timedelta(days=1)
)");
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GT(lines.size(), 50000u) << out.substr(0, 400);
    int wrong = 0;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        int64_t t = 0;
        std::string d1, t1, d2, t2;
        in >> t >> d1 >> t1 >> d2 >> t2;
        const std::string daylight = d1 + " " + t1, plain = d2 + " " + t2;
        if (UtcToDateString(t, Server(true), 1) != daylight || UtcToDateString(t, Server(false), 1) != plain) {
            if (++wrong <= 10)
                ADD_FAILURE() << t << ": " << UtcToDateString(t, Server(true), 1) << " / "
                              << UtcToDateString(t, Server(false), 1) << ", zoneinfo " << daylight << " / " << plain;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ServerZone, TheWinterAfterNovemberIsStandardTime) {
    // 2014-11-10 00:00 UTC: the first Sunday of November has passed, so this
    // is 16:00 standard time, not 17:00 daylight time.
    EXPECT_EQ(UtcToDateString(1415577600, Server(true), 1), "2014-11-09 16:00:00");
    EXPECT_EQ(UtcToDateString(1418000000, Server(true), 2), "16:53:20");  // December
    EXPECT_EQ(UtcToDateString(1425000000, Server(true), 2), "17:20:00");  // February
}

TEST(ServerZone, DaylightTimeNeedsThePageAndThePc) {
    const int64_t july = 1404216000;  // 2014-07-01 12:00 UTC
    struct Row {
        ZoneChoice zone;
        const char* text;
    } rows[] = {
        {{true, true, true}, "05:00:00"},
        {{true, false, true}, "04:00:00"},
        {{true, true, false}, "04:00:00"},  // a PC zone without daylight time
        {{true, false, false}, "04:00:00"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UtcToDateString(july, row.zone, 2), row.text) << row.zone.enableDaylight << row.zone.pcObservesDaylight;
    EXPECT_EQ(UtcToDateString(0, Server(false), 1), "1969-12-31 16:00:00");
}

TEST(TimeTexts, FormatsAndNumbers) {
    EXPECT_EQ(UtcToDateString(1400000000, Server(false), 3), "");
    EXPECT_EQ(UtcToDateString(1400000000, Server(false), 0), "");
    EXPECT_EQ(UtcToDateString(-1, Server(false), 1), "");
    EXPECT_EQ(UtcToDateString(kLastInstant + 1, Server(false), 1), "");
    EXPECT_EQ(UtcToDateString(kLastInstant, Server(false), 1), "3000-12-31 15:59:59");

    struct Row {
        const char* text;
        int64_t number;
    } rows[] = {
        {"1400000000", 1400000000}, {"  +1400000000xyz", 1400000000}, {"\t-17", -17}, {"abc", 0}, {"", 0},
        {"- 5", 0}, {"12 34", 12}, {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999", INT64_MIN},
    };
    for (const Row& row : rows) EXPECT_EQ(ReadUtcNumber(row.text), row.number) << row.text;
}

// ---- The PC's zone, one child process per zone ----

// Lines "U t withDaylight(date time) standard(date time)" and
// "L y m d h mi s utcWithDaylight utcStandard" for one zone: instants
// around each change of offset and ordinary ones; wall-clock times half an
// hour into each change (inside a skipped or repeated hour) and around it.
// A repeated or skipped time is read with the offset before the change
// (fold 0).
std::string ZoneinfoLines(const std::string& zone, int firstYear) {
    return Python(R"(
import calendar, datetime as dt, zoneinfo
z = zoneinfo.ZoneInfo(")" + zone + R"(")
utc = dt.timezone.utc
fmt = "%Y-%m-%d %H:%M:%S"
def offset(t):
    return dt.datetime.fromtimestamp(t, z).utcoffset()
instants, walls = set(), set()
t = int(dt.datetime()" + std::to_string(firstYear) + R"(, 1, 1, tzinfo=utc).timestamp())
end = int(dt.datetime(2037, 12, 31, tzinfo=utc).timestamp())
before = offset(t)
while t < end:
    n = t + 86400
    after = offset(n)
    if after != before:
        lo, hi = t, n
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if offset(mid) == before:
                lo = mid
            else:
                hi = mid
        for d in (-3601, -1, 0, 1, 1800, 3600):
            instants.add(hi + d)
        wall = dt.datetime.fromtimestamp(hi, utc).replace(tzinfo=None) + before
        for d in (-3600, -1, 0, 1800, 3599, 3600, 7200):
            walls.add(wall + dt.timedelta(seconds=d))
        before = after
    t = n
start = int(dt.datetime(1971, 1, 1, tzinfo=utc).timestamp())
for k in range(600):
    instants.add(start + k * 27_000_000 + 12345)
for t in sorted(instants):
    local = dt.datetime.fromtimestamp(t, z)
    standard = dt.datetime.fromtimestamp(t, utc) + (local.utcoffset() - local.dst())
    print("U", t, local.strftime(fmt), standard.strftime(fmt))
for w in sorted(walls):
    aware = w.replace(tzinfo=z, fold=0)
    naive = calendar.timegm(w.timetuple())
    print("L", w.year, w.month, w.day, w.hour, w.minute, w.second, int(aware.timestamp()),
          naive - int((aware.utcoffset() - aware.dst()).total_seconds()))
)");
}

// In the child: the zone set, every line checked; the exit code tells.
void CheckZone(const std::string& zone, const std::vector<std::string>& lines) {
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    int wrong = 0;
    auto report = [&](const std::string& line, const std::string& got) {
        if (++wrong <= 10) std::fprintf(stderr, "%s: %s, got %s\n", zone.c_str(), line.c_str(), got.c_str());
    };
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "U") {
            int64_t t = 0;
            std::string d1, t1, d2, t2;
            in >> t >> d1 >> t1 >> d2 >> t2;
            const std::string withDaylight = UtcToDateString(t, Pc(true), 1);
            const std::string standard = UtcToDateString(t, Pc(false), 1);
            if (withDaylight != d1 + " " + t1 || standard != d2 + " " + t2) report(line, withDaylight + " / " + standard);
        } else if (kind == "L") {
            int y, m, d, h, mi, s;
            int64_t withDaylight, standard;
            in >> y >> m >> d >> h >> mi >> s >> withDaylight >> standard;
            char text[64];
            std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", y, m, d, h, mi, s);
            const std::string a = DateStringToUtc(text, true), b = DateStringToUtc(text, false);
            if (a != UtcText(withDaylight) || b != UtcText(standard)) report(line, a + " / " + b);
        }
    }
    std::exit(wrong == 0 && !lines.empty() ? 0 : 1);
}

struct ZoneCase {
    const char* zone;
    int firstYear;  // changes of offset checked from this year on
};

void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.zone << " from " << c.firstYear; }

class PcZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(PcZone, BothDirectionsMatchZoneinfo) {
    const ZoneCase c = GetParam();
    const std::vector<std::string> lines = Lines(ZoneinfoLines(c.zone, c.firstYear));
    ASSERT_GE(lines.size(), 600u) << c.zone;
    EXPECT_EXIT(CheckZone(c.zone, lines), ::testing::ExitedWithCode(0), "") << c.zone;
}

// Lord Howe from 1982: when its daylight time ended on 1981-03-01 its standard
// offset moved from +10:00 to +10:30, and which of the two is the standard
// time of the last daylight hour is a matter of reading.
INSTANTIATE_TEST_SUITE_P(Zones, PcZone,
                         ::testing::Values(ZoneCase{"UTC", 1971}, ZoneCase{"America/Los_Angeles", 1971},
                                           ZoneCase{"America/New_York", 1971}, ZoneCase{"Europe/Berlin", 1971},
                                           ZoneCase{"Europe/London", 1971}, ZoneCase{"Asia/Kolkata", 1971},
                                           ZoneCase{"Asia/Tokyo", 1971}, ZoneCase{"Australia/Sydney", 1971},
                                           ZoneCase{"Australia/Lord_Howe", 1982}, ZoneCase{"America/St_Johns", 1971},
                                           ZoneCase{"America/Sao_Paulo", 1971}),
                         [](const auto& info) {
                             std::string name = info.param.zone;
                             for (char& c : name)
                                 if (c == '/') c = '_';
                             return name;
                         });

// In a child in UTC: the texts pages send, and the outputs for bad input.
void CheckUtcTexts() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    struct Row {
        const char* text;
        bool daylight;
        const char* utc;
    } rows[] = {
        {"2014/5/15 8:0:0", false, "1400140800"},
        {"2014/5/15", true, "1400112000"},  // the time of day counts as 00:00:00
        {"2014/5/15   8:7:6", true, "1400141226"},
        {"2014 /5/15", true, "1385769600"},  // month and day 0: 2013-11-30
        {"2014/13/1 0:0:0", true, "1420070400"},  // month 13: January 2015
        {"", true, "4294967295"},
        {"1969/12/31 23:59:59", true, "4294967295"},
        {"1970/1/1 0:0:0", true, "0"},
        {"3000/12/31 23:59:59", true, "2470444927"},  // the low 32 bits
        {"3001/1/1 0:0:0", true, "4294967295"},
        {"99999999999/1/1", true, "4294967295"},
    };
    int wrong = 0;
    for (const Row& row : rows)
        if (DateStringToUtc(row.text, row.daylight) != row.utc) {
            std::fprintf(stderr, "%s: %s\n", row.text, DateStringToUtc(row.text, row.daylight).c_str());
            ++wrong;
        }
    if (UtcToDateString(1400000000, Pc(false), 2) != "16:53:20") ++wrong;
    if (UtcToDateString(ReadUtcNumber("abc"), Pc(true), 1) != "1970-01-01 00:00:00") ++wrong;
    std::exit(wrong == 0 ? 0 : 1);
}

TEST(PcZoneUtc, TheTextsPagesSend) { EXPECT_EXIT(CheckUtcTexts(), ::testing::ExitedWithCode(0), ""); }

}  // namespace
