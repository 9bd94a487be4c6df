// Region shapes, the region editor driven by mouse input on a headless
// window, and the region settings XML.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/Window.h"
#include "tests/support/TestFolder.h"
#include "viewer/interaction/ROISet.h"

using namespace viewer;

namespace {

// Builds a region through AddPoint, under the same rules as drawn input. The display area comes
// first because points outside it are refused. Results are ignored here: a refused point is simply
// missing, so callers that depend on the count check it.
std::unique_ptr<CROI> Polygon(std::vector<PointF> pts, AreaRect area = {0, 0, 640, 480}) {
    auto region = std::make_unique<CROI>();
    region->SetDisplayArea(area);
    bool closed = false;
    for (PointF p : pts) region->AddPoint(p, closed);
    return region;
}

struct AddCase {
    const char* what;
    std::vector<PointF> before;
    PointF next;
    // The expected result of AddPoint: 1 when the point is taken, 0 when it is refused and the
    // region stays as it was.
    int taken;
    bool closes;
};

TEST(RegionShape, AddPointRules) {
    const std::vector<PointF> square = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};
    // A point is too close when both its x and y distances to an existing one are under 10, so 9,9
    // away is refused and 10,9 away is taken. Near the first point the same distance closes the
    // shape, but only with enough vertices for an area and without a crossing edge.
    const AddCase cases[] = {
        {"9 right and 9 below an existing point is too close", {{100, 100}}, {109, 109}, 0, false},
        {"10 right of an existing point is taken", {{100, 100}}, {110, 109}, 1, false},
        {"outside the display area", {{100, 100}}, {700, 100}, 0, false},
        {"within 10 of the first point closes", square, {104, 106}, 1, true},
        {"near the first point with only two points does not close", {{100, 100}, {200, 100}}, {105, 105}, 0, false},
        {"an edge that crosses an earlier one is refused", {{100, 100}, {200, 100}, {200, 200}}, {150, 50}, 0, false},
        {"an edge back along the last one is refused", {{100, 100}, {200, 100}}, {150, 100}, 0, false},
        // The closing edge from (110,150) to (100,100) would cross the edge (50,120)-(200,130).
        {"a closing edge that crosses is refused", {{100, 100}, {120, 60}, {200, 130}, {50, 120}, {110, 150}},
         {101, 101}, 0, false},
    };
    for (const AddCase& c : cases) {
        auto owner = Polygon(c.before);
        CROI& region = *owner;
        // If a starting point were refused, the case would test another shape than the one it
        // describes.
        ASSERT_EQ(region.PointCount(), c.before.size()) << c.what;
        bool closed = false;
        EXPECT_EQ(region.AddPoint(c.next, closed), c.taken) << c.what;
        EXPECT_EQ(closed, c.closes) << c.what;
        if (c.closes) {
            // Closing stores a copy of the first point, not the point given: 104,106 ends up as
            // 100,100. Other code relies on the first and last points being equal.
            EXPECT_EQ(region.Points().back(), region.Points().front()) << c.what;
        }
    }
}

TEST(RegionShape, HitTests) {
    auto regionOwner = Polygon({{100, 100}, {200, 100}, {200, 200}, {100, 200}, {100, 100}});
    CROI& region = *regionOwner;
    // A vertex is hit from several pixels away, an edge only from close by: 1 pixel off counts on
    // either side, 3 pixels off does not. Near an edge a point can be inside and on the edge at
    // once, but the point at the vertex is no edge hit.
    struct {
        PointF p;
        bool inside, vertex, edge;
    } cases[] = {
        {{150, 150}, true, false, false}, {{250, 150}, false, false, false}, {{104, 96}, false, true, false},
        {{150, 101}, true, false, true},  {{150, 97}, false, false, false},  {{201, 150}, false, false, true},
    };
    for (auto& c : cases) {
        int i = -1, j = -1;
        EXPECT_EQ(region.Contains(c.p), c.inside) << c.p.x << "," << c.p.y;
        EXPECT_EQ(region.HitVertex(c.p, i), c.vertex) << c.p.x << "," << c.p.y;
        EXPECT_EQ(region.HitEdge(c.p, i, j), c.edge) << c.p.x << "," << c.p.y;
    }
    // The first point is caught up to 7 pixels away on both axes; at 8 it is missed.
    EXPECT_TRUE(region.HitFirstPoint({107, 107}));
    EXPECT_FALSE(region.HitFirstPoint({108, 108}));
}

