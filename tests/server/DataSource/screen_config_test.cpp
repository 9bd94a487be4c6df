// The screen data source: loading and saving ScreenConfig.xml, unusable files
// kept aside, screens of every id kept and which of them one-screen
// operations address, monitor matching, inbound descriptions, the four views
// and every change of the wall API.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Xml.h"
#include "platform/window/Monitors.h"
#include "server/DataSource/ScreenConfigDataSource.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Runs the source through its public calls against a real ScreenConfig.xml in a temporary folder.
// Most of the tests start with Load, which writes the given text and reads it into the source,
// then send a request built from the string helpers below. Results are read back in two ways: from
// the file, through Stored, and from memory, through the view calls. Summary shrinks either one to
// a short string such as "1:1,2;3:5", so that order, duplicates and lost windows show in one
// comparison. The source stays the same object within a test, and loading again replaces its
// table.
class ScreenData : public ::testing::Test {
protected:
    // The fatal check comes before data is set: with an empty root, data would become the relative
    // path "DataSource" and the folder would be made in the working directory. A fatal failure
    // here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-screen");
        ASSERT_FALSE(root.empty());
        data = root / "DataSource";
        fs::create_directories(data);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so trouble in cleaning up cannot fail a
        // test that has passed.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void WriteFile(const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a load follows. Binary mode and the string's own length keep zero bytes and line
        // ends as given.
        std::ofstream(data / "ScreenConfig.xml", std::ios::binary) << text;
    }
    // Returns the bytes untranslated, for exact comparison. A file that cannot be opened gives an
    // empty string.
    std::string ReadFile(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Asks a parser other than pugixml whether the file is well formed. The xmllint program must
    // be on the path; without it the shell returns a nonzero status and the check fails.
    bool XmlLint(const fs::path& path) {
        const std::string command = "xmllint --noout '" + path.string() + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }
    // Loads the table from `text` (written as the data file first).
    void Load(const std::string& text) {
        WriteFile(text);
        // The result is not checked here, because the unusable files pass through this helper too;
        // the tests judge by what the table and the file hold afterwards.
        source.LoadScreenConfig(data.string());
    }
    // The stored file, parsed.
    pugi::xml_document Stored() {
        pugi::xml_document document;
        // EXPECT rather than ASSERT, since a fatal check can only return from a void function. On
        // failure the caller goes on with whatever was parsed, and its own comparisons fail as
        // well.
        EXPECT_TRUE(document.load_file((data / "ScreenConfig.xml").c_str()));
        EXPECT_TRUE(XmlLint(data / "ScreenConfig.xml"));
        // The document owns its nodes. Using Stored() inside one expression is fine, but a test
        // that keeps a node for later lines must first keep the document in a variable.
        return document;
    }

    fs::path root, data;
    CScreenConfigDataSource source;
};

// A parse failure is reported with the text itself and does not stop the test, so a misspelt
// request shows up here and not only as an odd result later.
pugi::xml_document Parse(const std::string& text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text.c_str())) << text;
    return document;
}

