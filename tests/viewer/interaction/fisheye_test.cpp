// The fisheye view state and the fisheye settings document.
#include <gtest/gtest.h>

#include <climits>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>

#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/FisheyeSettingsApply.h"

using namespace viewer;
using namespace std::chrono_literals;

namespace {

// The player side, logging what reaches it.
class Player : public FisheyeConnection {
public:
    // What HasPlayer answers. Tests set it when positions should be read from the player or moves
    // sent to it.
    bool open = false;
    std::vector<std::string> Log() {
        std::lock_guard lock(logLock);
        return log;
    }
    int moves = 0;
    bool HasPlayer() override { return open; }
    void SetFisheyePTZMoveTo(int v, int p, int t, int z) override { Add("moveto", v, p, t, z); }
    // The getters return fixed values, different for each field, so a text built from them shows
    // which field came from the player.
    void GetFisheyePTZMoveTo(int, int& p, int& t, int& z) override { p = 1500, t = -300, z = 256; }
    // The fractions are cut to whole numbers for the log.
    void SetFisheyeImageWithPercent(int v, float x, float y, int z) override { Add("percent", v, int(x), int(y), z); }
    void GetFisheyeImageWithPercent(int, float& x, float& y, int& z) override { x = 0.5f, y = 0.25f, z = 300; }
    void SetFisheyeRotationAngle(int v, float x, float y) override { Add("rotate", v, int(x), int(y)); }
    void GetFisheyeRotationAngle(int, float& x, float& y) override { x = 2.0f, y = 3.0f; }
    void UseFisheyePanTilt(int on) override { Add("pantilt", on); }
    void MoveViewByDirection(int v, int c, int t, int p) override {
        // Add takes and releases logLock itself, so the lock below must come after it; std::mutex
        // cannot be taken twice by one thread. The count also rises after the entry is stored, so
        // whoever sees a move counted finds it in the log.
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
    template <class... Args>
    void Add(const char* what, Args... args) {
        // Joins the name and the numbers with spaces, as in "moveto 0 1500 -3000 256". The text is
        // built before the lock is taken, so the lock covers just the append.
        std::string entry = what;
        ((entry += " " + std::to_string(args)), ...);
        std::lock_guard lock(logLock);
        log.push_back(entry);
    }
    std::mutex logLock;
    std::vector<std::string> log;
};

// Passes the module and mode on to the views, as the settings document expects, and logs them so a
// test can check their order. The views are held by reference and must outlive this object.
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

TEST(FisheyeViews, LayoutByMode) {
    Player player;
    CFisheyeImpl views(player);
    // Odd sizes show how the halves are rounded. In modes 21 and 22 the left views end at 321 and
    // the right ones start at 320, so they share one column; in mode 22 the top row starts at 1.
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
        views.SetModeDefaults(c.mode);
        views.LayoutViews(c.mode);
        // Compares just the views the case lists; the rectangles of the others are not checked.
        for (size_t k = 0; k < c.rects.size(); ++k) EXPECT_EQ(views.View(int(k)).rect, c.rects[k]) << c.mode << " " << k;
    }
    views.SetModeDefaults(20);
    // Mode 20 gives its second view a fixed tilt and zoom of its own.
    EXPECT_EQ(views.View(1).tilt, -8500);
    EXPECT_EQ(views.View(1).zoom, 512);
    EXPECT_EQ(views.GetKind(0), 1);
    views.SetModeDefaults(9);  // modes without defaults change nothing
    EXPECT_EQ(views.GetMode(), 20);
    // Views are numbered 0 to 3, so 4 and -1 are both refused.
    EXPECT_FALSE(views.SetRotation(4, 1, 1));
    EXPECT_FALSE(views.SetFocus(-1, 1));
}

TEST(FisheyeViews, CompactSettingsTextRoundTrips) {
    Player player;
    CFisheyeImpl views(player);
    views.SetModeDefaults(22);
    // The text is the mode, then for each view a bar and its index, pan, tilt, zoom and two
    // rotations. A mode without a player writes the stored values with six decimals.
    EXPECT_EQ(views.SettingsText(false),
              "22|0,0.000000,0.000000,256,1.000000,1.000000|1,0.000000,0.000000,256,1.000000,1.000000|"
              "2,0.000000,0.000000,256,1.000000,1.000000|3,0.000000,0.000000,256,1.000000,1.000000");
    // These values are exact in binary and within six decimals, so writing and reading them back
    // loses nothing.
    views.SetViewPosition(2, 12.5f, -40.25f, 300, 0);
    views.SetRotation(3, 0.5f, 2.0f);
    std::string text = views.SettingsText(false);
    std::string json = views.SettingsText(true);
    EXPECT_EQ(json.substr(0, 22), "{\"Mode\":22,\"Setting\":[");
    EXPECT_NE(json.find("{\"Index\":2,\"Pan\":12.500000,\"Tilt\":-40.250000,\"Zoom\":300,"), std::string::npos);

    CFisheyeImpl restored(player);
    // The mode in the text is handed to this callback, so the restored object must apply it here
    // before its own text can match.
    auto putMode = [&](int m) { restored.SetModeDefaults(m); };
    EXPECT_EQ(restored.SetSettingsText(text, putMode, {}), 1);
    EXPECT_EQ(restored.SettingsText(false), text);
    EXPECT_EQ(restored.SettingsText(true), json);

    // Texts past their limits are refused whole.
    std::string fiveViews = "22|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1|0,1,1,256,1,1";
    // Refused for a fifth view, then for a group of 128 characters, then for a text of 256. The
    // unchanged text checked afterwards shows that none of them was applied in part.
    EXPECT_EQ(restored.SetSettingsText(fiveViews, putMode, {}), 0);
    EXPECT_EQ(restored.SetSettingsText("22|" + std::string(128, '1'), putMode, {}), 0);
    EXPECT_EQ(restored.SetSettingsText(std::string(256, '1'), putMode, {}), 0);
    EXPECT_EQ(restored.SettingsText(false), text);

    // What is not a finite number reads as 0.
    EXPECT_EQ(restored.SetSettingsText("0|0,inf,nan,256,1e99,-inf", putMode, {}), 1);
    EXPECT_EQ(restored.SettingsText(false), "0|0,0.000000,0.000000,256,0.000000,0.000000");
}

TEST(FisheyeViews, TextsFromThePlayer) {
    Player player;
    player.open = true;
    CFisheyeImpl views(player);
    views.SetModeDefaults(4);
    // In mode 4 just the pan and the second rotation come from the player. Tilt and zoom are
    // written as 0 and the first rotation as 1, although the player reports -300, 256 and 2.
    EXPECT_EQ(views.SettingsText(true),
              "{\"Mode\":4,\"Setting\":[{\"Index\":0,\"Pan\":1500,\"Tilt\":0,\"Zoom\":0,\"DefaultRotateX\":1.000000,"
              "\"DefaultRotateY\":3.000000},{\"Index\":1,\"Pan\":1500,\"Tilt\":0,\"Zoom\":0,\"DefaultRotateX\":1.000000,"
              "\"DefaultRotateY\":3.000000}]}");
    views.SetModeDefaults(0);
    // The default positions in mode 0 carry all five of the player's values unchanged.
    EXPECT_EQ(views.DefaultPositionsJson(),
              "{\"Mode\":0,\"Setting\":[{\"Index\":0,\"DefaultPan\":1500,\"DefaultTilt\":-300,\"DefaultZoom\":256,"
              "\"DefaultRotateX\":2.000000,\"DefaultRotateY\":3.000000}]}");
}

TEST(FisheyeViews, ContinuousMovesOfTheFocusedView) {
    Player player;
    player.open = true;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 640, 480);
    views.SetModeDefaults(0);
    views.LayoutViews(0);
    views.StartWorker();
    views.Command("PANLEFT", 7, 0);
    // Speeds are held to 1..5, so 7 becomes 5 and 0 becomes 1.
    EXPECT_EQ(views.PanSpeed(), 5);
    EXPECT_EQ(views.TiltSpeed(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (player.Moves() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    views.Command("PANTILTSTOP", 0, 0);
    // A move under way when the stop came lands before the worker ends, so
    // the count read after it holds still.
    views.StopWorker();
    int moves = player.Moves();
    EXPECT_GE(moves, 3);
    // The entry reads view 0, command 1, tilt speed 1, pan speed 5.
    EXPECT_EQ(player.Log().front(), "direction 0 1 1 5");
    views.StartWorker();
    views.Command("panleft", 1, 1);
    // Gives a wrongly accepted name time to make moves before the count is compared.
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
    // The radius follows the horizontal scale: 500 * 640 / 1920 is 166.7, cut to 166.
    EXPECT_EQ(views.GetScreenRadius(), 166);
    views.SetCircle(1, 10, 10, 10, 0, 1080, true);  // no width: nothing changes
    EXPECT_NE(views.CircleJson().find("\"CenterX\":960"), std::string::npos);
    // A radius that would be tinier on screen than a twentieth of the area grows to it.
    views.SetCircle(1, 960, 540, 10, 1920, 1080, true);
    // A radius of 10 would be 3 pixels on screen, so it is raised to 480 / 20 = 24.
    EXPECT_EQ(views.GetScreenRadius(), 24);
    views.SetCircle(1, 960, 540, 500, 1920, 1080, true);
    // Starting an edit keeps the circle as it stands. Ending it without a committed change brings
    // that circle back, so the drag to 100,100 is dropped.
    views.BeginEndEdit(true);
    views.SetCircle(1, 100, 100, 300, 1920, 1080, false);  // a drag, not committed
    views.BeginEndEdit(false);
    EXPECT_NE(views.CircleJson().find("\"CenterX\":960"), std::string::npos);
    EXPECT_FALSE(views.IsEditing());
    // A page's sizes far off the picture saturate on screen (no overflow).
    views.SetCircle(1, 2000000000, 5, 2000000000, -1, 1, true);
    int x = 0, y = 0;
    views.GetScreenCentre(x, y);
    // A width of -1 is accepted, unlike 0, and turns the scale negative. The centre would lie far
    // below the int range, so it is held at INT_MIN.
    EXPECT_EQ(x, INT_MIN);
}

// The document reaches the same views in two ways: directly, and through props for the module and
// mode. The members are declared in the order they depend on each other.
class Document : public ::testing::Test {
protected:
    Player player;
    CFisheyeImpl views{player};
    Properties props{views};
    long Apply(const std::string& text) { return SetFisheyeXML(text, views, player, props); }
};

TEST_F(Document, PlacesViewsByPanTiltOrPercent) {
    player.open = true;
    EXPECT_EQ(Apply("<Fisheye Module=\"2\" Mode=\"0\" AutoCenter=\"1\"><Setting Index=\"0\"><DefaultPan>1500</DefaultPan>"
                    "<DefaultTilt> -3000</DefaultTilt><DefaultZoom>256</DefaultZoom></Setting></Fisheye>"),
              1);
    // The module is applied before the mode. The mode sets the defaults, and the positions from
    // the document are placed on top of them.
    EXPECT_EQ(props.log, (Log{"module 2", "mode 0"}));
    EXPECT_EQ(views.View(0).pan, 1500);
    // The space before -3000 in the document does not spoil the number.
    EXPECT_EQ(views.View(0).tilt, -3000);
    EXPECT_EQ(views.GetAutoCentre(), 0);
    EXPECT_EQ(player.Log(), (Log{"moveto 0 1500 -3000 256", "pantilt 1", "pantilt 1"}));
}

TEST_F(Document, RotationsOnlyLeavePositionsAndTheLastSettingWins) {
    views.SetViewPosition(1, 10, 20, 300, 0);
    Apply("<R Mode=\"22\"><Setting Index=\"1\"><DefaultRotateX>0.5</DefaultRotateX><DefaultRotateY>2</DefaultRotateY>"
          "</Setting><Setting Index=\"1\"><DefaultRotateY>4.5</DefaultRotateY><Other>9</Other></Setting></R>");
    // The second Setting for view 1 replaces the first instead of adding to it. It has no
    // DefaultRotateX, so the 0.5 is lost and the value is back at 1.
    EXPECT_EQ(views.View(1).rotationX, 1.0f);
    EXPECT_EQ(views.View(1).rotationY, 4.5f);
    EXPECT_TRUE(player.Log().empty());
}

TEST_F(Document, WallDoublePanoramaFixesTheSecondView) {
    Apply("<R Mode=\"20\"><Setting Index=\"0\"><Zoom>1</Zoom></Setting><Setting Index=\"1\"><DefaultTilt>0</DefaultTilt>"
          "<DefaultZoom>100</DefaultZoom></Setting></R>");
    // The document asks for tilt 0 and zoom 100, but in mode 20 the second view keeps the values
    // of the mode's defaults.
    EXPECT_EQ(views.View(1).tilt, -8500);
    EXPECT_EQ(views.View(1).zoom, 512);
}

TEST_F(Document, BackslashesGoAndBadDocumentsAreRefused) {
    // The text holds a backslash before each quote, as in an escaped string, and the backslashes
    // are dropped before it is read as XML. Pan sets the view's percent position, where DefaultPan
    // set its pan.
    EXPECT_EQ(Apply("<R Mode=\\\"7\\\"><Setting Index=\\\"0\\\"><Pan>12.5</Pan></Setting></R>"), 1);
    EXPECT_EQ(views.GetMode(), 7);
    EXPECT_EQ(views.View(0).percentX, 12.5f);
    // Clears the mode logged by the accepted document, so an empty log afterwards shows that the
    // refused ones did not even pass on their mode.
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
    EXPECT_EQ(Apply("<R><Setting><Pan>1</Pan></Setting><Setting Index=\"-1\"><Pan>1</Pan></Setting>"
                    "<Setting Index=\"9\"><Pan>1</Pan></Setting></R>"),
              1);
    EXPECT_EQ(views.View(0).percentX, 12.5f) << "views without a usable index are skipped";
}

// Stands for the control around the views. The flags are the answers it gives, and the log keeps
// the order of its notifications and digital PTZ calls.
class Control : public FisheyeControl {
public:
    bool empty = false, keys = true, zoomed = false, asDigital = false;
    std::vector<std::string> log;
    bool EmptyPicture() override { return empty; }
    bool PtzKeysOn() override { return keys; }
    bool DigitallyZoomed() override { return zoomed; }
    bool FisheyeAsDigital() override { return asDigital; }
    void SetFisheyeAsDigital(bool on) override { asDigital = on; }
    void EnableMouseDigitalPTZ(bool on) override { log.push_back(on ? "digital on" : "digital off"); }
    long DigitalPtzCommand(std::string_view name, int, int) override {
        log.push_back("digital " + std::string(name));
        return 1;
    }
    void FireFisheyeSettingChange() override { log.push_back("changed"); }
    void FireFisheyeToDigital(int v, int kind, int d) override {
        log.push_back("todigital " + std::to_string(v) + " " + std::to_string(kind) + " " + std::to_string(d));
    }
};

TEST(FisheyeDispatch, MoveAndZoomByFocusAndMode) {
    Player player;
    Control control;
    CFisheyeImpl views(player);
    views.SetEnabled(1);
    views.SetAreaRect(0, 0, 640, 480);
    views.SetModeDefaults(22);
    views.LayoutViews(22);
    EXPECT_EQ(views.FisheyeMove("PANLEFT", 1, 1, control), 0) << "no view focused";
    views.SetFocus(2, 1);
    EXPECT_EQ(views.FisheyeMove(std::string(32, 'P'), 1, 1, control), 0);
    EXPECT_EQ(views.FisheyeMove("PANLEFT", 1, 1, control), 1);
    control.empty = true;
    EXPECT_EQ(views.FisheyeZoom("ZOOMIN", 1, 1, control), 0);
    control.empty = false;
    EXPECT_EQ(views.FisheyeZoom("ZOOMIN", 1, 1, control), 1);
    // The two accepted calls each report a change; the refused ones report nothing.
    EXPECT_EQ(control.log, (Log{"changed", "changed"}));

    // In mode 4 a tilt is taken (and moves nothing); a zoom in switches to digital PTZ.
    control.log.clear();
    views.SetModeDefaults(4);
    views.LayoutViews(4);
    views.StartWorker();
    EXPECT_EQ(views.FisheyeMove("TILTUP", 1, 1, control), 1);
    // The double panorama hands the zoom to digital PTZ: the worker stops, views 0 and 1 are
    // announced with a last value of 1, digital PTZ is switched on and ZOOMIN is passed to it.
    EXPECT_EQ(views.FisheyeZoom("ZOOMIN", 2, 0, control), 1);
    EXPECT_TRUE(control.asDigital);
    EXPECT_FALSE(views.IsWorkerRunning());
    // The control reports no digital zoom, so zooming out goes back to fisheye. Both views are
    // announced with 0, digital PTZ goes off and the worker runs again; ZOOMOUT itself is not
    // passed on.
    EXPECT_EQ(views.FisheyeZoom("ZOOMOUT", 2, 0, control), 1);
    EXPECT_FALSE(control.asDigital);
    EXPECT_TRUE(views.IsWorkerRunning());
    views.StopWorker();
    EXPECT_EQ(control.log, (Log{"changed", "todigital 0 4 1", "todigital 1 4 1", "digital on", "digital ZOOMIN",
                                "todigital 0 4 0", "todigital 1 4 0", "digital off"}));
}

TEST(FisheyeDispatch, ClickToPointModes) {
    Player player;
    CFisheyeImpl views(player);
    EXPECT_EQ(views.EnableAbsPosition(), 0) << "fisheye off";
    views.SetEnabled(1);
    // Modes that accept a click to a point; the next loop holds modes that do not.
    for (int mode : {0, 2, 5, 21, 24, 26}) {
        views.SetModeDefaults(mode);
        EXPECT_EQ(views.EnableAbsPosition(), 1) << mode;
    }
    for (int mode : {1, 3, 4, 7, 20}) {
        views.SetModeDefaults(mode);
        EXPECT_EQ(views.EnableAbsPosition(), 0) << mode;
    }
}

TEST(FisheyeCircleEditor, HandlesAndDrawing) {
    Player player;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 640, 480);
    views.SetPictureRect(0, 0, 640, 480);
    views.SetCircle(1, 960, 540, 600, 1920, 1080, true);
    views.BeginEndEdit(true);
    int index = -1;
    // On screen the centre is 320,240 and the radius 600 / 3 = 200, so the right handle is at
    // 520,240 and the top one at 320,40. A point 3 pixels off still hits the top handle.
    EXPECT_TRUE(views.HandleAt(520, 240, index));
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(views.HandleAt(320, 43, index));
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(views.HandleAt(320, 240, index));
    EXPECT_TRUE(views.InCircle(320, 240));
    EXPECT_FALSE(views.InCircle(0, 0));
    EXPECT_TRUE(views.RadiusInRange(100, 0));
    // 24 is a twentieth of the area's height of 480, and a radius of exactly that size is already
    // out of range.
    EXPECT_FALSE(views.RadiusInRange(24, 0));
    EXPECT_FALSE(views.RadiusInRange(480, 1));
    views.SetScreenCentre(160, 120);
    views.SetScreenRadius(100);
    // Screen values are scaled back to the image: 160 * 3 = 480, 120 * 1080 / 480 = 270 and 100 *
    // 3 = 300.
    EXPECT_EQ(views.CircleJson(), "{\"CenterX\":480,\"CenterY\":270,\"Radius\":300,\"ImageWidth\":1920,\"ImageHeight\":1080}");

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 480);
    cairo_t* cr = cairo_create(surface);
    // The source is white, so red pixels below show that the handles and the centre mark set their
    // own colour. A new image surface starts out black.
    cairo_set_source_rgb(cr, 1, 1, 1);
    views.DrawCircle(cr);
    views.DrawHandles(cr);
    views.DrawCentreMark(cr);
    cairo_destroy(cr);
    // Cairo must finish any pending drawing before the pixels are read straight from memory.
    cairo_surface_flush(surface);
    auto pixel = [&](int x, int y) {
        // The stride counts bytes, so it is added before the cast to 32-bit pixels. The mask drops
        // the top byte, which RGB24 leaves unused.
        return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface) +
                                           y * cairo_image_surface_get_stride(surface))[x] & 0xFFFFFF;
    };
    EXPECT_EQ(pixel(60, 120), 0xFF0000u) << "left handle";
    EXPECT_EQ(pixel(160, 120), 0xFF0000u) << "centre";
    EXPECT_EQ(pixel(160, 20), 0xFF0000u) << "top handle";
    // This point is 50 pixels from the centre of a circle of radius 100; it stays black because
    // the circle is not filled.
    EXPECT_EQ(pixel(200, 150), 0u) << "inside nothing";
    EXPECT_NE(pixel(260, 120), 0u) << "the outline";
    cairo_surface_destroy(surface);
}

