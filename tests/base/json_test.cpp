// JSON escaping and the fixed XML-to-JSON form: RFC 8259 strings read back
// by Python's json module, and the members a caller adds to leaf objects.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/Json.h"
#include "base/JsonRead.h"
#include "base/Text.h"
#include "tests/support/RunCommand.h"

namespace {

// What Python's json module reads from the text, written back with
// ensure_ascii so that every byte is visible.
std::string PythonReads(const std::string& json) {
    char path[] = "/tmp/dorivan-json-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    std::ofstream(path, std::ios::binary) << json;
    std::string out = testing_support::RunCommand(
        std::string("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1], "
                    "encoding=\"utf-8\"))))' ") +
        path + " 2>&1");
    ::unlink(path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Json, EscapesPerRfc8259) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text 123 /:;", "plain text 123 /:;"},  // ordinary text byte for byte
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {std::string("\x01\x1f\n\r\t", 5), "\\u0001\\u001f\\u000a\\u000d\\u0009"},
        {"\xc3\xa9\x7f", "\xc3\xa9\x7f"},  // UTF-8 and DEL pass
    };
    for (const auto& c : cases) {
        std::string out;
        base::EscapeJsonText(c.text, out);
        EXPECT_EQ(out, c.escaped);
        // Every control character and quote survives a real parser.
        std::string json = "\"" + out + "\"";
        std::string expected = testing_support::RunCommand(
            "/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' '" +
            std::string(c.text.find('\'') == std::string::npos ? c.text : "") + "'");
        if (c.text.find('\x01') == std::string::npos) {
            while (!expected.empty() && expected.back() == '\n') expected.pop_back();
            EXPECT_EQ(PythonReads(json), expected) << c.escaped;
        } else {
            EXPECT_EQ(PythonReads(json), "\"\\u0001\\u001f\\n\\r\\t\"");
        }
    }
}

class AddedMember : public base::JsonLeafMembers {
public:
    void Append(const pugi::xml_node& leaf, std::string& out) const override {
        if (leaf.attribute("t")) out.append("\"T2\":\"" + std::string(leaf.attribute("t").value()) + "x\",");
    }
};

TEST(Json, LeafMembersGoBeforeValue) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<R><A t=\"1\">v</A><B>w</B><C t=\"2\"><D t=\"3\"/></C></R>"));
    AddedMember added;
    std::string with;
    base::XmlToJson(document, with, &added);
    // Only leaves with attributes carry it; a parent element never does.
    EXPECT_EQ(with, "{\"R\":{\"A\":{\"t\":\"1\",\"T2\":\"1x\",\"_Value\":\"v\"},\"B\":\"w\","
                    "\"C\":{\"t\":\"2\",\"D\":{\"t\":\"3\",\"T2\":\"3x\",\"_Value\":\"\"}}}}");
    EXPECT_EQ(PythonReads(with).rfind("{\"R\"", 0), 0u) << PythonReads(with);
    std::string without;
    base::XmlToJson(document, without);
    EXPECT_EQ(without, "{\"R\":{\"A\":{\"t\":\"1\",\"_Value\":\"v\"},\"B\":\"w\","
                       "\"C\":{\"t\":\"2\",\"D\":{\"t\":\"3\",\"_Value\":\"\"}}}}");
}

TEST(Json, StringsAreValidQuotedAndReadBackByPython) {
    struct Row {
        std::string_view in;
        const char* dumped;  // Python's json.dumps of what it read
    };
    static constexpr Row kRows[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"caf\xC3\xA9", "\"caf\\u00e9\""},
        {"a\xFFz", "\"a\\ufffdz\""},  // a foreign byte becomes U+FFFD
        {"", "\"\""},
    };
    for (const Row& row : kRows) EXPECT_EQ(PythonReads(base::JsonString(row.in)), row.dumped) << row.in;
}

// What JsonString writes, ParseJson reads back to the same text.
TEST(JsonRead, ReadsBackWhatIsWritten) {
    for (std::string_view text : {"plain", "say \"hi\"\\", "caf\xC3\xA9", "tab\tand\nline", "\xF0\x9F\x8E\xA5"}) {
        std::string why;
        const auto value = base::ParseJson(base::JsonString(text), {}, why);
        ASSERT_TRUE(value) << why;
        EXPECT_EQ(value->text, text);
    }
}

TEST(JsonRead, BoundsAndMalformedTextsAreRefusedWithAReason) {
    const base::JsonLimits small{64, 4, 2};
    struct Row {
        std::string text;
        bool good;
    };
    const Row rows[] = {
        {R"({"a":[1,2]})", true},
        {R"([[[1]]])", false},              // three levels past a limit of two
        {R"([1,2,3,4])", false},            // five values past a limit of four
        {"[\"" + std::string(70, 'x') + "\"]", false},  // longer than the text limit
        {R"({"a":1,})", false},
        {R"([01])", false},
        {R"([1e999])", false},
        {R"(["\u12G4"])", false},
        {R"("a" "b")", false},
        {"", false},
    };
    for (const Row& row : rows) {
        std::string why;
        const auto value = base::ParseJson(row.text, small, why);
        EXPECT_EQ(value.has_value(), row.good) << row.text;
        EXPECT_EQ(why.empty(), row.good) << row.text;
    }
}

TEST(JsonRead, SurrogatesAndForeignBytesBecomeReplacementCharacters) {
    struct Row {
        const char* json;
        std::string_view text;
    };
    static constexpr Row kRows[] = {
        {R"("\ud83c\udfa5")", "\xF0\x9F\x8E\xA5"},     // a pair joins
        {R"("\ud83c")", "\xEF\xBF\xBD"},              // a lone high half
        {R"("\udfa5x")", "\xEF\xBF\xBDx"},            // a lone low half
        {R"("\ud83c\u0041")", "\xEF\xBF\xBD" "A"},     // a high half before a plain escape
        {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
    };
    for (const Row& row : kRows) {
        std::string why;
        const auto value = base::ParseJson(row.json, {}, why);
        ASSERT_TRUE(value) << row.json << " " << why;
        EXPECT_EQ(value->text, row.text) << row.json;
    }
    std::string appended;
    base::AppendUtf8(appended, 0x10FFFF);
    EXPECT_EQ(appended, "\xF4\x8F\xBF\xBF");
}

}  // namespace
