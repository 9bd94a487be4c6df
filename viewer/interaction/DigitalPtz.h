// Digital PTZ: the part of the decoded picture that the player renders into
// the video area, changed by a dragged selection, zoom steps, and
// continuous pan, tilt and zoom commands run on a worker thread; the frame
// of that part inside the picture-in-picture thumbnail; and the rubber band
// the user drags, snapped to 16:9, 4:3 or 1:1.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/sync/Event.h"
#include "platform/thread/WorkerThread.h"
#include "viewer/interaction/ROI.h"

namespace platform {
class Window;
}

namespace viewer {

// What digital PTZ needs of the control. ApplyDigitalZoom may be called on
// the worker thread; the control serialises it into the player.
class DigitalPtzHost {
public:
    virtual ~DigitalPtzHost() = default;
    virtual void ApplyDigitalZoom(int x, int y, int w, int h, int mode, int flag) = 0;
    // The zoom-active marker and its shown flag are cleared (the view is whole again).
    virtual void ClearZoomMarker() {}
};

// Control state digital PTZ reads; the control keeps it current.
struct DigitalPtzLayout {
    AreaRect videoArea;         // where the picture may be drawn in the control's window
    AreaRect thumbnail;         // the picture-in-picture rectangle
    AreaRect fullScreenRect;    // the full-screen display rectangle
    bool stretchToFit = false;
    bool fullScreen = false;    // in full-screen mode with the cursor on the primary monitor
    bool blocked = false;       // the digital-PTZ block flag
    bool dragMoved = false;     // the pointer moved while the left button was down
};

// Digital PTZ command codes; a name outside the table is 0 (stop).
int DigitalPtzCode(std::string_view name);

// Snaps the rubber band spanned by `start` and `point` to its aspect, inside
// `allowed`; none when the band is not placed (a purely vertical drag, or
// nothing of it inside).
std::optional<AreaRect> SnapSelection(PointF start, PointF point, const AreaRect& allowed);

// The displayed picture for a w x h part of the picture in the video area,
// letterboxed with the part's aspect.
AreaRect FitRule(const AreaRect& videoArea, float w, float h);

// The rubber band of digital PTZ: a translucent, mouse-transparent popup
// over the dragged rectangle, and the conversion of that rectangle into
// picture pixels.
class CAlphaWindowImpl {
public:
    ~CAlphaWindowImpl();
    bool dragging = false;
    PointF start{0, 0};
    AreaRect selection;

    // 1 when the band was placed.
    int TrackSelection(int x, int y, platform::Window* control, const AreaRect& allowed);
    // The selection in picture pixels of a picW x picH picture shown in
    // `displayed`; false when it has no width or height.
    bool MapSelectionToPicture(const AreaRect& displayed, int picW, int picH, AreaRect& out) const;
    void DestroyWindow();
    platform::Window* Overlay() const { return overlay.get(); }

private:
    std::unique_ptr<platform::Window> overlay;
};

class CDigitalPtzImpl {
public:
    CDigitalPtzImpl(DigitalPtzHost& host, DigitalPtzLayout& layout);
    ~CDigitalPtzImpl();

    void StartDigitalPtz();
    void StopDigitalPtz();
    // Script and keyboard commands: 1 when passed on (a name under 32
    // characters while not blocked), else 0.
    int MoveByName(std::string_view name, int p1, int p2);
    void ZoomStep(int step, int direction);
    // Keyboard digital zoom (platform::key codes): the continuous moves stop,
    // then Page Up/Down zoom by zoomSpeed steps and the arrows move by the
    // pan or tilt speed.
    void KeyStep(int keyCode, int panSpeed, int tiltSpeed, int zoomSpeed);
    void ResetDigitalZoom();
    bool BeginSelection(int x, int y);
    int TrackSelection(int x, int y, platform::Window* control);
    int EndSelection(int x, int y);
    void UpdatePipFrame();

    // The control's layout: the decoded picture size (steps and the basis
    // follow it, and the rectangles are rescaled to it).
    void SetPictureSize(int w, int h);

    struct RectF {
        float x = 0, y = 0, w = 10, h = 10;
        bool operator==(const RectF&) const = default;
    };
    RectF Zoom() const {
        std::lock_guard lock(zoomRectLock);
        return zoom;
    }
    RectF Saved() const {
        std::lock_guard lock(zoomRectLock);
        return saved;
    }
    void SetZoom(RectF r) {
        std::lock_guard lock(zoomRectLock);
        zoom = saved = r;
    }
    bool IsZoomed() const { return zoomed; }
    bool IsEnabled() const { return enabled; }
    int Command() const { return command; }
    int PanSpeed() const { return panSpeed; }
    int TiltSpeed() const { return tiltSpeed; }
    int ZoomStepValue() const { return zoomStep; }
    AreaRect DisplayedPicture() const {
        std::lock_guard lock(zoomRectLock);
        return displayed;
    }
    AreaRect PipFrame() const {
        std::lock_guard lock(zoomRectLock);
        return pipFrame;
    }
    CAlphaWindowImpl* OverlayObject() { return overlayObject.get(); }
    // Changes the control's layout record under the lock the move worker
    // reads it under.
    template <class F>
    void ChangeLayout(F change) {
        std::lock_guard lock(zoomRectLock);
        change();
    }

    float stepX = 1.0f, stepY = 1.0f;

private:
    struct ApplyCall {
        int x, y, w, h, mode, flag;
    };
    using Calls = std::vector<ApplyCall>;
    void ContinuousMoveWorker();
    bool StepLocked(int code, Calls& calls);
    void ZoomStepLocked(int step, int direction, Calls& calls);
    void ResetLocked(Calls& calls);
    void Fit(float w, float h);
    void ApplyLocked(int mode, int flag, Calls& calls);
    void UpdatePipFrameLocked();
    void Run(Calls& calls);
    AreaRect Allowed() const;

    // The rectangles are changed by the window thread and the worker; the
    // player is called only after it is released.
    mutable std::recursive_mutex zoomRectLock;

    DigitalPtzHost& host;
    DigitalPtzLayout& layout;
    RectF basis, zoom, saved;
    int picW = 0, picH = 0;
    std::atomic<bool> zoomed{false}, enabled{false}, running{false};
    std::atomic<int> command{0};
    int tiltSpeed = 1, panSpeed = 1, zoomStep = 1;
    platform::Event moveEvent{true, false};
    platform::CWorkerThread worker;
    std::unique_ptr<CAlphaWindowImpl> overlayObject;
    AreaRect displayed, pipFrame;
};

}  // namespace viewer
