// The interaction members with a stream from the recording-server peer:
// camera PTZ by name, keys and mouse reaching the server as its requests,
// snapshots written and reported, digital zoom and the full-screen window.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include <glib.h>

#include "tests/support/RunCommand.h"
#include "tests/viewer/ControlHarness.h"
#include "viewer/ControlEvents.h"

namespace viewer {
namespace {

using namespace platform::com;
using Button = platform::Window::Button;

// Runs the control against a recording-server peer and watches three outputs: the requests the
// server logged, the events the recorder kept and the pixels of a locked window surface. Connect
// comes first in most tests and returns once the picture's width is known; members are then called
// by name and input is injected into the control's or the full-screen window. Results of the
// stream arrive later than the calls that cause them, so tests wait for them with ServeUntil, and
// pump messages where injected input must be handled first.
class ControlInteractionStream : public viewer_testing::StreamingControlHarness {
protected:
    void Connect() {
        ASSERT_EQ(CallLong("Connect", {Variant::FromLong(0)}), 1);
        // The 1 from Connect comes before any picture; the width becomes 704 only when the stream
        // has reached the control.
        ASSERT_TRUE(ServeUntil([&] { return control->GetVideoWidth() == 704; }));
    }
    // The device commands the server received, in order.
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const std::string& path : server->Requests())
            if (path.rfind("/Media/Device/PTZ", 0) == 0) commands.push_back(path.substr(path.find("Action=") + 7));
        return commands;
    }
    bool Received(const std::string& command) {
        // The list is rebuilt on each try, as requests keep arriving. A match from earlier in the
        // test counts too, so this suits commands not sent before.
        return ServeUntil(
            [&] {
                for (const auto& c : Commands())
                    if (c == command) return true;
                return false;
            },
            5000);
    }
    // The full-screen window may go (a lost stream closes it): it is looked
    // up afresh each time.
    bool PictureInFullScreenCentre() {
        return ServeUntil([&] {
            platform::Window* w = control->FullScreenWindow();
            if (!w) return false;
            // The lock lasts for one try only and is let go between tries, so drawing can go on.
            // The mask drops the top byte; a black pixel counts as no picture yet.
            platform::SurfaceAccess s = w->LockSurface();
            return s.Surface() && (s.Pixel(w->Width() / 2, w->Height() / 2) & 0xFFFFFF) != 0;
        });
    }
    // The window is held by reference for the whole wait, so it must be one that stays, such as
    // the control's own.
    bool PictureIn(platform::Window& w, int x, int y) {
        return ServeUntil([&] {
            platform::SurfaceAccess s = w.LockSurface();
            return s.Surface() && (s.Pixel(x, y) & 0xFFFFFF) != 0;
        });
    }

};

