// The answers of the whole-table reads, made once per change of the screen
// table: after every kind of change (kept, undone by a failed save, memory
// only) they say exactly what the table says, in both answer forms; a
// reader's views never change under it; readers on many threads see each
// change whole.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/Json.h"
#include "base/Xml.h"
#include "platform/window/Monitors.h"
#include "server/DataSource/ScreenConfigDataSource.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Checks the ready-made answers that Views() hands out, as documents, XML text and JSON text,
// against views built from the table by the Get calls. The fixture loads a small table, the tests
// change it through the source, and ExpectViewsMatchTable compares the two after a change. A
// result of Views() is one fixed version: a holder keeps it while the source moves on to newer
// ones. The later tests rely on that, reading held versions after changes, from two sources in
// turn, and from several threads during writes.
std::string Screen(int id, const std::string& windows) {
    return "<Screen id=\"" + std::to_string(id) + "\" name=\"s" + std::to_string(id) +
           "\" layoutproto=\"2x2\"><Windows>" + windows + "</Windows></Screen>";
}

std::string Window(int id) {
    return "<Window id=\"" + std::to_string(id) + "\"><Connection><HostName>10.0.0." + std::to_string(id) +
           "</HostName></Connection></Window>";
}

// The failure message carries the text, and the test goes on, because a function that returns a
// value cannot use a fatal check.
pugi::xml_document Parse(const std::string& text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text.c_str())) << text;
    return document;
}

// Each test starts with screen 1 holding window 1 and screen 2 empty, already loaded. The screens
// have no status attribute until a test refreshes the monitors.
class ScreenViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_support::MakeSettingsFolder("dorivan-views");
        ASSERT_FALSE(root.empty());
        data = root / "DataSource";
        fs::create_directories(data);
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the load on the next line reads it.
        std::ofstream(data / "ScreenConfig.xml")
            << "<ScreenConfig><Screens>" << Screen(1, Window(1)) << Screen(2, "") << "</Screens></ScreenConfig>";
        source.LoadScreenConfig(data.string());
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives the owner full access before removal, since entries cannot be deleted from a
        // read-only folder. The error code matters where a test has removed data itself: the
        // missing path must not throw.
        fs::permissions(data, fs::perms::owner_all, ignored);
        fs::remove_all(root, ignored);
    }

    // Each view's texts against the views made the slow way, under the lock.
    void ExpectViewsMatchTable(const std::string& when) {
        // Takes one version and compares it with several later calls, so no other thread may be
        // changing the table meanwhile. A fatal check here leaves only this helper, not the
        // calling test.
        const auto views = source.Views();
        ASSERT_TRUE(views);
        struct Row {
            ScreenViews::View view;
            std::function<bool(pugi::xml_document&)> made;
        } rows[] = {
            {ScreenViews::kScreenConfig, [&](pugi::xml_document& d) { return source.GetAllScreenConfig(d); }},
            {ScreenViews::kLayoutConfig, [&](pugi::xml_document& d) { return source.GetAllLayoutConfig(d); }},
            {ScreenViews::kWindowConfig, [&](pugi::xml_document& d) { return source.GetAllWindowConfig(d); }},
        };
        for (const Row& row : rows) {
            pugi::xml_document expected;
            ASSERT_TRUE(row.made(expected));
            std::string xml, json;
            // The expected text is made with the same base functions and without indentation, so a
            // difference points to stale or mixed content and not to layout.
            base::AppendXmlText(expected, false, xml);
            base::XmlToJson(expected, json);
            EXPECT_EQ(views->xml[row.view], xml) << when;
            EXPECT_EQ(views->json[row.view], json) << when;
        }
        // The list is the screens without their windows.
        pugi::xml_document layouts;
        source.GetAllLayoutConfig(layouts);
        std::string list;
        base::AppendXmlText(layouts, false, list);
        // The layout view differs from the list only in its root name, so renaming the root gives
        // the expected text. The numbers are the tag lengths: "<LayoutConfig>" has 14 characters
        // and "</LayoutConfig>" has 15. The closing tag is searched from the end, where the root
        // closes.
        list.replace(list.find("<LayoutConfig>"), 14, "<ScreenList>");
        list.replace(list.rfind("</LayoutConfig>"), 15, "</ScreenList>");
        EXPECT_EQ(views->xml[ScreenViews::kScreenList], list) << when;
    }

    fs::path root, data;
    CScreenConfigDataSource source;
};