// Prints without indentation or declaration, so two results compare equal when their content and
// attribute order agree, whatever the layout of the file.
std::string Raw(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// "1:a,b;3:" style summary: each screen id with its window ids (by their
// `tag` attribute when present, else their id).
std::string Summary(const pugi::xml_node& screens) {
    // Screen(2, Window(1) + Window(4, "b")) gives "2:1,b". The tag lets a test tell apart two
    // windows that share an id. A missing node has no children and gives an empty string.
    std::string out;
    for (pugi::xml_node screen : screens.children("Screen")) {
        // A screen adds at least its colon, so out is empty only before the first one.
        if (!out.empty()) out += ';';
        out += screen.attribute("id").value();
        out += ':';
        // The comma needs its own flag, because out already holds the screen id when the first
        // window comes.
        bool first = true;
        for (pugi::xml_node window : screen.child("Windows").children("Window")) {
            if (!first) out += ',';
            first = false;
            out += window.attribute("tag") ? window.attribute("tag").value() : window.attribute("id").value();
        }
    }
    return out;
}

// The name ends in the id, as in \\.\DISPLAY3, which is what the monitor test matches on. The
// attributes text is pasted in as it stands and must begin with a space. Tests count on
// layoutproto being 2x2 and on enlargewindow being absent unless passed in.
std::string Screen(int id, const std::string& windows, const std::string& attributes = "") {
    return "<Screen id=\"" + std::to_string(id) + "\" name=\"\\\\.\\DISPLAY" + std::to_string(id) +
           "\" primary=\"false\" status=\"1\" enable=\"true\" layoutproto=\"2x2\"" + attributes + "><Windows>" +
           windows + "</Windows></Screen>";
}

// The host follows the id, so Window(7) points to 10.0.0.7. Two windows with one id differ only by
// the tag, which the source has to carry along as an attribute like any other.
std::string Window(int id, const std::string& tag = "") {
    return "<Window id=\"" + std::to_string(id) + "\"" + (tag.empty() ? "" : " tag=\"" + tag + "\"") +
           "><Connection type=\"cms:device\"><HostName>10.0.0." + std::to_string(id) +
           "</HostName><Password>QbQ=</Password></Connection></Window>";
}

std::string Config(const std::string& screens) { return "<ScreenConfig><Screens>" + screens + "</Screens></ScreenConfig>"; }

// The root names the kind of request, WindowConfig or LayoutConfig; the screens sit below it just
// as in the stored file.
std::string Request(const char* root, const std::string& screens) {
    return std::string("<") + root + "><Screens>" + screens + "</Screens></" + root + ">";
}

TEST_F(ScreenData, MissingFileIsCreatedWithNoScreens) {
    EXPECT_TRUE(source.LoadScreenConfig(data.string()));
    const pugi::xml_document stored = Stored();
    EXPECT_TRUE(stored.child("ScreenConfig").child("Screens"));
    EXPECT_FALSE(stored.child("ScreenConfig").child("Screens").first_child());
    // No declaration is written.
    EXPECT_EQ(ReadFile(data / "ScreenConfig.xml").rfind("<ScreenConfig>", 0), 0u);
}

TEST_F(ScreenData, LoadOrdersScreensAndLaterDuplicateWins) {
    Load(Config(Screen(3, Window(1)) + Screen(1, "") + Screen(2, Window(7, "first")) + Screen(2, Window(8, "second"))));
    // Screens 3, 1, 2, 2 come out as 1, 2, 3. The second screen 2 replaces the first whole, so
    // window "first" is gone rather than merged. The result is read from the file, which shows
    // that loading already writes the tidied table back.
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "1:;2:second;3:1");
    pugi::xml_document view;
    EXPECT_FALSE(source.GetScreenConfig(4, view));
    EXPECT_TRUE(source.GetScreenConfig(2, view));
}

TEST_F(ScreenData, EveryScreenIdIsKeptAndIdsFrom1AreAddressed) {
    struct Row {
        const char* id;
        long long screen;
        bool addressed;  // by the operations on one screen
    };
    // Each row gives the id as text, the number it is addressed by, and whether that reaches it.
    // The text 99999999999 is beyond a 32-bit int and is addressed as 2147483648, one above the
    // largest int. The leading space in " 7" does not stop it from being read as 7.
    const Row rows[] = {{"0", 0, false},        {"-1", -1, false},   {"257", 257, true},
                        {"300", 300, true},     {"100000", 100000, true}, {"99999999999", 2147483648LL, true},
                        {"1", 1, true},         {"256", 256, true},  {" 7", 7, true}};
    std::string screens;
    for (const Row& row : rows)
        screens += std::string("<Screen id=\"") + row.id + "\" tag=\"" + row.id + "\"><Windows/></Screen>";
    Load(Config(screens));
    pugi::xml_document view;
    source.GetAllScreenConfig(view);
    std::string kept;
    for (pugi::xml_node screen : view.child("ScreenConfig").child("Screens").children("Screen"))
        kept += std::string(screen.attribute("tag").value()) + "|";
    // The order is by number and not by text, since 7 comes before 256 and 100000 after 300. The
    // original spelling is kept, space and oversized number included.
    EXPECT_EQ(kept, "-1|0|1| 7|256|257|300|100000|99999999999|");
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")),
              "-1:;0:;1:; 7:;256:;257:;300:;100000:;99999999999:");
    // Screens 0 and -1 are in the table, yet the four calls answer false for them just as they
    // would for an absent screen.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(source.ScreenExists(row.screen), row.addressed);
        EXPECT_EQ(source.GetWindowConfig(view, row.screen), row.addressed);
        EXPECT_EQ(source.DeleteScreenWindows(row.screen), row.addressed);
        // The screens here have no windows, so a true result also shows that enlarging does not
        // ask whether window 1 exists.
        EXPECT_EQ(source.SetEnlargeWindow(row.screen, 1), row.addressed);
    }
    EXPECT_FALSE(source.ScreenExists(1000));
    // Text that is no number reads as screen 0.
    Load(Config("<Screen id=\"abc\"><Windows/></Screen>"));
    source.GetScreenList(view);
    // The screen is stored under its own text "abc" although it counts as number 0, and so it
    // cannot be addressed either.
    EXPECT_EQ(Summary(view.child("ScreenList").child("Screens")), "abc:");
    EXPECT_FALSE(source.ScreenExists(0));
}

