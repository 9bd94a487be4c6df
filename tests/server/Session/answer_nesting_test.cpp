// The JSON form of answer documents at any nesting depth: the same text as a
// plain recursive writing of the rules for every shallow document, and a
// whole, well-formed text for documents far deeper than a thread's stack.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "server/Session/AnswerFormat.h"

using namespace wall;

namespace {

// ---- the rules written plainly, one call per level ---------------------------------

bool IsElement(const pugi::xml_node& node) { return node.type() == pugi::node_element; }

// Text, comments and processing instructions are nodes too, so the first child may not be an
// element. With none found, the null node returned tests as false.
pugi::xml_node FirstChildElement(const pugi::xml_node& node) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (IsElement(child)) return child;
    return {};
}

pugi::xml_node NextSiblingElement(const pugi::xml_node& node) {
    for (pugi::xml_node child = node.next_sibling(); child; child = child.next_sibling())
        if (IsElement(child)) return child;
    return {};
}

// Each member ends with a comma, so the caller has to write another one straight after: _Value,
// the array or the first child.
void ReferenceMembers(const pugi::xml_node& element, std::string& out) {
    int count = 0;
    for (const pugi::xml_attribute& attribute : element.attributes()) {
        // The count is compared before it is raised, so 16 attributes are written and the 17th
        // ends the loop: of a0 to a17, a0 to a15 remain.
        if (count++ == 16) break;
        out += '"';
        EscapeJsonText(attribute.name(), out);
        out += "\":\"";
        EscapeJsonText(attribute.value(), out);
        out += "\",";
    }
}

// A leaf becomes a plain string, or with attributes an object with _Value; an element with child
// elements becomes an object of named members, or of one array when neighbours share a tag. It
// uses a stack frame per level, so it serves shallow documents alone.
void ReferenceValue(const pugi::xml_node& element, std::string& out) {
    pugi::xml_node first = FirstChildElement(element);
    if (!first) {
        std::string text = element.text().get();
        // Done before escaping, so a tab or line end reaches the JSON as a space and not as an
        // escape.
        for (char& c : text)
            if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        std::string escaped;
        EscapeJsonText(text, escaped);
        if (element.first_attribute()) {
            out += '{';
            ReferenceMembers(element, out);
            out += "\"_Value\":\"" + escaped + "\"}";
        } else {
            out += '"' + escaped + '"';
        }
        return;
    }
    const char* repeated = nullptr;
    // Compares each element with the next; the first equal pair settles the name. Tags that repeat
    // with another between them don't count: A, B, A stays an object and its key A is written
    // twice.
    for (pugi::xml_node a = first, b = NextSiblingElement(first); b && !repeated; a = b, b = NextSiblingElement(b))
        if (std::strcmp(a.name(), b.name()) == 0) repeated = b.name();
    out += '{';
    ReferenceMembers(element, out);
    // The array takes in all child elements, also those with other tags, whose names are lost: L
    // with n="2" and children A, B, B becomes {"n":"2","B":["","",""]}.
    if (repeated) {
        out += '"';
        EscapeJsonText(repeated, out);
        out += "\":[";
    }
    for (pugi::xml_node child = first; child; child = NextSiblingElement(child)) {
        if (child != first) out += ',';
        if (!repeated) {
            out += '"';
            EscapeJsonText(child.name(), out);
            out += "\":";
        }
        ReferenceValue(child, out);
    }
    out += repeated ? "]}" : "}";
}

// The root's name is the one key of the outermost object. Without a root element the text is
// empty.
std::string Reference(const pugi::xml_document& document) {
    pugi::xml_node root = document.document_element();
    if (!root) return {};
    std::string out = "{\"";
    EscapeJsonText(root.name(), out);
    out += "\":";
    ReferenceValue(root, out);
    return out + "}";
}

std::string Converted(const pugi::xml_document& document) {
    std::string out;
    XmlToJson(document, out);
    return out;
}

// ---- shallow documents: the same text as the plain writing ------------------------------

// A random document: few tags, so that neighbours often repeat; attributes
// around the limit of 16; texts with the characters the conversion changes;
// comments and processing instructions between elements, which it skips.
class RandomDocument {
public:
    explicit RandomDocument(uint32_t seed) : random(seed) {}

    std::string Make() {
        std::string xml;
        Element(xml, 0);
        return xml;
    }

private:
    // A number from 0 to n - 1; n must not be zero. The plain remainder gives the same documents
    // with every standard library, which the standard's distributions do not promise.
    int Below(size_t n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); }

    // Markup for a text (or, quoted, an attribute value).
    std::string Text(bool quoted = false) {
        static const char* const pieces[] = {"a", "\\", "\"", "&amp;", "&lt;", "\t",
                                             "\n", "\r\n", "&#1;", "\xc3\xa9", " "};
        std::string text;
        for (int i = Below(5); i > 0; --i) {
            const char* piece = pieces[Below(std::size(pieces))];
            text += quoted && *piece == '"' ? "&quot;" : piece;
        }
        return text;
    }

    void Element(std::string& xml, int depth) {
        static const char* const tags[] = {"A", "B", "Screen", "Window", "Password"};
        const std::string tag = tags[Below(std::size(tags))];
        xml += "<" + tag;
        // One element in four gets 15 to 18 attributes, the others 0 to 2. Numbered names keep
        // them distinct.
        const int attributes = Below(4) == 0 ? 15 + Below(4) : Below(3);
        for (int i = 0; i < attributes; ++i) xml += " a" + std::to_string(i) + "=\"" + Text(true) + "\"";
        xml += ">";
        // The root has depth 0 and elements at depth 6 stay childless, so the recursion ends after
        // seven levels at most.
        const int children = depth >= 6 ? 0 : Below(5);
        for (int i = 0; i < children; ++i) {
            switch (Below(6)) {
            case 0:
                xml += Text();
                break;
            case 1:
                xml += "<!--c-->";
                break;
            case 2:
                xml += "<?p x?>";
                break;
            default:
                Element(xml, depth + 1);
            }
        }
        if (children == 0) xml += Text();
        xml += "</" + tag + ">";
    }

    std::mt19937 random;
};