TEST_F(ControlInteractionStream, CameraPtzByNameKeysAndMouseReachTheServer) {
    Connect();
    // For a pan the last number, 5, becomes Param1; for the zoom below it is the first one, 4.
    Call("PTZMove", {Variant::FromText("PANLEFT"), Variant::FromLong(2), Variant::FromLong(5)});
    EXPECT_TRUE(Received("PANLEFT&Param1=5"));
    Call("PTZZoom", {Variant::FromText("ZOOMIN"), Variant::FromLong(4), Variant::FromLong(0)});
    EXPECT_TRUE(Received("ZOOMIN&Param1=4"));
    EXPECT_EQ(Call("PTZPreset", {Variant::FromText("PRESETGOTO"), Variant::FromLong(3), Variant::FromLong(0)}),
              Variant::FromBool(true));
    EXPECT_TRUE(Received("PRESETGOTO&Param1=3"));
    const std::vector<std::string> byName = Commands();
    // Received only finds single commands; this pins the whole list, including the ZOOMSPEED that
    // goes out ahead of ZOOMIN.
    EXPECT_EQ(byName, (std::vector<std::string>{"PANLEFT&Param1=5", "ZOOMSPEED&Param1=4", "ZOOMIN&Param1=4",
                                                "PRESETGOTO&Param1=3"}));

    // Keys and the mouse act only with mouse PTZ and the PTZ switch on.
    platform::Window& w = control->GetWindow();
    w.InjectKey(platform::key::kRight, true);
    w.InjectKey(platform::key::kRight, false);
    platform::PumpMessages();
    // Neither the press nor the release of the key may have added a command.
    EXPECT_EQ(Commands().size(), byName.size());
    Call("SetPTZActive", {Variant::FromLong(1)});
    EXPECT_EQ(CallLong("EnableMousePTZ"), 1);
    // The first value, 2, is the speed seen in both PANRIGHT and TILTUP below.
    Call("SetPTZSpeed", {Variant::FromLong(2), Variant::FromLong(4), Variant::FromLong(1)});
    w.InjectKey(platform::key::kRight, true);
    platform::PumpMessages();
    EXPECT_TRUE(Received("PANRIGHT&Param1=2"));
    w.InjectKey(platform::key::kRight, false);
    platform::PumpMessages();
    EXPECT_TRUE(Received("PANTILTSTOP&Param1=0"));

    // A press straight above the centre tilts up until the button is let go.
    const Point centre = control->Layout().mousePtzCentre;
    // y grows downward, so subtracting goes up. One and a half times the dead zone clears it: with
    // a dead zone of 20 the pointer is 30 pixels above the centre.
    const int y = centre.y - 3 * control->Layout().mousePtzDeadZone.y / 2;
    w.InjectMouseMove(centre.x, y);
    w.InjectMouseMove(centre.x, y);
    platform::PumpMessages();
    EXPECT_EQ(control->ShownCursor(), 9) << "the cursor pointing at 90 degrees";
    w.InjectButton(Button::Left, true, centre.x, y);
    w.InjectButton(Button::Left, false, centre.x, y);
    platform::PumpMessages();
    EXPECT_TRUE(Received("TILTUP&Param1=2"));
    // Two in all, one for the start and one for the end of the mouse move, so the key presses
    // above fired none.
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnPTZMove) == 2; }));
    // 9 is the control's ID when a test sets no other; the second value is 1 at the start and 0 at
    // the end.
    EXPECT_EQ(Longs(Fired(kOnPTZMove)[0]), (std::vector<int32_t>{9, 1}));
    EXPECT_EQ(Longs(Fired(kOnPTZMove)[1]), (std::vector<int32_t>{9, 0}));
    const std::vector<std::string> all = Commands();
    EXPECT_EQ(all.back(), "PANTILTSTOP&Param1=0");

    // A disconnect ends mouse PTZ.
    Call("Disconnect", {Variant::FromLong(0)});
    EXPECT_FALSE(control->MousePtzOn());
}

TEST_F(ControlInteractionStream, SnapshotsAreWrittenAndReported) {
    ::setenv("XDG_PICTURES_DIR", dir.path.c_str(), 1);
    // Without a stream the page hears of the failure.
    Call("SnapShot", {Variant::FromLong(1), Variant::FromText("shots"), Variant::FromText("Lobby"),
                      Variant::FromLong(0), Variant::FromLong(0)});
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnSaveImage) == 1; }));
    // The second argument tells the outcome: 0 for a failure, 1 for a saved picture.
    EXPECT_EQ(Longs(Fired(kOnSaveImage)[0])[1], 0);

    Connect();
    // A snapshot needs a decoded picture, which comes later than the known width that Connect
    // waits for.
    ASSERT_TRUE(PictureIn(control->GetWindow(), 200, 160));
    Call("SnapShot", {Variant::FromLong(4), Variant::FromText("shots"), Variant::FromText("Lobby"),
                      Variant::FromLong(0), Variant::FromLong(1)});
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnSaveImage) == 2; }));
    const auto saved = Fired(kOnSaveImage)[1];
    ASSERT_EQ(saved.arguments.size(), 4u);
    EXPECT_EQ(Longs(saved)[0], 9);
    EXPECT_EQ(Longs(saved)[1], 1);
    EXPECT_EQ(Longs(saved)[3], 1);
    const std::string name = saved.arguments[2].Text();
    // The relative folder "shots" lands below the pictures folder set above, and the ID 9 is
    // padded to two digits in the name.
    EXPECT_EQ(name.rfind(dir.path + "/shots/Channel09_", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".png") << name;
    ASSERT_TRUE(std::filesystem::exists(name)) << name;
    // Reads the file back with another program: it must be a PNG of the stream's 704 x 480,
    // whatever size the window has. The quotes keep the path one shell argument.
    const std::string probe = testing_support::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                "stream=codec_name,width,height -of csv=p=0 '" + name + "'");
    EXPECT_EQ(probe, "png,704,480\n");
    EXPECT_TRUE(control->SnapshotIconShown());
    ::unsetenv("XDG_PICTURES_DIR");
}