TEST_F(ScreenViewsTest, FollowEveryKindOfChange) {
    ExpectViewsMatchTable("after loading");
    // The rows run in order on one source and build on each other. Setting windows empties screen
    // 1 and gives screen 2 window 7; the update adds window 3 to screen 1; the monitor call
    // replaces that with window 4, which is then enlarged and deleted. Moving a row changes what
    // the later ones act on.
    struct Row {
        const char* change;
        std::function<void()> make;
    } rows[] = {
        {"update layout",
         [&] {
             EXPECT_TRUE(source.UpdateLayoutConfig(
                 Parse("<LayoutConfig><Screens><Screen id=\"2\" layoutproto=\"3x3\"/></Screens></LayoutConfig>")));
         }},
        {"set windows",
         [&] {
             EXPECT_TRUE(source.SetWindowConfig(Parse("<WindowConfig><Screens>" + Screen(2, Window(7)) +
                                                      "</Screens></WindowConfig>")));
         }},
        {"update windows",
         [&] {
             EXPECT_TRUE(source.UpdateWindowConfig(Parse("<WindowConfig><Screens>" + Screen(1, Window(3)) +
                                                         "</Screens></WindowConfig>")));
         }},
        {"monitor set windows",
         [&] {
             EXPECT_TRUE(source.MonitorSetWindowConfig(Parse("<WindowConfig><Screens>" + Screen(1, Window(4)) +
                                                             "</Screens></WindowConfig>")));
         }},
        {"enlarge", [&] { EXPECT_TRUE(source.SetEnlargeWindow(1, 4)); }},
        {"delete one window", [&] { EXPECT_TRUE(source.DeleteWindow(1, 4)); }},
        {"delete a screen's windows", [&] { EXPECT_TRUE(source.DeleteScreenWindows(2)); }},
        {"delete all windows", [&] { EXPECT_TRUE(source.DeleteAllWindows()); }},
        {"inbound description",
         [&] {
             EXPECT_TRUE(source.UpdateScreenInfo(Parse(
                 "<ScreenInfo><Screens><Screen id=\"5\" name=\"new\" primary=\"yes\" sequence=\"1\" "
                 "rect=\"0,0,1,1\"/></Screens></ScreenInfo>")));
         }},
        {"monitors (memory only)",
         [&] { source.RefreshMonitors(platform::CMonitors({{"\\\\.\\DISPLAY3", true, 0, 0, 640, 480}})); }},
        {"load again", [&] { source.LoadScreenConfig(data.string()); }},
    };
    // Comparing after each row, with its name as the message, shows which kind of change failed to
    // renew the answers. The final load also drops the screen for DISPLAY3, which the refresh
    // before it had put in memory only.
    for (const Row& row : rows) {
        row.make();
        ExpectViewsMatchTable(row.change);
    }
}

// A screen whose display program ended shows status 0 in every view until
// one runs again, whatever its monitor says; the file keeps the monitor's.
TEST_F(ScreenViewsTest, AScreenWhoseProgramEndedShowsStatusZeroUntilOneRunsAgain) {
    // Turns a view into text such as "1=0 2=1 ". Starting from the document element makes it work
    // for whichever root the view has.
    auto statuses = [&](const std::string& xml) {
        pugi::xml_document document = Parse(xml);
        std::string found;
        for (pugi::xml_node screen : document.document_element().child("Screens").children("Screen"))
            found += std::string(screen.attribute("id").value()) + "=" + screen.attribute("status").value() + " ";
        return found;
    };
    auto listed = [&] { return statuses(source.Views()->xml[ScreenViews::kScreenList]); };
    // Takes the path for a single screen, which does not go through Views(), so both ways of
    // reading have to apply the ended program.
    auto oneScreen = [&](int id) {
        pugi::xml_document document;
        EXPECT_TRUE(source.GetScreenConfig(id, document));
        std::string xml;
        base::AppendXmlText(document, false, xml);
        return statuses(xml);
    };
    const platform::CMonitors monitors(
        {{"\\\\.\\DISPLAY1", true, 0, 0, 640, 480}, {"\\\\.\\DISPLAY2", false, 640, 0, 1280, 480}});
    // Both screens have a monitor, so a 0 seen later can come only from the program state.
    source.RefreshMonitors(monitors);
    EXPECT_EQ(listed(), "1=1 2=1 ");

    EXPECT_TRUE(source.SetProgramRunning(1, false));
    EXPECT_EQ(listed(), "1=0 2=1 ");
    EXPECT_EQ(oneScreen(1), "1=0 ");
    EXPECT_EQ(statuses(source.Views()->xml[ScreenViews::kWindowConfig]), "1=0 2=1 ");
    ExpectViewsMatchTable("program of screen 1 ended");
    // The result says whether the state changed, not whether the screen exists.
    EXPECT_FALSE(source.SetProgramRunning(1, false));  // told twice: nothing changes
    // The next read of the monitors does not hide it, and the file keeps
    // what the monitors say.
    source.RefreshMonitors(monitors);
    EXPECT_EQ(listed(), "1=0 2=1 ");
    // The refresh and the program state do not write the file themselves; this change forces a
    // save, so that the file can be looked at.
    ASSERT_TRUE(source.DeleteAllWindows());
    std::ifstream file(data / "ScreenConfig.xml");
    // The same screen 1 that shows 0 in the views is stored as 1, so the program state is laid
    // over the answers and not put into the saved table.
    EXPECT_EQ(statuses(std::string(std::istreambuf_iterator<char>(file), {})), "1=1 2=1 ");

    EXPECT_TRUE(source.SetProgramRunning(1, true));
    EXPECT_EQ(listed(), "1=1 2=1 ");
    EXPECT_EQ(oneScreen(1), "1=1 ");
    EXPECT_FALSE(source.SetProgramRunning(2, true));  // never ended
    ExpectViewsMatchTable("program of screen 1 running again");
}

