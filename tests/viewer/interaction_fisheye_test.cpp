// The fisheye view state and the fisheye settings document.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/FisheyeSettingsDocument.h"

using namespace viewer;
using namespace std::chrono_literals;

namespace {

// The player side, logging what reaches it.
class Player : public FisheyeConnection {
public:
    // Whether a player is there. Tests that want values or moves to pass between the views and the
    // player set it first.
    bool open = false;
    // Hands out a copy made under the lock, because the views' worker thread may be appending at
    // the same moment.
    std::vector<std::string> Log() {
        std::lock_guard lock(logLock);
        return log;
    }
    // Counts the direction calls. It changes under logLock, so tests read it through Moves() while
    // the worker runs.
    int moves = 0;
    bool HasPlayer() override { return open; }
    void SetFisheyePTZMoveTo(int v, int p, int t, int z) override { Add("moveto", v, p, t, z); }
    // The getters return fixed values that differ from the views' defaults, so a text built from
    // the player can be told from one built from stored state.
    void GetFisheyePTZMoveTo(int, int& p, int& t, int& z) override { p = 1500, t = -300, z = 256; }
    // The fractions are dropped for the log, so an x of 12.5 would be logged as 12.
    void SetFisheyeImageWithPercent(int v, float x, float y, int z) override { Add("percent", v, int(x), int(y), z); }
    void GetFisheyeImageWithPercent(int, float& x, float& y, int& z) override { x = 0.5f, y = 0.25f, z = 300; }
    void SetFisheyeRotationAngle(int v, float x, float y) override { Add("rotate", v, int(x), int(y)); }
    void GetFisheyeRotationAngle(int, float& x, float& y) override { x = 2.0f, y = 3.0f; }
    void UseFisheyePanTilt(int on) override { Add("pantilt", on); }
    // Add takes the lock and gives it back before it is taken again for the counter. Holding it
    // across the call would deadlock, since std::mutex is not recursive.
    void MoveViewByDirection(int v, int c, int t, int p) override {
        Add("direction", v, c, t, p);
        std::lock_guard lock(logLock);
        ++moves;
    }
    void ZoomView(int v, int c, int s) override { Add("zoom", v, c, s); }
    void ShowLastFrame() override {}
    int Moves() {
        std::lock_guard lock(logLock);
        return moves;
    }

private:
    // Joins the name and the numbers with blanks, for example "zoom 0 1 2". The entry is built
    // before locking, so the lock covers only the append.
    template <class... Args>
    void Add(const char* what, Args... args) {
        std::string entry = what;
        ((entry += " " + std::to_string(args)), ...);
        std::lock_guard lock(logLock);
        log.push_back(entry);
    }
    std::mutex logLock;
    std::vector<std::string> log;
};

// Receives the module and mode that a settings document asks for. It passes them on to the views,
// so the mode's defaults really take effect, and logs them so tests can check the order.
class Properties : public FisheyeProperties {
public:
    CFisheyeImpl& views;
    explicit Properties(CFisheyeImpl& v) : views(v) {}
    std::vector<std::string> log;
    void PutFisheyeModule(int m) override {
        views.SetModule(m);
        log.push_back("module " + std::to_string(m));
    }
    void PutFisheyeMode(int m) override {
        views.SetModeDefaults(m);
        log.push_back("mode " + std::to_string(m));
    }
};

using Log = std::vector<std::string>;

// The area has odd sides on purpose, to show where the spare pixel goes. Side by side, the views
// share a column: 0 to 321 and 320 to 641. One above the other they meet at 241 without sharing a
// row. In mode 22 the upper pair also starts at 1 instead of 0.
TEST(FisheyeViews, LayoutByMode) {
    Player player;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 641, 481);
    struct {
        int mode;
        std::vector<AreaRect> rects;
    } cases[] = {
        {0, {{0, 0, 641, 481}}},
        {4, {{0, 0, 641, 241}, {0, 241, 641, 481}}},
        {21, {{0, 0, 641, 241}, {0, 241, 321, 481}, {320, 241, 641, 481}}},
        {22, {{0, 1, 321, 241}, {320, 1, 641, 241}, {0, 241, 321, 481}, {320, 241, 641, 481}}},
    };
    for (auto& c : cases) {
        // The defaults of the mode are set before its layout, the same order in which the other
        // tests use them.
        views.SetModeDefaults(c.mode);
        views.LayoutViews(c.mode);
        for (size_t k = 0; k < c.rects.size(); ++k) EXPECT_EQ(views.View(int(k)).rect, c.rects[k]) << c.mode << " " << k;
    }
    views.SetModeDefaults(20);
    EXPECT_EQ(views.View(1).tilt, -8500);
    EXPECT_EQ(views.View(1).zoom, 512);
    EXPECT_EQ(views.GetKind(0), 1);
    views.SetModeDefaults(9);  // modes without defaults change nothing
    EXPECT_EQ(views.GetMode(), 20);
    // Indexes run from 0 to 3, so 4 and -1 lie just outside at either end and are refused.
    EXPECT_FALSE(views.SetRotation(4, 1, 1));
    EXPECT_FALSE(views.SetFocus(-1, 1));
}

