// Query strings, parameter lookups, the XML and JSON answer forms (the JSON
// read back by a real parser) and the framing of 200 answers with a body.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Codec.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Session/AnswerFormat.h"
#include "tests/support/SessionOnSocketPair.h"

using namespace wall;

namespace {

// ---- UrlDecode --------------------------------------------------------------------

struct DecodeCase {
    std::string source;
    std::string decoded;
    // False when decoding ended before the whole source was used, either at a zero byte or because
    // the buffer was full.
    bool complete;
};

// A bad or missing digit does not reject the text; it counts as 0 in its place. "%4g" gives 4 x 16
// + 0 = 0x40 and "%g1" gives 0 x 16 + 1 = 0x01.
TEST(AnswerUrlDecode, Table) {
    const DecodeCase cases[] = {
        {"a%20b", "a b", true},
        {"a+b", "a+b", true},                 // "+" stays
        {"%41%4a%4A", "AJJ", true},           // either case
        {"%2e%2e", "..", true},
        {"%2", std::string(1, '\x20'), true},  // high 2, low missing
        {"%g1", std::string(1, '\x01'), true}, // bad high digit counts 0
        {"%4g", std::string(1, '\x40'), true}, // bad low digit adds nothing
        {"%", "", false},                      // nothing: a zero byte ends the text
        {"ab%00cd", "ab", false},
        {"%26", "&", true},
    };
    for (const auto& c : cases) {
        char out[64];
        // Starts at a wrong value, so a call that returned without setting the length would be
        // noticed, above all where the expected text is empty.
        size_t n = 99;
        EXPECT_EQ(base::UrlDecodeInto(c.source, out, sizeof out, &n, base::BadEscape::Lenient), c.complete) << c.source;
        EXPECT_EQ(std::string(out, n), c.decoded) << c.source;
        // The terminator follows the text and is not counted in n.
        EXPECT_EQ(out[n], '\0');
    }
}

// One of the four bytes is kept for the terminator, so three characters fit and the rest makes the
// result false.
TEST(AnswerUrlDecode, StopsOneShortOfFull) {
    char out[4];
    size_t n = 0;
    EXPECT_FALSE(base::UrlDecodeInto("abcdef", out, sizeof out, &n, base::BadEscape::Lenient));
    EXPECT_EQ(std::string(out, n), "abc");
    EXPECT_EQ(out[3], '\0');
}

// ---- ParseQuery and lookups -----------------------------------------------------------

std::vector<std::string> Items(const QueryList& list) {
    std::vector<std::string> items;
    for (size_t i = 0; i < list.Count(); ++i) items.emplace_back(list.Item(i));
    return items;
}

// The result tells whether there was a query at all, not how many items it had: null gives 0, a
// bare "?" gives 1 with an empty list. Each call replaces what the list held before.
TEST(AnswerQuery, ParsesItems) {
    QueryList list;
    EXPECT_EQ(ParseQuery(nullptr, list), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(ParseQuery("?", list), 1);
    EXPECT_EQ(list.Count(), 0u);
    // The text is split at "&" before it is decoded, so "%26" becomes a plain "&" inside its item
    // and separates nothing. Two "&" in a row leave an empty item between them.
    ASSERT_EQ(ParseQuery("?a=1&b=%26x&&c=a+b", list), 1);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a=1", "b=&x", "", "c=a+b"}));
    ASSERT_EQ(ParseQuery("x=1&", list), 1);  // without "?" too; a final "&" gives an empty item
    EXPECT_EQ(Items(list), (std::vector<std::string>{"x=1", ""}));
}

// The query is two characters longer than kQueryItemMax because of "k=". The first piece takes
// "k=" and all but two of the x's, and those two form a second item that has no key.
TEST(AnswerQuery, LongItemIsCutAndContinues) {
    std::string query = "k=" + std::string(kQueryItemMax, 'x');
    QueryList list;
    ASSERT_EQ(ParseQuery(query.c_str(), list), 1);
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list.Item(0).size(), kQueryDecodedMax);  // decoded into 4,095 bytes
    EXPECT_EQ(list.Item(1), "xx");
}

// For a repeated key, Last gives 3 from "screenid=2&ScreenId=3", while First gives "one" from
// "role=one&ROLE=two". A key that is absent gives a result that tests as false and must not be
// dereferenced.
TEST(AnswerQuery, LastWinsFirstForRoleAndKeysIgnoreCase) {
    QueryList list;
    ParseQuery("?screenid=2&ScreenId=3&role=one&ROLE=two&response_format=JSON", list);
    ASSERT_TRUE(list.Last("screenid="));
    EXPECT_EQ(QueryNumber(*list.Last("screenid=")), 3);
    EXPECT_EQ(*list.First("role="), "one");
    EXPECT_TRUE(IsJsonFormat(*list.Last("response_format=")));
    EXPECT_FALSE(list.Last("windowid="));
    // Prefix match: "screenidx=5" also begins with "screenid".
    ParseQuery("?screenidx=5", list);
    // The lookup compares only the beginning of an item, so callers put the "=" into the key to
    // keep longer names from matching.
    EXPECT_FALSE(list.Last("screenid="));
    EXPECT_TRUE(list.Last("screenid"));
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit: "7x" is 7, and "abc" is 0. Values out of range are held at the ends of int32_t, and
// leading zeros do not mean octal. The smallest value is written as a subtraction because
// 2147483648 does not fit an int.
TEST(AnswerQuery, NumbersTable) {
    struct Row {
        const char* text;
        int32_t value;
    } rows[] = {{"abc", 0}, {"-1", -1}, {"7x", 7}, {"", 0}, {"+12", 12}, {" 4", 4},
                {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"0008", 8}};
    for (const auto& row : rows) EXPECT_EQ(QueryNumber(row.text), row.value) << row.text;
}

// The whole value has to match, in either case; unlike the key lookup, a common beginning is not
// enough.
TEST(AnswerQuery, FormatValue) {
    EXPECT_TRUE(IsJsonFormat("json"));
    EXPECT_TRUE(IsJsonFormat("Json"));
    EXPECT_FALSE(IsJsonFormat("xml"));
    EXPECT_FALSE(IsJsonFormat("jsonx"));
    EXPECT_FALSE(IsJsonFormat(""));
}

// ---- escaping ----------------------------------------------------------------------

TEST(AnswerEscape, XmlText) {
    EXPECT_EQ(EscapeXmlText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(EscapeXmlText(""), "");
}

TEST(AnswerEscape, JsonText) {
    std::string out;
    EscapeJsonText("a\\b\"c\x01\xc3\xa9", out);
    EXPECT_EQ(out, "a\\\\b\\\"c\\u0001\xc3\xa9");
}

// ---- XML to JSON, read back by Python's json module -----------------------------------------

// The JSON text parsed by a real parser and written back with members as
// [name, value] pairs, so that order and repeated names stay visible.
std::string Reparsed(const std::string& json) {
    char path[] = "/tmp/dorivan-json-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(path, std::ios::binary) << json;
    std::string command = std::string("/usr/bin/python3 -c 'import json,sys; "
                                      "d=json.load(open(sys.argv[1],encoding=\"utf-8\"), "
                                      "object_pairs_hook=lambda p:[list(x) for x in p]); "
                                      "print(json.dumps(d, separators=(\",\",\":\")))' ") +
                          path + " 2>&1";
    std::string result;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(path);
    while (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

// The exact text fixes the bytes that clients receive, and the reparsed form proves that those
// bytes are valid JSON with the intended structure.
struct JsonCase {
    const char* xml;
    const char* json;      // exactly as written
    const char* reparsed;  // as Python reads it back
};

// An element with text alone becomes a string. With attributes it becomes an object, attributes
// first and the text under "_Value", even when empty. Neighbouring children of one name give the
// array form, as in "B, B"; in "A, B, A" no equal names touch, so the object form repeats the
// name. In the array form all children go under one name, so A, B, B gives three entries under
// "B".
TEST(AnswerJson, FormsReadByRealParser) {
    const JsonCase cases[] = {
        // One Screen: object form.
        {"<Screens><Screen id=\"1\"><Name>A</Name></Screen></Screens>",
         "{\"Screens\":{\"Screen\":{\"id\":\"1\",\"Name\":\"A\"}}}",
         "[[\"Screens\",[[\"Screen\",[[\"id\",\"1\"],[\"Name\",\"A\"]]]]]]"},
        // Two Screens: array form.
        {"<Screens><Screen id=\"1\"/><Screen id=\"2\"/></Screens>",
         "{\"Screens\":{\"Screen\":[{\"id\":\"1\",\"_Value\":\"\"},{\"id\":\"2\",\"_Value\":\"\"}]}}",
         "[[\"Screens\",[[\"Screen\",[[[\"id\",\"1\"],[\"_Value\",\"\"]],[[\"id\",\"2\"],[\"_Value\",\"\"]]]]]]]"},
        // A, B, A: object form with A twice.
        {"<R><A>1</A><B>2</B><A>3</A></R>", "{\"R\":{\"A\":\"1\",\"B\":\"2\",\"A\":\"3\"}}",
         "[[\"R\",[[\"A\",\"1\"],[\"B\",\"2\"],[\"A\",\"3\"]]]]"},
        // Password with an attribute: encode first, _Value second.
        {"<C><Password encode=\"des-v1\">xyz</Password></C>",
         "{\"C\":{\"Password\":{\"encode\":\"des-v1\",\"_Value\":\"xyz\"}}}",
         "[[\"C\",[[\"Password\",[[\"encode\",\"des-v1\"],[\"_Value\",\"xyz\"]]]]]]"},
        // Line breaks in text become blanks (the parser already made CR LF one LF); quotes in attributes get a backslash.
        {"<T q=\"a&quot;b\">x\r\ny\tz</T>", "{\"T\":{\"q\":\"a\\\"b\",\"_Value\":\"x y z\"}}",
         "[[\"T\",[[\"q\",\"a\\\"b\"],[\"_Value\",\"x y z\"]]]]"},
        // A line break inside an attribute stays valid JSON.
        {"<T q=\"a&#10;b\"/>", "{\"T\":{\"q\":\"a\\u000ab\",\"_Value\":\"\"}}",
         "[[\"T\",[[\"q\",\"a\\nb\"],[\"_Value\",\"\"]]]]"},
        // Array form with neighbours B, B after a different first child, and attributes.
        {"<L n=\"2\"><A/><B/><B/></L>", "{\"L\":{\"n\":\"2\",\"B\":[\"\",\"\",\"\"]}}",
         "[[\"L\",[[\"n\",\"2\"],[\"B\",[\"\",\"\",\"\"]]]]]"},
        // Non-ASCII text passes unchanged.
        {"<N>\xc3\xa9t\xc3\xa9</N>", "{\"N\":\"\xc3\xa9t\xc3\xa9\"}", "[[\"N\",\"\\u00e9t\\u00e9\"]]"},
    };
    for (const auto& c : cases) {
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(c.xml)) << c.xml;
        std::string json;
        // The document itself is passed, not its root element, so the root's name becomes the
        // outermost member.
        XmlToJson(document, json);
        EXPECT_EQ(json, c.json) << c.xml;
        EXPECT_EQ(Reparsed(json), c.reparsed) << c.xml;
    }
}

// The attributes run from a0 to a16, and the converter keeps the first sixteen, so a15 is the last
// one written and a16 is dropped without an error.
TEST(AnswerJson, SeventeenAttributesGiveSixteen) {
    std::string xml = "<E";
    for (int i = 0; i < 17; ++i) xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    xml += "/>";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str()));
    std::string json;
    XmlToJson(document, json);
    EXPECT_NE(json.find("\"a15\":\"15\""), std::string::npos);
    EXPECT_EQ(json.find("a16"), std::string::npos);
    // The first seven characters show that the shortened object still parses; an error message
    // from Python would begin differently.
    EXPECT_EQ(Reparsed(json).substr(0, 7), "[[\"E\",[");
}

// Without a root the result is an empty text, not "{}", which is what makes the JSON body of an
// empty document zero bytes long.
TEST(AnswerJson, NoRootGivesEmptyText) {
    pugi::xml_document document;
    std::string json;
    XmlToJson(document, json);
    EXPECT_EQ(json, "");
}

// ---- answers on a connection ------------------------------------------------------------------

class AnswerWire : public ::testing::Test, protected testing_support::SessionOnSocketPair {
protected:
    void SetUp() override { OpenSession(); }
    void TearDown() override { CloseSession(); }
    // Everything sent so far, left on the wire.
    std::string Wire() {
        // Sends still under way are completed first; otherwise the text read here could be only
        // the beginning of an answer.
        CompleteSends();
        return io.wire;
    }
};

// Returns what follows the first blank line. A missing end of headers also gives an empty text, so
// a test for an empty body has to check Content-Length as well.
std::string Body(const std::string& wire) {
    size_t end = wire.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : wire.substr(end + 4);
}

TEST_F(AnswerWire, XmlDocument) {
    pugi::xml_document document;
    document.load_string("<ScreenList><Screen id=\"1\"/></ScreenList>");
    ASSERT_TRUE(SendAnswerDocument(document, *client, "xml"));
    std::string wire = Wire();
    // rfind with position 0 can match only at the start, so this asks whether the answer begins
    // with the status line.
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Content-Type: text/xml\r\n"), std::string::npos);
    EXPECT_NE(wire.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(wire.find("Accept-Ranges: bytes\r\n"), std::string::npos);
    std::string body = Body(wire);
    // The document goes out without an XML declaration, indentation or a final line break.
    EXPECT_EQ(body, "<ScreenList><Screen id=\"1\"/></ScreenList>");
    // The length is compared with the body that really arrived, so a header counted from some
    // other form of the text would fail.
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST_F(AnswerWire, JsonDocumentIsOctetStream) {
    pugi::xml_document document;
    document.load_string("<ScreenList><Screen id=\"1\"/></ScreenList>");
    ASSERT_TRUE(SendAnswerDocument(document, *client, "JSON"));
    std::string wire = Wire();
    EXPECT_NE(wire.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << wire;
    EXPECT_EQ(Body(wire), "{\"ScreenList\":{\"Screen\":{\"id\":\"1\",\"_Value\":\"\"}}}");
}

TEST_F(AnswerWire, EmptyDocumentAsJsonIsEmptyBody) {
    pugi::xml_document document;
    ASSERT_TRUE(SendAnswerDocument(document, *client, "json"));
    std::string wire = Wire();
    EXPECT_NE(wire.find("Content-Length: 0\r\n"), std::string::npos) << wire;
    EXPECT_EQ(Body(wire), "");
}

TEST_F(AnswerWire, LargeBodyArrivesWhole) {
    std::string body(300000, 'x');
    // Marks the start of every block of 1000 bytes with a letter that moves on from block to
    // block; at 27000 it is 27 % 26 = 1, a "b". A body of equal bytes would hide blocks that were
    // swapped or sent twice in place of another.
    for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + (i / 1000) % 26);
    ASSERT_TRUE(SendBodyResponse("text/html", *client, body.data(), body.size()));
    std::string wire = Wire();
    EXPECT_NE(wire.find("Content-Length: 300000\r\n"), std::string::npos);
    EXPECT_EQ(Body(wire), body);
}

}  // namespace