TEST_F(ScreenViewsTest, FailedSaveLeavesTheViewsOfTheTableAsItWas) {
    // A copy of the text, so the comparison below does not depend on any version still being held.
    const std::string before = source.Views()->xml[ScreenViews::kWindowConfig];
    fs::remove_all(data);  // nowhere to write
    EXPECT_FALSE(source.SetWindowConfig(
        Parse("<WindowConfig><Screens>" + Screen(2, Window(9)) + "</Screens></WindowConfig>")));
    EXPECT_FALSE(source.DeleteAllWindows());
    // Both failed calls would have altered the windows, so equal text means that neither left a
    // trace. The check after it makes sure the table was left alone as well.
    EXPECT_EQ(source.Views()->xml[ScreenViews::kWindowConfig], before);
    ExpectViewsMatchTable("after failed saves");
}

TEST_F(ScreenViewsTest, AReadersViewsNeverChangeUnderIt) {
    const auto held = source.Views();
    const std::string text = held->xml[ScreenViews::kScreenConfig];
    // Copied into a string, because value() points into the document, and the later comparison
    // must not read the same memory twice.
    const std::string first = held->documents[ScreenViews::kScreenConfig]
                                  .child("ScreenConfig").child("Screens").child("Screen").attribute("name").value();
    // Two changes, so that the held version is more than one step behind the source.
    EXPECT_TRUE(source.DeleteAllWindows());
    EXPECT_TRUE(source.UpdateLayoutConfig(
        Parse("<LayoutConfig><Screens><Screen id=\"1\" layoutproto=\"1x1\"/></Screens></LayoutConfig>")));
    EXPECT_EQ(held->xml[ScreenViews::kScreenConfig], text);
    EXPECT_EQ(held->documents[ScreenViews::kScreenConfig]
                  .child("ScreenConfig").child("Screens").child("Screen").attribute("name").value(),
              first);
    // Shows that the source did move on; without this, the checks above would also pass if the
    // changes had done nothing.
    EXPECT_NE(source.Views()->xml[ScreenViews::kScreenConfig], text);
}

// Two sources read alternately on one thread: each gives its own views.
TEST_F(ScreenViewsTest, SourcesSharingAThreadKeepTheirOwnViews) {
    CScreenConfigDataSource other;
    fs::create_directories(root / "Other");
    std::ofstream(root / "Other" / "ScreenConfig.xml") << "<ScreenConfig><Screens>" << Screen(9, "")
                                                        << "</Screens></ScreenConfig>";
    other.LoadScreenConfig((root / "Other").string());
    // The reads alternate on purpose: something remembered per thread without regard to the source
    // would hand one source the other's views from the second read on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(source.Views()->xml[ScreenViews::kScreenList].find("id=\"1\""), std::string::npos);
        EXPECT_NE(other.Views()->xml[ScreenViews::kScreenList].find("id=\"9\""), std::string::npos);
        EXPECT_EQ(other.Views()->xml[ScreenViews::kScreenList].find("id=\"1\""), std::string::npos);
    }
}

// Readers on several threads while one writer changes the table: every
// view read is one whole version (its window count is one the writer made).
TEST_F(ScreenViewsTest, ReadersOnManyThreadsSeeWholeVersions) {
    // Tells the readers to stop; it is atomic because they poll it while the main thread writes
    // it.
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Held for the whole round, so the nodes walked below stay valid even when the
                // writer replaces this version.
                const auto views = source.Views();
                const pugi::xml_node screen = views->documents[ScreenViews::kWindowConfig]
                                                  .child("WindowConfig").child("Screens").child("Screen");
                const std::string windows = views->xml[ScreenViews::kWindowConfig];
                int count = 0;
                for (pugi::xml_node w : screen.child("Windows").children("Window")) {
                    (void)w;
                    ++count;
                }
                // The text and the document are the same version.
                size_t inText = 0;
                // The space after "<Window" keeps "<Windows>" from being counted.
                for (size_t at = windows.find("<Window id="); at != std::string::npos;
                     at = windows.find("<Window id=", at + 1))
                    ++inText;
                // Mismatches are only counted here and checked once, after the threads have ended.
                if (static_cast<size_t>(count) != inText) ++torn;
            }
        });
    // Screen 1 already has window 1, so the first update replaces it and the other 29 add one
    // each, ending with 30 windows.
    for (int window = 1; window <= 30; ++window)
        EXPECT_TRUE(source.UpdateWindowConfig(
            Parse("<WindowConfig><Screens>" + Screen(1, Window(window)) + "</Screens></WindowConfig>")));
    done = true;
    // The readers must have ended before torn is read and before the final comparison, and done is
    // set first so that they can.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    ExpectViewsMatchTable("after the writer");
}

}  // namespace