TEST_F(ControlInteractionStream, DigitalZoomAndTheFullScreenWindowFollowTheStream) {
    EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(352),
                                       Variant::FromLong(240)}),
              0);
    Connect();
    // A negative corner is refused with 0 even while the stream runs, unlike corners too far right
    // or down, which are moved onto the picture.
    EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(-1), Variant::FromLong(0), Variant::FromLong(352),
                                       Variant::FromLong(240)}),
              0);
    EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(352),
                                       Variant::FromLong(240)}),
              1);
    EXPECT_EQ(control->DigitalPtz().Zoom(), (CDigitalPtzImpl::RectF{0, 0, 352, 240}));
    // The whole picture as the rectangle takes the zoom back.
    EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(704),
                                       Variant::FromLong(480)}),
              1);
    EXPECT_EQ(control->DigitalPtz().Zoom(), (CDigitalPtzImpl::RectF{0, 0, 704, 480}));

    Call("EnableFullScreen", {Variant::FromLong(0)});
    ASSERT_NE(control->FullScreenWindow(), nullptr);
    EXPECT_EQ(CallLong("GetFullScreenStatus"), 1);
    ASSERT_TRUE(PictureInFullScreenCentre()) << "the stream in the full-screen window";
    control->FullScreenWindow()->InjectKey(platform::key::kEscape, true);
    // The window goes some time after the key, so its end is waited for.
    ASSERT_TRUE(ServeUntil([&] { return control->FullScreenWindow() == nullptr; }));
    EXPECT_EQ(CallLong("GetFullScreenStatus"), 0);
    EXPECT_EQ(&control->RenderWindow(), &control->GetWindow());
}

TEST_F(ControlInteractionStream, APageThatDisconnectsFromARegionEventDoesNotHang) {
    Connect();
    ASSERT_TRUE(PictureIn(control->GetWindow(), 200, 160));
    // One motion region over the middle of the picture, shown and editable;
    // the thumbnail of a digital zoom is drawn on every picture too.
    Call("SetROIXML", {Variant::FromText("<ROISetting><ROIGroup type=\"Motion\"><ROI id=\"1\"><Polygon width=\"704\" "
                                         "height=\"480\">200,100 500,100 500,380 200,380</Polygon></ROI></ROIGroup>"
                                         "</ROISetting>")});
    Call("EnableROIDisplay", {Variant::FromLong(1)});
    Call("EnableROIEditMode", {Variant::FromLong(1)});
    // The page's call runs inside the control's own firing of OnROIFocus. The control must hold
    // nothing there that Disconnect waits for, or this thread would block itself.
    recorder.then = [&](DISPID id) {
        if (id == kOnROIFocus) Call("Disconnect", {Variant::FromLong(3)});
    };
    platform::Window& w = control->GetWindow();
    // With a 400 x 300 video area below 16 rows, the point is x 200 * 704 / 400 = 352 and y 144 *
    // 480 / 300 = 230 in the picture, inside the region's 200 to 500 by 100 to 380.
    w.InjectMouseMove(200, 160);
    w.InjectMouseMove(200, 160);
    w.InjectButton(Button::Left, true, 200, 160);
    w.InjectButton(Button::Left, false, 200, 160);
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnDisconnect) == 1; }));
    EXPECT_EQ(Count(kOnROIFocus), 1u);
    // The 3 given to Disconnect in the handler comes back as the event's second argument.
    EXPECT_EQ(Longs(Fired(kOnDisconnect)[0]), (std::vector<int32_t>{9, 3}));
    EXPECT_EQ(control->GetNetworkStatus(), kIdle);
}