// The compact text is the mode followed by one part for each view, split by bars: index, pan,
// tilt, zoom and the two rotations. Writing it, reading it into a second object and writing it
// again must give the same text.
TEST(FisheyeViews, CompactSettingsTextRoundTrips) {
    Player player;
    CFisheyeImpl views(player);
    views.SetModeDefaults(22);
    EXPECT_EQ(views.SettingsText(false),
              "22|0,0.000000,0.000000,256,1.000000,1.000000|1,0.000000,0.000000,256,1.000000,1.000000|"
              "2,0.000000,0.000000,256,1.000000,1.000000|3,0.000000,0.000000,256,1.000000,1.000000");
    views.SetViewPosition(2, 12.5f, -40.25f, 300, 0);
    views.SetRotation(3, 0.5f, 2.0f);
    std::string text = views.SettingsText(false);
    std::string json = views.SettingsText(true);
    EXPECT_EQ(json.substr(0, 22), "{\"Mode\":22,\"Setting\":[");
    EXPECT_NE(json.find("{\"Index\":2,\"Pan\":12.500000,\"Tilt\":-40.250000,\"Zoom\":300,"), std::string::npos);

    CFisheyeImpl restored(player);
    // The reader doesn't set the mode itself but hands it to this callback. Without it the
    // restored object would not get mode 22 and its four views.
    auto putMode = [&](int m) { restored.SetModeDefaults(m); };
    EXPECT_EQ(restored.SetSettingsText(text, putMode, {}), 1);
    EXPECT_EQ(restored.SettingsText(false), text);
    // Only the compact text was read, yet the JSON must match too, so no value was lost on the
    // way.
    EXPECT_EQ(restored.SettingsText(true), json);

    // Texts past their limits are refused whole.
    std::string fiveViews = "22|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1";
    EXPECT_EQ(restored.SetSettingsText(fiveViews, putMode, {}), 0);
    // Here a single part is too long, in the next line the whole text.
    EXPECT_EQ(restored.SetSettingsText("22|" + std::string(128, '1'), putMode, {}), 0);
    EXPECT_EQ(restored.SetSettingsText(std::string(256, '1'), putMode, {}), 0);
    EXPECT_EQ(restored.SettingsText(false), text);
}

// With a player open, the texts take values from it instead of from the stored views. In mode 4
// the pan of 1500 and the second rotation of 3 come from the player, while tilt, zoom and the
// first rotation are 0, 0 and 1. The default positions in mode 0 carry all five of its values.
TEST(FisheyeViews, TextsFromThePlayer) {
    Player player;
    player.open = true;
    CFisheyeImpl views(player);
    views.SetModeDefaults(4);
    EXPECT_EQ(views.SettingsText(true),
              "{\"Mode\":4,\"Setting\":[{\"Index\":0,\"Pan\":1500,\"Tilt\":0,\"Zoom\":0,\"DefaultRotateX\":1.000000,"
              "\"DefaultRotateY\":3.000000},{\"Index\":1,\"Pan\":1500,\"Tilt\":0,\"Zoom\":0,\"DefaultRotateX\":1.000000,"
              "\"DefaultRotateY\":3.000000}]}");
    views.SetModeDefaults(0);
    EXPECT_EQ(views.DefaultPositionsJson(),
              "{\"Mode\":0,\"Setting\":[{\"Index\":0,\"DefaultPan\":1500,\"DefaultTilt\":-300,\"DefaultZoom\":256,"
              "\"DefaultRotateX\":2.000000,\"DefaultRotateY\":3.000000}]}");
}

