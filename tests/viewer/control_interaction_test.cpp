// The interaction members reached the way a page reaches them: by name
// through the dispatch table, and by the mouse and keys on the control's
// window. Without a stream here; the streaming cases follow in
// control_interaction_stream_test.cpp.
#include <gtest/gtest.h>

#include <cairo.h>

#include <thread>

#include "tests/viewer/ControlHarness.h"
#include "viewer/ControlEvents.h"

namespace viewer {
namespace {

using namespace platform::com;
using viewer_testing::ControlHarness;
using Button = platform::Window::Button;

// Drives a control that has no stream and compares what a member call answers, which events the
// recorder collected and what the control's own accessors show. SetUp fixes the ID and window size
// that later expectations are computed from. A case that works in window coordinates reports a
// picture size first, because the mapping between window and picture pixels depends on it. Input
// is injected into the window, messages are pumped, and only then are events counted. Counts add
// up through a test case, so a later check includes the events of earlier steps.
class ControlInteraction : public ControlHarness {
protected:
    void SetUp() override {
        ControlHarness::SetUp();
        // Events carry this ID as their first value, which is why the expected lists below start
        // with 9.
        Set("ID", Variant::FromLong(9));
        // 316 rows are the 16 of the title bar plus 300 for video; the window coordinates in the
        // tests rely on this split.
        control->GetWindow().SetSize(400, 316);
        platform::PumpMessages();
    }
    // The decoded picture's size, as the player reports it.
    void PictureSize(int width, int height) {
        // The size is reported from a second thread, as a player would do it. Joining before
        // pumping means the call has returned, so whatever it posted to the window thread is
        // already queued when the messages are served.
        std::thread player([&] { control->ResolutionChanged(0, width, height); });
        player.join();
        platform::PumpMessages();
    }
    platform::Window& Window() { return control->GetWindow(); }
    // Presses at the start, moves in four equal steps and releases at the end. Integer division
    // rounds the middle points, but the fourth step lands exactly on the end: 100,100 to 200,150
    // passes 125,112, then 150,125 and 175,137. The control key goes down before the press and
    // comes up after the release, so it covers the whole gesture and does not carry over into the
    // next one.
    void Drag(int x0, int y0, int x1, int y1, bool withControlKey = false) {
        if (withControlKey) Window().InjectKey(platform::key::kControl, true);
        Window().InjectMouseMove(x0, y0);
        Window().InjectButton(Button::Left, true, x0, y0);
        for (int k = 1; k <= 4; ++k) Window().InjectMouseMove(x0 + (x1 - x0) * k / 4, y0 + (y1 - y0) * k / 4);
        Window().InjectButton(Button::Left, false, x1, y1);
        if (withControlKey) Window().InjectKey(platform::key::kControl, false);
        platform::PumpMessages();
    }
};

TEST_F(ControlInteraction, EveryInteractionMemberAnswersByNameAndDispid) {
    struct Row {
        const char* name;
        DISPID id;
    };
    // The dispatch ids are a contract with pages that call by number, so a changed id here breaks
    // callers. ROIStyle and ROIType are two names for 125, and the lower-case roitype shows that
    // the lookup ignores case.
    static constexpr Row kRows[] = {
        {"StartMDSetup", 24}, {"StopMDSetup", 25}, {"EnableMotionDetection", 26}, {"DisableMotionDetection", 27},
        {"EnableMotionSetting", 28}, {"SetMotionSetting", 29}, {"SnapShot", 35}, {"SnapshotWithTitleBar", 37},
        {"PTZMove", 38}, {"PTZZoom", 39}, {"PTZFocus", 40}, {"PTZIris", 41}, {"PTZPreset", 42},
        {"EnableMouseDigitalPTZ", 43}, {"DisableMouseDigitalPTZ", 44}, {"EnableMousePTZ", 45},
        {"DisableMousePTZ", 46}, {"SetMotionRegionEnable", 55}, {"EnableAbsPosition", 61},
        {"DisableAbsPosition", 62}, {"SetPIPSetting", 63}, {"SetPTZActive", 74}, {"DigitalZoom", 75},
        {"GetMotionSetting", 85}, {"FisheyeMode", 94}, {"FisheyeModule", 95}, {"SetFisheyeRotationAngle", 96},
        {"FisheyeMove", 97}, {"FisheyeZoom", 98}, {"SetFisheyeFocus", 99}, {"ClearFisheyeAllFocus", 100},
        {"EnableFisheye", 101}, {"DigitalPTZMove", 102}, {"DigitalPTZZoom", 103}, {"EnableMouseFisheyePTZ", 104},
        {"DisableMouseFisheyePTZ", 105}, {"GetFisheyeRotationAngle", 107}, {"GetFisheyeSetting", 109},
        {"SetFisheyeSetting", 110}, {"SetPTZSpeed", 111}, {"SetFisheyeXML", 112}, {"GetFisheyeJSON", 113},
        {"SetFisheyeCircle", 114}, {"GetFisheyeCircleJSON", 115}, {"EnableFisheyeCircle", 116},
        {"DisableFisheyeCircle", 117}, {"ClearFisheyeCircle", 118}, {"ResetFisheyeCircle", 121},
        {"SetROIXML", 122}, {"GetROIXML", 123}, {"ROIStyle", 125}, {"ROIType", 125}, {"roitype", 125},
        {"EnableROIDisplay", 127}, {"DisableROIDisplay", 128}, {"EnableROIEditMode", 129},
        {"DisableROIEditMode", 130}, {"AddROI", 131}, {"RemoveROI", 132}, {"ClearAllROI", 133},
        {"ROIBringForward", 134}, {"ROISendBackward", 135}, {"SetROIAttribute", 136}, {"GetROIAttribute", 137},
        {"EnableROIAddMode", 138}, {"DisableROIAddMode", 139}, {"SetROIEvent", 140},
    };
    for (const Row& row : kRows) {
        // Reset for each row, so a failed lookup cannot pass with the id left by the row before.
        DISPID id = 0;
        EXPECT_EQ(control->GetIDOfName(row.name, &id), S_OK) << row.name;
        EXPECT_EQ(id, row.id) << row.name;
    }
    // Declared by the type library, never implemented.
    DISPID id = 0;
    EXPECT_EQ(control->GetIDOfName("SetRedRegion", &id), DISP_E_UNKNOWNNAME);
    // These ids are gaps in the table above. An unknown name fails at the lookup, while an unknown
    // number gets as far as Invoke and fails there with a different code.
    for (DISPID missing : {66, 93, 106, 108, 124, 126})
        EXPECT_EQ(control->Invoke(missing, Method, {}, nullptr), DISP_E_MEMBERNOTFOUND) << missing;
}

TEST_F(ControlInteraction, RegionsDrawnWithTheMouseFireTheirEventsAndReachTheXml) {
    PictureSize(704, 480);
    // 704 x 480 in 400 x 300 under the title bar: rows 30 to 302.
    ASSERT_EQ(control->Layout().pictureRect, (Rect{0, 30, 400, 302}));
    EXPECT_EQ(CallLong("EnableROIDisplay", {Variant::FromLong(1)}), 1);
    EXPECT_EQ(CallLong("EnableROIAddMode", {Variant::FromLong(1)}), 1);
    Set("ROIType", Variant::FromLong(1));  // rectangles
    // Written under one name and read under the other: both reach the same property.
    EXPECT_EQ(Get("ROIStyle"), Variant::FromLong(1));

    Drag(100, 100, 200, 150);
    // The whole drag, with its four moves, must yield a single count event, not one per move.
    const auto counts = Fired(kOnROICountChanged);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(Longs(counts[0]), (std::vector<int32_t>{9, 1, 1}));
    EXPECT_EQ(control->Regions().Count(1), 1u);
    // Starting a region is no focus change: the page hears of the press.
    ASSERT_EQ(Count(kOnMouseKeyDown), 1u);
    EXPECT_EQ(Longs(Fired(kOnMouseKeyDown)[0]), (std::vector<int32_t>{9, 1, 100, 100}));

    // With Ctrl the press is the page's alone: no region is started.
    Drag(250, 100, 300, 150, true);
    EXPECT_EQ(control->Regions().Count(1), 1u);
    ASSERT_EQ(Count(kOnMouseKeyDown), 2u);
    // Compared with the first press, the second value changes from 1 to 4 because Ctrl is held;
    // the last two values are the window position of the press.
    EXPECT_EQ(Longs(Fired(kOnMouseKeyDown)[1]), (std::vector<int32_t>{9, 4, 250, 100}));

    // The region is stored in picture pixels: 400 window pixels show 704.
    std::string xml;
    // The left edge was drawn at window x = 100, and 100 * 704 / 400 = 176. The picture has no
    // side bands, so x needs no offset before scaling.
    Call("GetROIXML").ToText(xml);
    EXPECT_NE(xml.find("ROIGroup"), std::string::npos) << xml;
    EXPECT_NE(xml.find("176"), std::string::npos) << xml;  // x = 100 window pixels
    EXPECT_EQ(CallLong("ClearAllROI", {Variant::FromLong(1)}), 1);
    EXPECT_EQ(control->Regions().Count(1), 0u);
}

TEST_F(ControlInteraction, AReleaseTheRegionEditorTakesIsNotAlsoThePagesAndEmptyEventsAnswerZero) {
    PictureSize(704, 480);
    Call("EnableROIDisplay", 1);
    // Edit mode, unlike the add mode of the previous test, lets a press pick a region that already
    // exists.
    Call("EnableROIEditMode", 1);
    // Region 1 covers the picture's top-left quarter: window (0, 30) to (200, 166).
    EXPECT_EQ(CallLong("SetROIXML", {Variant::FromText(
                  "<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Polygon width=\"704\" height=\"480\">"
                  "0,0 352,0 352,240 0,240 0,0</Polygon></ROI></ROIGroup></ROISetting>")}),
              1);
    auto click = [&](int x, int y) {
        Window().InjectMouseMove(x, y);
        Window().InjectMouseMove(x, y);
        Window().InjectButton(Button::Left, true, x, y);
        Window().InjectButton(Button::Left, false, x, y);
        platform::PumpMessages();
    };
    // On the region: the editor reports press and release itself.
    click(100, 100);
    EXPECT_EQ(Count(kOnROIFocus), 1u);
    ASSERT_EQ(Count(kOnROIMouseKeyUp), 1u);
    EXPECT_EQ(Longs(Fired(kOnROIMouseKeyUp)[0]), (std::vector<int32_t>{9, 1, 100, 100, 1, 1, 1, 1}));
    // Still zero after a full click: an event the editor has reported must not reach the page a
    // second time as a plain mouse event.
    EXPECT_EQ(Count(kOnMouseKeyDown), 0u);
    EXPECT_EQ(Count(kOnMouseKeyUp), 0u);
    // Off every region the page hears of both.
    click(300, 250);
    EXPECT_EQ(Count(kOnROIMouseKeyUp), 1u);
    ASSERT_EQ(Count(kOnMouseKeyUp), 1u);
    EXPECT_EQ(Longs(Fired(kOnMouseKeyUp)[0]), (std::vector<int32_t>{9, 1, 300, 250}));

    // Region 2 is not among the regions set above, which hold only id 1; the event is accepted and
    // counted all the same.
    const std::string event = "<ROIEvent><ROIGroup type=\"Motion\"><EventTime>5000</EventTime><ROI id=\"2\"/>"
                              "</ROIGroup></ROIEvent>";
    EXPECT_EQ(CallLong("SetROIEvent", {Variant::FromText(event)}), 1);
    EXPECT_EQ(control->Regions().EventRegionCount(), 1u);
    EXPECT_EQ(CallLong("SetROIEvent", {Variant::FromText("")}), 0);
    // The answer 0 does not mean that nothing happened: the event region counted a moment ago is
    // gone.
    EXPECT_EQ(control->Regions().EventRegionCount(), 0u);
}

TEST_F(ControlInteraction, MotionNoticesBecomeEventsAndTheTitleAlarm) {
    PictureSize(704, 480);
    Call("SetMotionSetting", {Variant::FromLong(1), Variant::FromLong(10), Variant::FromLong(20),
                              Variant::FromLong(110), Variant::FromLong(70), Variant::FromLong(50), Variant::FromLong(0),
                              Variant::FromLong(1)});
    // The settings come back through an event, not as the return value, so the recorder has to be
    // asked for them.
    Call("GetMotionSetting");
    const auto settings = Fired(kOnMDSettingEx);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(Longs(settings[0])[0], 9);
    EXPECT_EQ(Longs(settings[0])[1], 1);

    EXPECT_EQ(CallLong("EnableMotionDetection"), 1);
    Call("EnablePIRMotionDetection");
    // The first argument carries motion regions as bits, the second the PIR state. Going from 0x1
    // to 0x0 gives one start for region 1 and one end, and the second call's 1 gives the PIR
    // start.
    std::thread player([&] {
        control->Motion(0x1, 0);
        control->Motion(0x0, 1);
    });
    player.join();
    platform::PumpMessages();
    const auto starts = Fired(kOnMDEventStart);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Longs(starts[0]), (std::vector<int32_t>{9, 1}));
    EXPECT_EQ(Count(kOnMDEventEnd), 1u);
    EXPECT_EQ(Count(kOnPIREventStart), 1u);
    // Motion ran on the player thread, but a page may only be called on the window's thread, so
    // each event must have waited for the pump.
    for (const auto& e : recorder.events) EXPECT_EQ(e.thread, std::this_thread::get_id());