TEST(RegionShape, VertexAndRegionMovesKeepTheShapeSimpleAndInside) {
    auto triangleOwner = Polygon({{100, 100}, {200, 100}, {150, 200}, {100, 100}});
    CROI& triangle = *triangleOwner;
    ASSERT_EQ(triangle.PointCount(), 4u);
    // Onto the line of the opposite side: undone.
    EXPECT_EQ(triangle.MoveVertex(2, 0, -100), 0);
    // A refused move has to put the vertex back. Moving 150,200 up by 100 would lay it on the side
    // from 100,100 to 200,100 and leave the triangle without area.
    EXPECT_EQ(triangle.Points()[2], (PointF{150, 200}));
    EXPECT_EQ(triangle.MoveVertex(2, 10, 20), 1);
    // The first vertex moves with the closing point.
    EXPECT_EQ(triangle.MoveVertex(0, -20, 0), 1);
    // The first vertex is stored twice, at both ends. If only one copy moved to 80,100, the
    // outline would no longer be closed.
    EXPECT_EQ(triangle.Points().back(), (PointF{80, 100}));

    auto squareOwner = Polygon({{100, 100}, {200, 100}, {200, 200}, {100, 200}, {100, 100}});
    CROI& square = *squareOwner;
    EXPECT_EQ(square.MoveVertex(2, -150, 0), 0) << "would cross the opposite edge";
    EXPECT_EQ(square.MoveVertex(2, 5, 5), 1);
    // The vertex is at 205,205 after the accepted move, so 500 more would take it to 705, past the
    // right edge at 640.
    EXPECT_EQ(square.MoveVertex(2, 500, 0), 0) << "outside the picture";
    // A region moves as a whole or not at all: the points are not clamped one by one, which would
    // squash the shape. The next check shows that nothing moved.
    EXPECT_FALSE(square.MoveRegion(500, 0));
    EXPECT_EQ(square.Points()[0], (PointF{100, 100}));
    // A move of 99 to the left still fits, as the leftmost points stop at x = 1.
    EXPECT_TRUE(square.MoveRegion(-99, 3));
    EXPECT_EQ(square.Points()[0], (PointF{1, 103}));
}

TEST(RegionShape, FollowsTheDisplayedPictureWhenResized) {
    auto regionOwner = Polygon({{100, 100}, {200, 100}, {200, 200}, {100, 200}, {100, 100}}, {0, 0, 640, 480});
    CROI& region = *regionOwner;
    region.FitToArea({20, 10, 340, 250});
    // The new area is 320 by 240 at 20,10, half the old size, so 100,100 becomes 100 / 2 + 20 = 70
    // and 100 / 2 + 10 = 60.
    EXPECT_EQ(region.Points()[0], (PointF{70, 60}));
    EXPECT_EQ(region.Points()[2], (PointF{120, 110}));
}

// One event as a name and its numbers, so that a test can compare a whole sequence of different
// events, order included, in one check.
struct Fired {
    std::string what;
    std::vector<int> args;
    bool operator==(const Fired&) const = default;
};

// Lets the test library print the events in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Fired& f) {
    os << f.what << "(";
    for (int a : f.args) os << a << ",";
    return os << ")";
}

class Recorder : public RegionEventSink {
public:
    std::vector<Fired> fired;
    // Runs inside the count callback, on the thread that delivers the event, after the event is
    // recorded. A test uses it to reach back into the set at that moment.
    std::function<void()> onCount;
    void OnROICountChanged(int type, int count) override {
        fired.push_back({"count", {type, count}});
        if (onCount) onCount();
    }
    void OnROIMouseKeyUp(int button, int x, int y, int type, int index, int isTop, int isBottom) override {
        fired.push_back({"keyup", {button, x, y, type, index, isTop, isBottom}});
    }
    void OnROIFocus(int button, int type, int index, int isTop, int isBottom) override {
        fired.push_back({"focus", {button, type, index, isTop, isBottom}});
    }
    void OnROINoFocus(int button, int flag) override { fired.push_back({"nofocus", {button, flag}}); }
};

