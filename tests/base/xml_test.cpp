// XML over pugixml: loading files and texts with bounds and errors, and the
// writer, whose output stays linear in size however deep a document nests.
#include "base/Xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TestFolder.h"

namespace {

using namespace base;
namespace fs = std::filesystem;

class XmlFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::MakeSettingsFolder("base-xml");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string Write(const std::string& name, const std::string& text) {
        std::string path = folder + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string folder;
};

TEST_F(XmlFiles, LoadsAFileWithinItsLimit) {
    const std::string path = Write("a.xml", "\xEF\xBB\xBF<Root><Item id=\"1\">x</Item></Root>");
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(LoadXmlFile(path, doc, &error)) << error;
    EXPECT_STREQ(doc.child("Root").child("Item").attribute("id").value(), "1");
    const size_t size = fs::file_size(path);
    EXPECT_TRUE(LoadXmlFile(path, doc, &error, size));
    EXPECT_FALSE(LoadXmlFile(path, doc, &error, size - 1));
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    EXPECT_FALSE(doc.first_child());  // left empty
}

TEST_F(XmlFiles, ReportsMissingAndBrokenFiles) {
    pugi::xml_document doc;
    std::string error;
    EXPECT_FALSE(LoadXmlFile(folder + "/missing.xml", doc, &error));
    EXPECT_NE(error.find("missing.xml"), std::string::npos) << error;
    const std::string broken = Write("broken.xml", "<Root><Item></Root>");
    EXPECT_FALSE(LoadXmlFile(broken, doc, &error));
    EXPECT_NE(error.find("offset"), std::string::npos) << error;
    EXPECT_FALSE(LoadXmlFile(broken, doc, nullptr));  // no error text wanted
    // A larger file than one read chunk.
    std::string big = "<Root>";
    while (big.size() < 300000) big += "<I a=\"0123456789\"/>";
    big += "</Root>";
    const std::string bigPath = Write("big.xml", big);
    ASSERT_TRUE(LoadXmlFile(bigPath, doc, &error)) << error;
    EXPECT_FALSE(LoadXmlFile(bigPath, doc, &error, 200000));
}

TEST(Xml, LoadsTextsWithParseOptions) {
    pugi::xml_document doc;
    std::string error;
    ASSERT_TRUE(LoadXmlText("<A><B> </B></A>", doc, &error));
    EXPECT_FALSE(doc.child("A").child("B").first_child());  // blank text dropped by default
    ASSERT_TRUE(LoadXmlText("<A><B> </B></A>", doc, &error, pugi::parse_default | pugi::parse_ws_pcdata_single));
    EXPECT_STREQ(doc.child("A").child("B").text().get(), " ");
    EXPECT_FALSE(LoadXmlText("<A>", doc, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(LoadXmlText(std::string_view("<A>\0</A>", 8), doc, &error));
}

TEST(Xml, WritesRawIndentedAndWithDeclaration) {
    pugi::xml_document doc;
    ASSERT_TRUE(LoadXmlText("<Message type=\"Event\"><Event id=\"a&amp;b\"/><T>x</T></Message>", doc, nullptr));
    EXPECT_EQ(XmlToText(doc, false), "<Message type=\"Event\"><Event id=\"a&amp;b\"/><T>x</T></Message>");
    EXPECT_EQ(XmlToText(doc, true), "<Message type=\"Event\">\n\t<Event id=\"a&amp;b\" />\n\t<T>x</T>\n</Message>\n");
    EXPECT_EQ(XmlToText(doc.child("Message").child("T"), false), "<T>x</T>");
    EXPECT_EQ(XmlToText(doc, true, true).rfind("<?xml version=\"1.0\"?>\n<Message", 0), 0u);
    EXPECT_EQ(XmlToText(doc, false, true).rfind("<?xml version=\"1.0\"?><Message", 0), 0u);
    // A document that has its own declaration keeps it, once.
    pugi::xml_document declared;
    ASSERT_TRUE(LoadXmlText("<?xml version=\"1.0\" encoding=\"UTF-8\"?><R/>", declared, nullptr,
                            pugi::parse_default | pugi::parse_declaration));
    const std::string text = XmlToText(declared, true, true);
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R />\n");
    std::string appended = "head:";
    AppendXmlText(declared.child("R"), false, appended);
    EXPECT_EQ(appended, "head:<R/>");
    EXPECT_EQ(XmlToText(pugi::xml_node(), true), "");
}

// Indentation by depth would make a deep document's text grow with depth
// times content: 100,000 levels would need 5 * 10^9 tabs.
TEST(Xml, DeepNestingStaysLinear) {
    for (int depth : {kMaxIndentDepth - 1, kMaxIndentDepth, kMaxIndentDepth + 1, 1000, 100000}) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "<a>";
        text += "x";
        for (int i = 0; i < depth; ++i) text += "</a>";
        pugi::xml_document doc;
        ASSERT_TRUE(LoadXmlText(text, doc, nullptr)) << depth;
        const std::string indented = XmlToText(doc, true);
        // Each element: "<a>" and "</a>", at most one line end and
        // kMaxIndentDepth tabs per tag.
        EXPECT_LE(indented.size(), static_cast<size_t>(depth) * (7 + 2 * (kMaxIndentDepth + 1)) + 2) << depth;
        if (depth > kMaxIndentDepth) EXPECT_EQ(indented, text) << depth;  // written flat
        else EXPECT_NE(indented, text);
        pugi::xml_document again;
        ASSERT_TRUE(LoadXmlText(indented, again, nullptr)) << depth;
    }
}

// A subtree nested far deeper than the stack could follow is removed, and
// what stands beside it stays.
TEST(XmlRemove, DeepSubtreesGoWithoutRecursion) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Root");
    root.append_child("Before");
    pugi::xml_node deep = root.append_child("Deep");
    pugi::xml_node at = deep;
    for (int i = 0; i < 300000; ++i) at = at.append_child("a");
    at.append_child(pugi::node_pcdata).set_value("leaf");
    root.append_child("After");
    EXPECT_TRUE(base::RemoveXmlNode(deep));
    EXPECT_EQ(base::XmlToText(root, false), "<Root><Before/><After/></Root>");
    EXPECT_FALSE(base::RemoveXmlNode(pugi::xml_node()));
    EXPECT_FALSE(base::RemoveXmlNode(doc));  // the document has no parent
}

}  // namespace
