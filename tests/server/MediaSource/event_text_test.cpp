// Event texts: the time and zone attributes, the live check, the screen
// status with the screen list, and the source network loss.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>

#include "server/DataSource/ScreenConfigDataSource.h"
#include "server/MediaSource/EventMessage.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace {

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // TZ is copied before setenv runs, because the pointer from getenv may not survive a
        // change to the environment. The comma keeps both assignments under the one if.
        if (const char* old = std::getenv("TZ")) saved = old, had = true;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (had) ::setenv("TZ", saved.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::string saved;
    // Tells a TZ that was set but empty from one that was absent: the first is put back as empty,
    // the second is removed again.
    bool had = false;
};

// The part after the dot is a plain count of milliseconds, not a decimal fraction: 7 ms gives ".7"
// and 50 ms gives ".50", so a reader must parse the two sides of the dot as separate integers.
TEST(EventText, TimeHasMillisecondsWithoutLeadingZeros) {
    struct Row {
        int ms;
        const char* text;
    } rows[] = {{7, "1400000000.7"}, {5, "1400000000.5"}, {50, "1400000000.50"}, {0, "1400000000.0"}, {999, "1400000000.999"}};
    for (const Row& row : rows) {
        EventClock clock;
        clock.seconds = 1400000000;
        clock.milliseconds = row.ms;
        EXPECT_EQ(EventTimeText(clock), row.text);
    }
}

TEST(EventText, BiasOfZonesWithAndWithoutDaylightTime) {
    {
        // POSIX TZ offsets count westward, so "-8" lies east of UTC. The bias is UTC minus local
        // time in minutes: -8 * 60 = -480.
        ZoneGuard zone("CST-8");  // 8 hours east, no daylight time
        EventClock clock = EventClockAt(1400000000, 7);
        EXPECT_EQ(clock.bias, -480);
        EXPECT_EQ(clock.daylightBias, 0);
    }
    {
        // Daylight time runs from the second Sunday of March to the first Sunday of November. The
        // bias stays at the standard 5 * 60 = 300 in both seasons; summer shows only in the
        // daylight bias, and 300 - 60 = 240 minutes is the offset then in force.
        ZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
        EventClock summer = EventClockAt(1400000000, 0);  // May 2014
        EXPECT_EQ(summer.bias, 300);
        EXPECT_EQ(summer.daylightBias, -60);
        EventClock winter = EventClockAt(1389000000, 0);  // January 2014
        EXPECT_EQ(winter.bias, 300);
        EXPECT_EQ(winter.daylightBias, 0);
    }
    {
        ZoneGuard zone("UTC0");
        EventClock clock = EventClockAt(1400000000, 0);
        EXPECT_EQ(clock.bias, 0);
        EXPECT_EQ(clock.daylightBias, 0);
    }
}

// Whole strings are compared, so attribute order counts too: "type" comes before Time in the live
// check but after DaylightBias in the source loss.
TEST(EventText, LiveCheckAndSourceLossAreExactTexts) {
    EventClock clock{1400000000, 7, -480, 0};
    EXPECT_EQ(LiveCheckEventText(clock),
              "<Message type=\"Event\" Time=\"1400000000.7\" Bias=\"-480\" DaylightBias=\"0\">"
              "<Event type=\"Status\" id=\"LiveCheck\"/></Message>");
    EXPECT_EQ(SourceNetworkLossEventText(clock, 12),
              "<Message Time=\"1400000000.7\" Bias=\"-480\" DaylightBias=\"0\" type=\"Event\">"
              "<Event type=\"Event\" id=\"SourceNetworkLoss\" src=\"12\"/></Message>");
}

TEST(EventText, ScreenStatusHoldsTheScreenListWithoutWindows) {
    std::string folder = testing_support::MakeSettingsFolder("dorivan-event");
    ASSERT_FALSE(folder.empty());
    std::string file = folder + "/ScreenConfig.xml";
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // Screen 2 stands first in the file and holds a window, so the checks below can show that the
    // event lists screen 1 first and drops the Windows elements.
    std::fputs("<ScreenConfig><Screens>"
               "<Screen id=\"2\" name=\"b&amp;c\" layoutproto=\"2x2\"><Windows><Window id=\"1\"/></Windows></Screen>"
               "<Screen id=\"1\" layoutproto=\"1x1\"><Windows/></Screen>"
               "</Screens></ScreenConfig>",
               out);
    // Closing flushes the buffered text, which must be on disk before LoadScreenConfig reads the
    // folder.
    std::fclose(out);
    CScreenConfigDataSource screens;
    screens.LoadScreenConfig(folder);
    std::string text = ScreenStatusEventText(EventClock{1400000000, 50, 60, -60}, screens);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    pugi::xml_node message = doc.document_element();
    EXPECT_STREQ(message.name(), "Message");
    const char* order[] = {"type", "Time", "Bias", "DaylightBias"};
    int i = 0;
    for (pugi::xml_attribute a : message.attributes()) {
        // Stops the test before a fifth attribute would index past the end of order.
        ASSERT_LT(i, 4);
        EXPECT_STREQ(a.name(), order[i++]);
    }
    EXPECT_STREQ(message.attribute("Time").value(), "1400000000.50");
    EXPECT_STREQ(message.attribute("Bias").value(), "60");
    EXPECT_STREQ(message.attribute("DaylightBias").value(), "-60");
    pugi::xml_node event = message.child("Event");
    EXPECT_STREQ(event.attribute("type").value(), "Status");
    EXPECT_STREQ(event.attribute("id").value(), "Dorivan:ScreenStatus");
    pugi::xml_node list = event.child("Screens");
    ASSERT_TRUE(list);
    EXPECT_STREQ(list.first_child().attribute("id").value(), "1");
    EXPECT_STREQ(list.last_child().attribute("name").value(), "b&c");
    EXPECT_FALSE(list.last_child().child("Windows"));
    // With an error_code, remove_all reports a failed clean-up there instead of throwing a
    // filesystem_error out of the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