// A headless control window that hands its mouse input to the region set, as
// the control does while it shows and edits motion regions.
class Editor : public ::testing::Test {
protected:
    // The order of these members matters: the set points to the recorder and the window's
    // procedure uses the set. Members are destroyed in reverse, so the window goes first and the
    // recorder last.
    Recorder events;
    CROISet set{&events};
    platform::Window window{{0, 0, 640, 480}};
    int cursor = roicursor::kArrow;

    void SetUp() override {
        // Display area, drawing size and picture size are all the same, so window pixels equal
        // picture pixels and the tests can compare coordinates with the clicks directly.
        set.SetDisplayArea({0, 0, 640, 480});
        set.SetDrawingSize(640, 480);
        set.SetPictureSize(640, 480);
        set.EnableDisplay(ROI_TYPE_MOTION, true);
        window.TrackMouseLeave();
        window.SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
            bool handled = false;
            // A message the set consumes ends here with 0; the rest gets the window's default
            // handling.
            if (set.HandleMouseMessage(message, wParam, lParam, cursor, handled)) return intptr_t(0);
            return platform::Window::DefaultProcedure(w, message, wParam, lParam);
        });
    }
    void Click(int x, int y, platform::Window::Button button = platform::Window::Button::Left) {
        // As with a real mouse, the pointer arrives before the button goes down. The three inputs
        // are then handled in order by one pump.
        window.InjectMouseMove(x, y);
        window.InjectButton(button, true, x, y);
        window.InjectButton(button, false, x, y);
        platform::PumpMessages();
    }
    void Drag(int x0, int y0, int x1, int y1) {
        window.InjectMouseMove(x0, y0);
        window.InjectButton(platform::Window::Button::Left, true, x0, y0);
        // The way is covered in four steps instead of one jump, because a drag in edit mode uses
        // its first move only to find what lies under the pointer. Integer division rounds the
        // steps, but the fourth lands exactly on the end point.
        for (int k = 1; k <= 4; ++k) window.InjectMouseMove(x0 + (x1 - x0) * k / 4, y0 + (y1 - y0) * k / 4);
        window.InjectButton(platform::Window::Button::Left, false, x1, y1);
        platform::PumpMessages();
    }
    void DrawSquare(int x, int y, int size = 100) {
        Click(x, y);
        Click(x + size, y);
        Click(x + size, y + size);
        Click(x, y + size);
        // This click is 4,5 away from the first corner, within the closing distance, so it closes
        // the polygon and adds no fifth corner.
        Click(x + 4, y + 5);
    }
};

TEST_F(Editor, PolygonsAreNumberedFromTheFirstFreeNumber) {
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    DrawSquare(50, 50);
    // Five clicks give one event, type 1 with count 1: the count changes when the polygon closes,
    // not with each point.
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"count", {1, 1}}}));
    EXPECT_EQ(set.RegionPoints(1, 1).size(), 5u);
    DrawSquare(300, 50);
    EXPECT_EQ(set.Indexes(1), (std::vector<int>{1, 2}));
    set.RemoveROI(1, 1);
    DrawSquare(50, 250);
    // The new region takes the freed number 1 but joins the end of the list. Numbers are
    // identities and the list is the stacking order, so the two need not agree.
    EXPECT_EQ(set.Indexes(1), (std::vector<int>{2, 1}));
    EXPECT_FALSE(set.HasRegionInProgress());
}

TEST_F(Editor, RectangleDragMakesAFourVertexRegionAndAClickMakesNone) {
    set.SetStyle(ROI_STYLE_RECTANGLE);
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    // Press and release at the same spot span no area, so no region is made and no count is fired.
    Click(200, 200);
    EXPECT_TRUE(events.fired.empty());
    EXPECT_EQ(set.Count(1), 0u);
    Drag(100, 100, 200, 150);
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"count", {1, 1}}}));
    std::vector<PointF> pts = set.RegionPoints(1, 1);
    ASSERT_EQ(pts.size(), 5u);
    EXPECT_EQ(pts[0], (PointF{100, 100}));
    // Point 2 is the corner opposite the start, where the drag ended; the fifth point repeats the
    // first, as in a drawn polygon.
    EXPECT_EQ(pts[2], (PointF{200, 150}));
    EXPECT_EQ(pts[4], pts[0]);
}