// A pan command makes the worker repeat the move until a stop arrives. The test waits for repeated
// moves, stops them and then checks that the count stands still.
TEST(FisheyeViews, ContinuousMovesOfTheFocusedView) {
    Player player;
    player.open = true;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 640, 480);
    views.SetModeDefaults(0);
    views.LayoutViews(0);
    views.StartWorker();
    views.Command("PANLEFT", 7, 0);
    // The speeds are brought into range: the 7 becomes 5, and the 0 for tilt becomes 1.
    EXPECT_EQ(views.PanSpeed(), 5);
    EXPECT_EQ(views.TiltSpeed(), 1);
    // Polls for up to about a second instead of sleeping a fixed time, so a quick worker ends the
    // wait early and a slow machine still has room.
    for (int k = 0; k < 100 && player.Moves() < 3; ++k) std::this_thread::sleep_for(10ms);
    views.Command("PANTILTSTOP", 0, 0);
    // Gives a move that was already under way time to finish, so it is in the count taken next and
    // can't upset the later comparison.
    std::this_thread::sleep_for(150ms);
    int moves = player.Moves();
    EXPECT_GE(moves, 3);
    // The order is view, command, tilt speed and pan speed, so the 5 at the end is the limited pan
    // speed.
    EXPECT_EQ(player.Log().front(), "direction 0 1 1 5");
    views.Command("panleft", 1, 1);
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(player.Moves(), moves) << "names are exact: a lower-case name stops";
    views.StopWorker();
    EXPECT_FALSE(views.IsWorkerRunning());
}

TEST(FisheyeViews, CircleEditing) {
    Player player;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 640, 480);
    views.SetPictureRect(0, 0, 640, 480);
    views.SetCircle(1, 960, 540, 500, 1920, 1080, true);
    EXPECT_EQ(views.CircleJson(), "{\"CenterX\":960,\"CenterY\":540,\"Radius\":500,\"ImageWidth\":1920,\"ImageHeight\":1080}");
    // The 1920 wide image is shown 640 wide, a third of its size: 500 / 3 = 166.7, cut to 166.
    EXPECT_EQ(views.GetScreenRadius(), 166);
    views.SetCircle(1, 10, 10, 10, 0, 1080, true);  // no width: nothing changes
    EXPECT_NE(views.CircleJson().find("\"CenterX\":960"), std::string::npos);
    // A radius that would be tinier on screen than a twentieth of the area grows to it.
    views.SetCircle(1, 960, 540, 10, 1920, 1080, true);
    // A radius of 10 would be about 3 on screen. The least allowed is a twentieth of the area's
    // height, 480 / 20 = 24.
    EXPECT_EQ(views.GetScreenRadius(), 24);
    // Puts the large circle back, so the edit below starts from a known committed state.
    views.SetCircle(1, 960, 540, 500, 1920, 1080, true);
    views.BeginEndEdit(true);
    views.SetCircle(1, 100, 100, 300, 1920, 1080, false);  // a drag, not committed
    views.BeginEndEdit(false);
    // The drag moved the centre to 100 without committing it, so ending the edit brings back 960.
    EXPECT_NE(views.CircleJson().find("\"CenterX\":960"), std::string::npos);
    EXPECT_FALSE(views.IsEditing());
}

// Feeds a document to SetFisheyeXML with all its partners in place. The order of the members
// matters: views is built on player and props on views.
class Document : public ::testing::Test {
protected:
    Player player;
    CFisheyeImpl views{player};
    Properties props{views};
    long Apply(const std::string& text) { return SetFisheyeXML(text, views, player, props); }
};

