// Where things lie: the video area, full screen, the player's rectangle and the parts' geometry.
#include "viewer/VidornaCtrl.h"

#include "platform/window/Monitors.h"
#include "viewer/ControlHooks.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;

void CVidornaCtrl::EnableFullScreen(int32_t useSecondMonitor) {
    // A window shown before is replaced; its closing notice finds the flag
    // set again and leaves the new one alone.
    std::unique_ptr<CCtrlVideoWindow> previous = std::move(videoWindow);
    videoWindow = std::make_unique<CCtrlVideoWindow>(window.get(), &fullScreenOn, useSecondMonitor == 1,
                                                     platform::CMonitors(), [this] { RedrawLastFrame(); });
    videoWindow->Window()->SetPresenter(pictureCounter);
    videoWindow->playState = static_cast<uint32_t>(playState.load());
    // Lays out the new window first, because RetargetPlayer reads fullScreenArea. The player is
    // then moved before the earlier window is destroyed, so it is not left drawing into a closed
    // one.
    LayFullScreen(true);
    RetargetPlayer();
    previous.reset();  // clears the flag as it closes
    // Set after the earlier window has closed, or that closing would clear it.
    // UpdateInteractionLayout reads the flag and so comes last.
    fullScreenOn = 1;
    UpdateInteractionLayout();
}

void CVidornaCtrl::RetargetPlayer() {
    if (!conn->IsOpen()) return;
    // The choice rests on videoWindow, not on fullScreenOn, so a caller leaving full screen must
    // empty the pointer first.
    const Box& a = videoWindow ? layout.fullScreenArea : layout.videoArea;
    conn->SetRenderRect(a.x, a.y, a.width, a.height);
}

void CVidornaCtrl::LayFullScreen(bool apply) {
    if (!videoWindow) return;
    platform::Window& shown = *videoWindow->Window();
    bool laid = false;
    ChangeLayout([&] {
        laid = layout.LayFullScreen(0, 0, shown.Width(), shown.Height(), networkStatus == kDisconnecting);
    });
    // When the layout refuses, the player keeps its present rectangle.
    if (!laid) return;
    if (apply && conn->IsOpen()) {
        const Box& a = layout.fullScreenArea;
        conn->SetRenderRect(a.x, a.y, a.width, a.height);
        conn->SetStretch(layout.stretchToFit);
        const Rect& pip = layout.pipRect;
        conn->DigitalPTZPIPSize(pip.left, pip.top, pip.Width(), pip.Height());
    }
}

void CVidornaCtrl::LeaveFullScreen() {
    if (!videoWindow) return;
    fullScreenOn = 0;
    // The player leaves the window before it goes.
    std::unique_ptr<CCtrlVideoWindow> closing = std::move(videoWindow);
    // videoWindow is already empty here, so this picks the control's own video area; only then may
    // the window be destroyed.
    RetargetPlayer();
    closing.reset();
    ChangeLayout([&] { layout.RestoreFromFullScreen(); });
    // The player goes back to drawing into the control's own window.
    LayVideoArea();
    if (layout.laidOut && !pictureRunning) PaintIdle(true);
}

void CVidornaCtrl::OnSize(int width, int height) {
    bool resized = false;
    ChangeLayout([&] { resized = layout.Resize(width, height); });
    // Stops here if Resize reports no change, so nothing is laid out or painted again.
    if (!resized) return;
    LayVideoArea();
    if (!pictureDrawn) PaintIdle(true);
    // Set after the first layout and idle paint. Until then MouseUpProcedure and LeaveFullScreen
    // do not paint the idle picture.
    ChangeLayout([&] { layout.laidOut = true; });
    UpdateInteractionLayout();
}

// Gives the video the client area below the title: 640 by 480 with a title of 20 leaves 640 by 460
// starting at y 20. While connecting, the layout is renewed but the player is not told.
void CVidornaCtrl::LayVideoArea() {
    bool laid = false;
    ChangeLayout([&] {
        laid = layout.Lay(0, layout.TitleHeight(), layout.clientWidth, layout.clientHeight - layout.TitleHeight(),
                          networkStatus == kDisconnecting);
    });
    if (!laid) return;
    if (conn->IsOpen() && networkStatus != kConnecting) {
        const Box& a = layout.videoArea;
        conn->SetRenderRect(a.x, a.y, a.width, a.height);
        conn->SetStretch(layout.stretchToFit);
        const Rect& pip = layout.pipRect;
        conn->DigitalPTZPIPSize(pip.left, pip.top, pip.Width(), pip.Height());
    }
    UpdateInteractionLayout();
}

void CVidornaCtrl::RedrawLastFrame() {
    if (conn->IsOpen()) conn->ShowLastFrame(true);
}

// ---- layout ----

void CVidornaCtrl::UpdateInteractionLayout() {
    // Hands the current geometry to regions, digital zoom, motion and fisheye, which keep their
    // own copies. Call it after any change to the layout or fullScreenOn, or presses will be
    // matched against old rectangles.
    const AreaRect picture = Area(layout.pictureRect);
    roiSet.SetDrawingSize(layout.clientWidth, layout.clientHeight);
    roiSet.SetDisplayArea(picture);
    // The digital zoom's copy is written inside its own ChangeLayout, so keep new fields within
    // this block.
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
        // The views depend on the rectangles just set, so they are laid out after them.
        fisheye.LayoutViews(fisheye.GetMode());
        fisheye.LayoutDefaultViews(fisheye.GetMode(), picture.left, picture.top, picture.right, picture.bottom);
    }
    // The thumbnail's frame is left alone until the picture is more than 10 pixels both ways.
    if (layout.pictureWidth > 10 && layout.pictureHeight > 10) digitalPtz.UpdatePipFrame();
}

}  // namespace viewer