TEST_F(Editor, RightClickOrLeavingDiscardsAHalfDrawnPolygon) {
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    Click(50, 50);
    Click(150, 50);
    EXPECT_TRUE(set.HasRegionInProgress());
    Click(100, 100, platform::Window::Button::Right);
    EXPECT_FALSE(set.HasRegionInProgress());
    // Starts a second polygon after the right click discarded the first, so that leaving the
    // window has something to discard.
    Click(50, 50);
    window.InjectMouseLeave();
    platform::PumpMessages();
    EXPECT_FALSE(set.HasRegionInProgress());
    // A discarded polygon was never counted, so the count did not change and no event is due.
    EXPECT_TRUE(events.fired.empty());
}

TEST_F(Editor, FocusMoveAndReshapeInEditMode) {
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    DrawSquare(100, 100);
    // Drawing needs add mode, moving and reshaping need edit mode, so the first is switched off
    // before the second goes on. Clearing the events afterwards drops the count event of the
    // drawing.
    set.EnableAddMode(ROI_TYPE_MOTION, false);
    set.EnableEditMode(ROI_TYPE_MOTION, true);
    events.fired.clear();

    Click(150, 150);
    Click(150, 150);
    // The first click focuses the region and then reports the release; the second finds it focused
    // already and reports only the release. The last two numbers are both 1 because a lone region
    // is at the top and at the bottom of the stack.
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"focus", {1, 1, 1, 1, 1}},
                                                 {"keyup", {1, 150, 150, 1, 1, 1, 1}},
                                                 {"keyup", {1, 150, 150, 1, 1, 1, 1}}}));
    // A drag inside moves the whole region; the first move only finds the
    // pointer inside, the three after it move by (15, 8).
    Drag(150, 150, 170, 160);
    // The four moves go to 155,152, then 160,155, 165,157 and 170,160. Measured from the first
    // one, the region moves by 15,8, which takes its corner from 100,100 to 115,108.
    EXPECT_EQ(set.RegionPoints(1, 1)[0], (PointF{115, 108}));
    // A click on an edge of the focused region inserts a vertex there.
    Click(170, 110);
    // The top edge now runs at y = 108, so a click at 110 still hits it. The new vertex sits where
    // the click was, not on the old line, and follows the first point in the list.
    ASSERT_EQ(set.RegionPoints(1, 1).size(), 6u);
    EXPECT_EQ(set.RegionPoints(1, 1)[1], (PointF{170, 110}));
    // A press on a vertex drags it by the pointer's way.
    EXPECT_EQ(set.RegionPoints(1, 1)[3], (PointF{215, 208}));
    // The press is 3,2 away from the vertex at 215,208. The vertex moves by the pointer's 20,20 to
    // 235,228 and keeps that offset; it does not jump under the pointer.
    Drag(218, 210, 238, 230);
    EXPECT_EQ(set.RegionPoints(1, 1)[3], (PointF{235, 228}));

    events.fired.clear();
    Click(500, 400);
    // A click beside the regions takes the focus away and fires that one event; no release is
    // reported, since there is no region under the pointer.
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"nofocus", {1, 1}}}));
}

// A handler that reaches the set from another thread (a drawing thread)
// while the event is delivered must not wait forever on the set's lock.
TEST_F(Editor, EventsFireAfterTheSetsLockIsReleased) {
    // A plain bool is enough although another thread writes it: the join below ends that thread
    // before the flag is read.
    bool drewDuringEvent = false;
    events.onCount = [&] {
        std::thread drawer([&] {
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 480);
            cairo_t* cr = cairo_create(surface);
            set.DrawRegions(cr);
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
            drewDuringEvent = true;
        });
        // The event handler waits here for the drawing thread. Were the set's lock still held
        // during the event, DrawRegions would wait for it and this join would never return.
        drawer.join();
    };
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    DrawSquare(100, 100);
    set.ClearAllROI(ROI_TYPE_MOTION);
    EXPECT_TRUE(drewDuringEvent);
    // One count from closing the square and one from clearing it; the hook drew during each of
    // them.
    EXPECT_EQ(events.fired.size(), 2u);
}

