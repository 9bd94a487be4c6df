// What keeps the data files loadable: a change whose file would be larger
// than the loader reads back is refused and leaves the previous state, deep
// content is written in a size linear in it, and the temporary files of saves
// cut short by a kill are removed at the next start, nothing else with them.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/DataSource/ScreenConfigDataSource.h"
#include "server/DataSource/UserGroupDataSource.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Each test gets its own settings folder, with the data files in its DataSource subfolder. The
// tests write XML there, load it through a data source, and compare the state in memory and the
// files on disk as plain text.
class DataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-data-files");
        // A fatal failure here keeps the test body from running. With an empty root, data would
        // become the relative path DataSource and the tests would write into the working
        // directory.
        ASSERT_FALSE(root.empty());
        data = root / "DataSource";
        fs::create_directories(data);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // The stream is a temporary that closes at the end of the statement, so the text is fully on
    // disk when a data source loads it next. A file already there is replaced.
    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // A missing file gives an empty string, the same as an empty one, so existence is checked
    // through Names() instead.
    static std::string Read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Folders and links are listed too, by name only and without descending. The set makes the
    // result independent of the order in which the directory is read.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(data)) names.insert(entry.path().filename().string());
        return names;
    }
    fs::path ScreenFile() const { return data / "ScreenConfig.xml"; }

    fs::path root, data;
};

// Without indentation or line breaks, two documents with the same nodes and attributes in the same
// order give the same string, which is how the tests compare states.
std::string Raw(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

// EXPECT is used because ASSERT needs a function that returns void. Malformed text therefore marks
// the test as failed but lets it run on with whatever was parsed.
pugi::xml_document Parse(const std::string& text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text.c_str()));
    return document;
}

// The content goes in unescaped after the Connection, so it must be well-formed XML itself.
std::string Window(int id, const std::string& content = "") {
    return "<Window id=\"" + std::to_string(id) + "\"><Connection type=\"cms:device\"><HostName>10.0.0." +
           std::to_string(id) + "</HostName></Connection>" + content + "</Window>";
}

// Window ids do not repeat across the screens: 1 and 2 are on screen 1, and 3 is on screen 2.
std::string TwoScreens() {
    return "<ScreenConfig><Screens>"
           "<Screen id=\"1\" layoutproto=\"2x2\"><Windows>" + Window(1) + Window(2) + "</Windows></Screen>"
           "<Screen id=\"2\" layoutproto=\"1x1\"><Windows>" + Window(3) + "</Windows></Screen>"
           "</Screens></ScreenConfig>";
}

// Each level costs seven characters: Chain(2) is <a><a></a></a>, 14 characters, and Chain(20000)
// is 140,000.
std::string Chain(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    return text;
}

TEST_F(DataFiles, AChangeWhoseFileWouldNotLoadAgainIsRefusedAndKeepsTheState) {
    Write(ScreenFile(), TwoScreens());
    CScreenConfigDataSource source;
    source.LoadScreenConfig(data.string());
    const std::string fileBefore = Read(ScreenFile());
    // Room for what is stored and a little more, not for the large changes.
    source.SetFileLimit(fileBefore.size() + 512);
    pugi::xml_document before;
    source.GetAllWindowConfig(before);

    // The 4096 characters exceed the 512 bytes of room by themselves. Replacing screen 1's two
    // windows, under 200 characters as written above, cannot free enough for the change to fit.
    const std::string bulk = "<Extra>" + std::string(4096, 'x') + "</Extra>";
    const std::string bigWindows = "<Screen id=\"1\"><Windows>" + Window(5, bulk) + "</Windows></Screen>";
    struct Row {
        const char* name;
        std::function<bool()> change;
    };
    const Row rows[] = {
        {"SetWindowConfig",
         [&] { return source.SetWindowConfig(Parse("<WindowConfig><Screens>" + bigWindows + "</Screens></WindowConfig>")); }},
        {"UpdateWindowConfig",
         [&] { return source.UpdateWindowConfig(Parse("<WindowConfig><Screens>" + bigWindows + "</Screens></WindowConfig>")); }},
        {"MonitorSetWindowConfig",
         [&] {
             return source.MonitorSetWindowConfig(
                 Parse("<WindowConfig><Screens>" + bigWindows + "</Screens></WindowConfig>"));
         }},
        {"UpdateLayoutConfig",
         [&] {
             // A layout change carries no windows, so the attribute value itself has to be the
             // bulk.
             return source.UpdateLayoutConfig(Parse("<LayoutConfig><Screens><Screen id=\"2\" layoutproto=\"" +
                                                    std::string(4096, 'y') + "\"/></Screens></LayoutConfig>"));
         }},
        {"UpdateScreenInfo",
         [&] {
             // Screen 7 is not in the stored file, so this row also covers a refused change for an
             // unknown screen.
             return source.UpdateScreenInfo(Parse("<ScreenInfo><Screens><Screen id=\"7\" name=\"" +
                                                  std::string(4096, 'z') + "\"/></Screens></ScreenInfo>"));
         }},
    };
    // The rows share one source, so each change starts from what the refused ones before it left.
    // Both the view in memory and the file must match the start, since a refusal could undo one
    // and forget the other.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.change());
        pugi::xml_document after;
        source.GetAllWindowConfig(after);
        EXPECT_EQ(Raw(after), Raw(before));
        EXPECT_EQ(Read(ScreenFile()), fileBefore);
    }
    // A refused save must not leave a temporary file behind either.
    EXPECT_EQ(Names(), std::set<std::string>{"ScreenConfig.xml"});

    // A change that fits is stored as ever, and what is on disk loads again.
    ASSERT_TRUE(source.UpdateLayoutConfig(
        Parse("<LayoutConfig><Screens><Screen id=\"2\" layoutproto=\"3x3\"/></Screens></LayoutConfig>")));
    CScreenConfigDataSource again;
    // The limit is set before the load, so the file is read back under the same bound the save had
    // to meet.
    again.SetFileLimit(fileBefore.size() + 512);
    again.LoadScreenConfig(data.string());
    pugi::xml_document reloaded, stored;
    again.GetAllWindowConfig(reloaded);
    source.GetAllWindowConfig(stored);
    EXPECT_EQ(Raw(reloaded), Raw(stored));
    // Without this check, two equal states that both missed the change would pass.
    EXPECT_NE(Raw(stored).find("layoutproto=\"3x3\""), std::string::npos);
}