TEST_F(ControlInteractionStream, MotionFromTheStreamBecomesEvents) {
    // Set before Connect, which asks for this stream. The 03 in the script returns as the start
    // event's second argument, and the 00 brings the end.
    Set("URI", Variant::FromText("/stream?script=I,P,E57:03,P,P,P,E57:00,P,P&pace=60&end=hold"));
    Set("ID", Variant::FromLong(7));
    EXPECT_EQ(CallLong("EnableMotionDetection"), 1);
    ASSERT_EQ(CallLong("Connect", {Variant::FromLong(0)}), 1);
    // Waiting for the end means that a repeated start for the same motion would already be counted
    // below.
    ASSERT_TRUE(ServeUntil([&] { return Count(kOnMDEventEnd) >= 1; }));
    const auto starts = Fired(kOnMDEventStart);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Longs(starts[0]), (std::vector<int32_t>{7, 3}));
}

TEST_F(ControlInteractionStream, TheFisheyeCircleNeedsAndReachesThePlayer) {
    // Both properties are in place before the stream starts, so the first pictures are already
    // dewarped.
    Set("EnableFisheye", Variant::FromLong(1));
    Set("FisheyeMode", Variant::FromLong(2));
    Connect();
    ASSERT_TRUE(PictureIn(control->GetWindow(), 200, 160)) << "the dewarped picture";
    EXPECT_EQ(CallLong("SetFisheyeCircle", {Variant::FromLong(352), Variant::FromLong(240), Variant::FromLong(200),
                                            Variant::FromLong(704), Variant::FromLong(480)}),
              1);
    std::string json;
    Call("GetFisheyeCircleJSON").ToText(json);
    EXPECT_EQ(json, "{\"CenterX\":352,\"CenterY\":240,\"Radius\":200,\"ImageWidth\":704,\"ImageHeight\":480}");
    EXPECT_EQ(CallLong("ClearFisheyeCircle"), 1);
    EXPECT_EQ(control->Fisheye().IsUserCircle(), 1);
    // Focus and a move of the focused view are reported to the page.
    Call("SetFisheyeFocus", {Variant::FromLong(0), Variant::FromLong(1)});
    EXPECT_EQ(CallLong("FisheyeMove", {Variant::FromText("PANRIGHT"), Variant::FromLong(1), Variant::FromLong(1)}), 1);
    // Counted after both calls: focus and move together give one event.
    EXPECT_EQ(Count(kOnFisheyeSettingChange), 1u);
    Call("FisheyeMove", {Variant::FromText("PANTILTSTOP"), Variant::FromLong(0), Variant::FromLong(0)});
}

TEST_F(ControlInteractionStream, MotionRegionsAreMovedAndSwitchedOffWithTheMouse) {
    EXPECT_EQ(CallLong("StartMDSetup"), 0) << "setup needs the stream";
    Connect();
    Call("SetMotionSetting", {Variant::FromLong(1), Variant::FromLong(100), Variant::FromLong(100),
                              Variant::FromLong(300), Variant::FromLong(300), Variant::FromLong(50), Variant::FromLong(0),
                              Variant::FromLong(1)});
    // The setting comes back as an OnMDSettingEx event, not as a result, and is there when the
    // call returns, without a pump.
    Call("GetMotionSetting");
    ASSERT_EQ(Count(kOnMDSettingEx), 1u);
    const std::vector<int32_t> before = Longs(Fired(kOnMDSettingEx)[0]);
    EXPECT_EQ(CallLong("EnableMotionSetting", {Variant::FromLong(1)}), 0) << "editing needs setup";
    EXPECT_EQ(CallLong("StartMDSetup"), 1);
    EXPECT_EQ(CallLong("EnableMotionSetting", {Variant::FromLong(1)}), 1);

    // Drag the region by its top band 40 pixels to the right.
    const MotionRegion region = control->MotionRegions().Region(1);
    const int x = region.topBand.left + 20, y = region.topBand.top + 5;
    platform::Window& w = control->GetWindow();
    w.InjectMouseMove(x, y);
    w.InjectMouseMove(x, y);
    w.InjectButton(Button::Left, true, x, y);
    // The drag goes in four steps of 10 pixels, and the release falls on the last one, x + 40.
    for (int k = 1; k <= 4; ++k) w.InjectMouseMove(x + 10 * k, y);
    w.InjectButton(Button::Left, false, x + 40, y);
    platform::PumpMessages();
    ASSERT_EQ(Count(kOnMotionFocus), 1u);
    EXPECT_EQ(Longs(Fired(kOnMotionFocus)[0]), (std::vector<int32_t>{9, 1}));
    Call("GetMotionSetting");
    ASSERT_EQ(Count(kOnMDSettingEx), 2u);
    const std::vector<int32_t> after = Longs(Fired(kOnMDSettingEx)[1]);
    // Only the direction is compared, not the distance, and the other coordinate must stay exactly
    // as it was.
    EXPECT_GT(after[2], before[2]) << "moved right";
    EXPECT_EQ(after[3], before[3]) << "not down";

    // Its top-right box switches it off.
    const MotionRegion moved = control->MotionRegions().Region(1);
    const int bx = moved.topRightBox.left + 5, by = moved.topRightBox.top + 5;
    w.InjectMouseMove(bx, by);
    w.InjectButton(Button::Left, true, bx, by);
    w.InjectButton(Button::Left, false, bx, by);
    platform::PumpMessages();
    ASSERT_EQ(Count(kOnMDSettingChange), 1u);
    EXPECT_EQ(Longs(Fired(kOnMDSettingChange)[0]), (std::vector<int32_t>{9, 1}));
    EXPECT_EQ(control->MotionRegions().Region(1).enable, 0);
}