TEST_F(ScreenData, ScreensOfAnyIdSurviveLoadAndSaveWhole) {
    const std::string screens = Screen(0, Window(1)) + Screen(5, Window(2) + Window(3), " enlargewindow=\"1:3\"") +
                                Screen(300, Window(4)) + Screen(100000, "");
    // The original in the writer's own layout, so that a rewrite must give
    // the same bytes.
    pugi::xml_document original;
    ASSERT_TRUE(original.load_string(Config(screens).c_str()));
    // Passing the text through XmlToText once gives it the writer's indentation; the raw helper
    // string would differ from a rewritten file in white space alone.
    const std::string text = base::XmlToText(original, true);
    Load(text);
    EXPECT_EQ(ReadFile(data / "ScreenConfig.xml"), text);
    // A change elsewhere rewrites the file: every screen is still there.
    ASSERT_TRUE(source.UpdateLayoutConfig(Parse(Request("LayoutConfig", "<Screen id=\"9\"/>"))));
    // Screen 9 is not in the table, so the request is accepted, alters no screen and adds none.
    // The bytes must therefore match the original exactly.
    EXPECT_EQ(ReadFile(data / "ScreenConfig.xml"), text);
    // And they load again.
    CScreenConfigDataSource again;
    // A second source starts with no table of its own, so what it shows can only have come from
    // the file.
    again.LoadScreenConfig(data.string());
    pugi::xml_document view;
    again.GetAllWindowConfig(view);
    EXPECT_EQ(Summary(view.child("WindowConfig").child("Screens")), "0:1;5:2,3;300:4;100000:");
    EXPECT_EQ(ReadFile(data / "ScreenConfig.xml"), text);
    // A screen above 256 takes changes like any other.
    ASSERT_TRUE(again.UpdateWindowConfig(
        Parse(Request("WindowConfig", "<Screen id=\"100000\"><Windows>" + Window(6) + "</Windows></Screen>"))));
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "0:1;5:2,3;300:4;100000:6");
}

TEST_F(ScreenData, AFileInTheEncodingItsMarkNamesIsRead) {
    const std::string text = Config(Screen(4, Window(1, "caf\xc3\xa9")));
    // The two bytes are the byte order mark. Each ASCII character then becomes itself followed by
    // a zero byte, so "<" turns into 3C 00.
    std::string utf16 = "\xff\xfe";  // UTF-16LE; the text is ASCII but for one letter
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xc3\xa9") == 0) {
            // The length has to be given, because the zero byte would otherwise end the literal
            // after one character. C3 A9 in UTF-8 is the character U+00E9, which is E9 00 in
            // little-endian UTF-16.
            utf16 += std::string("\xe9\x00", 2);
            // The letter takes two bytes in the source text, so the second one is skipped here and
            // the loop steps over the first.
            ++i;
            continue;
        }
        utf16 += text[i];
        utf16 += '\0';
    }
    Load(utf16);
    pugi::xml_document view;
    ASSERT_TRUE(source.GetWindowConfig(view, 4));
    // pugixml hands out UTF-8 whatever the file used, so the tag matches the two-byte form again.
    EXPECT_EQ(Summary(view.child("WindowConfig").child("Screens")), "4:caf\xc3\xa9");
    // Rewritten as UTF-8.
    EXPECT_NE(ReadFile(data / "ScreenConfig.xml").find("caf\xc3\xa9"), std::string::npos);
}

TEST_F(ScreenData, UnusableFileIsKeptAsideNotReplaced) {
    const std::string bodies[] = {
        "<ScreenConfig><Screens><Screen id=\"1\">",  // cut short
        "",                                          // empty
        "<Other><Screens/></Other>",                 // another root
        std::string("\x00\xff\x10garbage", 10),
    };
    // An empty file counts as unusable and is kept, unlike a missing file, which is simply
    // created. The last body is built with its length of 10 because it begins with a zero byte.
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // A fresh folder for each body, so that files set aside in an earlier round are not
        // counted in this one.
        fs::remove_all(data);
        fs::create_directories(data);
        Load(body);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(data))
            if (entry.path().filename() != "ScreenConfig.xml") aside.push_back(entry.path());
        // Fatal, because aside[0] is read on the next lines and would be out of range if nothing
        // had been set aside.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().string().rfind("ScreenConfig.xml.", 0), 0u);
        // The kept copy must be byte for byte what was loaded, so that its content can still be
        // recovered by hand.
        EXPECT_EQ(ReadFile(aside[0]), body);
        // The server goes on with an empty table.
        EXPECT_FALSE(Stored().child("ScreenConfig").child("Screens").first_child());
    }
}

