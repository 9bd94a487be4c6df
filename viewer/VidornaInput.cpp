// What a person does with the control's picture: camera PTZ by name, keys
// and mouse, digital PTZ, fisheye views, motion regions, the region editor,
// snapshots and the full-screen window. The components live in
// viewer/interaction; this file joins them to the control's properties,
// window procedure and drawing.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/Monitors.h"
#include "viewer/ConnectionAdapters.h"
#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;
namespace m = platform::msg;

namespace {

Variant Long(int value) { return Variant::FromLong(value); }
AreaRect Area(const Rect& r) { return {r.left, r.top, r.right, r.bottom}; }
AreaRect Area(const Box& b) { return {b.x, b.y, b.x + b.width, b.y + b.height}; }
bool Inside(const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

constexpr int kArrowCursor = 36;

// The fisheye command that steers toward a direction type of the mouse.
std::string_view FisheyeDirectionName(int type) {
    switch (type) {
        case direction::kUpLeft: return "MOVEUPLEFT";
        case direction::kUp: return "TILTUP";
        case direction::kUpRight: return "MOVEUPRIGHT";
        case direction::kLeft: return "PANLEFT";
        case direction::kRight: return "PANRIGHT";
        case direction::kDownLeft: return "MOVEDOWNLEFT";
        case direction::kDown: return "TILTDOWN";
        case direction::kDownRight: return "MOVEDOWNRIGHT";
        default: return "PANTILTSTOP";
    }
}


}  // namespace

void CVidornaCtrl::RedrawLastFrame() {
    if (conn->IsOpen()) conn->ShowLastFrame(true);
}

// ---- layout ----

void CVidornaCtrl::UpdateInteractionLayout() {
    const AreaRect picture = Area(layout.pictureRect);
    roiSet.SetDrawingSize(layout.clientWidth, layout.clientHeight);
    roiSet.SetDisplayArea(picture);
    digitalPtz.ChangeLayout([&] {
        digitalLayout.videoArea = Area(layout.videoArea);
        digitalLayout.thumbnail = Area(layout.pipRect);
        digitalLayout.fullScreenRect = Area(layout.fullScreenArea);
        digitalLayout.stretchToFit = layout.stretchToFit;
        digitalLayout.fullScreen = fullScreenOn != 0;
    });
    motionLayout.videoArea = Area(layout.videoArea);
    motionLayout.stretchToFit = layout.stretchToFit;
    motionLayout.fullScreenShown = fullScreenOn != 0;
    motionLayout.fullScreenVideo = Area(layout.fullScreenArea);
    if (networkStatus != kDisconnecting) motion.Relayout();
    const Rect& band = layout.renderRect;
    fisheye.SetAreaRect(band.left, band.top, band.right, band.bottom);
    fisheye.SetPictureRect(picture.left, picture.top, picture.right, picture.bottom);
    if (fisheye.IsEnabled()) {
        fisheye.LayoutViews(fisheye.GetMode());
        fisheye.LayoutDefaultViews(fisheye.GetMode(), picture.left, picture.top, picture.right, picture.bottom);
    }
    if (layout.pictureWidth > 10 && layout.pictureHeight > 10) digitalPtz.UpdatePipFrame();
}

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
    if (!conn->IsOpen()) return;
    conn->EnableDigitalPTZMode(on);
    conn->DigitalPTZTo(x, y, width, height);
    if (ptzDiagnosticsShown) lastDigitalZoom = {x, y, width, height};
    if (playState == 3) conn->ShowLastFrame(true);
}

void CVidornaCtrl::FireFisheyeToDigitalViews(int isDigital) {
    const int mode = fisheye.GetMode();
    const int views = (mode == 4 || mode == 7) ? 2 : 1;
    for (int view = 0; view < views; ++view)
        Fire(kOnFisheyeToDigital, {Long(IdWord()), Long(view), Long(fisheye.GetKind(view)), Long(isDigital)});
}

// ---- motion regions ----

int32_t CVidornaCtrl::StartMDSetup() {
    const long started = motion.StartMDSetup(networkStatus == kConnected && conn->IsOpen(), mediaType);
    if (started == 1) {
        // Region setup owns the mouse and the whole picture: digital zoom
        // and every other mouse mode end.
        conn->EnableDigitalPTZMode(0);
        const CDigitalPtzImpl::RectF whole{0, 0, float(layout.pictureWidth), float(layout.pictureHeight)};
        digitalPtz.SetZoom(whole);
        ChangeLayout([&] { layout.SetZoom({0, 0, whole.w, whole.h}); });
        zoomApplied = false;
        if (digitalMouseOn) DisableMouseDigitalPTZ();
        absPositionOn = false;
        mousePtzOn = false;
    }
    return static_cast<int32_t>(started);
}