TEST_F(ControlInteractionStream, AFullScreenWindowOpenedBeforeTheStreamShowsIt) {
    // The window is there before any picture, so the stream has to find it when it starts instead
    // of being handed over from the control's window.
    Call("EnableFullScreen", {Variant::FromLong(0)});
    ASSERT_NE(control->FullScreenWindow(), nullptr);
    ASSERT_EQ(CallLong("Connect", {Variant::FromLong(0)}), 1);
    ASSERT_TRUE(PictureInFullScreenCentre()) << "the picture fills the full-screen window";
    EXPECT_EQ(control->Layout().fullScreenArea.width, control->FullScreenWindow()->Width());
}

TEST_F(ControlInteractionStream, APressOnTheFisheyeThumbnailTurnsTheFocusedView) {
    Set("EnableFisheye", Variant::FromLong(1));
    Set("FisheyeMode", Variant::FromLong(2));
    Connect();
    ASSERT_TRUE(PictureIn(control->GetWindow(), 200, 160));
    Call("SetPTZActive", {Variant::FromLong(1)});
    Call("EnableMouseFisheyePTZ");
    Call("SetFisheyeFocus", {Variant::FromLong(0), Variant::FromLong(1)});
    const FisheyeView before = control->Fisheye().View(0);
    const Rect pip = control->Layout().pipRect;
    // A fifth of the way in from the left and the top, well off the thumbnail's centre: in one 100
    // pixels wide that is 20 from its edge.
    const int x = pip.left + pip.Width() / 5, y = pip.top + pip.Height() / 5;
    platform::Window& w = control->GetWindow();
    w.InjectMouseMove(x, y);
    w.InjectButton(Button::Left, true, x, y);
    platform::PumpMessages();
    // Checked while the button is still down, when a drag would still show its command.
    EXPECT_EQ(control->Fisheye().CurrentCommand(), 0) << "a turn to the point, not a drag of the view";
    ASSERT_GE(Count(kOnFisheyeSettingChange), 1u);
    // Also read before the release, so the press alone must have turned the view.
    const FisheyeView after = control->Fisheye().View(0);
    w.InjectButton(Button::Left, false, x, y);
    platform::PumpMessages();
    // A turn may show in one of these values only, so a change in one is enough.
    EXPECT_TRUE(after.pan != before.pan || after.tilt != before.tilt || after.percentX != before.percentX)
        << "the view turned toward the upper left of the picture";
    Call("DisableMouseFisheyePTZ");
}