TEST_F(ScreenData, ViewsHaveTheirRootsAndShapes) {
    Load(Config(Screen(3, Window(5)) + Screen(1, Window(1) + Window(2))));
    struct Row {
        // A pointer to a const member function lets one loop run the four whole-table calls, which
        // share this signature.
        bool (CScreenConfigDataSource::*all)(pugi::xml_document&) const;
        const char* root;
        bool windows;
    };
    const Row rows[] = {
        {&CScreenConfigDataSource::GetAllScreenConfig, "ScreenConfig", true},
        {&CScreenConfigDataSource::GetScreenList, "ScreenList", false},
        {&CScreenConfigDataSource::GetAllLayoutConfig, "LayoutConfig", false},
        {&CScreenConfigDataSource::GetAllWindowConfig, "WindowConfig", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.root);
        pugi::xml_document view;
        // Something already in the document must disappear, which is why callers may reuse one
        // document for several views.
        view.append_child("Leftover");
        EXPECT_TRUE((source.*row.all)(view));
        EXPECT_FALSE(view.child("Leftover"));
        pugi::xml_node screens = view.child(row.root).child("Screens");
        // Summary prints "1:" both for a screen with an empty Windows element and for one with
        // none, so the check on the Windows child below is what tells the two apart.
        EXPECT_EQ(Summary(screens), row.windows ? "1:1,2;3:5" : "1:;3:");
        for (pugi::xml_node screen : screens.children("Screen")) {
            EXPECT_EQ(static_cast<bool>(screen.child("Windows")), row.windows);
            EXPECT_STREQ(screen.attribute("layoutproto").value(), "2x2");
        }
    }
    pugi::xml_document list, layouts;
    source.GetScreenList(list);
    source.GetAllLayoutConfig(layouts);
    // The list and the layout view differ only in the name of their root.
    EXPECT_EQ(Raw(list.child("ScreenList").child("Screens")), Raw(layouts.child("LayoutConfig").child("Screens")));

    pugi::xml_document one;
    EXPECT_TRUE(source.GetWindowConfig(one, 3));
    EXPECT_EQ(Summary(one.child("WindowConfig").child("Screens")), "3:5");
    EXPECT_TRUE(source.GetLayoutConfig(one, 1));
    EXPECT_EQ(Summary(one.child("LayoutConfig").child("Screens")), "1:");
    // An unknown screen gives false, but the document is still replaced: the screen 1 it held from
    // the call before is gone and only the empty frame is left.
    EXPECT_FALSE(source.GetLayoutConfig(one, 2));
    EXPECT_TRUE(one.child("LayoutConfig").child("Screens"));  // the empty envelope
    EXPECT_FALSE(one.child("LayoutConfig").child("Screens").first_child());
    pugi::xml_document fresh;
    EXPECT_TRUE(source.GetScreenConfig(1, fresh));
    EXPECT_EQ(Summary(fresh.child("ScreenConfig").child("Screens")), "1:1,2");

    // Views are copies.
    one.child("LayoutConfig").remove_child("Screens");
    // The frame was cut out of one caller's document. Were the views to share nodes with the
    // table, the screens would now be missing here.
    source.GetAllScreenConfig(fresh);
    EXPECT_EQ(Summary(fresh.child("ScreenConfig").child("Screens")), "1:1,2;3:5");
}

TEST_F(ScreenData, SetWindowConfigReplacesEveryWindowAndSavesOnce) {
    Load(Config(Screen(1, Window(1)) + Screen(2, Window(1) + Window(2)) + Screen(3, Window(9))));
    // Screen 2 names window 4 twice, and screen 7 is not in the table. Screens 1 and 3 are not
    // named at all, and they lose their windows, since the request describes the whole wall.
    const auto request = Parse(Request("WindowConfig", "<Screen id=\"2\" layoutproto=\"3x3\" enlargewindow=\"1:4\"><Windows>" +
                                                           Window(4, "a") + Window(2, "b") + Window(4, "c") +
                                                           "</Windows></Screen><Screen id=\"7\"><Windows>" + Window(1) +
                                                           "</Windows></Screen>"));
    EXPECT_TRUE(source.SetWindowConfig(request));
    const pugi::xml_document stored = Stored();
    // A second window 4 takes the place of the first: the first window's
    // replacement goes to the end.
    EXPECT_EQ(Summary(stored.child("ScreenConfig").child("Screens")), "1:;2:b,c;3:");
    pugi::xml_node two = stored.child("ScreenConfig").child("Screens").find_child_by_attribute("Screen", "id", "2");
    // The layout and the enlargement are taken from the request along with the windows. Screen 7,
    // being unknown, was not added.
    EXPECT_STREQ(two.attribute("layoutproto").value(), "3x3");
    EXPECT_STREQ(two.attribute("enlargewindow").value(), "1:4");
}

