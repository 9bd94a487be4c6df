// Mouse, wheel and keys over the picture: presses, drags, releases and the cursor.
#include "viewer/VidornaCtrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "viewer/ControlHooks.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;
namespace m = platform::msg;

// The regions have a claim on the mouse only while they are shown and being added or edited. The
// handlers below ask this before they try their own use of a press or move.
bool CVidornaCtrl::RegionsTakeMouse() const {
    return roiSet.IsShown(1) && (roiSet.IsAddMode(1) || roiSet.IsEditMode(1));
}

// Offers the message to the regions and tells whether they used it, so the caller can go on when
// they did not. The cursor they choose is kept for moves alone; the picture is redrawn either way.
bool CVidornaCtrl::RegionsTook(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    bool handled = false;
    int cursor = cursorIndex;
    roiSet.HandleMouseMessage(msg, wParam, lParam, cursor, handled);
    if (msg == m::kMouseMove) cursorIndex = cursor;
    RedrawLastFrame();
    return handled;
}

// Returns true when the message is used up here and false when the caller should go on with its
// own handling. Button, move and wheel messages are passed on to the methods below.
bool CVidornaCtrl::InteractionMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    const platform::Point p = platform::PointFromParam(lParam);
    const bool control = (wParam & platform::mk::kControl) != 0;
    switch (msg) {
        case m::kLButtonDown:
            leftButtonHeld = true;
            // Capture keeps moves and the release coming when a drag goes outside the window, so
            // the drag state can be cleared.
            window->SetCapture();
            // With control held the regions are not offered the press, but OnLeftButtonDown still
            // stops at its region branch and reports button 4.
            if (RegionsTakeMouse() && !control && RegionsTook(msg, wParam, lParam)) return true;
            OnLeftButtonDown(wParam, p.x, p.y);
            return true;
        case m::kLButtonUp: {
            window->ReleaseCapture();
            // Runs before the regions see the release, so the drag state is cleared whoever takes
            // it. The key-up event is sent only if the regions did not use the message.
            MouseUpProcedure(p.x, p.y);
            if (RegionsTakeMouse() && RegionsTook(msg, wParam, lParam)) return true;
            Fire(kOnMouseKeyUp, {Long(IdWord()), Long(1), Long(p.x), Long(p.y)});
            return true;
        }
        case m::kMButtonDown: case m::kMButtonUp: case m::kRButtonDown: {
            if (RegionsTakeMouse() && RegionsTook(msg, wParam, lParam)) return true;
            if (msg == m::kRButtonDown) {
                rightButtonHeld = true;
                // A press on the shown picture-in-picture belongs to its reset.
                if (digitalMouseOn && ptzKeysOn && pipFrameShown && Inside(layout.pipRect, p.x, p.y)) return true;
            }
            return false;  // the plain mouse events
        }
        case m::kRButtonUp:
            OnRightButtonUp(p.x, p.y);
            return true;
        case m::kMouseMove:
            OnMouseMove(wParam, p.x, p.y);
            return true;
        case m::kMouseWheel:
            OnWheel(platform::WheelDeltaFromParam(wParam), p.x, p.y);
            return true;
        case m::kMouseLeave:
            OnMouseLeave();
            return true;
        case m::kKeyDown:
            return OnKey(static_cast<int>(wParam & 0xFF), true);
        case m::kKeyUp:
            return OnKey(static_cast<int>(wParam & 0xFF), false);
        case m::kTimer:
            // Timer ticks are swallowed while a connection is being made or ended; otherwise the
            // tick is handled and still passed on.
            if (networkStatus == kConnecting || networkStatus == kDisconnecting) return true;
            OnTimer(wParam);
            return false;
        case message::kImageSaved:
            // The message packs two 16-bit numbers into wParam, low half first: 0x00020001 is
            // reported as 1, then 2.
            Fire(kOnSaveImage, {Long(static_cast<int32_t>(wParam & 0xFFFF)),
                                Long(static_cast<int32_t>((wParam >> 16) & 0xFFFF)),
                                Variant::FromText(snapshotState.name), Long(snapshotState.all)});
            return true;
        case message::kPipSize:
            // Zero wParam sends an empty rectangle in place of the thumbnail's.
            if (wParam) {
                const Rect& pip = layout.pipRect;
                conn->DigitalPTZPIPSize(pip.left, pip.top, pip.Width(), pip.Height());
            } else {
                conn->DigitalPTZPIPSize(0, 0, 0, 0);
            }
            return true;
        case message::kApplyZoom: {
            std::array<int, 5> zoom;
            {
                // The numbers are copied under the lock and applied after it is released, so
                // whoever writes pendingZoom is not kept waiting by the zoom work.
                std::lock_guard guard(pendingZoomLock);
                zoom = pendingZoom;
            }
            ApplyDigitalZoom(zoom[0], zoom[1], zoom[2], zoom[3], zoom[4]);
            return true;
        }
        case message::kFisheyeToDigital:
            FireFisheyeToDigitalViews(static_cast<int>(wParam));
            return true;
        default:
            return false;
    }
}

