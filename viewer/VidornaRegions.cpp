// Motion regions and regions of interest: their members and the motion notices.
#include "viewer/VidornaCtrl.h"

#include "viewer/ControlHooks.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;
namespace m = platform::msg;

// ---- motion regions ----

int32_t CVidornaCtrl::StartMDSetup() {
    // The connection test short-circuits, so conn is not touched unless the status is connected. A
    // result other than 1 goes straight back to the caller, with zoom and mouse modes left as they
    // were.
    const long started = motion.StartMDSetup(networkStatus == kConnected && conn->IsOpen(), mediaType);
    if (started == 1) {
        // Region setup owns the mouse and the whole picture: digital zoom
        // and every other mouse mode end.
        conn->EnableDigitalPTZMode(0);
        // The rectangle is in picture pixels, so a 1920 by 1080 picture gives {0, 0, 1920, 1080}.
        // The digital PTZ object and the layout each keep a zoom of their own, so both get the
        // same one here.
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
// Any nonzero value enables, so 2 counts the same as 1.
uint32_t CVidornaCtrl::EnableMotionSetting(uint32_t enable) {
    return static_cast<uint32_t>(motion.EnableMotionSetting(enable != 0));
}

// The two unnamed arguments are accepted from the caller and dropped; they do not reach the motion
// object.
void CVidornaCtrl::SetMotionSetting(int32_t number, int32_t startX, int32_t startY, int32_t endX, int32_t endY,
                                    int32_t, int32_t, int32_t enable) {
    motion.SetMotionSetting(number, startX, startY, endX, endY, enable);
}

void CVidornaCtrl::SetMotionRegionEnable(int32_t number, uint32_t enable) {
    motion.SetMotionRegionEnable(number, static_cast<int>(enable));
}

void CVidornaCtrl::GetMotionSetting() {
    // The motion object hands its regions to this callback, and each call fires one event with the
    // control's ID first, then the region number and its position and size.
    motion.GetMotionSetting([this](int n, int x, int y, int w, int h) {
        Fire(kOnMDSettingEx, {Long(IdWord()), Long(n), Long(x), Long(y), Long(w), Long(h)});
    });
}

void CVidornaCtrl::Motion(uint32_t regionBits, int pir) {
    // Leaving this early keeps the motion object and pirActive unchanged while the connection is
    // being taken down.
    const bool disconnecting = networkStatus == kDisconnecting;
    if (disconnecting) return;
    // The notices are posted rather than fired, so the host's events come out of the window
    // procedure. Each message is an offset from kUser, and Procedure splits the word into the ID
    // in the low half and the region bits or other value in the high half.
    for (const MotionNotice& notice : motion.OnMotion(IdWord(), regionBits, pir, pirEventsOn, disconnecting))
        PostToWindow(m::kUser + notice.message, notice.word);
    // Read after OnMotion, so it reflects the notice just handled; with PIR events switched off it
    // is false whatever the motion object holds.
    pirActive = pirEventsOn && motion.PirActive();
}

// ---- regions of interest ----

void CVidornaCtrl::SetROIStyle(int32_t style) {
    roiSet.SetStyle(static_cast<uint32_t>(style));
    RedrawLastFrame();
    modified = true;
}

// The argument is evaluated before this body runs, so the region set has already changed when the
// last frame is drawn again, and the editor's result passes through untouched.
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
// These switches differ just in the CROISet member and the flag they pass; the shared path
// supplies the redraw, without which a paused picture would go on showing the old regions.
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
    // A plain read changes nothing in the picture, so there is no redraw here.
    return roiSet.GetAttribute(type, index, name);
}

}  // namespace viewer
