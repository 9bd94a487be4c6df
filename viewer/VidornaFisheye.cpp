// The fisheye members: modes, views, settings and the image circle.
#include "viewer/VidornaCtrl.h"

#include <algorithm>
#include <cstdio>

#include "viewer/ControlHooks.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;

// Modes 4 and 7 send two events, for views 0 and 1; any other mode sends one, for view 0.
// SwitchFisheyeDigital calls this before it changes over.
void CVidornaCtrl::FireFisheyeToDigitalViews(int isDigital) {
    const int mode = fisheye.GetMode();
    const int views = (mode == 4 || mode == 7) ? 2 : 1;
    for (int view = 0; view < views; ++view)
        Fire(kOnFisheyeToDigital, {Long(IdWord()), Long(view), Long(fisheye.GetKind(view)), Long(isDigital)});
}

// The mode defaults go in before the views are laid out, and the module is read back after them,
// so the connection gets the module that belongs to the new mode, then the mode itself.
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
    // With -1, ChooseCursor falls back to the arrow instead of keeping a stale direction cursor.
    cursorIndex = -1;
    modified = true;
}

void CVidornaCtrl::SetFisheyeRotationAngle(int32_t view, float x, float y) {
    // A refused rotation changes nothing. An accepted one is kept even while the connection is
    // closed, when the player is not told.
    if (!fisheye.SetRotation(view, x, y)) return;
    if (conn->IsOpen()) {
        conn->SetFisheyeRotationAngle(view, x, y);
        RedrawLastFrame();
    }
}

std::string CVidornaCtrl::GetFisheyeRotationAngle(int32_t view, int32_t json) {
    // Zero is the answer if GetRotation leaves the values alone. For 1.5 and -20 the text is
    // 1.500000,-20.000000, or the same numbers under X and Y when json is nonzero.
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
    // Mouse presses take the fisheye path only while this worker runs, so it stays off while the
    // panorama is handled as a digital zoom. The callback holds this, so the control must outlive
    // the worker.
    if (!fisheyeAsDigital) fisheye.StartWorker([this] { return emptyPicture.load(); });
}

void CVidornaCtrl::DisableMouseFisheyePTZ() { fisheye.DisableMouseFisheyePTZ(*hooks); }

int32_t CVidornaCtrl::SetFisheyeSetting(const std::string& text) {
    // Mode and module go through this class's own setters, so the connection and the view layout
    // follow the text.
    const int result = fisheye.SetSettingsText(
        text, [this](int mode) { SetFisheyeMode(mode); }, [this](int module) { SetFisheyeModule(module); });
    RedrawLastFrame();
    return result;
}

int32_t CVidornaCtrl::SetFisheyeXML(const std::string& text) {
    return static_cast<int32_t>(viewer::SetFisheyeXML(text, fisheye, *fisheyeConn, *hooks));
}

int32_t CVidornaCtrl::SetFisheyeCircle(int32_t cx, int32_t cy, int32_t radius, int32_t width, int32_t height) {
    // The circle is kept even when the connection is closed; the result 0 then says that the
    // player did not get it.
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
    // A circle with no picture size or a negative value is not sent. A radius of 0 passes this
    // test.
    if (w != 0 && h != 0 && cx >= 0 && cy >= 0 && r >= 0) conn->SetFisheyeCircle(cx, cy, r, w, h);
    RedrawLastFrame();
}

// Five zeros ask ResetFisheyeCircle for the default circle.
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
            // A 1920 by 1080 picture gives centre 960, 540 and radius 540, the smaller half, so
            // the circle touches top and bottom.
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

}  // namespace viewer