void CVidornaCtrl::StopMDSetup() { motion.StopMDSetup(); }
int32_t CVidornaCtrl::EnableMotionDetection() { return static_cast<int32_t>(motion.EnableMotionDetection()); }
void CVidornaCtrl::DisableMotionDetection() { motion.DisableMotionDetection(); }
uint32_t CVidornaCtrl::EnableMotionSetting(uint32_t enable) {
    return static_cast<uint32_t>(motion.EnableMotionSetting(enable != 0));
}

void CVidornaCtrl::SetMotionSetting(int32_t number, int32_t startX, int32_t startY, int32_t endX, int32_t endY,
                                    int32_t, int32_t, int32_t enable) {
    motion.SetMotionSetting(number, startX, startY, endX, endY, enable);
}

void CVidornaCtrl::SetMotionRegionEnable(int32_t number, uint32_t enable) {
    motion.SetMotionRegionEnable(number, static_cast<int>(enable));
}

void CVidornaCtrl::GetMotionSetting() {
    motion.GetMotionSetting([this](int n, int x, int y, int w, int h) {
        Fire(kOnMDSettingEx, {Long(IdWord()), Long(n), Long(x), Long(y), Long(w), Long(h)});
    });
}

void CVidornaCtrl::Motion(uint32_t regionBits, int pir) {
    const bool disconnecting = networkStatus == kDisconnecting;
    if (disconnecting) return;
    for (const MotionNotice& notice : motion.OnMotion(IdWord(), regionBits, pir, pirEventsOn, disconnecting))
        PostToWindow(m::kUser + notice.message, notice.word);
    pirActive = pirEventsOn && motion.PirActive();
}

// ---- snapshots ----

void CVidornaCtrl::SnapShot(int32_t format, const std::string& folder, const std::string& osdText,
                            int32_t osdDateTime, int32_t all) {
    const SnapshotIdentity who{id, productName, sourceId, sourceDeviceId, showLocalTime, daylightSaving};
    TakeSnapshot(format, folder, osdText, osdDateTime, all, who, PicturesFolder(), *hooks, snapshotState);
}

