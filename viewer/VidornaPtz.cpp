// Camera PTZ and digital PTZ members, and the digital zoom they apply.
#include "viewer/VidornaCtrl.h"

#include <algorithm>

#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;

// Applies digital zoom and passes camera and digital PTZ commands from the page to the objects
// that carry them out. A zoom asked for on another thread is parked under pendingZoomLock and
// posted, because the layout belongs to the window thread; there it updates the layout and, if
// open, the player. Page rectangles set through DigitalZoom take a direct route, which updates
// player, digitalPtz and layout together. Mouse PTZ and mouse digital PTZ exclude each other, so
// enabling one switches the other off.
void CVidornaCtrl::ApplyDigitalZoom(int x, int y, int width, int height, int on) {
    if (!IsOwnerThread()) {
        // From the digital PTZ's move worker: the layout is the window
        // thread's, which applies the newest rectangle.
        {
            std::lock_guard guard(pendingZoomLock);
            pendingZoom = {x, y, width, height, on};
        }
        window->Post(message::kApplyZoom, 0, 0);
        return;
    }
    // No side goes below 32: a request for 20 by 100 is applied as 32 by 100. The test for the
    // whole picture comes after this and looks at the size alone.
    width = std::max(width, 32);
    height = std::max(height, 32);
    const bool whole = width == layout.pictureWidth && height == layout.pictureHeight;
    zoomApplied = !whole;
    ChangeLayout([&] { layout.SetZoom({float(x), float(y), float(width), float(height)}); });
    // The digital zoom report of a panorama: the page learns that the
    // picture it sees is now a digital zoom (or whole again).
    const int mode = fisheye.GetMode();
    if (fisheye.IsEnabled() && (fisheye.IsWorkerRunning() || fisheyeAsDigital) && ptzKeysOn && !emptyPicture &&
        (mode == 1 || mode == 4 || mode == 7) && !digitalPtz.IsZoomed()) {
        if (IsOwnerThread())
            FireFisheyeToDigitalViews(whole ? 0 : 1);
        else
            window->Post(message::kFisheyeToDigital, whole ? 0 : 1, 0);
    }
    // The layout keeps the zoom even when the connection is closed; only the player's part is
    // skipped.
    if (!conn->IsOpen()) return;
    conn->EnableDigitalPTZMode(on);
    conn->DigitalPTZTo(x, y, width, height);
    if (ptzDiagnosticsShown) lastDigitalZoom = {x, y, width, height};
    // In playState 3 no new frame is due, so the last one is shown again to make the new zoom
    // visible.
    if (playState == 3) conn->ShowLastFrame(true);
}

// ---- camera PTZ ----

void CVidornaCtrl::PTZMove(const std::string& command, int32_t speed, int32_t param2) {
    ptz.PTZMove(command, speed, param2);
}
void CVidornaCtrl::PTZZoom(const std::string& command, int32_t speed, int32_t param2) {
    ptz.PTZZoom(command, speed, param2);
}
void CVidornaCtrl::PTZFocus(const std::string& command, int32_t, int32_t) { ptz.PTZFocus(command); }
void CVidornaCtrl::PTZIris(const std::string& command, int32_t, int32_t) { ptz.PTZIris(command); }
bool CVidornaCtrl::PTZPreset(const std::string& command, int32_t presetIndex, int32_t) {
    return ptz.PTZPreset(command, presetIndex);
}

// The speeds are kept in the control as well as handed to ptz, so a later change has to go through
// here to keep the two alike.
void CVidornaCtrl::SetPTZSpeed(int32_t pan, int32_t tilt, int32_t zoom) {
    ptzSpeedPan = pan;
    ptzSpeedTilt = tilt;
    ptzSpeedZoom = zoom;
    ptz.SetPTZSpeed(pan, tilt, zoom);
}

