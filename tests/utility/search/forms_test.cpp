// The fixed texts of server events, event searches and the system log: exact
// bytes for ordinary values, and every text read back by Python's json and
// csv modules, also for values that hold quotes, commas and line breaks.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/utility/search/support.h"
#include "utility/search/EventForms.h"
#include "utility/search/SystemLogForms.h"

using namespace korvane;
using search_test::CsvRows;
using search_test::Reparsed;

namespace {

constexpr const char* kT = "1700000000";  // 2023/11/14 22:13:20 UTC

// ---- event times ------------------------------------------------------------------------

struct TimeCase {
    // Seconds since 1970 as text. Empty or non-numeric text counts as 0, and a number too large to
    // represent ends at the last second of the year 9999.
    const char* time;
    // Minutes to subtract from UTC, so the printed offset has the opposite sign: -480 gives GMT
    // +08:00, and 300 turns 22:13:20 into 17:13:20 with GMT -05:00. Zero prints as -00:00.
    int32_t bias;
    // Works as a switch, not as an amount: 60 and -30 both add one hour while daylight is on. The
    // printed offset does not change with it.
    int32_t daylightBias;
    bool daylight;
    // Decides whether storedFormat is looked at: with format 2, true drops the date and false
    // keeps it.
    bool useStored;
    int storedFormat;
    const char* text;
};

TEST(SearchForms, EventTimes) {
    const TimeCase cases[] = {
        {kT, -480, 0, true, false, 0, "2023/11/15 06:13:20 (GMT +08:00)"},
        {kT, 0, 0, true, false, 0, "2023/11/14 22:13:20 (GMT -00:00)"},
        {kT, 300, 0, true, false, 0, "2023/11/14 17:13:20 (GMT -05:00)"},
        {kT, 330, 0, true, false, 0, "2023/11/14 16:43:20 (GMT -05:30)"},  // whole minutes shift
        {kT, -480, 60, true, false, 0, "2023/11/15 07:13:20 (GMT +08:00)"},  // daylight: one hour
        {kT, -480, -30, true, false, 0, "2023/11/15 07:13:20 (GMT +08:00)"}, // any non-zero bias: one hour
        {kT, -480, 60, false, false, 0, "2023/11/15 06:13:20 (GMT +08:00)"}, // daylight off
        {kT, -480, 0, true, true, 2, "06:13:20 (GMT +08:00)"},               // time of day only
        {kT, -480, 0, true, false, 2, "2023/11/15 06:13:20 (GMT +08:00)"},   // searches keep the date
        {kT, -480, 0, true, true, 1, "2023/11/15 06:13:20 (GMT +08:00)"},
        {"", 0, 0, true, false, 0, "1970/01/01 00:00:00 (GMT -00:00)"},
        {"abc", 0, 0, true, false, 0, "1970/01/01 00:00:00 (GMT -00:00)"},
        {"99999999999999999999", 0, 0, true, false, 0, "9999/12/31 23:59:59 (GMT -00:00)"},
    };
    for (const auto& c : cases) {
        TimeSettings settings;
        settings.storedFormat = c.storedFormat;
        // Daylight is passed as an argument here, so the settings object contributes nothing but
        // the stored format that the row sets.
        EXPECT_EQ(FormatEventTime(c.time, c.bias, c.daylightBias, c.daylight, c.useStored, settings), c.text)
            << c.time << " " << c.bias << " " << c.daylightBias;
    }
}

// ---- received event messages ------------------------------------------------------------------

std::string Envelope(const std::string& fields) {
    // Supplies the entry's opening brace but not its closing one, because the fields from
    // EventMessageToFields already end with that brace. Adding one here would break the JSON.
    return "{\"log\":[{" + fields + "],\"pageCount\":\"1\",\"recordCount\":\"1\"}";
}

TEST(SearchForms, EventMessageFields) {
    TimeSettings settings;
    int pending = 0;
    std::string fields;
    // The event's type and src come out as EVENTCODE and DEVID, while the attribute named other
    // has no counterpart in the output and is dropped.
    std::string message = std::string("<Message type=\"Event\" Time=\"") + kT +
                          "\" Bias=\"-480\" DaylightBias=\"0\"><Event type=\"Motion\" src=\"3\" other=\"x\"/></Message>";
    ASSERT_TRUE(EventMessageToFields(message, settings, pending, fields));
    EXPECT_EQ(fields,
              "\"MSGTYPE\":\"Event\",\"DATETIME\":\"2023/11/15 06:13:20 (GMT +08:00)\",\"TIMECODE\":\"1700000000\","
              "\"data\":[{\"EVENTCODE\":\"Motion\",\"DEVID\":\"3\"}]}");
    EXPECT_EQ(pending, 1);
    // Reparsed shows each object as a list of name and value pairs, so this comparison checks the
    // order of the members as well as their values.
    EXPECT_EQ(Reparsed(Envelope(fields)),
              "[[\"log\",[[[\"MSGTYPE\",\"Event\"],[\"DATETIME\",\"2023/11/15 06:13:20 (GMT +08:00)\"],"
              "[\"TIMECODE\",\"1700000000\"],[\"data\",[[[\"EVENTCODE\",\"Motion\"],[\"DEVID\",\"3\"]]]]]]],"
              "[\"pageCount\",\"1\"],[\"recordCount\",\"1\"]]");

    // The stored time format shows only the time of day.
    settings.storedFormat = 2;
    ASSERT_TRUE(EventMessageToFields(message, settings, pending, fields));
    EXPECT_NE(fields.find("\"DATETIME\":\"06:13:20 (GMT +08:00)\""), std::string::npos) << fields;
}

TEST(SearchForms, EventElementsChildrenAndEscaping) {
    TimeSettings settings;
    int pending = 0;
    std::string fields;
    // The first child whatever its name, then only siblings named Event;
    // grandchildren's attributes as objects; quotes and backslashes escaped.
    const char* message =
        "<Message type=\"Alarm\" DateTime=\"60\"><First id=\"a&quot;b\" name=\"c\\d\" active=\"1\" drive=\"C\" "
        "value=\"v\"/><Other id=\"skipped\"/><Event id=\"2\"><Tags><Tag a=\"1\" b=\"x\\y\"/><Tag a=\"2\"/></Tags>"
        "<Empty/></Event></Message>";
    ASSERT_TRUE(EventMessageToFields(message, settings, pending, fields));
    // First counts although it is not named Event, and Other does not: the counter follows the
    // elements that were written out.
    EXPECT_EQ(pending, 2);
    // The XML reference in a&quot;b is decoded first and the bare quote then escaped for JSON.
    // Tags becomes a list with one object per child, and the childless Empty becomes an empty
    // list.
    EXPECT_EQ(fields,
              "\"MSGTYPE\":\"Alarm\",\"DATETIME\":\"1970/01/01 00:01:00 (GMT -00:00)\",\"TIMECODE\":\"60\",\"data\":["
              "{\"EVENTID\":\"a\\\"b\",\"EVENTNAME\":\"c\\\\d\",\"EVENTACTIVE\":\"1\",\"DRIVE\":\"C\",\"EVENTVALUE\":\"v\"},"
              "{\"EVENTID\":\"2\",\"Tags\":[{\"a\":\"1\",\"b\":\"x\\\\y\"},{\"a\":\"2\"}],\"Empty\":[]}]}");
    EXPECT_EQ(Reparsed(Envelope(fields)).rfind("[[\"log\"", 0), 0u) << Reparsed(Envelope(fields));

    EXPECT_FALSE(EventMessageToFields("not xml", settings, pending, fields));
    // Well-formed XML without a child element is refused just like text that is not XML. Both
    // leave the output empty and the counter at 2.
    EXPECT_FALSE(EventMessageToFields("<Message type=\"Event\"/>", settings, pending, fields));
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(pending, 2);
}

TEST(SearchForms, PendingCountCountsEventElements) {
    TimeSettings settings;
    std::string fields;
    // Event elements without a type attribute still wait for delivery.
    int pending = 0;
    ASSERT_TRUE(EventMessageToFields("<M><Event id=\"1\"/><Event id=\"2\"/><Event id=\"3\"/></M>", settings, pending,
                                     fields));
    EXPECT_EQ(pending, 3);

    // Past the limit, a message with an "Event"-typed event is dropped whole
    // and counts nothing; one without such an event still passes.
    pending = kPendingEventLimit - 1;
    // Two more events would bring the counter to one above the limit. The call still returns true,
    // so a caller has to look at the empty fields to learn that the message was dropped.
    ASSERT_TRUE(EventMessageToFields("<M><Event type=\"Event\" id=\"a\"/><Event id=\"b\"/></M>", settings, pending,
                                     fields));
    EXPECT_TRUE(fields.empty());
    EXPECT_EQ(pending, kPendingEventLimit - 1);
    ASSERT_TRUE(EventMessageToFields("<M><Event type=\"Motion\"/><Event type=\"Motion\"/></M>", settings, pending,
                                     fields));
    EXPECT_FALSE(fields.empty());
    // The counter ends at limit - 1 + 2, above the limit: without an event of type "Event", the
    // limit does not hold a message back.
    EXPECT_EQ(pending, kPendingEventLimit + 1);
}

// ---- search result texts -------------------------------------------------------------------------

TEST(SearchForms, SearchTexts) {
    TimeSettings settings;
    // The search texts take daylight from the settings. With it on, DaylightBias 60 adds an hour
    // to the eight from Bias -480, so 22:13:20 becomes 07:13:20 on the next day.
    settings.daylight = true;
    pugi::xml_document answer;
    ASSERT_TRUE(answer.load_string("<Events><Event id=\"1\" deviceid=\"2\" Time=\"1700000000\" Bias=\"-480\" "
                                   "DaylightBias=\"60\" name=\"Mo\" extra=\"no\"/></Events>"));
    // Shared by the plain and the converted text, since both calls pass {1, 0, 1}: isConnect,
    // isOver and status in that order.
    const std::string tail = ",\"isConnect\":1,\"isOver\":0,\"pageCount\":1,\"recordCount\":1,\"status\":1,\"url\":";
    std::string text;
    // Takes a single event element, and keeps only the attributes it has names for: extra is
    // missing from the result, whereas the converted form below retains it.
    AppendPlainSearchText(answer.document_element().first_child(), {false, {}, "http://h/x?a=%20", false}, {1, 0, 1},
                          settings, text);
    EXPECT_EQ(text, "{\"data\":[{\"EVENTID\":\"1\",\"DEVID\":\"2\",\"UTCTIME\":\"1700000000\",\"EVENTNAME\":\"Mo\","
                    "\"DATETIME\":\"2023/11/15 07:13:20 (GMT +08:00)\"}]" + tail + "\"http://h/x?a=%20\"}");
    EXPECT_NE(Reparsed(text).find("[\"url\",\"http://h/x?a=%20\"]"), std::string::npos) << Reparsed(text);

    text.clear();
    // Takes the whole document. A lone Event becomes an object, not a list of one; the pair in the
    // event search test gives a list, so a reader of this form has to accept both shapes.
    AppendConvertedSearchText(answer, {true, "N\"1", "http://h/", true}, {1, 0, 1}, settings, text);
    EXPECT_EQ(text, "{\"NVRID\":\"N\\\"1\",\"data\":{\"Events\":{\"Event\":{\"id\":\"1\",\"deviceid\":\"2\","
                    "\"Time\":\"1700000000\",\"Bias\":\"-480\",\"DaylightBias\":\"60\",\"name\":\"Mo\","
                    "\"extra\":\"no\",\"DATETIME\":\"2023/11/15 07:13:20 (GMT +08:00)\",\"_Value\":\"\"}}}" +
                        tail + "\"http://h/\"}");
    EXPECT_EQ(Reparsed(text).rfind("[[\"NVRID\",\"N\\\"1\"],[\"data\"", 0), 0u) << Reparsed(text);

    // A server that does not give "id" first still gives JSON.
    pugi::xml_document odd;
    ASSERT_TRUE(odd.load_string("<E><Event name=\"n\" id=\"9\"/></E>"));
    text.clear();
    AppendPlainSearchText(odd.document_element().first_child(), {false, {}, "u", false}, {1, 0, 1}, settings, text);
    // Members follow the order of the server's attributes, so the name precedes the id. DATETIME
    // is added at the end even though this event carries no time.
    EXPECT_EQ(Reparsed(text).rfind("[[\"data\",[[[\"EVENTNAME\",\"n\"],[\"EVENTID\",\"9\"],[\"DATETIME\"", 0), 0u)
        << text;

    struct EndCase {
        SearchTag tag;
        const char* text;
    };
    // All four combinations of the tag's two flags: the first decides whether NVRID is written,
    // the last whether the empty data is a list or an object.
    const EndCase ends[] = {
        {{false, {}, "u", false}, "{\"data\":[],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1,"
                                  "\"status\":-999,\"url\":\"u\"}"},
        {{false, {}, "u", true}, "{\"data\":{},\"isConnect\":0,\"isOver\":1,\"pageCount\":1,\"recordCount\":1,"
                                 "\"status\":-999,\"url\":\"u\"}"},
        {{true, "7", "u", false}, "{\"NVRID\":\"7\",\"data\":[],\"isConnect\":0,\"isOver\":1,\"pageCount\":1,"
                                  "\"recordCount\":1,\"status\":-999,\"url\":\"u\"}"},
        {{true, "7", "u", true}, "{\"NVRID\":\"7\",\"data\":{},\"isConnect\":0,\"isOver\":1,\"pageCount\":1,"
                                 "\"recordCount\":1,\"status\":-999,\"url\":\"u\"}"},
    };
    for (const auto& e : ends) {
        text.clear();
        AppendSearchEndText(e.tag, {0, 1, -999}, text);
        EXPECT_EQ(text, e.text);
        EXPECT_EQ(Reparsed(text).rfind("ERROR", 0), std::string::npos) << text;
    }
}

// ---- system log entries ------------------------------------------------------------------------------

TEST(SearchForms, SystemLogEntryJson) {
    TimeSettings settings;
    struct Case {
        const char* entry;
        // An empty string means that nothing may be appended, as for the entry that does not
        // parse.
        const char* json;
    };
    // In the first row Bias shifts DateTime and is not written itself. It is no member in the last
    // well-formed row either, which is why that entry counts as having none.
    const Case cases[] = {
        {"<SystemLog type=\"1\" userid=\"u\" DateTime=\"1700000000\" Bias=\"-480\"><Data>Login</Data></SystemLog>",
         "\"SystemLog\":{\"type\":\"1\",\"userid\":\"u\",\"DateTime\":\"2023/11/15 06:13:20 (GMT +08:00)\","
         "\"Data\":\"Login\"}"},
        // Quotes and apostrophes as references, backslashes doubled, line breaks escaped.
        {"<SystemLog userid=\"a&quot;b'c\\d\"><Data>x&#10;y</Data></SystemLog>",
         "\"SystemLog\":{\"userid\":\"a&quot;b&apos;c\\\\d\",\"Data\":\"x\\u000ay\"}"},
        // A run of same-named elements with attributes becomes one list; later ones write every attribute.
        {"<SystemLog type=\"2\"><Item k=\"1\">a</Item><Item k=\"2\" DateTime=\"5\">b</Item><Tail/></SystemLog>",
         "\"SystemLog\":{\"type\":\"2\",\"Item\":[{\"k\":\"1\",\"_Value\":\"a\"},{\"k\":\"2\",\"DateTime\":\"5\","
         "\"_Value\":\"b\"}],\"Tail\":\"\"}"},
        // Without attribute members: children as an object.
        {"<SystemLog Bias=\"60\"><A><B>1</B></A></SystemLog>", "\"SystemLog\":{\"A\":{\"B\":\"1\"}}"},
        {"<SystemLog", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendSystemLogEntryJson(c.entry, settings, out);
        EXPECT_EQ(out, c.json) << c.entry;
        if (!out.empty()) {
            // The output is a bare member without outer braces, so they are added before Python
            // parses it.
            EXPECT_EQ(Reparsed("{" + out + "}").rfind("ERROR", 0), std::string::npos) << out;
        }
    }
}

TEST(SearchForms, SystemLogCsvLines) {
    TimeSettings settings;
    struct Case {
        // Selects the columns: NVR has one for the device, CMS has two for the source and its
        // device. For an unknown product the type name and the device stay blank, and the header
        // is empty.
        const char* product;
        const char* entry;
        const char* line;
        // Null skips the reading by Python. The line's trailing comma shows up there as a last,
        // empty column.
        const char* row;  // as Python's csv module reads the line
    };
    // Whether the device appears depends on the type: deviceid 4 is left blank for type 1 and
    // written for type 3. An id of 0 is blank too, as the last row shows. Data is written with its
    // tags, and a doubled backslash in it becomes a single one.
    const Case cases[] = {
        {"NVR", "<SystemLog type=\"1\" userid=\"u\" deviceid=\"4\" DateTime=\"1700000000\"><Data>Login</Data></SystemLog>",
         "Request Log,u,,2023/11/14 22:13:20 (GMT -00:00),<Data>Login</Data>,",
         "[\"Request Log\", \"u\", \"\", \"2023/11/14 22:13:20 (GMT -00:00)\", \"<Data>Login</Data>\", \"\"]"},
        {"NVR", "<SystemLog type=\"3\" userid=\"u\" deviceid=\"4\" Time=\"0\"><Data>d</Data></SystemLog>",
         "Setup Device,u,4,1970/01/01 00:00:00 (GMT -00:00),<Data>d</Data>,", nullptr},
        // Type 7 hides the user; CMS without source ids still has six columns.
        {"CMS", "<SystemLog type=\"7\" userid=\"x\" DateTime=\"1700000001\"><Data>s</Data></SystemLog>",
         "System Status,,,,2023/11/14 22:13:21 (GMT -00:00),<Data>s</Data>,",
         "[\"System Status\", \"\", \"\", \"\", \"2023/11/14 22:13:21 (GMT -00:00)\", \"<Data>s</Data>\", \"\"]"},
        {"CMS", "<SystemLog type=\"3\" userid=\"u\" sourceid=\"5\" sourcedeviceid=\"6\" DateTime=\"0\"/>",
         "Setup Source Device,u,5,6,1970/01/01 00:00:00 (GMT -00:00),", nullptr},
        {"XYZ", "<SystemLog type=\"3\" userid=\"u\" deviceid=\"4\"/>", ",u,", nullptr},
        // Fields that need it are quoted; the Data text loses line breaks, tabs and "(null)".
        {"NVR",
         "<SystemLog type=\"8\" userid=\"a,b\" deviceid=\"0\" DateTime=\"0\"><Data note=\"x\">say &quot;hi&quot;,\n"
         "\tthen \\\\ (null)</Data></SystemLog>",
         "User Operation,\"a,b\",,1970/01/01 00:00:00 (GMT -00:00),\"<Data note=\"\"x\"\">say \"\"hi\"\",then \\ "
         "</Data>\",",
         "[\"User Operation\", \"a,b\", \"\", \"1970/01/01 00:00:00 (GMT -00:00)\", "
         "\"<Data note=\\\"x\\\">say \\\"hi\\\",then \\\\ </Data>\", \"\"]"},
    };
    // The process id keeps test runs that go on at the same time out of each other's folder.
    std::string folder = std::filesystem::temp_directory_path() / ("dorivan-csv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(AppendSystemLogLine(c.entry, c.product, settings, line)) << c.entry;
        EXPECT_EQ(line, c.line) << c.entry;
        if (!c.row) continue;
        std::string path = folder + "/line.csv";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Python opens the file.
        std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << SystemLogHeader(c.product) << "\n" << line;
        std::string rows = CsvRows(path);
        EXPECT_NE(rows.find(c.row), std::string::npos) << rows;
    }
    std::string line;
    // A refused entry must leave the line untouched, so that no partial row gets into the file.
    EXPECT_FALSE(AppendSystemLogLine("<SystemLog", "NVR", settings, line));
    EXPECT_TRUE(line.empty());
    EXPECT_EQ(SystemLogHeader("XYZ"), "");
    std::filesystem::remove_all(folder);
}

// ---- cutting entries out of the reply ---------------------------------------------------------------

TEST(SearchForms, CutterCarriesSplitEntries) {
    CSystemLogCutter cutter("--xyz--");
    std::vector<std::string> entries;
    // Copies each entry into a string of its own, because a view is only good for as long as the
    // text it points to.
    auto keep = [&](std::string_view e) { entries.emplace_back(e); };
    // The opening boundary lacks the final dashes of the end marker, so reading goes on. One entry
    // is complete, and the cut-off "<System" is carried over.
    EXPECT_FALSE(cutter.Read("--xyz\r\n\r\n<SystemLog a=\"1\"/></SystemLog><System", keep));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_FALSE(cutter.Read("Log a=\"2\">x</Sys", keep));
    EXPECT_EQ(entries.size(), 1u);
    // Completes a closing tag that was itself split, and returns true because the end marker has
    // now been read. The second entry is thus joined from three reads.
    EXPECT_TRUE(cutter.Read("temLog>\r\n--xyz--\r\n", keep));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], "<SystemLog a=\"2\">x</SystemLog>");

    // A carried text that fills the whole read cannot hold an entry: it is
    // dropped, so that reading goes on.
    CSystemLogCutter full("--e--");
    // Has no closing tag and is longer than one read, so the part cut to the free room fills it to
    // the last byte without completing an entry.
    std::string big = "<SystemLog>" + std::string(CSystemLogCutter::kReadSize, 'a');
    size_t room = full.Room();
    EXPECT_FALSE(full.Read(std::string_view(big).substr(0, room), keep));
    EXPECT_EQ(full.Room(), CSystemLogCutter::kReadSize);
}

}  // namespace