TEST_F(DataFiles, DeepContentIsWrittenInASizeLinearInItAndLoadsAgain) {
    Write(ScreenFile(), TwoScreens());
    CScreenConfigDataSource source;
    source.LoadScreenConfig(data.string());
    // The chain is 140,000 characters, so the size check below allows 284,096 bytes. One indent
    // character per level would add about 200 million before the opening tags alone.
    const std::string chain = Chain(20000);
    ASSERT_TRUE(source.UpdateWindowConfig(Parse("<WindowConfig><Screens><Screen id=\"1\"><Windows>" +
                                                Window(9, "<Extra>" + chain + "</Extra>") +
                                                "</Windows></Screen></Screens></WindowConfig>")));
    // Indenting each level would have made it grow with the square of the depth.
    EXPECT_LT(fs::file_size(ScreenFile()), 2 * chain.size() + 4096);
    CScreenConfigDataSource again;
    again.LoadScreenConfig(data.string());
    pugi::xml_document reloaded, stored;
    again.GetAllWindowConfig(reloaded);
    source.GetAllWindowConfig(stored);
    EXPECT_EQ(Raw(reloaded), Raw(stored));
    EXPECT_EQ(Names(), std::set<std::string>{"ScreenConfig.xml"});
}

// Deeper than a thread's stack would hold one call per level.
constexpr int kStackDeep = 300000;

// Code that recursed once per level would crash the whole test process here rather than fail an
// expectation. At 300,000 levels, a stack of 8 MiB leaves about 28 bytes for each call.
TEST_F(DataFiles, AStoredDocumentNestedDeeperThanTheStackIsViewedChangedAndRemoved) {
    const std::string chain = Chain(kStackDeep);
    Write(ScreenFile(), "<ScreenConfig><Screens>"
                        "<Screen id=\"1\"><Windows>" + Window(1, "<Extra>" + chain + "</Extra>") + Window(2) +
                            "</Windows></Screen>"
                        "<Screen id=\"2\"><Windows><Window id=\"3\"><Connection><Password>" + chain +
                            "</Password></Connection></Window></Windows></Screen>"
                        "</Screens></ScreenConfig>");
    CScreenConfigDataSource source;
    source.LoadScreenConfig(data.string());
    ASSERT_TRUE(source.ScreenExists(1));

    // The views without windows leave the deep content out.
    pugi::xml_document list, layout;
    ASSERT_TRUE(source.GetScreenList(list));
    ASSERT_TRUE(source.GetLayoutConfig(layout, 1));
    // No other element is named a, so finding its opening tag means deep content is present. This
    // needs a chain of at least two levels, as a single empty one prints as <a/>.
    EXPECT_EQ(Raw(list).find("<a>"), std::string::npos);
    // Screen 1 was written without a layoutproto, so its id is all the view can show.
    EXPECT_EQ(Raw(layout), "<LayoutConfig><Screens><Screen id=\"1\"/></Screens></LayoutConfig>");

    // A window replaced, deleted, or every window cleared.
    ASSERT_TRUE(source.UpdateWindowConfig(
        Parse("<WindowConfig><Screens><Screen id=\"1\"><Windows>" + Window(1) + "</Windows></Screen></Screens></WindowConfig>")));
    pugi::xml_document one;
    ASSERT_TRUE(source.GetWindowConfig(one, 1));
    EXPECT_EQ(Raw(one).find("<a>"), std::string::npos);
    // The screen id comes first, then the window id. This removes the second chain, the one inside
    // screen 2's Password, so the view of all windows must now be free of both.
    ASSERT_TRUE(source.DeleteWindow(2, 3));
    pugi::xml_document all;
    source.GetAllWindowConfig(all);
    EXPECT_EQ(Raw(all).find("<a>"), std::string::npos);

    // The changes above removed the deep content, so a new file brings it back for the two
    // clearing calls, one chain on each screen, and a new source loads it.
    Write(ScreenFile(), "<ScreenConfig><Screens><Screen id=\"1\"><Windows>" + Window(1, chain) +
                            "</Windows></Screen><Screen id=\"2\"><Windows>" + Window(4, chain) +
                            "</Windows></Screen></Screens></ScreenConfig>");
    CScreenConfigDataSource again;
    again.LoadScreenConfig(data.string());
    ASSERT_TRUE(again.MonitorSetWindowConfig(
        Parse("<WindowConfig><Screens><Screen id=\"1\"><Windows/></Screen></Screens></WindowConfig>")));
    ASSERT_TRUE(again.DeleteAllWindows());
    pugi::xml_document cleared;
    again.GetAllWindowConfig(cleared);
    EXPECT_EQ(Raw(cleared).find("<a>"), std::string::npos);
}