// The order of the branches settles who gets the press: regions, fisheye views, circle editing,
// camera, motion regions, then digital zoom. The reported button is 4 with control held and 1
// without.
void CVidornaCtrl::OnLeftButtonDown(uintptr_t flags, int x, int y) {
    const bool control = (flags & platform::mk::kControl) != 0;
    const Variant idArgument = Long(IdWord());
    const int button = control ? 4 : 1;
    if (RegionsTakeMouse()) {
        Fire(kOnMouseKeyDown, {idArgument, Long(button), Long(x), Long(y)});
        return;
    }
    // Start and last position are both set to the press, so the first move measures its distance
    // from here.
    dragStartX = dragX = x;
    dragStartY = dragY = y;
    // On this path a plain press sends no key-down event; FisheyePress sends fisheye events of its
    // own. With control held it is the other way round: the event goes out and no view is touched.
    if (fisheye.IsEnabled() && fisheye.IsWorkerRunning() && ptzKeysOn) {
        if (control)
            Fire(kOnMouseKeyDown, {idArgument, Long(4), Long(x), Long(y)});
        else
            FisheyePress(flags, x, y);
        return;
    }
    if (fisheye.IsEditing() && networkStatus == kConnected) {
        // A handle is tried before the inside of the circle, so a press that hits both changes the
        // radius. A press on neither leaves circleHandle at -1 and starts no drag.
        int handle = -1;
        if (fisheye.HandleAt(x, y, handle))
            circleHandle = handle;
        else if (fisheye.InCircle(x, y))
            circleHandle = 4;  // the centre moves
    } else if (Inside(layout.pictureRect, x, y) && (mousePtzOn || absPositionOn) && networkStatus == kConnected &&
               ptzKeysOn) {
        CameraPress(x, y);
    } else if (motion.RegionEditing() && networkStatus == kConnected) {
        MotionRegionPress(x, y);
    } else if (digitalMouseOn && ptzKeysOn) {
        DigitalPress(x, y);
    }
    Fire(kOnMouseKeyDown, {idArgument, Long(button), Long(x), Long(y)});
}