    // Quad A in sequential mode cannot switch motion events.
    Set("DeviceType", Variant::FromLong(1));
    Set("QuadDeviceMode", Variant::FromLong(2));
    // The same call answered 1 earlier in this test; the two properties just set make the
    // difference.
    EXPECT_EQ(CallLong("EnableMotionDetection"), 0);
}

TEST_F(ControlInteraction, FisheyeMembersWithoutAStream) {
    PictureSize(1024, 1024);
    Set("EnableFisheye", Variant::FromLong(1));
    Set("FisheyeMode", Variant::FromLong(2));
    EXPECT_EQ(Get("FisheyeMode"), Variant::FromLong(2));
    EXPECT_EQ(Get("EnableFisheye"), Variant::FromLong(1));

    // Without a focused view there is nothing to move.
    Call("ClearFisheyeAllFocus");
    EXPECT_EQ(CallLong("FisheyeMove", {Variant::FromText("PANLEFT"), Variant::FromLong(2), Variant::FromLong(2)}), 0);
    Call("SetFisheyeFocus", {Variant::FromLong(0), Variant::FromLong(1)});
    // The same arguments were refused two lines earlier, so the focus on view 0 alone decides the
    // answer.
    EXPECT_EQ(CallLong("FisheyeMove", {Variant::FromText("PANLEFT"), Variant::FromLong(2), Variant::FromLong(2)}), 1);
    // One event in total so far, so the refused move must not have announced a change.
    ASSERT_EQ(Count(kOnFisheyeSettingChange), 1u);
    EXPECT_EQ(Longs(Fired(kOnFisheyeSettingChange)[0]), (std::vector<int32_t>{9}));
    // A view has focus by now, so this 0 is due to the 32-character command name, not to a missing
    // focus.
    EXPECT_EQ(CallLong("FisheyeMove", {Variant::FromText(std::string(32, 'P')), Variant::FromLong(2),
                                       Variant::FromLong(2)}),
              0);
    Call("FisheyeMove", {Variant::FromText("PANTILTSTOP"), Variant::FromLong(0), Variant::FromLong(0)});

    std::string text;
    Call("GetFisheyeSetting", {Variant::FromLong(0)}).ToText(text);
    // The text starts with the mode, here the 2 set through FisheyeMode.
    EXPECT_EQ(text.substr(0, 2), "2|") << text;
    // The part before the bar holds mode and module, 5 and 3, which the two properties then
    // return; the values of the view follow after it.
    EXPECT_EQ(CallLong("SetFisheyeSetting", {Variant::FromText("5,3|0,50.000000,40.000000,256,1.000000,1.000000")}),
              1);
    EXPECT_EQ(Get("FisheyeMode"), Variant::FromLong(5));
    EXPECT_EQ(Get("FisheyeModule"), Variant::FromLong(3));

    Call("SetFisheyeRotationAngle", {Variant::FromLong(0), Variant::FromFloat(-1.0f), Variant::FromFloat(1.0f)});
    Call("GetFisheyeRotationAngle", {Variant::FromLong(0), Variant::FromLong(1)}).ToText(text);
    EXPECT_EQ(text, "{\"X\":-1.000000,\"Y\":1.000000}");

    // The circle needs a player.
    Call("GetFisheyeCircleJSON").ToText(text);
    EXPECT_EQ(text, "{\"CenterX\":0,\"CenterY\":0,\"Radius\":0,\"ImageWidth\":0,\"ImageHeight\":0}");
    EXPECT_EQ(CallLong("SetFisheyeCircle", {Variant::FromLong(512), Variant::FromLong(512), Variant::FromLong(500),
                                            Variant::FromLong(1024), Variant::FromLong(1024)}),
              0);
    // The call answered 0 because no player took the circle, yet the control keeps it.
    // ClearFisheyeCircle below behaves alike: it answers 0 and still drops the stored circle.
    EXPECT_EQ(control->Fisheye().IsUserCircle(), 1) << "stored for the next stream";
    EXPECT_EQ(CallLong("ClearFisheyeCircle"), 0);
    EXPECT_EQ(control->Fisheye().IsUserCircle(), 0);
}

TEST_F(ControlInteraction, DigitalPtzByMouseZoomsAndTheThumbnailResetsIt) {
    PictureSize(704, 480);
    // Nothing to zoom without a stream, and long names are refused.
    EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(352),
                                       Variant::FromLong(240)}),
              0);
    EXPECT_EQ(CallLong("DigitalPTZMove", {Variant::FromText(std::string(32, 'Z')), Variant::FromLong(1),
                                          Variant::FromLong(1)}),
              0);

    Call("EnableMouseDigitalPTZ");
    Call("SetPTZActive", {Variant::FromLong(1)});
    Call("SetPIPSetting", {Variant::FromLong(1), Variant::FromLong(0)});
    EXPECT_TRUE(control->DigitalMouseOn());
    Drag(100, 100, 260, 200);
    EXPECT_TRUE(control->DigitalPtz().IsZoomed());
    // The zoom is a rectangle in picture pixels, and the whole picture is 704 by 480, so a smaller
    // width and height mean a closer view.
    const CDigitalPtzImpl::RectF zoom = control->DigitalPtz().Zoom();
    EXPECT_LT(zoom.w, 704.0f);
    EXPECT_LT(zoom.h, 480.0f);
    ASSERT_GE(Count(kOnMouseKeyDown), 1u);
    // Unlike a press taken by the region editor, one that starts a digital zoom is reported to the
    // page as well.
    EXPECT_EQ(Longs(Fired(kOnMouseKeyDown)[0]), (std::vector<int32_t>{9, 1, 100, 100}));

    // The after-render drawing shows the thumbnail frame; a right click in
    // the thumbnail gives the whole picture back and reports the end.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 316);
    cairo_t* cr = cairo_create(surface);
    // With no stream nothing is rendered, so the overlay is drawn by hand on a surface of the
    // window's size. This must come before the frame is read or clicked.
    control->DrawOverlays(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    ASSERT_TRUE(control->PipFrameShown());
    // Dragging the frame in the thumbnail moves the zoom the same share of the picture.
    const AreaRect frame = control->DigitalPtz().PipFrame();
    ASSERT_FALSE(frame.Empty());
    const float zoomX = control->DigitalPtz().Zoom().x;
    // The drag starts at the frame's centre, so the press lands on the frame itself and not
    // elsewhere in the thumbnail.
    const int fx = (frame.left + frame.right) / 2, fy = (frame.top + frame.bottom) / 2;
    Window().InjectButton(Button::Left, true, fx, fy);
    Window().InjectMouseMove(fx - 4, fy);
    Window().InjectButton(Button::Left, false, fx - 4, fy);
    platform::PumpMessages();
    // Four pixels to the left must lower the zoom's x while the picture stays zoomed; only the
    // right click below ends the zoom.
    EXPECT_LT(control->DigitalPtz().Zoom().x, zoomX);
    EXPECT_TRUE(control->DigitalPtz().IsZoomed());
    const Rect pip = control->Layout().pipRect;
    const int x = (pip.left + pip.right) / 2, y = (pip.top + pip.bottom) / 2;
    Window().InjectButton(Button::Right, true, x, y);
    Window().InjectButton(Button::Right, false, x, y);
    platform::PumpMessages();
    EXPECT_FALSE(control->DigitalPtz().IsZoomed());
    // The two presses counted are the drag on the picture and the left press on the thumbnail's
    // frame.
    EXPECT_EQ(Count(kOnMouseKeyDown), 2u) << "the right press on the thumbnail is not reported";
    // The report of the end may arrive later than the click, so the test keeps serving messages
    // for up to two seconds instead of checking at once.
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnPTZMove) == 1; }, 2000));
    EXPECT_EQ(Longs(Fired(kOnPTZMove)[0]), (std::vector<int32_t>{9, 0}));

    Call("DisableMouseDigitalPTZ");
    EXPECT_FALSE(control->DigitalMouseOn());
}