// User u is in groups A and B, which both grant device d, so the lookup has to merge a deep View
// value with a plain one.
TEST_F(DataFiles, UserFilesNestedDeeperThanTheStackAreReadAndLookedUp) {
    const std::string chain = Chain(kStackDeep);
    fs::create_directories(data / "UserData");
    Write(data / "UserConfig.xml",
          "<UserConfig><UserGroups>"
          "<UserGroup id=\"A\"><DevicesPermissions><Devices><Device id=\"d\"><View>" + chain +
              "</View></Device></Devices></DevicesPermissions></UserGroup>"
          "<UserGroup id=\"B\"><DevicesPermissions><Devices><Device id=\"d\"><View>1</View></Device></Devices>"
              "</DevicesPermissions></UserGroup>"
          "</UserGroups><Users><User id=\"u\"><Password>QbQ=</Password><UserGroups><UserGroup id=\"A\"/>"
          "<UserGroup id=\"B\"/></UserGroups></User></Users></UserConfig>");
    Write(data / "UserData" / "u.xml", "<UserData><Views>" + chain + "</Views><Mail>m</Mail></UserData>");
    CUserGroupDataSource users;
    users.LoadUserConfig(data.string());
    pugi::xml_document info;
    ASSERT_TRUE(users.GetUserInfo(info, "u"));
    // The answer holds User directly under UserConfig, without the Users level of the stored file.
    pugi::xml_node user = info.child("UserConfig").child("User");
    // B's grant took the place of A's deep value; the user's Views stay out.
    EXPECT_STREQ(user.child("DevicesPermissions").child("Devices").child("Device").child("View").child_value(), "1");
    // Mail is stored only in u.xml, so finding it proves that file was read. The check for Views
    // relies on this, as a missing user node would have no Views either.
    EXPECT_STREQ(user.child("Mail").child_value(), "m");
    EXPECT_FALSE(user.child("Views"));
}

TEST_F(DataFiles, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
    Write(ScreenFile(), TwoScreens());
    // What marks a leftover is a data file's name, then .tmp and exactly six letters or digits.
    const std::vector<std::string> leftovers = {"ScreenConfig.xml.tmpAb12Cd", "ScreenConfig.xml.tmpq9Z0x1",
                                                "UserConfig.xml.tmp7fK2pQ"};
    for (const std::string& name : leftovers) Write(data / name, "<ScreenConfig><Screens>");
    // Names of others, and things that are no file of ours, stay.
    const std::vector<std::string> foreign = {"ScreenConfig.xml.tmp12345", "ScreenConfig.xml.tmp-notes",
                                              "ScreenConfig.xml.bak",      "Other.xml.tmpAbCdEf",
                                              "notes.txt",                 "UserConfig.xml.tmp1234567"};
    for (const std::string& name : foreign) Write(data / name, "keep");
    // Folder and Link01 are six letters or digits, so these two names do fit the pattern and only
    // their kind, a folder and a link, can save them.
    fs::create_directory(data / "ScreenConfig.xml.tmpFolder");
    Write(root / "elsewhere", "keep");
    fs::create_symlink(root / "elsewhere", data / "ScreenConfig.xml.tmpLink01");

    CUserGroupDataSource users;
    users.LoadUserConfig(data.string());
    CScreenConfigDataSource screens;
    screens.LoadScreenConfig(data.string());

    std::set<std::string> expected(foreign.begin(), foreign.end());
    // The test never writes UserConfig.xml; loading the users creates it.
    expected.insert({"ScreenConfig.xml", "UserConfig.xml", "ScreenConfig.xml.tmpFolder", "ScreenConfig.xml.tmpLink01"});
    EXPECT_EQ(Names(), expected);
    for (const std::string& name : foreign) EXPECT_EQ(Read(data / name), "keep") << name;
    // The link's target lies outside the data folder and must survive as well.
    EXPECT_EQ(Read(root / "elsewhere"), "keep");
    // The screens themselves load as stored.
    EXPECT_TRUE(screens.ScreenExists(1));
    EXPECT_TRUE(screens.ScreenExists(2));
}

}  // namespace
