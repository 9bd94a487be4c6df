// The window procedure: posted notices into events, mouse buttons, keys, timers, network loss.
#include "viewer/VidornaCtrl.h"

#include <chrono>
#include <thread>

#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;
namespace m = platform::msg;

void CVidornaCtrl::Fire(DISPID event, std::initializer_list<Variant> arguments) {
    try {
        ControlBase::Fire(event, std::span<const Variant>(arguments.begin(), arguments.size()));
    } catch (...) {
        // A host's failure while handling an event is its own.
    }
}

intptr_t CVidornaCtrl::Procedure(platform::Window& w, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The word carries the ID in its low half and the event's value (success,
    // disconnect flag, region bits, movement start) in its high half.
    const Variant low = Variant::FromLong(static_cast<int32_t>(wParam & 0xFFFF));
    const Variant high = Variant::FromLong(static_cast<int32_t>((wParam >> 16) & 0xFFFF));
    if (InteractionMessage(msg, wParam, lParam)) return 0;
    switch (msg) {
        case platform::msg::kSize: {
            const platform::Point size = platform::PointFromParam(lParam);
            OnSize(size.x, size.y);
            return 0;
        }
        case message::kConnectResult: Fire(kOnConnect, {low, high}); return 0;
        case message::kConnectionRecovery: Fire(kOnConnectionRecovery, {low}); return 0;
        case message::kTimeCode: {
            if (networkStatus != kConnected) return 0;
            std::string text;
            {
                std::lock_guard guard(titleTextLock);
                text = timeText.substr(0, 127);
            }
            Fire(kOnTimeCode, {low, Variant::FromULong(lastTimeSeconds), Variant::FromText(text),
                               Variant::FromLong(lastTimeMilliseconds)});
            return 0;
        }
        case message::kMotionStart: Fire(kOnMDEventStart, {low, high}); return 0;
        case message::kMotionEnd: Fire(kOnMDEventEnd, {low}); return 0;
        case message::kNetworkLoss: OnNetworkLossMessage(); return 0;
        case message::kVideoLoss: Fire(kOnVideoLoss, {low}); return 0;
        case message::kVideoRecovery: Fire(kOnVideoRecovery, {low}); return 0;
        case message::kDisconnected: Fire(kOnDisconnect, {low, high}); return 0;
        case message::kPirStart: Fire(kOnPIREventStart, {low}); return 0;
        case message::kPirEnd: Fire(kOnPIREventEnd, {low}); return 0;
        case message::kDigitalInput: Fire(kOnDIEventEx, {low}); return 0;
        case message::kPtzMove: Fire(kOnPTZMove, {low, high}); return 0;
        case platform::msg::kPaint:
            // A paused stream shows its last picture again; without a picture
            // the control paints its own title bar.
            if (!layout.laidOut) return 0;
            if (playState == 3 && networkStatus == kConnected && !connectWorker.IsRunning() &&
                !disconnectWorker.IsRunning())
                conn->ShowLastFrame(true);
            if (!pictureRunning || playState == 3) PaintIdle(!pictureRunning);
            return 0;
        case message::kFillColour: return 0;  // black
        case message::kStreamEnded: FinishWindowReset(); return 0;
        case message::kPaintIdle:
            // An asynchronous disconnect ended; a new connect may have begun since.
            if (networkStatus == kIdle && layout.laidOut && !pictureRunning) PaintIdle(true);
            return 0;
        case message::kFullScreenClosed:
            // A window replaced by a newer one also says it closed; only a
            // close of the shown one (the flag cleared) ends full screen.
            if (fullScreenOn == 0) LeaveFullScreen();
            return 0;
        case message::kPictureSize:
            ChangeLayout([&] { layout.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam)); });
            roiSet.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            motion.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            digitalPtz.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            // Laid out here on the window thread, so the player can take the
            // new area at once, also in a full-screen window opened before
            // the first picture.
            if (videoWindow)
                LayFullScreen(true);
            else
                LayVideoArea();
            return 0;
        case platform::msg::kKeyDown:
            // The keyboard state decides, not the message's key: any key
            // pressed while Ctrl and a digit are held toggles.
            if (platform::Window::IsKeyDown(platform::key::kControl)) {
                if (platform::Window::IsKeyDown('1')) ptzDiagnosticsShown = !ptzDiagnosticsShown;
                if (platform::Window::IsKeyDown('2')) textDiagnosticsShown = !textDiagnosticsShown;
            }
            break;
        case platform::msg::kLButtonDblClk: case platform::msg::kMButtonDblClk: case platform::msg::kRButtonDblClk:
        case platform::msg::kLButtonDown: case platform::msg::kMButtonDown: case platform::msg::kRButtonDown:
        case platform::msg::kLButtonUp: case platform::msg::kMButtonUp: case platform::msg::kRButtonUp:
            OnMouseButton(msg, wParam, platform::PointFromParam(lParam));
            return 0;
        default: break;
    }
    return platform::Window::DefaultProcedure(w, msg, wParam, lParam);
}

void CVidornaCtrl::OnMouseButton(uint32_t msg, uintptr_t flags, platform::Point p) {
    namespace m = platform::msg;
    const Variant idArgument = Variant::FromLong(IdWord());
    const Variant x = Variant::FromLong(p.x), y = Variant::FromLong(p.y);
    auto button = [&](uint32_t left, uint32_t middle) { return msg == left ? 1 : msg == middle ? 2 : 3; };
    switch (msg) {
        case m::kLButtonDblClk: case m::kMButtonDblClk: case m::kRButtonDblClk:
            Fire(kOnMouseKeyDoubleClick, {idArgument, Variant::FromLong(button(m::kLButtonDblClk, m::kMButtonDblClk)), x, y});
            return;
        case m::kLButtonDown: case m::kMButtonDown: case m::kRButtonDown: {
            int which = button(m::kLButtonDown, m::kMButtonDown);
            // A left press with Ctrl held is reported apart, as button 4.
            if (which == 1 && (flags & platform::mk::kControl)) which = 4;
            Fire(kOnMouseKeyDown, {idArgument, Variant::FromLong(which), x, y});
            return;
        }
        default:
            Fire(kOnMouseKeyUp, {idArgument, Variant::FromLong(button(m::kLButtonUp, m::kMButtonUp)), x, y});
            return;
    }
}

void CVidornaCtrl::OnNetworkLossMessage() {
    Fire(kOnNetworkLoss, {Variant::FromLong(IdWord())});
    if (!conn->IsOpen()) return;
    conn->StopUpload();
    pictureRunning = streamIconOn = false;
    pictureDrawn = false;
    titleTextOn = true;
    if (layout.laidOut) PaintIdle(true);
    // The connect worker ends first: the loss may come while it still reports.
    while (connectWorker.IsRunning()) {
        noDisconnectInProgress = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ResetAlarmState();
    if (disconnectWorker.IsRunning() || networkStatus == kDisconnecting) return;
    if (autoReconnect)
        Connect(1);
    else
        AsyncDisconnect(0);
}

void CVidornaCtrl::OnTimer(uintptr_t timerId) {
    if (timerId != kSnapshotIconTimer || !snapshotIconOn) return;
    if (platform::MonotonicMs() - snapshotTick < kSnapshotIconMs) return;
    snapshotIconOn = false;
    window->KillTimer(kSnapshotIconTimer);
    if (layout.laidOut && !pictureRunning) PaintIdle(false);
}

}  // namespace viewer