TEST_F(ScreenData, MonitorSetWindowConfigReplacesOnlyNamedScreens) {
    Load(Config(Screen(1, Window(1)) + Screen(2, Window(1) + Window(2))));
    // Window 5 comes twice on purpose. This call keeps both copies in the order given, where
    // SetWindowConfig would keep just the later one, and it leaves the unnamed screen 1 alone.
    const auto request = Parse(Request("WindowConfig", "<Screen id=\"2\"><Windows>" + Window(5) + Window(5, "again") +
                                                           "</Windows></Screen>"));
    EXPECT_TRUE(source.MonitorSetWindowConfig(request));
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "1:1;2:5,again");
}

TEST_F(ScreenData, UpdateWindowConfigMergesWindowsInPlace) {
    struct Row {
        int window;
        const char* expected;
    };
    // A replaced window keeps its place behind the window before it: for id 3 the result is
    // 1,new,5. Window 1 has none before it, and its replacement lands at the end, giving 3,5,new.
    // An unknown id such as 8 is appended.
    for (const Row row : {Row{3, "1:1,new,5"}, Row{1, "1:3,5,new"}, Row{5, "1:1,3,new"}, Row{8, "1:1,3,5,new"}}) {
        SCOPED_TRACE(row.window);
        Load(Config(Screen(1, Window(1) + Window(3) + Window(5))));
        const auto request =
            Parse(Request("WindowConfig", "<Screen id=\"1\"><Windows>" + Window(row.window, "new") + "</Windows></Screen>"));
        EXPECT_TRUE(source.UpdateWindowConfig(request));
        EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), row.expected);
    }
}

TEST_F(ScreenData, UpdateWindowConfigEndsAnEnlargement) {
    struct Row {
        const char* enlarge;
        const char* requestLayout;
        const char* layout;
    };
    // The value reads as flag:window. Only a complete value with flag 1 counts as an enlargement
    // in force, so "1:4" with no layout in the request yields "*", while "0:4", "1:" and "junk"
    // leave 2x2 alone. A layout in the request wins over "*".
    const Row rows[] = {
        {"1:4", "", "*"}, {"1:4", "4x4", "4x4"}, {"0:4", "", "2x2"}, {"1:", "", "2x2"}, {"junk", "", "2x2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.enlarge);
        Load(Config(Screen(1, Window(1), std::string(" enlargewindow=\"") + row.enlarge + "\"")));
        const auto request = Parse(Request("WindowConfig", std::string("<Screen id=\"1\" layoutproto=\"") +
                                                               row.requestLayout + "\"><Windows/></Screen>"));
        EXPECT_TRUE(source.UpdateWindowConfig(request));
        const pugi::xml_document stored = Stored();
        pugi::xml_node screen = stored.child("ScreenConfig").child("Screens").child("Screen");
        EXPECT_STREQ(screen.attribute("layoutproto").value(), row.layout);
        // The attribute is reset in every row, even where it could not be read as an enlargement.
        EXPECT_STREQ(screen.attribute("enlargewindow").value(), "0:0");
        // The request holds an empty Windows element, and window 1 is still there: an update
        // merges and does not clear.
        EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "1:1");
    }
}

TEST_F(ScreenData, UpdateLayoutConfig) {
    Load(Config(Screen(1, Window(1), " enlargewindow=\"1:1\"") + Screen(2, Window(2))));
    // An empty layout means no new layout, so screen 1 keeps 2x2. Unlike UpdateWindowConfig, this
    // call does not turn the layout into "*" when an enlargement ends. Screen 9 is unknown and is
    // not created.
    auto request = Parse(Request("LayoutConfig", "<Screen id=\"1\" layoutproto=\"\"/><Screen id=\"2\" layoutproto=\"1x1\"/>"
                                                 "<Screen id=\"9\" layoutproto=\"9x9\"/>"));
    EXPECT_TRUE(source.UpdateLayoutConfig(request));
    const pugi::xml_document stored = Stored();
    pugi::xml_node screens = stored.child("ScreenConfig").child("Screens");
    pugi::xml_node one = screens.find_child_by_attribute("Screen", "id", "1");
    pugi::xml_node two = screens.find_child_by_attribute("Screen", "id", "2");
    EXPECT_STREQ(one.attribute("layoutproto").value(), "2x2");
    EXPECT_STREQ(one.attribute("enlargewindow").value(), "0:0");
    EXPECT_STREQ(two.attribute("layoutproto").value(), "1x1");
    // Screen 2 had no enlargewindow attribute before, so the reset also adds it where it was
    // absent.
    EXPECT_STREQ(two.attribute("enlargewindow").value(), "0:0");
    EXPECT_EQ(Summary(screens), "1:1;2:2");
    // A request without the expected root changes nothing and still succeeds.
    EXPECT_TRUE(source.UpdateLayoutConfig(Parse("<Other/>")));
}