TEST_F(ControlInteractionStream, ADisconnectWhileTheButtonHoldsACameraMoveStopsTheCamera) {
    // Both ways to disconnect must end the move alike. One control serves both rounds, so the
    // second also shows that a new connection works after the first.
    for (const char* member : {"Disconnect", "AsyncDisconnect"}) {
        SCOPED_TRACE(member);
        Connect();
        Call("SetPTZActive", {Variant::FromLong(1)});
        ASSERT_EQ(CallLong("EnableMousePTZ"), 1);
        // Requests and events pile up over the rounds, so each round counts from here.
        const size_t commandsBefore = Commands().size(), movesBefore = Count(kOnPTZMove);
        auto sentSince = [&](const std::string& prefix) {
            return ServeUntil(
                [&] {
                    const std::vector<std::string> all = Commands();
                    // Looks only at commands of this round; otherwise the TILTUP and PANTILTSTOP
                    // of the first would satisfy the second. The prefix leaves the speed open.
                    for (size_t k = commandsBefore; k < all.size(); ++k)
                        if (all[k].rfind(prefix, 0) == 0) return true;
                    return false;
                },
                5000);
        };
        // The button goes down above the centre and stays down.
        const Point centre = control->Layout().mousePtzCentre;
        const int y = centre.y - 3 * control->Layout().mousePtzDeadZone.y / 2;
        platform::Window& w = control->GetWindow();
        w.InjectMouseMove(centre.x, y);
        w.InjectMouseMove(centre.x, y);
        w.InjectButton(Button::Left, true, centre.x, y);
        platform::PumpMessages();
        ASSERT_TRUE(sentSince("TILTUP"));
        // The button is still down, so the stop has to come from the disconnect itself.
        Call(member, {Variant::FromLong(0)});
        // AsyncDisconnect returns while its worker runs; the next Connect must not begin before
        // that has ended.
        ASSERT_TRUE(ServeUntil([&] { return control->GetNetworkStatus() == kIdle && !control->DisconnectWorkerRuns(); }));
        EXPECT_TRUE(sentSince("PANTILTSTOP")) << "the camera is stopped";
        // The start and the end of the move, nothing more.
        ASSERT_TRUE(ServeUntil([&] { return Count(kOnPTZMove) == movesBefore + 2; }));
        EXPECT_EQ(Longs(Fired(kOnPTZMove).back()), (std::vector<int32_t>{9, 0})) << "the move's end";
        // Let go only after the checks, so it can't be what stopped the camera, and the next round
        // starts with the button up.
        w.InjectButton(Button::Left, false, centre.x, y);
        platform::PumpMessages();
    }
}

TEST_F(ControlInteractionStream, AnAsynchronousDisconnectOrALossLeavesTheIdleLook) {
    Set("TitleBarText", Variant::FromText("Lobby"));
    platform::Window& w = control->GetWindow();
    // Takes the surface lock for one pixel and frees it on return, so several calls in one
    // condition never hold it together.
    auto pixel = [&](int x, int y) {
        platform::SurfaceAccess s = w.LockSurface();
        return s.Pixel(x, y) & 0xFFFFFF;
    };
    const Point icon = control->Layout().stateIconPos;
    for (bool loss : {false, true}) {
        SCOPED_TRACE(loss ? "network loss" : "AsyncDisconnect");
        Connect();
        // "Lobby" and its three spaces are 8 characters, so a longer line shows that the time has
        // been added. The icon is sampled 6 pixels in from its corner.
        ASSERT_TRUE(ServeUntil([&] {
            return control->TitleLine().size() > 8 && pixel(icon.x + 6, icon.y + 6) == 0x20D040 &&
                   pixel(200, 160) != 0;
        })) << "the picture, the time and the streaming icon";
        const size_t before = Count(kOnDisconnect);
        if (loss)
            control->NetworkLost();
        else
            ASSERT_EQ(CallLong("AsyncDisconnect", {Variant::FromLong(0)}), 1);
        // A loss ends in OnDisconnect too, so both cases can wait for the same event.
        ASSERT_TRUE(ServeUntil([&] { return Count(kOnDisconnect) == before + 1; }));
        // The idle look may be drawn after the event, so it gets its own wait of up to 3000.
        EXPECT_TRUE(ServeUntil(
            [&] {
                return control->TitleLine() == "Lobby   " && pixel(icon.x + 6, icon.y + 6) == 0x808080 &&
                       pixel(200, 160) == 0;
            },
            3000))
            << "title line '" << control->TitleLine() << "', icon " << std::hex << pixel(icon.x + 6, icon.y + 6)
            << ", video area " << pixel(200, 160);
    }
}