TEST(FisheyeViews, FocusMarksAndClickOffsets) {
    Player player;
    CFisheyeImpl views(player);
    views.SetAreaRect(0, 0, 640, 480);
    struct {
        int mode, focused, allowed;
    } marks[] = {{0, 0, 0}, {7, 0, 0}, {20, 1, 0}, {20, 0, 1}, {23, 0, 0}, {25, 1, 1}, {22, 0, 1}};
    for (auto& c : marks) {
        views.SetModeDefaults(c.mode);
        // Drops the focus of the case before, so that each case has just its own focused view.
        views.ClearFocus();
        views.SetFocus(c.focused, 1);
        EXPECT_EQ(views.FocusMarkAllowed(), c.allowed) << c.mode << "/" << c.focused;
    }
    int dx = 0, dy = 0;
    views.SetModeDefaults(0);
    // The click is 100 right of and 20 above the centre 160,120 of the shown rectangle. The view
    // is twice that size, which gives 200 and 40, with up counted as positive.
    EXPECT_TRUE(views.PointToViewOffset(260, 100, {0, 0, 320, 240}, 640, 480, dx, dy));
    EXPECT_EQ(dx, 200);
    EXPECT_EQ(dy, 40);
    views.SetModeDefaults(4);
    views.LayoutDefaultViews(4, 0, 0, 640, 480);
    views.ClearFocus();
    views.SetFocus(1, 1);
    // View 1 is the lower half, with its centre at 320,360. The click is 100 to the right and 60
    // above, and just the vertical part is halved.
    EXPECT_TRUE(views.PointToViewOffset(420, 300, {}, 0, 0, dx, dy));
    EXPECT_EQ(dx, 100);
    EXPECT_EQ(dy, 30) << "halved in the double panoramas";
    views.ClearFocus();
    // Without a focused view there is no rectangle to measure the click against.
    EXPECT_FALSE(views.PointToViewOffset(420, 300, {}, 0, 0, dx, dy));
}

}  // namespace