TEST_F(ControlInteraction, MouseModesAndTheirSwitches) {
    PictureSize(704, 480);
    EXPECT_EQ(CallLong("EnableMousePTZ"), 1);
    EXPECT_TRUE(control->MousePtzOn());
    // Digital PTZ by mouse ends camera PTZ by mouse, and the other way round.
    Call("EnableMouseDigitalPTZ");
    EXPECT_FALSE(control->MousePtzOn());
    // At most one of the two mouse modes is on at a time. Each switch is made while the other mode
    // is active, so both directions are covered.
    EXPECT_EQ(CallLong("EnableMousePTZ"), 1);
    EXPECT_FALSE(control->DigitalMouseOn());
    // Click-to-point needs fisheye in a mode with a dewarped view.
    EXPECT_EQ(CallLong("EnableAbsPosition"), 0);
    Set("EnableFisheye", Variant::FromLong(1));
    Set("FisheyeMode", Variant::FromLong(2));
    // Refused a moment ago with fisheye off, the same call succeeds once fisheye is enabled and
    // mode 2 is set.
    EXPECT_EQ(CallLong("EnableAbsPosition"), 1);
    // Setup of motion regions needs a stream.
    EXPECT_EQ(CallLong("StartMDSetup"), 0);
    Call("DisableMousePTZ");
    EXPECT_FALSE(control->MousePtzOn());
}

}  // namespace
}  // namespace viewer