TEST_F(ControlInteractionStream, TextRegionsLieOverTheFullScreenPicture) {
    platform::SetHeadlessScreenSize(1280, 720);
    Connect();
    // Opaque backgrounds of colours no decoded picture has exactly.
    auto region = [&](int index, int place, int r, int g, int b) {
        // The arguments go by position: index and place first, the background's red, green and
        // blue last.
        const Variant l[] = {Variant::FromLong(index), Variant::FromLong(place), Variant::FromText("MMMM"),
                             Variant::FromLong(1), Variant::FromLong(0), Variant::FromLong(0),
                             Variant::FromText("DejaVu Sans"), Variant::FromLong(24), Variant::FromLong(255),
                             Variant::FromLong(255), Variant::FromLong(255), Variant::FromLong(2),
                             Variant::FromLong(r), Variant::FromLong(g), Variant::FromLong(b)};
        Call("SetTextOutToRegion", std::vector<Variant>(std::begin(l), std::end(l)));
    };
    // 3, 250, 7 is 0x03FA07 and 9, 5, 251 is 0x0905FB, the colours searched for below.
    region(0, 1, 3, 250, 7);
    region(1, 9, 9, 5, 251);
    Call("EnableFullScreen", {Variant::FromLong(0)});
    ASSERT_TRUE(PictureInFullScreenCentre());
    ASSERT_EQ(control->Layout().fullScreenArea, (Box{0, 0, 1280, 720}));
    auto found = [&](uint32_t colour, int x0, int y0, int x1, int y1) {
        // Looked up on each call, as the window may have gone; then no pixel is found and the wait
        // goes on.
        platform::Window* shown = control->FullScreenWindow();
        if (!shown) return 0;
        platform::SurfaceAccess s = shown->LockSurface();
        if (!s.Surface()) return 0;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += (s.Pixel(x, y) & 0xFFFFFF) == colour;
        return n;
    };
    // All four pixels of the 2 x 2 corner must match, so the region starts exactly at 0, 0.
    EXPECT_TRUE(ServeUntil([&] { return found(0x03FA07, 0, 0, 2, 2) == 4; }, 5000))
        << "position 1 starts at the full-screen picture's corner";
    // The box searched is 190 x 40, 7600 pixels. The text covers part of the background and its
    // width depends on the font, so more than 500 matches are enough.
    EXPECT_TRUE(ServeUntil([&] { return found(0x0905FB, 1280 - 200, 720 - 40, 1280 - 10, 720) > 500; }, 5000))
        << "position 9 lies in the bottom-right corner";
    control->FullScreenWindow()->InjectKey(platform::key::kEscape, true);
    ASSERT_TRUE(ServeUntil([&] { return control->FullScreenWindow() == nullptr; }));
}

TEST_F(ControlInteractionStream, PageValuesBeyondThePictureAreBoundedBeforeTheyReachIt) {
    Connect();
    // Digital zoom rectangles are kept on the picture.
    const struct {
        int x, y, width, height;
        CDigitalPtzImpl::RectF zoom;
    } zooms[] = {
        {INT_MAX, INT_MAX, 100, 100, {604, 380, 100, 100}},
        {0, 0, 100, INT_MAX, {0, 0, 100, 480}},
        {700, 1, 352, 240, {352, 1, 352, 240}},
    };
    // A rectangle too far out keeps its size and moves: 704 - 100 = 604 and 480 - 100 = 380 in the
    // first row, 704 - 352 = 352 in the third, whose y of 1 already fits. A side longer than the
    // picture is cut, as the height to 480 in the second. INT_MAX would overflow an int if a width
    // were simply added to it.
    for (const auto& z : zooms) {
        EXPECT_EQ(CallLong("DigitalZoom", {Variant::FromLong(z.x), Variant::FromLong(z.y), Variant::FromLong(z.width),
                                           Variant::FromLong(z.height)}),
                  1);
        EXPECT_EQ(control->DigitalPtz().Zoom(), z.zoom) << z.x << "," << z.y << " " << z.width << "x" << z.height;
    }
    Call("DigitalZoom", {Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(704), Variant::FromLong(480)});

    // A text region of any font size is drawn without a warning from the text layout.
    static int warnings = 0;
    // GLib takes a log writer once per process, and this one stays for the tests that follow. It
    // is a plain function without captures, so it counts in a static, and it swallows the messages
    // it handles.
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField*, gsize, gpointer) {
            if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) ++warnings;
            return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    for (int size : {INT_MAX, INT_MIN, 24}) {
        const Variant l[] = {Variant::FromLong(0), Variant::FromLong(5), Variant::FromText("Gate"),
                             Variant::FromLong(1), Variant::FromLong(0), Variant::FromLong(0),
                             Variant::FromText("DejaVu Sans"), Variant::FromLong(size), Variant::FromLong(255),
                             Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(3), Variant::FromLong(0),
                             Variant::FromLong(0), Variant::FromLong(0)};
        Call("SetTextOutToRegion", std::vector<Variant>(std::begin(l), std::end(l)));
        const uint64_t drawn = Pictures();
        // A picture may already be in the making when the region is set; three more make sure that
        // some are drawn with it.
        ASSERT_TRUE(ServeUntil([&] { return Pictures() >= drawn + 3; })) << size;
        EXPECT_EQ(warnings, 0) << size;
    }
}