TEST_F(Document, PlacesViewsByPanTiltOrPercent) {
    player.open = true;
    // The blank before -3000 is intended: numbers with leading space must still be read.
    EXPECT_EQ(Apply("<Fisheye Module=\"2\" Mode=\"0\" AutoCenter=\"1\"><Setting Index=\"0\"><DefaultPan>1500</DefaultPan>"
                    "<DefaultTilt> -3000</DefaultTilt><DefaultZoom>256</DefaultZoom></Setting></Fisheye>"),
              1);
    // The module has to be put before the mode, and both exactly once.
    EXPECT_EQ(props.log, (Log{"module 2", "mode 0"}));
    EXPECT_EQ(views.View(0).pan, 1500);
    EXPECT_EQ(views.View(0).tilt, -3000);
    EXPECT_EQ(views.GetAutoCentre(), 0);
    EXPECT_EQ(player.Log(), (Log{"moveto 0 1500 -3000 256", "pantilt 1", "pantilt 1"}));
}

TEST_F(Document, RotationsOnlyLeavePositionsAndTheLastSettingWins) {
    views.SetViewPosition(1, 10, 20, 300, 0);
    Apply("<R Mode=\"22\"><Setting Index=\"1\"><DefaultRotateX>0.5</DefaultRotateX><DefaultRotateY>2</DefaultRotateY>"
          "</Setting><Setting Index=\"1\"><DefaultRotateY>4.5</DefaultRotateY><Other>9</Other></Setting></R>");
    EXPECT_EQ(views.View(1).rotationX, 1.0f);
    EXPECT_EQ(views.View(1).rotationY, 4.5f);
    EXPECT_TRUE(player.Log().empty());
}

// In mode 20 the second view keeps its fixed tilt and zoom, although the document asks for 0 and
// 100.
TEST_F(Document, WallDoublePanoramaFixesTheSecondView) {
    Apply("<R Mode=\"20\"><Setting Index=\"0\"><Zoom>1</Zoom></Setting><Setting Index=\"1\"><DefaultTilt>0</DefaultTilt>"
          "<DefaultZoom>100</DefaultZoom></Setting></R>");
    EXPECT_EQ(views.View(1).tilt, -8500);
    EXPECT_EQ(views.View(1).zoom, 512);
}

TEST_F(Document, BackslashesGoAndBadDocumentsAreRefused) {
    // The C++ escapes put real backslashes before the quotes in the text. They have to go before
    // parsing, or the attributes would not be readable.
    EXPECT_EQ(Apply("<R Mode=\\\"7\\\"><Setting Index=\\\"0\\\"><Pan>12.5</Pan></Setting></R>"), 1);
    EXPECT_EQ(views.GetMode(), 7);
    // Pan, unlike DefaultPan, is a position in percent and keeps its fraction.
    EXPECT_EQ(views.View(0).percentX, 12.5f);
    // Emptied here so that the check after the loop proves that no refused document got as far as
    // setting a module or mode.
    props.log.clear();
    struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"unclosed", "<R Mode=\"0\"><Setting Index=\"0\">"},
        {"no element", "just text"},
        {"over the limit", "<R Mode=\"0\">" + std::string(2040, ' ') + "</R>"},
    };
    for (auto& c : refused) EXPECT_EQ(Apply(c.text), 0) << c.what;
    EXPECT_TRUE(props.log.empty());
    // The document counts as good although none of its settings can be used. Had a missing index
    // been taken as 0, view 0 would now hold 1 instead of 12.5.
    EXPECT_EQ(Apply("<R><Setting><Pan>1</Pan></Setting><Setting Index=\"-1\"><Pan>1</Pan></Setting>"
                    "<Setting Index=\"9\"><Pan>1</Pan></Setting></R>"),
              1);
    EXPECT_EQ(views.View(0).percentX, 12.5f) << "views without a usable index are skipped";
}

}  // namespace