TEST_F(ScreenData, SetEnlargeWindow) {
    struct Row {
        const char* before;  // nullptr: attribute absent
        int window;
        const char* after;   // nullptr: attribute absent
    };
    // Window 0 switches the enlargement off but keeps the last window number: "1:5" becomes "0:5".
    // With nothing to switch off, the value stays as it is and a missing attribute is not created.
    // Text that does not read as flag:window is never overwritten, though an empty value is
    // treated like an absent one.
    const Row rows[] = {
        {nullptr, 5, "1:5"}, {"", 5, "1:5"},      {"0:0", 7, "1:7"},  {"1:4", 6, "1:6"},     {"1:5", 0, "0:5"},
        {"0:3", 0, "0:3"},   {"junk", 5, "junk"}, {"junk", 0, "junk"}, {nullptr, 0, nullptr}, {"1:", 0, "1:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.before ? row.before : "(absent)") + " " + std::to_string(row.window));
        // An absent attribute and an empty one are different starting points, so nullptr adds
        // nothing while "" writes enlargewindow="".
        const std::string attribute = row.before ? std::string(" enlargewindow=\"") + row.before + "\"" : "";
        Load(Config(Screen(2, Window(5), attribute)));
        // The call succeeds even in the rows where nothing changes. Windows 6 and 7 are accepted
        // although the screen holds only window 5.
        EXPECT_TRUE(source.SetEnlargeWindow(2, row.window));
        const pugi::xml_document stored = Stored();
        pugi::xml_node screen = stored.child("ScreenConfig").child("Screens").child("Screen");
        // Reading an absent attribute gives "", so comparing text could not tell absent from
        // empty; absence is tested through the attribute itself.
        if (row.after)
            EXPECT_STREQ(screen.attribute("enlargewindow").value(), row.after);
        else
            EXPECT_FALSE(screen.attribute("enlargewindow"));
    }
    // The last table loaded holds screen 2 alone, so screen 3 is refused.
    EXPECT_FALSE(source.SetEnlargeWindow(3, 1));
}

TEST_F(ScreenData, Deletes) {
    const std::string config = Config(Screen(1, Window(1) + Window(2) + Window(2, "dup")) + Screen(2, Window(3)));
    Load(config);
    EXPECT_TRUE(source.DeleteWindow(1, 2));
    // Only the first window with id 2 goes; the second one, tagged "dup", stays until it is
    // deleted by another call.
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "1:1,dup;2:3");
    EXPECT_TRUE(source.DeleteWindow(1, 42));  // no such window: nothing removed
    // A missing window still counts as success, but a missing screen does not.
    EXPECT_FALSE(source.DeleteWindow(5, 1));
    EXPECT_TRUE(source.DeleteScreenWindows(2));
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "1:1,dup;2:");
    EXPECT_FALSE(source.DeleteScreenWindows(3));
    EXPECT_TRUE(source.DeleteAllWindows());
    const pugi::xml_document stored = Stored();
    EXPECT_EQ(Summary(stored.child("ScreenConfig").child("Screens")), "1:;2:");
    EXPECT_TRUE(stored.child("ScreenConfig").child("Screens").child("Screen").child("Windows"));  // the empty Windows stays
}

TEST_F(ScreenData, FailedSaveIsReportedAndChangesNothing) {
    Load(Config(Screen(1, Window(1)) + Screen(2, Window(2))));
    pugi::xml_document before;
    source.GetAllWindowConfig(before);
    // The source does not make the folder again, so each save below has to fail.
    fs::remove_all(data);  // nowhere to write
    const auto windows = Parse(Request("WindowConfig", "<Screen id=\"2\"><Windows>" + Window(9) + "</Windows></Screen>"));
    EXPECT_FALSE(source.SetWindowConfig(windows));
    EXPECT_FALSE(source.UpdateWindowConfig(windows));
    EXPECT_FALSE(source.MonitorSetWindowConfig(windows));
    // The layout "x" differs from the stored 2x2, so a change left behind in memory would show in
    // the comparison at the end.
    EXPECT_FALSE(source.UpdateLayoutConfig(Parse(Request("LayoutConfig", "<Screen id=\"1\" layoutproto=\"x\"/>"))));
    EXPECT_FALSE(source.DeleteAllWindows());
    EXPECT_FALSE(source.DeleteScreenWindows(1));
    EXPECT_FALSE(source.DeleteWindow(1, 1));
    EXPECT_FALSE(source.SetEnlargeWindow(1, 1));
    EXPECT_FALSE(source.SaveScreenConfig());
    pugi::xml_document after;
    source.GetAllWindowConfig(after);
    // Compares the full text rather than a summary, so that attributes are covered too. One
    // comparison after the whole series is enough, because a change kept by any of the failed
    // calls would still show.
    EXPECT_EQ(Raw(after), Raw(before));
}

