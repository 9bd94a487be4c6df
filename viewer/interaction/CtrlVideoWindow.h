// The full-screen video window: a black, topmost popup over one whole
// monitor that the player renders into while the control is in full-screen
// mode. Escape or a double click closes it and tells the control.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/window/Monitors.h"
#include "platform/window/Window.h"

namespace viewer {

// The monitor the window covers: with the second-monitor choice and more
// than one monitor, the one nearest the virtual screen's top-left corner
// (a left of 0 taken as the primary screen's width); else the primary screen.
platform::Rect FullScreenRect(bool secondMonitor, const platform::CMonitors& monitors);

class CCtrlVideoWindow {
public:
    // `fullScreenOn` is the control's flag, cleared when the window closes;
    // `showLastFrame` redraws the player's last picture (none without a player).
    CCtrlVideoWindow(platform::Window* owner, std::atomic<int>* fullScreenOn, bool secondMonitor,
                     const platform::CMonitors& monitors, std::function<void()> showLastFrame = {});
    ~CCtrlVideoWindow();
    CCtrlVideoWindow(const CCtrlVideoWindow&) = delete;
    CCtrlVideoWindow& operator=(const CCtrlVideoWindow&) = delete;

    // Posts kUser+105 to the owner, hides the window and clears the flag.
    // From inside the window's own procedure the window is only hidden; the
    // control deletes this object on kUser+105, which destroys it.
    void Close();

    platform::Window* Window() const { return window.get(); }
    std::atomic<uint32_t> playState{0};

private:
    intptr_t Procedure(platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam);

    platform::Window* owner;
    std::atomic<int>* fullScreenOn;
    std::function<void()> showLastFrame;
    platform::Rect rect;
    std::unique_ptr<platform::Window> window;
    bool inProcedure = false;
    bool closed = false;
};

}  // namespace viewer