TEST(AnswerNesting, SameTextAsPlainRecursiveWriting) {
    const char* const fixed[] = {
        "<Screens><Screen id=\"1\"><Name>A</Name></Screen></Screens>",
        "<Screens><Screen id=\"1\"/><Screen id=\"2\"/></Screens>",
        "<R><A>1</A><B>2</B><A>3</A></R>",
        "<L n=\"2\"><A/><B/><B/></L>",
        "<R>text<!--x--><A>1</A>more<A><B/><B><C/></B></A></R>",
        "<E/>",
    };
    for (const char* xml : fixed) {
        pugi::xml_document document;
        // parse_default drops comments and processing instructions; the extra flags keep them in
        // the tree, so that the conversion has something to skip.
        ASSERT_TRUE(document.load_string(xml, pugi::parse_default | pugi::parse_comments | pugi::parse_pi)) << xml;
        EXPECT_EQ(Converted(document), Reference(document)) << xml;
    }
    for (uint32_t seed = 1; seed <= 3000; ++seed) {
        const std::string xml = RandomDocument(seed).Make();
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(xml.c_str(), pugi::parse_default | pugi::parse_comments | pugi::parse_pi))
            << xml;
        ASSERT_EQ(Converted(document), Reference(document)) << "seed " << seed << ": " << xml;
    }
}

// The value is appended: the text already there stays, and neither the tag S nor its sibling T is
// written.
TEST(AnswerNesting, ElementValueOfInnerElementAlone) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<R><S x=\"1\"><A>1</A><A>2</A></S><T/></R>"));
    std::string out = "pre";
    JsonElementValue(document.document_element().child("S"), out);
    EXPECT_EQ(out, "pre{\"x\":\"1\",\"A\":[\"1\",\"2\"]}");
}

// ---- deep documents ---------------------------------------------------------------------

constexpr int kDeep = 300000;

std::string DeepXml(const char* root, int depth, const char* innermost) {
    std::string xml = std::string("<") + root + ">";
    for (int i = 0; i < depth; ++i) xml += "<a>";
    xml += innermost;
    for (int i = 0; i < depth; ++i) xml += "</a>";
    return xml + "</" + root + ">";
}

// Compares texts too long to print: their lengths and where they part.
::testing::AssertionResult SameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // Stops at the first difference or at the end of the shorter text, so at is never past either
    // end and substr can't throw.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "lengths " << actual.size() << " and " << expected.size()
                                         << ", first difference at " << at << ": \""
                                         << actual.substr(at, 40) << "\" against \"" << expected.substr(at, 40)
                                         << "\"";
}

std::string Repeat(const char* piece, int count) {
    std::string out;
    out.reserve(std::strlen(piece) * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(AnswerNesting, DeepChainConvertsWhole) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(DeepXml("Window", kDeep, "x\ty").c_str()));
    // The root and every a but the innermost hold one child, which makes kDeep opening pieces. The
    // innermost is a leaf and gives the string.
    const std::string expected =
        "{\"Window\":" + Repeat("{\"a\":", kDeep) + "\"x y\"" + Repeat("}", kDeep) + "}";
    EXPECT_TRUE(SameText(Converted(document), expected));
}

TEST(AnswerNesting, DeepArraysConvertWholeOnAWorkerThread) {
    // Every level holds two neighbours of the same tag, the first of which
    // goes on down: arrays inside arrays, written on a thread of its own as
    // the server's workers do.
    const int depth = kDeep / 2;
    // With depth 2, R holds one b, which holds a childless b and an empty one:
    // {"R":{"b":{"k":"v","b":[{"k":"v","_Value":""},""]}}}. The innermost b has no pair inside it,
    // hence the depth - 1 repeats.
    const std::string xml = "<R>" + Repeat("<b k=\"v\">", depth) + "</b>" + Repeat("<b/></b>", depth - 1) + "</R>";
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(xml.c_str()));
    std::string out;
    // The thread uses document and out by reference, so join must come before out is read and
    // before either goes away.
    std::thread worker([&] { XmlToJson(document, out); });
    worker.join();
    const std::string expected = "{\"R\":{\"b\":" + Repeat("{\"k\":\"v\",\"b\":[", depth - 1) +
                                 "{\"k\":\"v\",\"_Value\":\"\"}" + Repeat(",\"\"]}", depth - 1) + "}}";
    EXPECT_TRUE(SameText(out, expected));
}

}  // namespace
