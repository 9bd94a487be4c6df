// The viewer control's full-screen video window.
#include "viewer/interaction/CtrlVideoWindow.h"

#include <algorithm>
#include <climits>

namespace viewer {

// Chooses the screen rectangle for full screen and keeps a black popup over it for the player's
// picture. Painting restores the rectangle, fills it black and, at play state 0, asks for the last
// frame again. Escape, a left double click and the destructor all lead to Close, which tells the
// owner once and hides the window. Whether Close also destroys the window depends on inProcedure,
// because a window must outlive its own running procedure.
platform::Rect FullScreenRect(bool secondMonitor, const platform::CMonitors& monitors) {
    platform::Rect primary = platform::PrimaryScreenRect();
    if (secondMonitor && monitors.GetCount() > 1) {
        int left = INT_MAX, top = INT_MAX;
        for (int k = 0; k < monitors.GetCount(); ++k) {
            platform::MonitorInfo info;
            // An unreadable monitor is skipped; if none can be read, left stays INT_MAX and the
            // primary screen is used.
            if (!monitors.GetMonitor(k).GetMonitorInfo(info)) continue;
            left = std::min(left, info.left);
            top = std::min(top, info.top);
        }
        // With a 1920-wide primary at 0 and a second monitor to its right, the smallest left is 0,
        // so the probe moves to 1920 and lands on the second one. A second monitor at -1280 keeps
        // its own left.
        if (left == 0) left = primary.width;
        platform::MonitorInfo chosen;
        if (left != INT_MAX && monitors.GetNearestMonitor(left, top, left + 1, top + 1).GetMonitorInfo(chosen))
            return {chosen.left, chosen.top, chosen.right - chosen.left, chosen.bottom - chosen.top};
    }
    return {0, 0, primary.width, primary.height};
}

CCtrlVideoWindow::CCtrlVideoWindow(platform::Window* owner, std::atomic<int>* fullScreenOn, bool secondMonitor,
                                   const platform::CMonitors& monitors, std::function<void()> showLastFrame)
    : owner(owner), fullScreenOn(fullScreenOn), showLastFrame(std::move(showLastFrame)),
      rect(FullScreenRect(secondMonitor, monitors)) {
    platform::WindowOptions options;
    options.x = rect.x, options.y = rect.y, options.width = rect.width, options.height = rect.height;
    options.popup = true;
    options.topmost = true;
    window = std::make_unique<platform::Window>(options);
    window->SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        inProcedure = true;
        intptr_t result = Procedure(w, message, wParam, lParam);
        inProcedure = false;
        return result;
    });
    window->Invalidate();
}

CCtrlVideoWindow::~CCtrlVideoWindow() {
    Close();
    window.reset();
}

void CCtrlVideoWindow::Close() {
    if (!closed) {
        // Set first, so a later Close, such as the destructor's, does not post or clear the flag
        // again.
        closed = true;
        if (owner) owner->Post(platform::msg::kUser + 105);
        if (fullScreenOn) *fullScreenOn = 0;
    }
    if (window) window->Show(false);
    if (!inProcedure) window.reset();
}

intptr_t CCtrlVideoWindow::Procedure(platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    namespace msg = platform::msg;
    switch (message) {
    case msg::kPaint: {
        if (w.ScreenRect() != rect) w.SetScreenRect(rect);
        {
            // The inner block ends the surface access before the last frame is drawn and the
            // window presented.
            platform::SurfaceAccess surface = w.LockSurface();
            if (cairo_surface_t* s = surface.Surface()) {
                cairo_t* cr = cairo_create(s);
                cairo_set_source_rgb(cr, 0, 0, 0);
                cairo_paint(cr);
                cairo_destroy(cr);
            }
        }
        if (playState == 0 && showLastFrame) showLastFrame();
        w.Present();
        return 0;
    }
    case msg::kKeyDown:
        if ((wParam & 0xFF) == platform::key::kEscape) Close();
        return 0;
    case msg::kLButtonDblClk:
        Close();
        return 0;
    case msg::kUser + 104:
        // Sent, not posted, because the owner's answer is this window's answer.
        return owner ? owner->Send(msg::kUser + 104) : 0;
    default:
        return platform::Window::DefaultProcedure(w, message, wParam, lParam);
    }
}

}  // namespace viewer