void CVidornaCtrl::FisheyePress(uintptr_t, int x, int y) {
    // The thumbnail shows the whole fisheye picture in the single-view
    // modes: a press there turns the focused view to that point of it.
    const Rect& pip = layout.pipRect;
    const int focused = fisheye.FocusedView();
    // The size tests also guard the divisions below against an empty thumbnail.
    if (fisheye.IsSingleDewarpMode() && focused >= 0 && Inside(pip, x, y) && pip.Width() > 0 && pip.Height() > 0) {
        // Scales from thumbnail to picture: in a thumbnail 320 wide starting at 20, with a picture
        // 1920 wide, x 180 gives 160 * 1920 / 320 = 960. The 64-bit product cannot overflow before
        // the division.
        const int px = static_cast<int>(int64_t(x - pip.left) * layout.pictureWidth / pip.Width());
        const int py = static_cast<int>(int64_t(y - pip.top) * layout.pictureHeight / pip.Height());
        conn->MoveViewTo(focused, px, py);
        Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        RedrawLastFrame();
        return;
    }
    const int view = fisheye.ViewAt(x, y);
    if (view < 0) return;
    // The first press on an unfocused view just focuses it. dragging is not set here, so moves
    // that follow do not steer; a second press is needed for that.
    if (!fisheye.IsFocused(view)) {
        fisheye.FocusAt(x, y);
        float px = 0, py = 0;
        int zoom = 0;
        fisheye.GetViewPosition(view, px, py, zoom, 0);
        Fire(kOnFisheyeFocus, {Long(IdWord()), Long(view), Long(fisheye.GetMode()), Variant::FromFloat(px),
                               Variant::FromFloat(py)});
        Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        RedrawLastFrame();
        return;
    }
    if (absPositionOn && fisheye.FocusedDewarpView()) {
        // Click-to-point: the focused view turns toward the point.
        int dx = 0, dy = 0;
        if (fisheye.PointToViewOffset(x, y, Area(layout.pictureRect), layout.pictureWidth, layout.pictureHeight, dx,
                                      dy))
            conn->MoveViewByWindowOffset(view, dx, dy);
        // Set even when no offset was found, so the release still reports the setting change.
        dragging = true;
        Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        RedrawLastFrame();
        return;
    }
    dragging = true;
    std::string_view name = "PANTILTSTOP";
    if (fisheye.PanoramaFocused()) {
        const FisheyeView& v = fisheye.View(view);
        // The outer quarters of a panorama pan and the middle half stops: in a view 800 wide the
        // first 200 pixels pan left, the last 200 pan right. The minimum of 1 keeps a zone in
        // views narrower than four pixels.
        const int zone = std::max(1, v.rect.Width() / 4);
        if (x < v.rect.left + zone) name = "PANLEFT";
        if (x >= v.rect.right - zone) name = "PANRIGHT";
    } else {
        const MouseDirection d = DirectionAt(x, y, layout.mousePtzCentre.x, layout.mousePtzCentre.y,
                                             layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
        name = FisheyeDirectionName(d.type);
        // One cursor per ten degrees: angle 275 selects cursor 27. ChooseCursor accepts 0 to 35 as
        // direction cursors.
        cursorIndex = d.angle / 10;
    }
    fisheye.Command(name, mouseSpeedPan, mouseSpeedTilt);
    Fire(kOnFisheyeSettingChange, {Long(IdWord())});
}

void CVidornaCtrl::CameraPress(int x, int y) {
    dragging = true;
    const Point& centre = layout.mousePtzCentre;
    // In this mode a press goes straight to a point, so OnMouseMove does not steer again while the
    // button is held. Plain mouse control steers by the direction from the centre and is renewed
    // with each handled move.
    if (quadDeviceMode == quadmode::kEptz)
        ptz.MoveToPoint(x, y, centre.x, centre.y, layout.pictureWidth, layout.pictureHeight,
                        layout.renderRect.Width(), layout.renderRect.Height());
    else if (mousePtzOn)
        ptz.MousePress(x, y, centre.x, centre.y, layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
    // Bit 16 marks the start of a movement; MouseUpProcedure posts the same message without adding
    // it.
    PostToWindow(message::kPtzMove, IdWord() | 0x10000);
}

// Finds how far region n is shifted on screen by the quad picture. False means the region must be
// skipped; true with zero offsets means it lies where its own coordinates say.
bool CVidornaCtrl::QuadShift(int n, int& dx, int& dy) const {
    dx = dy = 0;
    if (!IsQuadServer() && deviceType != devicetype::kAutoDetect) return true;
    if (quadDeviceMode == quadmode::kSingle) return true;
    if (quadDeviceMode != quadmode::kQuad) return false;  // no region belongs to a shown channel
    // Regions count from 1 and quadrants from 0, and the mask wraps the number: region 1 uses
    // quadrant 0, region 4 quadrant 3, region 5 quadrant 0 again.
    const Rect quarter = layout.QuadQuadrants()[(n - 1) & 3];
    dx = quarter.left;
    dy = quarter.top;
    return true;
}

// Tries the enabled regions in order and stops at the first hit, so where two overlap the lower
// number wins.
bool CVidornaCtrl::MotionRegionPress(int px, int py) {
    for (int n = 1; n <= motion.RegionCount(); ++n) {
        const MotionRegion& region = motion.Region(n);
        int dx = 0, dy = 0;
        if (!region.enable || !QuadShift(n, dx, dy)) continue;
        // The region's boxes do not include the quadrant offset, so it is taken off the pointer
        // instead of added to every box.
        const int x = px - dx, y = py - dy;
        // Tested before the band, so a press lying in both switches the region off instead of
        // dragging it.
        if (region.topRightBox.Contains(x, y)) {
            motion.SetMotionRegionEnable(n, 0);
            Fire(kOnMDSettingChange, {Long(IdWord()), Long(n)});
            return true;
        }
        if (region.topBand.Contains(x, y)) {
            // OnMouseMove moves the whole region for kind 3 and pulls its bottom right corner for
            // kind 5. Both need dragRegion set as well.
            dragKind = 3;
            dragRegion = n;
            Fire(kOnMotionFocus, {Long(IdWord()), Long(n)});
            return true;
        }
        if (region.bottomRightBox.Contains(x, y)) {
            dragKind = 5;
            dragRegion = n;
            return true;
        }
    }
    return false;
}

void CVidornaCtrl::DigitalPress(int x, int y) {
    const bool pipShown = pipFrameShown && Inside(layout.pipRect, x, y);
    if (!pipShown) {
        // dragKind stays 0 here, which is how OnMouseMove knows to track a selection and
        // MouseUpProcedure to end one.
        digitalPtz.BeginSelection(x, y);
        return;
    }
    const AreaRect frame = digitalPtz.PipFrame();
    if (frame.Contains(x, y)) {
        // The same kind as a region move, but dragRegion stays 0, and that is what sends the drag
        // to the thumbnail branch of OnMouseMove.
        dragKind = 3;
        return;
    }
    // Elsewhere in the thumbnail: the zoom centres on that point of the picture.
    digitalPtz.MoveByName("PANTILTSTOP", 0, 0);
    const Rect& pip = layout.pipRect;
    if (pip.Width() <= 0 || pip.Height() <= 0) return;
    const CDigitalPtzImpl::RectF zoom = digitalPtz.Zoom();
    const float px = float(x - pip.left) * float(layout.pictureWidth) / float(pip.Width());
    const float py = float(y - pip.top) * float(layout.pictureHeight) / float(pip.Height());
    CDigitalPtzImpl::RectF moved = zoom;
    // Half the zoom's size is taken off to centre it, then it is held inside the picture. With a
    // picture 1920 wide and a zoom 960 wide, a point at 1440 gives 960, and one at 1800 gives
    // 1320, cut back to 960. The inner max keeps the upper limit from dropping below 0, which
    // std::clamp does not allow.
    moved.x = std::clamp(px - zoom.w / 2, 0.0f, std::max(0.0f, float(layout.pictureWidth) - zoom.w));
    moved.y = std::clamp(py - zoom.h / 2, 0.0f, std::max(0.0f, float(layout.pictureHeight) - zoom.h));
    digitalPtz.SetZoom(moved);
    ApplyDigitalZoom(int(moved.x), int(moved.y), int(moved.w), int(moved.h), 1);
    digitalPtz.UpdatePipFrame();
}

// Whatever the last press started decides what a move does, through dragging, circleHandle,
// dragKind and dragRegion. MouseUpProcedure clears them all, so they must not outlive a release.
void CVidornaCtrl::OnMouseMove(uintptr_t flags, int x, int y) {
    if (!mouseTracking) {
        // The first move after entering only asks to hear of the leaving.
        mouseTracking = true;
        window->TrackMouseLeave();
        return;
    }
    if (RegionsTakeMouse()) {
        RegionsTook(m::kMouseMove, flags, platform::MakePointParam(x, y));
    } else if (dragging && fisheye.IsEnabled() && fisheye.IsWorkerRunning()) {
        // A panorama keeps the pan chosen at the press, and click-to-point has already made its
        // turn, so neither is steered again here.
        if (!fisheye.PanoramaFocused() && !absPositionOn) {
            const MouseDirection d = DirectionAt(x, y, layout.mousePtzCentre.x, layout.mousePtzCentre.y,
                                                 layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
            fisheye.Command(FisheyeDirectionName(d.type), mouseSpeedPan, mouseSpeedTilt);
        }
    } else if (circleHandle >= 0 && fisheye.IsEditing()) {
        if (circleHandle == 4) {
            if (fisheye.InPicture(x, y)) fisheye.SetScreenCentre(x, y);
        } else {
            int cx = 0, cy = 0;
            fisheye.GetScreenCentre(cx, cy);
            // The new radius is the pointer's distance from the centre: with centre 300, 200 and
            // pointer 330, 240 it is 50. A radius out of range is dropped and the circle stays as
            // it was.
            const int r = static_cast<int>(std::lround(std::hypot(double(x - cx), double(y - cy))));
            if (fisheye.RadiusInRange(r, circleHandle)) fisheye.SetScreenRadius(r);
        }
        RedrawLastFrame();
    } else if (Inside(layout.pictureRect, x, y) && mousePtzOn && ptzKeysOn) {
        const Point& centre = layout.mousePtzCentre;
        const MouseDirection d =
            DirectionAt(x, y, centre.x, centre.y, layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
        cursorIndex = d.angle / 10;
        if (dragging && quadDeviceMode != quadmode::kEptz)
            ptz.MousePress(x, y, centre.x, centre.y, layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
    } else if (dragKind != 0 && dragRegion != 0) {
        // A motion region follows the pointer inside the video area.
        const MotionRegion& region = motion.Region(dragRegion);
        const AreaRect bounds = Area(layout.videoArea);
        // The distance since the last handled move, not since the press, because dragX and dragY
        // are renewed at the end of this method.
        const int dx = x - dragX, dy = y - dragY;
        AreaRect r = region.editRect;
        if (dragKind == 3) {
            // The shift is limited rather than the edges, so the region keeps its size. With
            // bounds 0 to 640 and a region from 500 to 600, a move of 80 is cut to 40 and the
            // region ends at 540 to 640.
            const int mx = std::clamp(dx, bounds.left - r.left, bounds.right - r.right);
            const int my = std::clamp(dy, bounds.top - r.top, bounds.bottom - r.bottom);
            r = {r.left + mx, r.top + my, r.right + mx, r.bottom + my};
        } else {
            // A region cannot shrink below 8 pixels either way: with left 100 and right 120, a
            // pull of -30 would give 90 and is held at 108.
            r.right = std::clamp(r.right + dx, r.left + 8, bounds.right);
            r.bottom = std::clamp(r.bottom + dy, r.top + 8, bounds.bottom);
        }
        motion.EditedByMouse(dragRegion, r);
        RedrawLastFrame();
    } else if (digitalMouseOn && ptzKeysOn && dragKind == 3) {
        // The thumbnail's frame follows the pointer: the zoom moves by the
        // same share of the picture.
        const Rect& pip = layout.pipRect;
        if (pip.Width() > 0 && pip.Height() > 0) {
            CDigitalPtzImpl::RectF zoom = digitalPtz.Zoom();
            const float W = float(layout.pictureWidth), H = float(layout.pictureHeight);
            // Ten pixels across a thumbnail 320 wide move the zoom 60 pixels in a picture 1920
            // wide, stopping at the picture's edge.
            zoom.x = std::clamp(zoom.x + float(x - dragX) * W / float(pip.Width()), 0.0f, std::max(0.0f, W - zoom.w));
            zoom.y = std::clamp(zoom.y + float(y - dragY) * H / float(pip.Height()), 0.0f, std::max(0.0f, H - zoom.h));
            digitalPtz.SetZoom(zoom);
            ApplyDigitalZoom(int(zoom.x), int(zoom.y), int(zoom.w), int(zoom.h), 1);
            digitalPtz.UpdatePipFrame();
        }
    } else if (digitalMouseOn && ptzKeysOn && dragKind == 0) {
        digitalLayout.dragMoved = true;
        digitalPtz.TrackSelection(x, y, window.get());
    }
    // Has to follow the branches above, which still need the previous position. OnMouseLeave also
    // uses it as the place of a release.
    dragX = x;
    dragY = y;
    if (leftButtonHeld) Fire(kOnMouseKeyMove, {Long(IdWord()), Long(x), Long(y)});
    ChooseCursor();
}

// Ends whatever the left button started. OnMouseLeave calls it too, with the last known position,
// so it must cope with a button that is still down.
void CVidornaCtrl::MouseUpProcedure(int x, int y) {
    if (fisheye.IsEnabled() && fisheye.IsWorkerRunning() && ptzKeysOn) {
        fisheye.Command("PANTILTSTOP", 0, 0);
        if (dragging) {
            Fire(kOnFisheyeSettingChange, {Long(IdWord())});
            if (absPositionOn && fisheye.FocusedDewarpView())
                std::this_thread::sleep_for(std::chrono::milliseconds(350));
        }
    } else if (fisheye.IsEditing()) {
        if (circleHandle >= 0) Fire(kOnFisheyeSettingChange, {Long(IdWord())});
    } else if ((mousePtzOn || absPositionOn) && dragging && ptzKeysOn) {
        // Holds the calling thread for 350 milliseconds before the stop, so even a quick click
        // moves the camera for about that long.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ptz.StopLastCommand();
        PostToWindow(message::kPtzMove, IdWord());
    } else if (digitalMouseOn && ptzKeysOn) {
        // A drag of the thumbnail's frame was never a selection, so there is none to end.
        if (dragKind != 3) digitalPtz.EndSelection(x, y);
    }
    dragKind = dragRegion = 0;
    // -1 stands for no handle, since 0 is a valid one to OnMouseMove.
    circleHandle = -1;
    dragging = leftButtonHeld = false;
    digitalLayout.dragMoved = false;
    if (layout.laidOut && (!pictureRunning || playState == 3)) PaintIdle(false);
    RedrawLastFrame();
}

void CVidornaCtrl::OnRightButtonUp(int x, int y) {
    // Releasing the right button on the shown thumbnail drops the digital zoom and sends no key-up
    // event. Elsewhere the release goes to the regions first and is then reported as button 3.
    if (digitalMouseOn && ptzKeysOn && pipFrameShown && Inside(layout.pipRect, x, y) && !emptyPicture) {
        digitalPtz.MoveByName("PANTILTSTOP", 0, 0);
        pipFrameShown = false;
        const bool wasDigitalPanorama = fisheyeAsDigital && (fisheye.GetMode() == 1 || fisheye.IsDoublePanoramaMode());
        digitalPtz.ResetDigitalZoom();
        conn->EnableDigitalPTZMode(0);
        PostToWindow(message::kPtzMove, IdWord());
        rightButtonHeld = false;
        // A panorama that was being zoomed digitally goes back to its fisheye views once the zoom
        // is gone.
        if (wasDigitalPanorama) SwitchFisheyeDigital(false);
        RedrawLastFrame();
        return;
    }
    if (RegionsTakeMouse()) {
        if (RegionsTook(m::kRButtonUp, 0, platform::MakePointParam(x, y))) return;
    }
    Fire(kOnMouseKeyUp, {Long(IdWord()), Long(3), Long(x), Long(y)});
    rightButtonHeld = false;
}

// Between the fisheye views and a digital zoom of the dewarped panorama.
void CVidornaCtrl::SwitchFisheyeDigital(bool digital) {
    FireFisheyeToDigitalViews(digital ? 1 : 0);
    if (digital) {
        DisableMouseFisheyePTZ();
        EnableMouseDigitalPTZ();
        fisheyeAsDigital = true;
    } else {
        DisableMouseDigitalPTZ();
        // Must be cleared before the next call, because EnableMouseFisheyePTZ starts the worker
        // only when this flag is off.
        fisheyeAsDigital = false;
        EnableMouseFisheyePTZ();
    }
}

void CVidornaCtrl::OnWheel(int delta, int x, int y) {
    // As with moves, the first notch after entering just starts tracking and does not zoom.
    if (!mouseTracking) {
        mouseTracking = true;
        window->TrackMouseLeave();
        return;
    }
    if (delta == 0) return;
    const bool zoomIn = delta > 0;
    if (fisheye.IsEnabled() && (fisheye.IsWorkerRunning() || fisheyeAsDigital) && ptzKeysOn && !emptyPicture) {
        const int mode = fisheye.GetMode();
        const bool panorama = mode == 1 || mode == 4 || mode == 7;
        // In a panorama the first notch in only changes to digital zoom; the next one takes the
        // first step. Notches out step back until nothing is zoomed, and one more returns to the
        // fisheye views.
        if (panorama && !digitalPtz.IsZoomed() && zoomIn && !fisheyeAsDigital) {
            SwitchFisheyeDigital(true);
        } else if (panorama && !digitalPtz.IsZoomed() && !zoomIn && fisheyeAsDigital) {
            SwitchFisheyeDigital(false);
        } else if (digitalPtz.IsZoomed() || fisheyeAsDigital) {
            digitalPtz.ZoomStep(ptzSpeedZoom, zoomIn ? 1 : -1);
        } else {
            // The running movement is stopped and the view under the pointer focused before the
            // zoom, so the wheel acts where the pointer is.
            fisheye.Command("PANTILTSTOP", 0, 0);
            fisheye.FocusAt(x, y);
            fisheye.WheelZoom(ptzSpeedZoom, delta);
            Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        }
        RedrawLastFrame();
        return;
    }
    if (!digitalMouseOn) {
        if ((mousePtzOn || absPositionOn) && ptzKeysOn) ptz.WheelNotch(delta);
        return;
    }
    if (!emptyPicture) digitalPtz.ZoomStep(ptzSpeedZoom, zoomIn ? 1 : -1);
}

void CVidornaCtrl::OnMouseLeave() {
    mouseTracking = false;
    // Leaving counts as a release of the button held, so no drag is left hanging. The left button
    // is looked at first; a right release is handled as if at 0, 0.
    if (leftButtonHeld) {
        MouseUpProcedure(dragX, dragY);
    } else if (RegionsTakeMouse()) {
        RegionsTook(m::kMouseLeave, 0, 0);
    } else if (rightButtonHeld) {
        OnRightButtonUp(0, 0);
    }
}

// True means the key was used up. Keys other than the four arrows and the two page keys are
// refused at once, whatever the mode.
bool CVidornaCtrl::OnKey(int keyCode, bool down) {
    namespace k = platform::key;
    const bool ptzKey = keyCode == k::kPageUp || keyCode == k::kPageDown || keyCode == k::kLeft ||
                        keyCode == k::kUp || keyCode == k::kRight || keyCode == k::kDown;
    if (!ptzKey) return false;
    if (fisheye.IsEnabled() && (fisheye.IsWorkerRunning() || fisheyeAsDigital) && ptzKeysOn) {
        // Still counts as used when there is no picture or focused view to steer, so the key does
        // not reach another handler.
        if (!conn->IsOpen() || emptyPicture || fisheye.FocusedView() < 0) return true;
        // The release of any of the six keys stops both turning and zooming, as it is not checked
        // which one was running.
        if (!down) {
            FisheyeMove("PANTILTSTOP", 0, 0);
            FisheyeZoom("ZOOMSTOP", 0, 0);
        } else if (keyCode == k::kPageUp) {
            FisheyeZoom("ZOOMIN", ptzSpeedZoom, 0);
        } else if (keyCode == k::kPageDown) {
            FisheyeZoom("ZOOMOUT", ptzSpeedZoom, 0);
        } else {
            const char* name = keyCode == k::kLeft ? "PANLEFT"
                               : keyCode == k::kUp ? "TILTUP"
                               : keyCode == k::kRight ? "PANRIGHT"
                                                      : "TILTDOWN";
            FisheyeMove(name, ptzSpeedPan, ptzSpeedTilt);
        }
        RedrawLastFrame();
        return true;
    }
    if (digitalMouseOn && pipSettingOn && ptzKeysOn) {
        // Digital zoom moves one step per key-down, so a release has nothing to stop and is just
        // swallowed.
        if (down && !emptyPicture) digitalPtz.KeyStep(keyCode, ptzSpeedPan, ptzSpeedTilt, ptzSpeedZoom);
        return true;
    }
    if (mousePtzOn && ptzKeysOn) {
        if (down)
            ptz.KeyPress(keyCode);
        else
            ptz.KeyRelease(keyCode);
        return true;
    }
    return false;
}

// Turns cursorIndex into the cursor shown, and does nothing unless connected. Each use accepts its
// own range of numbers, so an index left by another use ends as the arrow.
void CVidornaCtrl::ChooseCursor() {
    if (networkStatus != kConnected) return;
    const bool dewarpFocused = fisheye.IsWorkerRunning() && fisheye.FocusedDewarpView();
    if ((mousePtzOn || dewarpFocused) && quadDeviceMode != quadmode::kEptz && cursorIndex >= 0 && cursorIndex < 36 &&
        ptzKeysOn) {
        shownCursor = cursorIndex;
        return;
    }
    const bool fisheyePanorama =
        fisheye.IsWorkerRunning() && ptzKeysOn && (fisheye.IsDoublePanoramaMode() || fisheye.PanoramaFocused());
    if (!fisheyePanorama) {
        // 37 to 39 are the cursors accepted while the fisheye circle is edited.
        if (fisheye.IsEditing() && ptzKeysOn && cursorIndex >= 37 && cursorIndex <= 39) {
            shownCursor = cursorIndex;
            return;
        }
        if (!RegionsTakeMouse()) {
            shownCursor = kArrowCursor;
            return;
        }
    }
    // Reached for regions and fisheye panoramas, which may use any cursor from 0 to 47.
    shownCursor = cursorIndex >= 0 && cursorIndex < 48 ? cursorIndex : kArrowCursor;
}

}  // namespace viewer