TEST_F(ScreenData, EveryWriteLeavesOneWellFormedFile) {
    Load(Config(Screen(1, Window(1))));
    for (int i = 0; i < 20; ++i) {
        // The ids run through 0, 1, 2, 3 and begin again, so early rounds add windows and later
        // ones replace them. The tag is escaped in the request and becomes w&<" plus the round
        // number once parsed; the writer must escape it again or the file is no longer well
        // formed.
        const auto request = Parse(Request("WindowConfig", "<Screen id=\"1\"><Windows>" + Window(i % 4, "w&amp;&lt;&quot;" + std::to_string(i)) +
                                                               "</Windows></Screen>"));
        ASSERT_TRUE(source.UpdateWindowConfig(request));
        ASSERT_TRUE(XmlLint(data / "ScreenConfig.xml"));
    }
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // no temporary file left behind
}

TEST_F(ScreenData, ConcurrentChangesAndViewsStayWhole) {
    Load(Config(Screen(1, "") + Screen(2, "") + Screen(3, "") + Screen(4, "")));
    std::vector<std::thread> threads;
    // Each writer works on its own screen, but they share one table and one file. An update lost
    // between two threads would leave some screen with fewer than 25 windows. The screen number is
    // captured by value because the loop variable moves on while the thread runs.
    for (int screen = 1; screen <= 4; ++screen)
        threads.emplace_back([this, screen] {
            for (int window = 1; window <= 25; ++window) {
                pugi::xml_document request;
                request.load_string(Request("WindowConfig", "<Screen id=\"" + std::to_string(screen) + "\"><Windows>" +
                                                                Window(window) + "</Windows></Screen>")
                                        .c_str());
                EXPECT_TRUE(source.UpdateWindowConfig(request));
            }
        });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                pugi::xml_document view;
                source.GetAllWindowConfig(view);
                // The writers add windows and never screens, so a reader must count four screens
                // at whatever moment it looks.
                EXPECT_EQ(std::distance(view.child("WindowConfig").child("Screens").children("Screen").begin(),
                                        view.child("WindowConfig").child("Screens").children("Screen").end()),
                          4);
            }
        });
    for (auto& thread : threads) thread.join();
    pugi::xml_document view;
    source.GetAllWindowConfig(view);
    // With the threads joined, memory and file must agree, which means the last save to reach the
    // disk held the final table.
    EXPECT_EQ(Raw(view.child("WindowConfig").child("Screens")), Raw(Stored().child("ScreenConfig").child("Screens")));
    for (pugi::xml_node screen : view.child("WindowConfig").child("Screens").children("Screen"))
        EXPECT_EQ(std::distance(screen.child("Windows").children("Window").begin(), screen.child("Windows").children("Window").end()), 25);
}

TEST_F(ScreenData, RefreshMonitorsMatchesScreensToMonitors) {
    Load(Config(Screen(2, Window(1), " custom=\"1\"") + Screen(4, Window(3))));
    // Screen 2 has a monitor, screen 4 has none, and DISPLAY1 and DISPLAY300 have no screen yet.
    // The four numbers go into rect in the order given here.
    platform::CMonitors monitors({
        {"\\\\.\\DISPLAY1", true, 0, 0, 1920, 1080},
        {"\\\\.\\DISPLAY2", false, 1920, 0, 3840, 1080},
        {"\\\\.\\DISPLAY300", false, 0, 0, 10, 10},
        {"\\\\.\\DISPLAY0", false, 0, 0, 10, 10},
    });
    source.RefreshMonitors(monitors);
    pugi::xml_document list;
    source.GetAllScreenConfig(list);
    pugi::xml_node screens = list.child("ScreenConfig").child("Screens");
    // DISPLAY1 and DISPLAY300 gain screens without windows, while DISPLAY0 gains none. Screen 4
    // stays with its window although its monitor is missing.
    EXPECT_EQ(Summary(screens), "1:;2:1;4:3;300:");

    pugi::xml_node one = screens.find_child_by_attribute("Screen", "id", "1");
    std::string order;
    for (pugi::xml_attribute attribute : one.attributes()) order += std::string(attribute.name()) + "=" + attribute.value() + " ";
    // The order of the attributes is part of the check. A new screen starts enabled, with the
    // layoutproto attribute present but empty.
    EXPECT_EQ(order, "id=1 name=\\\\.\\DISPLAY1 primary=true status=1 enable=true layoutproto= sequence=1 rect=0,0,1920,1080 ");

    pugi::xml_node two = screens.find_child_by_attribute("Screen", "id", "2");
    EXPECT_STREQ(two.attribute("primary").value(), "false");
    EXPECT_STREQ(two.attribute("status").value(), "1");
    EXPECT_STREQ(two.attribute("sequence").value(), "2");
    EXPECT_STREQ(two.attribute("rect").value(), "1920,0,3840,1080");
    // The layout comes from the stored file and must survive the refresh, which fills in only what
    // the monitor tells.
    EXPECT_STREQ(two.attribute("layoutproto").value(), "2x2");

    pugi::xml_node four = screens.find_child_by_attribute("Screen", "id", "4");  // unplugged
    EXPECT_STREQ(four.attribute("status").value(), "0");
    EXPECT_STREQ(four.attribute("primary").value(), "false");

    // Memory only: the file is unchanged until the next change.
    EXPECT_EQ(Summary(Stored().child("ScreenConfig").child("Screens")), "2:1;4:3");
    source.RefreshMonitors(platform::CMonitors(std::vector<platform::MonitorInfo>{}));
    // Refilling the document discards its old nodes, so screens, one, two and four from above must
    // not be used after this call.
    source.GetAllScreenConfig(list);
    for (pugi::xml_node screen : list.child("ScreenConfig").child("Screens").children("Screen"))
        EXPECT_STREQ(screen.attribute("status").value(), "0");
}