TEST_F(Editor, DrawsTheFocusedRegionOverThePicture) {
    set.EnableAddMode(ROI_TYPE_MOTION, true);
    DrawSquare(100, 100);
    set.EnableAddMode(ROI_TYPE_MOTION, false);
    set.EnableEditMode(ROI_TYPE_MOTION, true);
    Click(150, 150);
    {
        // The inner block ends this access to the surface before the surface is locked again
        // further down.
        platform::SurfaceAccess surface = window.LockSurface();
        cairo_t* cr = cairo_create(surface.Surface());
        set.DrawRegions(cr);
        cairo_destroy(cr);
        uint32_t inside = surface.Pixel(150, 150) & 0xFFFFFF;
        // Only a lower bound for red and green: the fill is blended over the black picture, so the
        // exact value depends on its opacity.
        EXPECT_GT((inside >> 16) & 0xFF, 100u) << std::hex << inside;  // yellow over black
        EXPECT_GT((inside >> 8) & 0xFF, 100u) << std::hex << inside;
        EXPECT_EQ(surface.Pixel(300, 300) & 0xFFFFFF, 0u);
    }
    set.EnableDisplay(ROI_TYPE_MOTION, false);
    set.EnableDisplay(ROI_TYPE_TAMPER, true);
    platform::SurfaceAccess surface = window.LockSurface();
    cairo_t* cr = cairo_create(surface.Surface());
    // The yellow from the first drawing is still in the window, so it is painted over first.
    // Otherwise the check for black would say nothing about the second drawing.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    set.DrawRegions(cr);
    cairo_destroy(cr);
    EXPECT_EQ(surface.Pixel(150, 150) & 0xFFFFFF, 0u) << "tamper regions have no shape";
}

TEST(RegionSet, ScriptOperations) {
    Recorder events;
    CROISet set(&events);
    // A script cannot add a motion region this way: type 1 gives 0 and fires nothing.
    EXPECT_EQ(set.AddROI(1), 0);
    EXPECT_EQ(set.AddROI(0), 1);
    // Adding a second tamper region reports success but changes nothing, so the count stays 1 and
    // the event fires once.
    EXPECT_EQ(set.AddROI(0), 1);
    EXPECT_EQ(set.Count(0), 1u);
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"count", {0, 1}}}));
    // There is no motion region to take this value, so the call must leave the tamper region's
    // attributes alone.
    set.SetAttribute(1, 1, "Cover", "5");
    set.SetAttribute(0, 1, "Cover", "5");
    EXPECT_EQ(set.GetAttribute(0, 1, "Cover"), "5");
    EXPECT_EQ(set.GetAttribute(0, 2, "Cover"), "");
    // Attribute names are matched with their case; an unknown name or number reads as an empty
    // string.
    EXPECT_EQ(set.GetAttribute(0, 1, "cover"), "");
    // Even an unknown type is answered with 1, so callers cannot use the result to tell whether
    // the value was stored.
    EXPECT_EQ(set.SetAttribute(7, 1, "Cover", "5"), 1);
}

// Three triangles in a 640 by 480 reference, with different sensitivities so that a mix-up of
// regions would show. The text is laid out as the set writes it, because other tests compare it
// with the output character by character.
std::string ThreeMotionRegions() {
    return "<ROISetting><ROIGroup type=\"Motion\">"
           "<ROI id=\"1\"><Sensitivity>60</Sensitivity><Polygon width=\"640\" height=\"480\">10,10 100,10 100,100 10,10</Polygon></ROI>"
           "<ROI id=\"2\"><Sensitivity>70</Sensitivity><Polygon width=\"640\" height=\"480\">200,10 300,10 300,100 200,10</Polygon></ROI>"
           "<ROI id=\"3\"><Sensitivity>80</Sensitivity><Polygon width=\"640\" height=\"480\">400,10 500,10 500,100 400,10</Polygon></ROI>"
           "</ROIGroup></ROISetting>";
}