void CVidornaCtrl::OnTimer(uintptr_t timerId) {
    if (timerId != kSnapshotIconTimer || !snapshotIconOn) return;
    if (SteadyMs() - snapshotTick < kSnapshotIconMs) return;
    snapshotIconOn = false;
    window->KillTimer(kSnapshotIconTimer);
    if (layout.laidOut && !pictureRunning) PaintIdle(false);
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

void CVidornaCtrl::SetPTZSpeed(int32_t pan, int32_t tilt, int32_t zoom) {
    ptzSpeedPan = pan;
    ptzSpeedTilt = tilt;
    ptzSpeedZoom = zoom;
    ptz.SetPTZSpeed(pan, tilt, zoom);
}

int32_t CVidornaCtrl::EnableMousePTZ() {
    ptz.StartMouseWorker([this] { return mousePtzOn.load(); }, [this] { return quadDeviceMode == quadmode::kEptz; });
    motion.EnableMotionSetting(false);
    if (digitalMouseOn) DisableMouseDigitalPTZ();
    mousePtzOn = true;
    LayVideoArea();
    return 1;
}

int32_t CVidornaCtrl::EnableAbsPosition() {
    const long allowed = fisheye.EnableAbsPosition();
    if (allowed) absPositionOn = true;
    return static_cast<int32_t>(allowed);
}

// ---- digital PTZ ----

void CVidornaCtrl::EnableMouseDigitalPTZ() {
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
    if (command.size() >= 32 || emptyPicture) return 0;
    return digitalPtz.MoveByName(command, param1, param2);  // 0 while digital PTZ is blocked
}

int32_t CVidornaCtrl::DigitalPTZZoom(const std::string& command, int32_t param1, int32_t param2) {
    return DigitalPTZMove(command, param1, param2);
}

int32_t CVidornaCtrl::DigitalZoom(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (!conn->IsOpen() || x < 0 || y < 0 || width < 0 || height < 0) return 0;
    if (width < layout.pictureWidth || height < layout.pictureHeight) {
        // The player crops with these: a page's rectangle is kept on the picture.
        width = std::min(width, layout.pictureWidth);
        height = std::min(height, layout.pictureHeight);
        x = std::min(x, layout.pictureWidth - width);
        y = std::min(y, layout.pictureHeight - height);
        conn->EnableDigitalPTZMode(1);
        conn->DigitalPTZTo(x, y, width, height);
        const CDigitalPtzImpl::RectF zoom{float(x), float(y), float(width), float(height)};
        digitalPtz.SetZoom(zoom);
        ChangeLayout([&] { layout.SetZoom({zoom.x, zoom.y, zoom.w, zoom.h}); });
        zoomApplied = true;
        if (playState == 3) conn->ShowLastFrame(true);
    } else {
        conn->EnableDigitalPTZMode(0);
        const CDigitalPtzImpl::RectF whole{0, 0, float(layout.pictureWidth), float(layout.pictureHeight)};
        digitalPtz.SetZoom(whole);
        ChangeLayout([&] { layout.SetZoom({0, 0, whole.w, whole.h}); });
        zoomApplied = false;
    }
    return 1;
}

void CVidornaCtrl::SetPIPSetting(int32_t enable, int32_t) { pipSettingOn = enable != 0; }

// ---- fisheye ----

void CVidornaCtrl::SetFisheyeMode(int32_t mode) {
    fisheye.ClearFocus();
    fisheye.SetModeDefaults(mode);
    const Rect& p = layout.pictureRect;
    fisheye.LayoutViews(mode);
    fisheye.LayoutDefaultViews(mode, p.left, p.top, p.right, p.bottom);
    conn->SetFisheyeModule(fisheye.GetModule());
    conn->SetFisheyeMode(mode);
    RedrawLastFrame();
    modified = true;
}

void CVidornaCtrl::SetFisheyeModule(int32_t module) {
    fisheye.SetModule(module);
    conn->SetFisheyeAutoCentre(0);
    conn->SetFisheyeModule(module);
    RedrawLastFrame();
    modified = true;
}

void CVidornaCtrl::SetEnableFisheye(int32_t enable) {
    fisheye.SetEnabled(enable);
    conn->EnableFisheye(enable);
    if (enable == 0) DisableMouseFisheyePTZ();
    cursorIndex = -1;
    modified = true;
}

void CVidornaCtrl::SetFisheyeRotationAngle(int32_t view, float x, float y) {
    if (!fisheye.SetRotation(view, x, y)) return;
    if (conn->IsOpen()) {
        conn->SetFisheyeRotationAngle(view, x, y);
        RedrawLastFrame();
    }
}

std::string CVidornaCtrl::GetFisheyeRotationAngle(int32_t view, int32_t json) {
    float x = 0, y = 0;
    fisheye.GetRotation(view, x, y);
    char text[96];
    std::snprintf(text, sizeof text, json ? "{\"X\":%f,\"Y\":%f}" : "%f,%f", double(x), double(y));
    return text;
}

int32_t CVidornaCtrl::FisheyeMove(const std::string& command, int32_t param1, int32_t param2) {
    return static_cast<int32_t>(fisheye.FisheyeMove(command, param1, param2, *hooks));
}

int32_t CVidornaCtrl::FisheyeZoom(const std::string& command, int32_t param1, int32_t param2) {
    return static_cast<int32_t>(fisheye.FisheyeZoom(command, param1, param2, *hooks));
}

void CVidornaCtrl::SetFisheyeFocus(int32_t view, int32_t enable) {
    fisheye.SetFocus(view, enable);
    RedrawLastFrame();
}

void CVidornaCtrl::ClearFisheyeAllFocus() {
    fisheye.ClearFocus();
    RedrawLastFrame();
}

void CVidornaCtrl::EnableMouseFisheyePTZ() {
    if (!fisheye.IsEnabled()) return;
    fisheye.EnableMouseFisheyePTZ(*hooks);
    if (!fisheyeAsDigital) fisheye.StartWorker([this] { return emptyPicture.load(); });
}

void CVidornaCtrl::DisableMouseFisheyePTZ() { fisheye.DisableMouseFisheyePTZ(*hooks); }

int32_t CVidornaCtrl::SetFisheyeSetting(const std::string& text) {
    const int result = fisheye.SetSettingsText(
        text, [this](int mode) { SetFisheyeMode(mode); }, [this](int module) { SetFisheyeModule(module); });
    RedrawLastFrame();
    return result;
}

int32_t CVidornaCtrl::SetFisheyeXML(const std::string& text) {
    return static_cast<int32_t>(viewer::SetFisheyeXML(text, fisheye, *fisheyeConn, *hooks));
}

int32_t CVidornaCtrl::SetFisheyeCircle(int32_t cx, int32_t cy, int32_t radius, int32_t width, int32_t height) {
    fisheye.SetCircle(1, cx, cy, radius, width, height, true);
    if (!conn->IsOpen()) return 0;
    conn->SetFisheyeCircle(cx, cy, radius, width, height);
    return 1;
}

std::string CVidornaCtrl::GetFisheyeCircleJSON() {
    return conn->IsOpen() ? fisheye.CircleJson() : std::string(kEmptyCircleJson);
}

void CVidornaCtrl::EnableFisheyeCircle() {
    fisheye.BeginEndEdit(true);
    RedrawLastFrame();
}

void CVidornaCtrl::DisableFisheyeCircle() {
    fisheye.BeginEndEdit(false);
    int cx = 0, cy = 0, r = 0, w = 0, h = 0;
    fisheye.GetCircle(cx, cy, r, w, h);
    if (w != 0 && h != 0 && cx >= 0 && cy >= 0 && r >= 0) conn->SetFisheyeCircle(cx, cy, r, w, h);
    RedrawLastFrame();
}

int32_t CVidornaCtrl::ClearFisheyeCircle() { return ResetFisheyeCircle(0, 0, 0, 0, 0); }

int32_t CVidornaCtrl::ResetFisheyeCircle(int32_t cx, int32_t cy, int32_t radius, int32_t width, int32_t height) {
    if (!conn->IsOpen()) {
        fisheye.SetUserCircle(0);
        return 0;
    }
    fisheye.SetUserCircle(1);
    if (cx == 0 && cy == 0 && radius == 0 && width == 0 && height == 0) {
        // The lens model's preset circle; without one, the largest circle
        // centred in the picture.
        conn->GetFisheyeDefaultCircle(cx, cy, radius, width, height);
        if (cx == 0 && cy == 0 && radius == 0 && width == 0 && height == 0) {
            width = layout.pictureWidth;
            height = layout.pictureHeight;
            cx = width / 2;
            cy = height / 2;
            radius = std::min(cx, cy);
        }
    }
    fisheye.SetCircle(1, cx, cy, radius, width, height, false);
    RedrawLastFrame();
    return 1;
}

// ---- regions of interest ----

void CVidornaCtrl::SetROIStyle(int32_t style) {
    roiSet.SetStyle(static_cast<uint32_t>(style));
    RedrawLastFrame();
    modified = true;
}

int32_t CVidornaCtrl::Redrawn(int32_t result) {
    RedrawLastFrame();
    return result;
}

int32_t CVidornaCtrl::SetROIXML(const std::string& text) { return Redrawn(roiSet.SetROIXML(text)); }
int32_t CVidornaCtrl::AddROI(int32_t type) { return Redrawn(roiSet.AddROI(type)); }
int32_t CVidornaCtrl::ROIBringForward(int32_t type, int32_t index) { return Redrawn(roiSet.BringForward(type, index)); }
int32_t CVidornaCtrl::ROISendBackward(int32_t type, int32_t index) { return Redrawn(roiSet.SendBackward(type, index)); }

// The members below answer 1 whatever the editor made of the call.
int32_t CVidornaCtrl::RegionSwitch(int (CROISet::*change)(int, bool), int32_t type, bool on) {
    (roiSet.*change)(type, on);
    return Redrawn(1);
}
int32_t CVidornaCtrl::EnableROIDisplay(int32_t type) { return RegionSwitch(&CROISet::EnableDisplay, type, true); }
int32_t CVidornaCtrl::DisableROIDisplay(int32_t type) { return RegionSwitch(&CROISet::EnableDisplay, type, false); }
int32_t CVidornaCtrl::EnableROIEditMode(int32_t type) { return RegionSwitch(&CROISet::EnableEditMode, type, true); }
int32_t CVidornaCtrl::DisableROIEditMode(int32_t type) { return RegionSwitch(&CROISet::EnableEditMode, type, false); }
int32_t CVidornaCtrl::EnableROIAddMode(int32_t type) { return RegionSwitch(&CROISet::EnableAddMode, type, true); }
int32_t CVidornaCtrl::DisableROIAddMode(int32_t type) { return RegionSwitch(&CROISet::EnableAddMode, type, false); }
int32_t CVidornaCtrl::RemoveROI(int32_t type, int32_t index) {
    roiSet.RemoveROI(type, index);
    return Redrawn(1);
}
int32_t CVidornaCtrl::ClearAllROI(int32_t type) {
    roiSet.ClearAllROI(type);
    return Redrawn(1);
}
int32_t CVidornaCtrl::SetROIAttribute(int32_t type, int32_t index, const std::string& name, const std::string& value) {
    roiSet.SetAttribute(type, index, name, value);
    return Redrawn(1);
}
// 0 for an empty text, which only removes the event regions.
int32_t CVidornaCtrl::SetROIEvent(const std::string& text) { return Redrawn(roiSet.SetROIEvent(text)); }

std::string CVidornaCtrl::GetROIAttribute(int32_t type, int32_t index, const std::string& name) const {
    return roiSet.GetAttribute(type, index, name);
}

// ---- window procedure ----

bool CVidornaCtrl::RegionsTakeMouse() const {
    return roiSet.IsShown(1) && (roiSet.IsAddMode(1) || roiSet.IsEditMode(1));
}

bool CVidornaCtrl::RegionsTook(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    bool handled = false;
    int cursor = cursorIndex;
    roiSet.HandleMouseMessage(msg, wParam, lParam, cursor, handled);
    if (msg == m::kMouseMove) cursorIndex = cursor;
    RedrawLastFrame();
    return handled;
}

bool CVidornaCtrl::InteractionMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    const platform::Point p = platform::PointFromParam(lParam);
    const bool control = (wParam & platform::mk::kControl) != 0;
    switch (msg) {
        case m::kLButtonDown:
            leftButtonHeld = true;
            window->SetCapture();
            if (RegionsTakeMouse() && !control && RegionsTook(msg, wParam, lParam)) return true;
            OnLeftButtonDown(wParam, p.x, p.y);
            return true;
        case m::kLButtonUp: {
            window->ReleaseCapture();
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
            if (networkStatus == kConnecting || networkStatus == kDisconnecting) return true;
            OnTimer(wParam);
            return false;
        case message::kImageSaved:
            Fire(kOnSaveImage, {Long(static_cast<int32_t>(wParam & 0xFFFF)),
                                Long(static_cast<int32_t>((wParam >> 16) & 0xFFFF)),
                                Variant::FromText(snapshotState.name), Long(snapshotState.all)});
            return true;
        case message::kPipSize:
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

void CVidornaCtrl::OnLeftButtonDown(uintptr_t flags, int x, int y) {
    const bool control = (flags & platform::mk::kControl) != 0;
    const Variant idArgument = Long(IdWord());
    const int button = control ? 4 : 1;
    if (RegionsTakeMouse()) {
        Fire(kOnMouseKeyDown, {idArgument, Long(button), Long(x), Long(y)});
        return;
    }
    dragStartX = dragX = x;
    dragStartY = dragY = y;
    if (fisheye.IsEnabled() && fisheye.IsWorkerRunning() && ptzKeysOn) {
        if (control)
            Fire(kOnMouseKeyDown, {idArgument, Long(4), Long(x), Long(y)});
        else
            FisheyePress(flags, x, y);
        return;
    }
    if (fisheye.IsEditing() && networkStatus == kConnected) {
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
    if (fisheye.IsSingleDewarpMode() && focused >= 0 && Inside(pip, x, y) && pip.Width() > 0 && pip.Height() > 0) {
        const int px = static_cast<int>(int64_t(x - pip.left) * layout.pictureWidth / pip.Width());
        const int py = static_cast<int>(int64_t(y - pip.top) * layout.pictureHeight / pip.Height());
        conn->MoveViewTo(focused, px, py);
        Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        RedrawLastFrame();
        return;
    }
    const int view = fisheye.ViewAt(x, y);
    if (view < 0) return;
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
        dragging = true;
        Fire(kOnFisheyeSettingChange, {Long(IdWord())});
        RedrawLastFrame();
        return;
    }
    dragging = true;
    std::string_view name = "PANTILTSTOP";
    if (fisheye.PanoramaFocused()) {
        const FisheyeView& v = fisheye.View(view);
        const int zone = std::max(1, v.rect.Width() / 4);
        if (x < v.rect.left + zone) name = "PANLEFT";
        if (x >= v.rect.right - zone) name = "PANRIGHT";
    } else {
        const MouseDirection d = DirectionAt(x, y, layout.mousePtzCentre.x, layout.mousePtzCentre.y,
                                             layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
        name = FisheyeDirectionName(d.type);
        cursorIndex = d.angle / 10;
    }
    fisheye.Command(name, mouseSpeedPan, mouseSpeedTilt);
    Fire(kOnFisheyeSettingChange, {Long(IdWord())});
}

void CVidornaCtrl::CameraPress(int x, int y) {
    dragging = true;
    const Point& centre = layout.mousePtzCentre;
    if (quadDeviceMode == quadmode::kEptz)
        ptz.MoveToPoint(x, y, centre.x, centre.y, layout.pictureWidth, layout.pictureHeight,
                        layout.renderRect.Width(), layout.renderRect.Height());
    else if (mousePtzOn)
        ptz.MousePress(x, y, centre.x, centre.y, layout.mousePtzDeadZone.x, layout.mousePtzDeadZone.y);
    PostToWindow(message::kPtzMove, IdWord() | 0x10000);
}

bool CVidornaCtrl::QuadShift(int n, int& dx, int& dy) const {
    dx = dy = 0;
    if (!IsQuadServer() && deviceType != devicetype::kAutoDetect) return true;
    if (quadDeviceMode == quadmode::kSingle) return true;
    if (quadDeviceMode != quadmode::kQuad) return false;  // no region belongs to a shown channel
    const Rect quarter = layout.QuadQuadrants()[(n - 1) & 3];
    dx = quarter.left;
    dy = quarter.top;
    return true;
}

bool CVidornaCtrl::MotionRegionPress(int px, int py) {
    for (int n = 1; n <= motion.RegionCount(); ++n) {
        const MotionRegion& region = motion.Region(n);
        int dx = 0, dy = 0;
        if (!region.enable || !QuadShift(n, dx, dy)) continue;
        const int x = px - dx, y = py - dy;
        if (region.topRightBox.Contains(x, y)) {
            motion.SetMotionRegionEnable(n, 0);
            Fire(kOnMDSettingChange, {Long(IdWord()), Long(n)});
            return true;
        }
        if (region.topBand.Contains(x, y)) {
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
        digitalPtz.BeginSelection(x, y);
        return;
    }
    const AreaRect frame = digitalPtz.PipFrame();
    if (frame.Contains(x, y)) {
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
    moved.x = std::clamp(px - zoom.w / 2, 0.0f, std::max(0.0f, float(layout.pictureWidth) - zoom.w));
    moved.y = std::clamp(py - zoom.h / 2, 0.0f, std::max(0.0f, float(layout.pictureHeight) - zoom.h));
    digitalPtz.SetZoom(moved);
    ApplyDigitalZoom(int(moved.x), int(moved.y), int(moved.w), int(moved.h), 1);
    digitalPtz.UpdatePipFrame();
}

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
        const int dx = x - dragX, dy = y - dragY;
        AreaRect r = region.editRect;
        if (dragKind == 3) {
            const int mx = std::clamp(dx, bounds.left - r.left, bounds.right - r.right);
            const int my = std::clamp(dy, bounds.top - r.top, bounds.bottom - r.bottom);
            r = {r.left + mx, r.top + my, r.right + mx, r.bottom + my};
        } else {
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
    dragX = x;
    dragY = y;
    if (leftButtonHeld) Fire(kOnMouseKeyMove, {Long(IdWord()), Long(x), Long(y)});
    ChooseCursor();
}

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
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        ptz.StopLastCommand();
        PostToWindow(message::kPtzMove, IdWord());
    } else if (digitalMouseOn && ptzKeysOn) {
        if (dragKind != 3) digitalPtz.EndSelection(x, y);
    }
    dragKind = dragRegion = 0;
    circleHandle = -1;
    dragging = leftButtonHeld = false;
    digitalLayout.dragMoved = false;
    if (layout.laidOut && (!pictureRunning || playState == 3)) PaintIdle(false);
    RedrawLastFrame();
}

void CVidornaCtrl::OnRightButtonUp(int x, int y) {
    if (digitalMouseOn && ptzKeysOn && pipFrameShown && Inside(layout.pipRect, x, y) && !emptyPicture) {
        digitalPtz.MoveByName("PANTILTSTOP", 0, 0);
        pipFrameShown = false;
        const bool wasDigitalPanorama = fisheyeAsDigital && (fisheye.GetMode() == 1 || fisheye.IsDoublePanoramaMode());
        digitalPtz.ResetDigitalZoom();
        conn->EnableDigitalPTZMode(0);
        PostToWindow(message::kPtzMove, IdWord());
        rightButtonHeld = false;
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
        fisheyeAsDigital = false;
        EnableMouseFisheyePTZ();
    }
}

void CVidornaCtrl::OnWheel(int delta, int x, int y) {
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
        if (panorama && !digitalPtz.IsZoomed() && zoomIn && !fisheyeAsDigital) {
            SwitchFisheyeDigital(true);
        } else if (panorama && !digitalPtz.IsZoomed() && !zoomIn && fisheyeAsDigital) {
            SwitchFisheyeDigital(false);
        } else if (digitalPtz.IsZoomed() || fisheyeAsDigital) {
            digitalPtz.ZoomStep(ptzSpeedZoom, zoomIn ? 1 : -1);
        } else {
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
    if (leftButtonHeld) {
        MouseUpProcedure(dragX, dragY);
    } else if (RegionsTakeMouse()) {
        RegionsTook(m::kMouseLeave, 0, 0);
    } else if (rightButtonHeld) {
        OnRightButtonUp(0, 0);
    }
}

bool CVidornaCtrl::OnKey(int keyCode, bool down) {
    namespace k = platform::key;
    const bool ptzKey = keyCode == k::kPageUp || keyCode == k::kPageDown || keyCode == k::kLeft ||
                        keyCode == k::kUp || keyCode == k::kRight || keyCode == k::kDown;
    if (!ptzKey) return false;
    if (fisheye.IsEnabled() && (fisheye.IsWorkerRunning() || fisheyeAsDigital) && ptzKeysOn) {
        if (!conn->IsOpen() || emptyPicture || fisheye.FocusedView() < 0) return true;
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
        if (fisheye.IsEditing() && ptzKeysOn && cursorIndex >= 37 && cursorIndex <= 39) {
            shownCursor = cursorIndex;
            return;
        }
        if (!RegionsTakeMouse()) {
            shownCursor = kArrowCursor;
            return;
        }
    }
    shownCursor = cursorIndex >= 0 && cursorIndex < 48 ? cursorIndex : kArrowCursor;
}

// Everything a person switched on ends with the stream (window thread or
// the disconnect worker).
void CVidornaCtrl::EndInteraction() {
    conn->UseFisheyePanTilt(1);
    mousePtzOn = false;
    ptz.StopMouseWorker();
    if (IsOwnerThread()) EndWindowInteraction();
}

void CVidornaCtrl::EndWindowInteraction() {
    if (!motion.Locked()) motion.DisableMotionDetection();
    if (digitalMouseOn) DisableMouseDigitalPTZ();
    if (fisheyeAsDigital) DisableMouseFisheyePTZ();
}

// ---- drawing over the picture ----

void CVidornaCtrl::DrawInteraction(cairo_t* cr, bool& regionsDrawn) {
    regionsDrawn = false;
    const bool connected = networkStatus == kConnected;
    auto pen = [cr](double width, double r, double g, double b) {
        cairo_set_line_width(cr, width);
        cairo_set_source_rgb(cr, r, g, b);
    };
    auto outline = [cr](const AreaRect& r) {
        cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
        cairo_stroke(cr);
    };
    if (motion.RegionEditing()) {
        // The editing look: outline, top band, the two boxes and the number.
        pen(1, 1, 0, 0);
        for (int n = 1; n <= motion.RegionCount() && connected; ++n) {
            const MotionRegion& region = motion.Region(n);
            int dx = 0, dy = 0;
            if (!region.enable || !QuadShift(n, dx, dy)) continue;
            cairo_save(cr);
            cairo_translate(cr, dx, dy);
            const AreaRect& r = region.editRect;  // where the mouse left it
            outline(r);
            cairo_move_to(cr, r.left, region.topBand.bottom + 0.5);
            cairo_line_to(cr, r.right, region.topBand.bottom + 0.5);
            cairo_stroke(cr);
            for (const AreaRect& box : {region.topRightBox, region.bottomRightBox}) {
                cairo_rectangle(cr, box.left + 1, box.top + 1, box.Width() - 2, box.Height() - 2);
                cairo_fill(cr);
            }
            const AreaRect& box = region.topRightBox;
            cairo_move_to(cr, box.left, box.top);
            cairo_line_to(cr, box.right, box.bottom);
            cairo_move_to(cr, box.right, box.top);
            cairo_line_to(cr, box.left, box.bottom);
            cairo_stroke(cr);
            char number[4];
            std::snprintf(number, sizeof number, "%d", IsQuadServer() && quadDeviceMode == quadmode::kSingle ? 1 : n);
            cairo_move_to(cr, region.topBand.left + 2, region.topBand.bottom - 2);
            cairo_set_font_size(cr, 12);
            cairo_show_text(cr, number);
            cairo_restore(cr);
        }
        return;
    }
    if (fisheye.IsEditing()) {
        if (!connected) return;
        pen(2, 1, 0, 0);
        fisheye.DrawCircle(cr);
        pen(1, 1, 0, 0);
        fisheye.DrawHandles(cr);
        fisheye.DrawCentreMark(cr);
        return;
    }
    const bool zoomed = zoomApplied && digitalPtz.IsZoomed();
    const bool editorShows = roiSet.IsShown(0) || roiSet.IsShown(1);
    const bool editorEdits = roiSet.IsAddMode(0) || roiSet.IsAddMode(1) || roiSet.IsEditMode(0) || roiSet.IsEditMode(1);
    if (editorShows && editorEdits) {
        if (!zoomed) roiSet.DrawRegions(cr);
        regionsDrawn = true;
        return;
    }
    if (pirEventsOn && pirActive) {
        const Box& a = layout.videoArea;
        pen(2, 1, 0, 0);
        cairo_rectangle(cr, a.x + 1, a.y + 1, a.width - 2, a.height - 2);
        cairo_stroke(cr);
    }
    if (motion.MotionEventsOn() && !videoLossShown && !zoomed && !fisheye.IsEnabled() && connected) {
        pen(2, 1, 0, 0);
        for (int n = 1; n <= motion.RegionCount(); ++n) {
            const MotionRegion& region = motion.Region(n);
            int dx = 0, dy = 0;
            if (!region.enable || !motion.RegionActive(n) || channelLost[(n - 1) & 3] || !QuadShift(n, dx, dy))
                continue;
            const AreaRect& r = region.rect;
            outline({r.left + dx, r.top + dy, r.right + dx, r.bottom + dy});
        }
    }
    if (digitalMouseOn && pipSettingOn && zoomApplied && layout.pictureWidth > 10) {
        // The player learns of the thumbnail on the window thread: this
        // thread must never wait for the player's lock.
        const bool shown = !emptyPicture;
        if (pipPlayerShown.exchange(shown) != shown) window->Post(message::kPipSize, shown ? 1 : 0, 0);
        if (shown) {
            pipFrameShown = true;
            pen(2, 1, 0, 0);
            outline(digitalPtz.PipFrame());
        }
    }
    if (ptzKeysOn) {
        const int sx = dragStartX, sy = dragStartY, cx = dragX, cy = dragY;
        auto cross = [cr](int x, int y) {
            cairo_move_to(cr, x - 10, y);
            cairo_line_to(cr, x + 10, y);
            cairo_move_to(cr, x, y - 10);
            cairo_line_to(cr, x, y + 10);
            cairo_stroke(cr);
        };
        pen(2, 1, 0, 0);
        if ((mousePtzOn || absPositionOn) && !fisheye.IsEnabled() && !emptyPicture) {
            if (mousePtzOn && quadDeviceMode != quadmode::kEptz) {
                if (dragging) {
                    cross(sx, sy);
                    cairo_move_to(cr, sx, sy);
                    cairo_line_to(cr, cx, cy);
                    cairo_stroke(cr);
                }
            } else if (dragging) {
                cross(cx, cy);
            }
        }
        if (fisheye.IsEnabled() && fisheye.IsWorkerRunning()) {
            if (dragging && !fisheye.PanoramaFocused() && !emptyPicture) {
                if (absPositionOn) {
                    cross(cx, cy);
                } else {
                    cairo_move_to(cr, sx, sy);
                    cairo_line_to(cr, cx, cy);
                    cairo_stroke(cr);
                }
            }
            pen(2, 1, 222.0 / 255, 0);
            fisheye.DrawFocusFrames(cr);
        }
    }
    if (editorShows && !zoomed) {
        roiSet.DrawRegions(cr);
        regionsDrawn = true;
    }
}

}  // namespace viewer
