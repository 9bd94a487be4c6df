// Camera PTZ of the viewer control.
#include "viewer/interaction/PtzControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/system/System.h"
#include "platform/window/Window.h"

namespace viewer {

namespace {

// Turns command names, key codes, mouse positions and wheel notches into the camera's numeric
// codes and hands them to a PtzSender. Named commands go straight to the sender. Keys, presses and
// notches pass through DirectionCommand, which drops quick repeats and records the direction type,
// so that StopLastCommand later knows what to stop. Wheel notches first cross to a worker thread
// by way of wheelCount and two events, and that worker also sends the stop that ends the zoom.
struct NamedCode {
    PtzMethod method;
    std::string_view name;
    int code;
};
constexpr NamedCode kPtzNames[] = {
    {PtzMethod::Move, "PANRIGHT", 1},      {PtzMethod::Move, "PANLEFT", 2},
    {PtzMethod::Move, "TILTDOWN", 3},      {PtzMethod::Move, "TILTUP", 4},
    {PtzMethod::Move, "MOVEUPLEFT", 5},    {PtzMethod::Move, "MOVEUPRIGHT", 6},
    {PtzMethod::Move, "MOVEDOWNLEFT", 7},  {PtzMethod::Move, "MOVEDOWNRIGHT", 8},
    {PtzMethod::Move, "PANTILTHOME", 9},   {PtzMethod::Zoom, "ZOOMIN", 1},
    {PtzMethod::Zoom, "ZOOMOUT", 2},       {PtzMethod::Focus, "FOCUSIN", 1},
    {PtzMethod::Focus, "FOCUSOUT", 2},     {PtzMethod::Focus, "FOCUSAUTO_OFF", 3},
    {PtzMethod::Focus, "FOCUSAUTO_ON", 4}, {PtzMethod::Iris, "IRISOPEN", 1},
    {PtzMethod::Iris, "IRISCLOSE", 2},     {PtzMethod::Iris, "IRISAUTO", 3},
    {PtzMethod::Preset, "PRESETSET", 1},   {PtzMethod::Preset, "PRESETGOTO", 2},
    {PtzMethod::Preset, "PRESETTOUR", 3},
};

// Camera move codes of the direction names.
constexpr int kPanRight = 1, kPanLeft = 2, kTiltDown = 3, kTiltUp = 4, kUpLeft = 5, kUpRight = 6, kDownLeft = 7,
              kDownRight = 8, kZoomIn = 1, kZoomOut = 2, kZoomSpeed = 3, kSetRelative = 10;

// Each diagonal: its own code, then the two axes it falls back to.
struct Diagonal {
    int type, code, pan, tilt;
};
constexpr Diagonal kDiagonals[] = {
    {direction::kUpLeft, kUpLeft, kPanLeft, kTiltUp},
    {direction::kUpRight, kUpRight, kPanRight, kTiltUp},
    {direction::kDownLeft, kDownLeft, kPanLeft, kTiltDown},
    {direction::kDownRight, kDownRight, kPanRight, kTiltDown},
};

}  // namespace

// The method is part of the match because codes repeat between methods: 1 is PANRIGHT for Move but
// ZOOMIN for Zoom. ZOOMSTOP has no row, so it comes out as 0, which PTZZoom then sends.
int PtzCode(PtzMethod method, std::string_view name) {
    if (name.size() >= 32) return -1;
    for (const NamedCode& row : kPtzNames)
        if (row.method == method && row.name == name) return row.code;
    return 0;
}

MouseDirection DirectionAt(int x, int y, int cx, int cy, int dzx, int dzy) {
    MouseDirection d;
    // Window y grows downward, so cy - y makes the angle run counter-clockwise: a press 10 right
    // of and 10 above the centre gives 45 degrees.
    double degrees = std::atan2(double(cy - y), double(x - cx)) * 180.0 / M_PI;
    d.angle = static_cast<int>(degrees);
    if (d.angle < 0) d.angle += 360;
    // Speed is the number of zones away from the centre, rounded up and capped at 5. With a zone
    // of 20, distance 0 gives 0, 45 gives 3 and 100 or more gives 5. A zone of 0 or less gives 5
    // and avoids the division.
    auto speed = [](int distance, int zone) {
        if (zone <= 0) return 5;
        return std::clamp(static_cast<int>(std::ceil(double(std::abs(distance)) / zone)), 0, 5);
    };
    d.pan = speed(x - cx, dzx);
    d.tilt = speed(y - cy, dzy);
    d.diagonal = std::max(d.pan, d.tilt);
    // Straight directions need the truncated angle to match exactly, so 89 degrees is already
    // up-right. A press on the centre itself has angle 0 and counts as right, with both speeds 0
    // when the zones are positive.
    int a = d.angle;
    if (a == 0) d.type = direction::kRight;
    else if (a == 90) d.type = direction::kUp;
    else if (a == 180) d.type = direction::kLeft;
    else if (a == 270) d.type = direction::kDown;
    else if (a < 90) d.type = direction::kUpRight;
    else if (a < 180) d.type = direction::kUpLeft;
    else if (a < 270) d.type = direction::kDownLeft;
    else d.type = direction::kDownRight;
    return d;
}

int KeyDirection(int keyCode) {
    switch (keyCode) {
    case platform::key::kPageUp: return direction::kZoomIn;
    case platform::key::kPageDown: return direction::kZoomOut;
    case platform::key::kLeft: return direction::kLeft;
    case platform::key::kUp: return direction::kUp;
    case platform::key::kRight: return direction::kRight;
    case platform::key::kDown: return direction::kDown;
    default: return 0;
    }
}

CPtzControl::CPtzControl(PtzSender& sender, std::function<uint32_t()> nowMs)
    : sender(sender), nowMs(std::move(nowMs)) {}

// The worker uses this object's events and callbacks, so it must have ended before they are
// destroyed.
CPtzControl::~CPtzControl() { StopMouseWorker(); }

uint32_t CPtzControl::Now() const {
    if (nowMs) return nowMs();
    return static_cast<uint32_t>(platform::MonotonicMs());
}

void CPtzControl::PTZMove(std::string_view name, int speed, int param2) {
    int code = PtzCode(PtzMethod::Move, name);
    // The larger of the two numbers is the speed: 0 and 4 send 4.
    if (code >= 0) sender.PTZMove(code, std::max(speed, param2));
}

void CPtzControl::PTZZoom(std::string_view name, int speed, int) {
    int code = PtzCode(PtzMethod::Zoom, name);
    if (code < 0) return;
    // The camera gets a new zoom speed before the zoom itself, and only when it changed.
    // lastZoomSpeed starts at -1, so a first zoom at speed 3 sends the speed too. A stop leaves
    // the remembered speed alone.
    if (name != "ZOOMSTOP" && speed != lastZoomSpeed) {
        sender.PTZZoom(kZoomSpeed, speed);
        lastZoomSpeed = speed;
    }
    sender.PTZZoom(code, speed);
}

void CPtzControl::PTZFocus(std::string_view name) {
    int code = PtzCode(PtzMethod::Focus, name);
    // Code 0 goes out first, and the wanted code follows only if that was accepted.
    if (code >= 0 && sender.PTZFocus(0, 0)) sender.PTZFocus(code, 0);
}

void CPtzControl::PTZIris(std::string_view name) {
    int code = PtzCode(PtzMethod::Iris, name);
    if (code >= 0 && sender.PTZIris(0, 0)) sender.PTZIris(code, 0);
}

bool CPtzControl::PTZPreset(std::string_view name, int presetIndex) {
    int code = PtzCode(PtzMethod::Preset, name);
    return code >= 0 && sender.PTZPreset(code, presetIndex) != 0;
}

void CPtzControl::SetPTZSpeed(int pan, int tilt, int zoom) {
    ptzSpeedPan = pan, ptzSpeedTilt = tilt, ptzSpeedZoom = zoom;
}

void CPtzControl::SendDirection(int type, int tilt, int pan, int diagonal, int zoom) {
    for (const Diagonal& d : kDiagonals)
        if (d.type == type) {
            // A refused diagonal is split into its two axes, each with its own speed: up-left
            // sends code 5, then on refusal 2 for the pan and 4 for the tilt.
            if (!sender.PTZMove(d.code, diagonal)) {
                sender.PTZMove(d.pan, pan);
                sender.PTZMove(d.tilt, tilt);
            }
            return;
        }
    switch (type) {
    case direction::kUp: sender.PTZMove(kTiltUp, tilt); break;
    case direction::kDown: sender.PTZMove(kTiltDown, tilt); break;
    case direction::kLeft: sender.PTZMove(kPanLeft, pan); break;
    case direction::kRight: sender.PTZMove(kPanRight, pan); break;
    case direction::kZoomIn: sender.PTZZoom(kZoomIn, zoom); break;
    case direction::kZoomOut: sender.PTZZoom(kZoomOut, zoom); break;
    }
}

int CPtzControl::DirectionCommand(int type, int tilt, int pan, int diagonal, int zoom) {
    uint32_t now = Now();
    uint32_t last = lastKeyTick;
    // Only a repeat of the same type is held back: up at 1000 ms blocks up at 1300 but not at
    // 1400, and left passes at once. A dropped repeat leaves the tick alone, so a held key still
    // gets through about every 400 ms. The unsigned difference stays right when the 32-bit clock
    // wraps.
    if (last != 0 && now - last < 400 && type == lastKeyCommand) return 0;
    // 0 means no command yet, so a clock reading of 0 is stored as 1.
    lastKeyTick = now ? now : 1;
    lastKeyCommand = type;
    if (!sender.HasPlayer()) return 0;
    SendDirection(type, tilt, pan, diagonal, zoom);
    return 1;
}

void CPtzControl::StopLastCommand() {
    int last = lastKeyCommand;
    if (last <= 0 || !sender.HasPlayer()) return;
    bool zoom = last == direction::kZoomIn || last == direction::kZoomOut;
    // A zoom tries the zoom stop and then the move stop; anything else tries only the move stop.
    bool accepted = zoom ? (sender.PTZZoom(0, 0) || sender.PTZMove(0, 0)) : sender.PTZMove(0, 0) != 0;
    // When the general stop is refused, the direction is sent again with speed 0, a diagonal as
    // its two axes.
    if (!accepted) {
        bool diagonal = false;
        for (const Diagonal& d : kDiagonals)
            if (d.type == last) {
                sender.PTZMove(d.pan, 0);
                sender.PTZMove(d.tilt, 0);
                diagonal = true;
            }
        if (!diagonal) switch (last) {
            case direction::kUp: sender.PTZMove(kTiltUp, 0); break;
            case direction::kDown: sender.PTZMove(kTiltDown, 0); break;
            case direction::kLeft: sender.PTZMove(kPanLeft, 0); break;
            case direction::kRight: sender.PTZMove(kPanRight, 0); break;
            case direction::kZoomIn:
            case direction::kZoomOut:
                if (!sender.PTZZoom(0, 0)) sender.PTZZoom(last == direction::kZoomIn ? kZoomIn : kZoomOut, 0);
                break;
            }
    }
    // Clearing the type makes a second stop do nothing, and lets the same direction start again
    // without waiting out the 400 ms.
    lastKeyCommand = 0;
}

void CPtzControl::KeyPress(int keyCode) {
    int type = KeyDirection(keyCode);
    switch (type) {
    case direction::kZoomIn:
    case direction::kZoomOut: DirectionCommand(type, 0, 0, 0, ptzSpeedZoom); break;
    case direction::kLeft:
    case direction::kRight: DirectionCommand(type, 0, ptzSpeedPan, 0, 0); break;
    case direction::kUp:
    case direction::kDown: DirectionCommand(type, ptzSpeedTilt, 0, 0, 0); break;
    }
}

void CPtzControl::KeyRelease(int keyCode) {
    // Releasing any PTZ key stops the last command, whichever key started it.
    if (KeyDirection(keyCode)) StopLastCommand();
}

void CPtzControl::MousePress(int x, int y, int cx, int cy, int dzx, int dzy) {
    MouseDirection d = DirectionAt(x, y, cx, cy, dzx, dzy);
    DirectionCommand(d.type, d.tilt, d.pan, d.diagonal, ptzSpeedZoom);
}

void CPtzControl::MoveToPoint(int x, int y, int cx, int cy, int picW, int picH, int renderW, int renderH) {
    if (renderW <= 0 || renderH <= 0) return;
    // Scales window pixels to picture pixels: with a 1280 wide picture drawn 640 wide, a click 100
    // right of the centre gives 200.
    auto relativeX = static_cast<int16_t>((x - cx) * picW / renderW);
    auto relativeY = static_cast<int16_t>((y - cy) * picH / renderH);
    // Recorded without the throttle test, so StopLastCommand has a command to end.
    lastKeyTick = Now() ? Now() : 1;
    lastKeyCommand = direction::kMoveTo;
    if (sender.HasPlayer()) sender.EPTZMove(kSetRelative, relativeX, relativeY, 0);
}

void CPtzControl::WheelNotch(int delta) {
    if (delta > 0) {
        if (wheelCount < 5) ++wheelCount;
        zoomInEvent.Set();
    } else if (delta < 0) {
        if (wheelCount > -5) --wheelCount;
        zoomOutEvent.Set();
    }
}

void CPtzControl::StartMouseWorker(std::function<bool()> mousePtzOnIn, std::function<bool()> eptzModeIn) {
    if (mouseWorker.IsRunning()) return;
    mousePtzOn = std::move(mousePtzOnIn);
    eptzMode = std::move(eptzModeIn);
    // A stop signalled while no worker was running would otherwise end the new one at its first
    // wait.
    stopEvent.Reset();
    mouseWorker.Start(this, &CPtzControl::MouseWorker);
}

void CPtzControl::StopMouseWorker() {
    stopEvent.Set();
    mouseWorker.Wait();
}

void CPtzControl::MouseWorker() {
    using namespace std::chrono_literals;
    bool zoomRunning = false;
    platform::Event* events[] = {&zoomInEvent, &zoomOutEvent, &stopEvent};
    for (;;) {
        int which = platform::Event::WaitAny(events, 100);
        if (which == 2) break;
        if (which == 0 || which == 1) {
            // These notches were already counted by the loop below while it slept, so their event
            // must not start a second zoom.
            if (zoomRunning) continue;
            int type = which == 0 ? direction::kZoomIn : direction::kZoomOut;
            bool byMouse = mousePtzOn && mousePtzOn();
            if (DirectionCommand(type, 0, 0, 0, ptzSpeedZoom)) {
                // Without the EPTZ exception a notch zooms for 200 ms, and
                // notches that arrive meanwhile lengthen the zoom.
                if (!(byMouse && eptzMode && eptzMode())) {
                    // Each count is worth 200 ms, so three notches zoom for about 600 ms. A notch
                    // the other way moves the count back towards 0 and shortens the zoom.
                    while (which == 0 ? wheelCount > 0 : wheelCount < 0) {
                        std::this_thread::sleep_for(200ms);
                        which == 0 ? --wheelCount : ++wheelCount;
                    }
                }
            }
            wheelCount = 0;
            zoomRunning = true;
        } else if (zoomRunning) {
            // The stop goes out at the first wait that ends without a notch event.
            StopLastCommand();
            zoomRunning = false;
        }
    }
    // Leaving the loop with a zoom under way must still stop the camera.
    if (zoomRunning) StopLastCommand();
}

}  // namespace viewer