TEST_F(ScreenData, UpdateScreenInfoAppliesInboundDescriptions) {
    Load(Config(Screen(1, Window(1)) + Screen(3, Window(3))));
    // The request mixes a known screen, a new one, ids outside the usual range, and one with
    // nothing but an id. Screen 3 is left out, which marks it as gone.
    const auto info = Parse(
        "<ScreenInfo><Screens>"
        "<Screen id=\"1\" name=\"left\" primary=\"YES\" sequence=\"2\" rect=\"0,0,10,10\"/>"
        "<Screen id=\"5\" name=\"new\" primary=\"no\" sequence=\"1\" rect=\"10,0,20,10\"/>"
        "<Screen id=\"0\" name=\"zero\"/><Screen id=\"257\" name=\"far\"/><Screen id=\"-4\"/>"
        "</Screens></ScreenInfo>");
    EXPECT_TRUE(source.UpdateScreenInfo(info));
    // Unlike a monitor refresh, this change is saved, so it can be checked in the file.
    const pugi::xml_document stored = Stored();
    pugi::xml_node screens = stored.child("ScreenConfig").child("Screens");
    // Screens of any id are kept, 0 and those above 256 included.
    EXPECT_EQ(Summary(screens), "-4:;0:;1:1;3:3;5:;257:");
    pugi::xml_node one = screens.find_child_by_attribute("Screen", "id", "1");
    EXPECT_STREQ(one.attribute("name").value(), "left");
    // "YES" is stored as "true" and "no" as "false", so the inbound spelling does not reach the
    // file.
    EXPECT_STREQ(one.attribute("primary").value(), "true");
    EXPECT_STREQ(one.attribute("status").value(), "1");
    EXPECT_STREQ(one.attribute("sequence").value(), "2");
    // A screen the description leaves out is switched to status 0 but keeps its windows, as the
    // summary above shows with 3:3.
    EXPECT_STREQ(screens.find_child_by_attribute("Screen", "id", "3").attribute("status").value(), "0");
    std::string order;
    for (pugi::xml_attribute attribute : screens.find_child_by_attribute("Screen", "id", "5").attributes())
        order += std::string(attribute.name()) + "=" + attribute.value() + " ";
    // The description gives neither status, enable nor layoutproto. They are filled in, in the
    // same attribute order as for a screen made from a monitor.
    EXPECT_EQ(order, "id=5 name=new primary=false status=1 enable=true layoutproto= sequence=1 rect=10,0,20,10 ");
}

TEST_F(ScreenData, StoredContentComesBackUnchanged) {
    // Holds an attribute, an element and an encode mark that the source has no need to understand,
    // plus an escaped ampersand. All of it has to come back in the same order.
    const std::string screen =
        "<Screen id=\"1\" custom=\"x\" layoutproto=\"a&amp;b\"><Extra n=\"1\">text</Extra><Windows>"
        "<Window id=\"1\"><Connection type=\"cms:device\"><HostName>h</HostName><ChannelNumber>2</ChannelNumber>"
        "<UserID>u</UserID><Password encode=\"des-v1\">QbQ=</Password><ConnectionTimeout>5</ConnectionTimeout>"
        "<HTTPPort>80</HTTPPort></Connection></Window></Windows></Screen>";
    Load(Config(screen));
    pugi::xml_document view;
    source.GetScreenConfig(1, view);
    // Raw output has no added white space, so it can be compared directly with the string that was
    // loaded.
    EXPECT_EQ(Raw(view.child("ScreenConfig").child("Screens").child("Screen")), screen);
}

}  // namespace