TEST(RegionXml, LayerOrderAndStacking) {
    CROISet set;
    set.SetDisplayArea({0, 0, 640, 480});
    EXPECT_EQ(set.SetROIXML(ThreeMotionRegions()), 1);
    // The layer index counts from 0 at the bottom, so the third region reads 2.
    EXPECT_EQ(set.GetAttribute(1, 3, "LayerIndex"), "2");
    EXPECT_EQ(set.GetAttribute(1, 2, "Sensitivity"), "70");
    // Region 3 is already on top, so this does nothing; bringing 1 forward then swaps it with 2.
    // Below, sending 2 back does nothing at the bottom, and sending 3 back swaps it with 1.
    set.BringForward(1, 3);
    set.BringForward(1, 1);
    EXPECT_EQ(set.Indexes(1), (std::vector<int>{2, 1, 3}));
    set.SendBackward(1, 2);
    set.SendBackward(1, 3);
    EXPECT_EQ(set.Indexes(1), (std::vector<int>{2, 3, 1}));
}

TEST(RegionXml, LoadingFiresTheCountsInOrder) {
    Recorder events;
    CROISet set(&events);
    EXPECT_EQ(set.SetROIXML(""), 0);
    EXPECT_TRUE(events.fired.empty());
    set.SetROIXML("<ROISetting><ROIGroup type=\"Tamper\"><ROI id=\"1\"><Cover>3</Cover></ROI>"
                  "<ROI id=\"4\"><Focus>2</Focus></ROI></ROIGroup><ROIGroup type=\"tamper\"><ROI id=\"9\"/></ROIGroup>"
                  "</ROISetting>");
    // A load first reports both types as empty, 0 and then 1, and after that the new count of the
    // group it read. The group named "tamper" in lower case is not recognised, so region 9 does
    // not add to the two.
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"count", {0, 0}}, {"count", {1, 0}}, {"count", {0, 2}}}));
    EXPECT_EQ(set.GetAttribute(0, 4, "Focus"), "2");
    // Region 4 came without a sensitivity and therefore gets 50.
    EXPECT_EQ(set.GetAttribute(0, 4, "Sensitivity"), "50");
    events.fired.clear();
    // XML that cannot be parsed still returns 1 and still clears the old regions, with the two
    // zero counts as events. The result does not tell a caller that the text was good.
    EXPECT_EQ(set.SetROIXML("<ROISetting><unclosed"), 1);
    EXPECT_EQ(set.Count(0), 0u);
    EXPECT_EQ(events.fired, (std::vector<Fired>{{"count", {0, 0}}, {"count", {1, 0}}}));
}

TEST(RegionXml, PointsMapThroughTheDisplayedPicture) {
    // Each polygon names its own reference size, scaled per axis. In the first case 1280,720
    // halves to 640,360, and the area's top of 30 makes it 640,390. In the second x stays at 600
    // while y halves from 720 to 360.
    struct {
        AreaRect area;
        const char* polygon;
        PointF firstShown;
    } cases[] = {
        {{0, 30, 640, 390}, "<Polygon width=\"1280\" height=\"720\">1280,720 0,0 1280,0 1280,720</Polygon>", {640, 390}},
        {{0, 0, 640, 360}, "<Polygon width=\"640\" height=\"720\">600,720 0,0 600,0 600,720</Polygon>", {600, 360}},
    };
    for (auto& c : cases) {
        CROISet set;
        set.SetDisplayArea(c.area);
        std::string xml = std::string("<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Sensitivity>50</Sensitivity>") +
                          c.polygon + "</ROI></ROIGroup></ROISetting>";
        set.SetROIXML(xml);
        EXPECT_EQ(set.RegionPoints(1, 1).at(0), c.firstShown) << c.polygon;
        // Writing maps the shown points back to each polygon's own reference size, so the text
        // must come out unchanged.
        EXPECT_EQ(set.GetROIXML(), xml);
    }
}