int32_t CVidornaCtrl::EnableMousePTZ() {
    // The worker gets callbacks instead of values, so it sees later changes of the switch and the
    // quad mode. It may start before mousePtzOn is set below and then simply reads false.
    ptz.StartMouseWorker([this] { return mousePtzOn.load(); }, [this] { return quadDeviceMode == quadmode::kEptz; });
    motion.EnableMotionSetting(false);
    // Digital PTZ is ended first because that resets the zoom; the video area is laid out
    // afterwards, with the camera mode already on.
    if (digitalMouseOn) DisableMouseDigitalPTZ();
    mousePtzOn = true;
    LayVideoArea();
    return 1;
}

int32_t CVidornaCtrl::EnableAbsPosition() {
    const long allowed = fisheye.EnableAbsPosition();
    // Set on success and not cleared on refusal, so an earlier permission outlasts a later call
    // that returns 0.
    if (allowed) absPositionOn = true;
    return static_cast<int32_t>(allowed);
}

// ---- digital PTZ ----

void CVidornaCtrl::EnableMouseDigitalPTZ() {
    // The other uses of the mouse are switched off before digital PTZ starts, so a drag has a
    // single meaning.
    motion.EnableMotionSetting(false);
    mousePtzOn = false;
    digitalMouseOn = true;
    digitalPtz.StartDigitalPtz();
    fisheyeAsDigital = false;
}

void CVidornaCtrl::DisableMouseDigitalPTZ() {
    digitalMouseOn = false;
    // The reset applies the whole picture, which also ends the player's
    // digital PTZ mode.
    digitalPtz.ResetDigitalZoom();
    digitalPtz.StopDigitalPtz();
    pipFrameShown = false;
    zoomApplied = false;
}

int32_t CVidornaCtrl::DigitalPTZMove(const std::string& command, int32_t param1, int32_t param2) {
    // Names of 32 characters or more are refused, so 31 is the longest that passes. An empty
    // picture has nothing to zoom and also gives 0.
    if (command.size() >= 32 || emptyPicture) return 0;
    return digitalPtz.MoveByName(command, param1, param2);  // 0 while digital PTZ is blocked
}

// Zoom commands share the path of the move commands; the name alone tells them apart.
int32_t CVidornaCtrl::DigitalPTZZoom(const std::string& command, int32_t param1, int32_t param2) {
    return DigitalPTZMove(command, param1, param2);
}

int32_t CVidornaCtrl::DigitalZoom(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!conn->IsOpen() || x < 0 || y < 0 || width < 0 || height < 0) return 0;
    // One side smaller than the picture is enough to count as a zoom. For a 640 by 480 picture,
    // the request 500, 400, 320, 600 becomes width 320, height 480, x 320 and y 0.
    if (width < layout.pictureWidth || height < layout.pictureHeight) {
        // The player crops with these: a page's rectangle is kept on the picture.
        width = std::min(width, layout.pictureWidth);
        height = std::min(height, layout.pictureHeight);
        // The size is limited first, so the subtraction cannot go below 0 and the corner stays on
        // the picture.
        x = std::min(x, layout.pictureWidth - width);
        y = std::min(y, layout.pictureHeight - height);
        conn->EnableDigitalPTZMode(1);
        conn->DigitalPTZTo(x, y, width, height);
        const CDigitalPtzImpl::RectF zoom{float(x), float(y), float(width), float(height)};
        // digitalPtz and the layout get the same rectangle as the player; if one were missed, the
        // next mouse move would start from an old zoom.
        digitalPtz.SetZoom(zoom);
        ChangeLayout([&] { layout.SetZoom({zoom.x, zoom.y, zoom.w, zoom.h}); });
        zoomApplied = true;
        if (playState == 3) conn->ShowLastFrame(true);
    } else {
        // A request that covers the picture on both sides ends the zoom: x and y are ignored and
        // the whole picture is set.
        conn->EnableDigitalPTZMode(0);
        const CDigitalPtzImpl::RectF whole{0, 0, float(layout.pictureWidth), float(layout.pictureHeight)};
        digitalPtz.SetZoom(whole);
        ChangeLayout([&] { layout.SetZoom({0, 0, whole.w, whole.h}); });
        zoomApplied = false;
    }
    return 1;
}

void CVidornaCtrl::SetPIPSetting(int32_t enable, int32_t) { pipSettingOn = enable != 0; }

}  // namespace viewer