TEST_F(ControlInteractionStream, RoundsOfConnectAndAsynchronousDisconnectLeaveNothingBehind) {
    // What runs beside the disconnect worker: pictures drawn with text
    // regions, size changes queued for the window, digital PTZ moves by name.
    platform::Window& w = control->GetWindow();
    // The rounds share one control, so whatever a round leaves behind shows up in a later one.
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        Connect();
        Call("SetTextOutToRegion", {Variant::FromLong(round % 30), Variant::FromLong(1 + round % 9),
                                    Variant::FromText("Round"), Variant::FromLong(0), Variant::FromLong(0),
                                    Variant::FromLong(0), Variant::FromText("DejaVu Sans"), Variant::FromLong(14),
                                    Variant::FromLong(255), Variant::FromLong(255), Variant::FromLong(0),
                                    Variant::FromLong(1), Variant::FromLong(0), Variant::FromLong(0),
                                    Variant::FromLong(0)});
        Call("SetPTZActive", {Variant::FromLong(1)});
        Call("EnableMouseDigitalPTZ");
        Call("DigitalZoom", {Variant::FromLong(100), Variant::FromLong(100), Variant::FromLong(352),
                             Variant::FromLong(240)});
        EXPECT_EQ(CallLong("DigitalPTZMove", {Variant::FromText("PANLEFT"), Variant::FromLong(round),
                                               Variant::FromLong(-round)}),
                  1);
        const uint64_t drawn = Pictures();
        ASSERT_TRUE(ServeUntil([&] { return Pictures() >= drawn + 2; }));
        // The width alternates between 360 in odd rounds and 400 in even ones, so each round
        // really changes the size.
        w.SetSize(400 - round % 2 * 40, 316);
        ASSERT_EQ(CallLong("AsyncDisconnect", {Variant::FromLong(0)}), 1);
        for (int k = 0; k < 4; ++k) {
            // The result is not checked: the disconnect worker may or may not have ended the
            // stream by now, and both answers are fine.
            CallLong("DigitalPTZMove", {Variant::FromText(k % 2 ? "ZOOMIN" : "PANRIGHT"), Variant::FromLong(k + 1),
                                        Variant::FromLong(k)});
            control->ResolutionChanged(0, 704, 480);
            w.SetSize(400 - k % 2 * 40, 316);
            platform::PumpMessages();
        }
        // The count runs over all rounds, so a missing or a doubled event fails here.
        ASSERT_TRUE(ServeUntil([&] { return Count(kOnDisconnect) == size_t(round); }));
        // OnDisconnect may come before the worker has finished, and the next round must not
        // connect beside it.
        ASSERT_TRUE(ServeUntil([&] { return !control->DisconnectWorkerRuns(); }));
        // Handles size changes still queued, so that they can't reach the next round.
        platform::PumpMessages();
        EXPECT_EQ(control->GetNetworkStatus(), kIdle);
        for (const TextRegion& region : control->TextRegions()) EXPECT_TRUE(region.text.empty());
        EXPECT_FALSE(control->DigitalMouseOn()) << "mouse digital PTZ ends with the stream";
    }
    // Exactly one OnConnect for each of the 20 rounds.
    EXPECT_EQ(Count(kOnConnect), 20u);
}

}  // namespace
}  // namespace viewer