TEST(RegionXml, BeforeTheFirstLayoutPointsGoOutAsStored) {
    CROISet set;
    set.SetROIXML(ThreeMotionRegions());
    std::string xml = set.GetROIXML();
    EXPECT_EQ(xml, ThreeMotionRegions());
    // Scaling by a display area that has no size yet would divide by zero and print "inf".
    EXPECT_EQ(xml.find("inf"), std::string::npos);
    // The first layout then places them on the picture.
    set.SetDisplayArea({0, 0, 320, 240});
    // Shown at half size, the point 300,10 of region 2 lands on 150,5.
    EXPECT_EQ(set.RegionPoints(1, 2).at(1), (PointF{150, 5}));
    EXPECT_EQ(set.GetROIXML(), ThreeMotionRegions());
}

TEST(RegionXml, EmptySetAndNeverNegative) {
    CROISet set;
    std::string empty = set.GetROIXML();
    // Both spellings are the same empty element in XML, so either is accepted.
    EXPECT_TRUE(empty == "<ROISetting />" || empty == "<ROISetting/>") << empty;
    // The area has the picture's size but starts at 100,100, so a missing offset on the way in or
    // out would show in the result.
    set.SetDisplayArea({100, 100, 740, 580});
    set.SetPictureSize(640, 480);
    set.SetROIXML("<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Polygon width=\"640\" height=\"480\">"
                  "-50,-20 100,0 100,100 -50,-20</Polygon></ROI></ROIGroup></ROISetting>");
    std::string xml = set.GetROIXML();
    // The first and closing points at -50,-20 are written as 0,0; the points on the picture are
    // not changed.
    EXPECT_NE(xml.find(">0,0 100,0 100,100 0,0<"), std::string::npos) << xml;
}

TEST(RegionXml, PointsFromAPageStayOnThePictureAndGoOutWhole) {
    // Shown: a page's far-away point lands on the picture's corner. Not yet
    // laid out: it goes out as given, every digit of it.
    char huge[128];
    // Printed at run time because the float nearest to 3e38 is not a 3 followed by zeros. It has
    // 39 digits, which the buffer holds easily.
    std::snprintf(huge, sizeof huge, "%.0f", double(3e38f));
    // In the first case 1e30 is pulled to the far corner, 704,480, and -1e30 to 0, while the
    // ordinary 5 survives. The second case has an empty area, so nothing is scaled or limited.
    struct {
        AreaRect area;
        const char* points;
        std::string written;
    } cases[] = {
        {{0, 30, 640, 390}, "1e30,1e30 0,0 -1e30,5", "704,480 0,0 0,5"},
        {{}, "3e38,3e38 0,0", std::string(huge) + "," + huge + " 0,0"},
    };
    for (auto& c : cases) {
        CROISet set;
        set.SetDisplayArea(c.area);
        set.SetROIXML(std::string("<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Polygon width=\"704\" "
                                  "height=\"480\">") + c.points + "</Polygon></ROI></ROIGroup></ROISetting>");
        if (!c.area.Empty())
            for (PointF p : set.RegionPoints(1, 1)) {
                // The bounds are inclusive: a point pulled back may lie exactly on the edge of the
                // area.
                EXPECT_TRUE(p.x >= c.area.left && p.x <= c.area.right) << p.x;
                EXPECT_TRUE(p.y >= c.area.top && p.y <= c.area.bottom) << p.y;
            }
        const std::string xml = set.GetROIXML();
        EXPECT_NE(xml.find(">" + c.written + "<"), std::string::npos) << xml;
    }
}

std::string RunXmllint(const std::string& args, const std::string& file) {
    // Error output is merged into the normal output, so a complaint from xmllint appears in the
    // failure message below.
    std::string command = "xmllint " + args + " " + file + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // pclose gives the exit status of the command. A missing xmllint or malformed XML
        // therefore fails the test here instead of passing as two equal empty outputs.
        EXPECT_EQ(pclose(pipe), 0) << out;
    }
    return out;
}

