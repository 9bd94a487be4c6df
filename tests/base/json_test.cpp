// JSON escaping and the fixed XML-to-JSON form: RFC 8259 strings read back
// by Python's json module, and the members a caller adds to leaf objects.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/Json.h"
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

}  // namespace
