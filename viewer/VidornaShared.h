// Small helpers the control's sources share: picture counter, rectangles, hit tests, cursor, names.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "viewer/VidornaCtrl.h"

namespace viewer {

inline Variant Long(int value) { return Variant::FromLong(value); }
inline AreaRect Area(const Rect& r) { return {r.left, r.top, r.right, r.bottom}; }
inline AreaRect Area(const Box& b) { return {b.x, b.y, b.x + b.width, b.y + b.height}; }
inline bool Inside(const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

inline constexpr int kArrowCursor = 36;

// The fisheye command that steers toward a direction type of the mouse.
inline std::string_view FisheyeDirectionName(int type) {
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

// Counts the pictures the window presents, for hosts that copy them, and
// wakes the host's listener after each.
class CVidornaCtrl::PictureCounter final : public platform::WindowPresenter {
public:
    void SurfaceChanged() override {
        ++pictures;
        // Held across the call, so that a listener taken away is never
        // running once SetListener returns; the listener only wakes its host.
        std::lock_guard guard(listenerLock);
        if (listener != nullptr) listener(listenerUser);
    }
    void GeometryChanged() override {}
    void WindowGone() override {}
    void SetListener(IControlWindow::PictureListener call, void* user) {
        std::lock_guard guard(listenerLock);
        listener = call;
        listenerUser = user;
    }
    std::atomic<uint64_t> pictures{0};

private:
    std::mutex listenerLock;  // guards listener and listenerUser
    IControlWindow::PictureListener listener = nullptr;
    void* listenerUser = nullptr;
};

}  // namespace viewer