TEST(RegionXml, RoundTripsCheckedWithXmllint) {
    testing_support::TestFolder folder;
    std::string source =
        "<?xml version=\"1.0\"?>\n<ROISetting>\n  <ROIGroup type=\"Tamper\">\n    <ROI id=\"1\"><Sensitivity>40</Sensitivity>"
        "<Cover>2</Cover><Focus>1</Focus></ROI>\n  </ROIGroup>\n  <ROIGroup type=\"Motion\">\n    <ROI id=\"2\">"
        "<Sensitivity>55</Sensitivity><Polygon width=\"704\" height=\"480\">120,80 300,80 300,200 120,200 120,80</Polygon>"
        "</ROI>\n  </ROIGroup>\n</ROISetting>\n";
    CROISet set;
    // The area is 352 by 240, half of the polygon's 704 by 480, and does not start at the origin,
    // so both scale and offset have to be undone when writing.
    set.SetDisplayArea({10, 20, 362, 260});
    set.SetROIXML(source);
    std::string written = set.GetROIXML();
    std::string a = folder.path + "/in.xml", b = folder.path + "/out.xml";
    // The unnamed stream is closed at the end of the statement, so the file is complete before
    // xmllint reads it.
    std::ofstream(a) << source;
    std::ofstream(b) << written;
    // The input has a declaration and indentation that the set does not write back. Dropping
    // blanks and comparing the canonical form leaves only differences in content.
    EXPECT_EQ(RunXmllint("--noblanks --c14n", a), RunXmllint("--noblanks --c14n", b));
    CROISet again;
    // On 100 by 100 the points fall between pixels, for example 120 * 100 / 704 = 17.05. Written
    // out again they must still round to the original whole numbers.
    again.SetDisplayArea({0, 0, 100, 100});
    again.SetROIXML(written);
    EXPECT_EQ(again.GetROIXML(), written);
}

TEST(RegionXml, EventRegionsShowOnlyInTheirSecond) {
    CROISet set;
    set.SetDisplayArea({0, 0, 640, 480});
    set.EnableDisplay(ROI_TYPE_MOTION, true);
    const int64_t at = 1400000405300;  // a time of xx:xx:05.300
    std::string xml = "<ROIEvent><ROIGroup type=\"Motion\"><EventTime>" + std::to_string(at) +
                      "</EventTime><Note/><ROI id=\"3\"><Polygon width=\"640\" height=\"480\">"
                      "100,100 300,100 300,300 100,100</Polygon></ROI></ROIGroup><ROIGroup type=\"Other\">"
                      "<EventTime>1</EventTime><ROI id=\"1\"/></ROIGroup></ROIEvent>";
    EXPECT_EQ(set.SetROIEvent(xml), 1);
    // Only the Motion group counts: the group of type Other is skipped, and the unknown Note
    // element does not disturb the one beside it.
    EXPECT_EQ(set.EventRegionCount(), 1u);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 480);
    auto shownAt = [&](int64_t now) {
        cairo_t* cr = cairo_create(surface);
        // The surface is shared by the four calls, so it is blackened first; otherwise a region
        // drawn earlier would still be seen.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        set.SetCurrentTime(now);
        set.DrawRegions(cr);
        cairo_destroy(cr);
        // Cairo has to finish its pending drawing before the pixels are read directly from memory.
        cairo_surface_flush(surface);
        // The stride counts bytes, so row 250 is found on the byte pointer before the cast to
        // 32-bit pixels. Pixel 250 of that row lies on the slanted side of the triangle, and any
        // colour there means it was drawn.
        auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface) +
                                                250 * cairo_image_surface_get_stride(surface));
        return (row[250] & 0xFFFFFF) != 0;
    };
    // The region shows during the whole clock second its time falls in, not for a second from that
    // time on. For 05.300 that is 05.000 (300 earlier) up to 05.999 (699 later); 700 later is
    // 06.000 and 301 earlier is 04.999, so both show nothing.
    EXPECT_TRUE(shownAt(at - 300));
    EXPECT_TRUE(shownAt(at + 699));
    EXPECT_FALSE(shownAt(at + 700));
    EXPECT_FALSE(shownAt(at - 301));
    cairo_surface_destroy(surface);
    EXPECT_EQ(set.SetROIEvent(""), 0);
    EXPECT_EQ(set.EventRegionCount(), 0u);
}

}  // namespace
