// Digital PTZ of the viewer control and its rubber band.
#include "viewer/interaction/DigitalPtz.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "base/Numbers.h"
#include "platform/window/Window.h"

namespace viewer {

namespace {

// Digital zoom and pan: the visible part of the picture is held as a rectangle in picture pixels,
// which named commands, key steps and a dragged band change. A named move is stored as a command
// and repeated by a worker thread until a stop arrives, while keys and drags act at once on the
// caller's thread. Steps, drags and resets work under zoomRectLock and record their zoom calls in
// a list, which Run passes to the host once the lock is released. StartDigitalPtz has to come
// first for drags and resets, since it creates the overlay object they need.
struct NamedCode {
    std::string_view name;
    int code;
};
// Codes 1 to 8 are pan and tilt steps for StepLocked, 9 and 10 are zoom steps, and 0 stops the
// worker's stepping.
constexpr NamedCode kDigitalCommands[] = {
    {"PANLEFT", 1},     {"TILTUP", 2},         {"PANRIGHT", 3},      {"TILTDOWN", 4},
    {"MOVEUPLEFT", 5},  {"MOVEUPRIGHT", 6},    {"MOVEDOWNLEFT", 7},  {"MOVEDOWNRIGHT", 8},
    {"ZOOMIN", 9},      {"ZOOMOUT", 10},       {"PANTILTSTOP", 0},   {"ZOOMSTOP", 0},
};

// In picture pixels, for width and height alike. A zoom step or drag that would go below it is
// dropped whole, not clamped.
constexpr float kMinimumSide = 32;

}  // namespace

int DigitalPtzCode(std::string_view name) {
    for (const NamedCode& row : kDigitalCommands)
        if (row.name == name) return row.code;
    // An unknown name gets the same code as the stop commands, so it ends a running move.
    return 0;
}

// Gives the largest centred rectangle inside the area with the aspect of wf to hf. A 1600 by 900
// picture in an 800 by 600 area has scales 0.5 across and 0.67 down; the smaller wins, giving 800
// by 450 with 75 pixels free above and below.
AreaRect FitRule(const AreaRect& area, float wf, float hf) {
    int w = static_cast<int>(wf), h = static_cast<int>(hf);
    int aw = area.Width(), ah = area.Height();
    // An empty size or area comes back as the area itself, which also keeps the divisions below
    // from a zero divisor.
    if (w <= 0 || h <= 0 || aw <= 0 || ah <= 0) return area;
    double sy = double(ah) / h, sx = double(aw) / w;
    double s = std::min(sy, sx);
    if (sy > sx) {
        int height = static_cast<int>(h * s);
        int top = area.top + (ah - height) / 2;
        return {area.left, top, area.left + aw, top + height};
    }
    int width = static_cast<int>(w * s);
    int left = area.left + (aw - width) / 2;
    return {left, area.top, left + width, area.top + ah};
}

// Turns a free drag into a band of fixed aspect anchored at the start point. A drag from (100,
// 100) to (260, 180) has slope 0.5, so it is wide: the width 160 is kept, the height becomes 90
// and the band is {100, 100, 260, 190}, if the area has room.
std::optional<AreaRect> SnapSelection(PointF start, PointF point, const AreaRect& a) {
    int x0 = int(start.x), y0 = int(start.y), x = int(point.x), y = int(point.y);
    // A straight vertical drag yields no band; its slope would divide by zero.
    if (x == x0) return std::nullopt;
    double slope = std::fabs(double(y - y0) / double(x - x0));
    AreaRect r{std::max(std::min(x0, x), a.left), std::max(std::min(y0, y), a.top),
               std::min(std::max(x0, x), a.right), std::min(std::max(y0, y), a.bottom)};
    int width = r.right - r.left, height = r.bottom - r.top;
    if (width == 0 && height == 0) return std::nullopt;
    enum { Wide, Square, Standard } aspect;
    // For a wide band the width leads and the height follows. For the other two the height leads:
    // a height of 60 gives 60 across when square and 80 when standard.
    if (slope <= 0.65) {
        aspect = Wide;
        height = static_cast<int>(width * 0.5625);
    } else if (slope >= 1.35) {
        aspect = Square;
        width = height;
    } else {
        aspect = Standard;
        width = height * 4 / 3;
    }
    // Used after a cut, in whole numbers: a wide band cut to a height of 40 becomes 16 * 40 / 9 =
    // 71 wide.
    auto widthFrom = [&](int h) { return aspect == Wide ? 16 * h / 9 : aspect == Standard ? 4 * h / 3 : h; };
    auto heightFrom = [&](int w) { return aspect == Wide ? 9 * w / 16 : aspect == Standard ? 3 * w / 4 : w; };
    bool leftward = x < x0, upward = y < y0;
    auto placeX = [&](int w) {
        if (leftward) r.right = x0, r.left = x0 - w;
        else r.left = x0, r.right = x0 + w;
    };
    auto placeY = [&](int h) {
        if (upward) r.bottom = y0, r.top = y0 - h;
        else r.top = y0, r.bottom = y0 + h;
    };
    placeX(width);
    placeY(height);
    // Each side that passes its edge is cut there and the band keeps its aspect.
    if (r.top < a.top) {
        r.top = a.top;
        placeX(widthFrom(y0 - r.top));
    }
    if (r.bottom > a.bottom) {
        r.bottom = a.bottom;
        placeX(widthFrom(r.bottom - y0));
    }
    // The sides are tested after top and bottom, because a cut there may already have narrowed the
    // band enough; a cut here shortens the height in turn.
    if (r.right > a.right) {
        r.right = a.right;
        placeY(heightFrom(r.right - x0));
    }
    if (r.left < a.left) {
        r.left = a.left;
        placeY(heightFrom(x0 - r.left));
    }
    return r;
}

CAlphaWindowImpl::~CAlphaWindowImpl() { DestroyWindow(); }

void CAlphaWindowImpl::DestroyWindow() {
    // A window belongs to the thread that made it (the control's); a zoom
    // step of the worker leaves the band to the window thread's next end.
    if (!overlay || !overlay->IsOwnerThread()) return;
    overlay->Show(false);
    overlay.reset();
}

int CAlphaWindowImpl::TrackSelection(int x, int y, platform::Window* control, const AreaRect& allowed) {
    // Back in the start column there is no new band, so the previous selection and overlay stay as
    // they are.
    if (!dragging || !control || x == int(start.x)) return 0;
    std::optional<AreaRect> band = SnapSelection(start, {float(x), float(y)}, allowed);
    if (!band) return 0;
    // Kept in the control's client pixels, which MapSelectionToPicture expects; just the overlay
    // is placed in screen coordinates.
    selection = *band;
    platform::Point topLeft = control->ClientToScreen({band->left, band->top});
    platform::Rect screen{topLeft.x, topLeft.y, band->Width(), band->Height()};
    if (overlay) {
        overlay->SetScreenRect(screen);
        overlay->Show(true);
    } else {
        platform::WindowOptions options;
        options.x = screen.x, options.y = screen.y, options.width = screen.width, options.height = screen.height;
        options.popup = true;
        options.mouseTransparent = true;
        options.opacity = 140;
        overlay = std::make_unique<platform::Window>(options);
    }
    return 1;
}

bool CAlphaWindowImpl::MapSelectionToPicture(const AreaRect& shown, int picW, int picH, AreaRect& out) const {
    // Window pixels map through the picture's size over the shown picture, in
    // a window as in full screen, so a drag never maps to an empty rectangle.
    if (shown.Empty() || picW <= 0 || picH <= 0) return false;
    // With an 800-pixel-wide shown picture starting at 0 and a picture width of 1600, x = 100 maps
    // to 200.
    auto mapX = [&](int x) { return static_cast<int>(double(x - shown.left) * picW / shown.Width()); };
    auto mapY = [&](int y) { return static_cast<int>(double(y - shown.top) * picH / shown.Height()); };
    out = {mapX(selection.left), mapY(selection.top), mapX(selection.right), mapY(selection.bottom)};
    return out.Width() > 0 && out.Height() > 0;
}

CDigitalPtzImpl::CDigitalPtzImpl(DigitalPtzHost& host, DigitalPtzLayout& layout) : host(host), layout(layout) {}

// The worker runs on this object, so it must have ended before the members go.
CDigitalPtzImpl::~CDigitalPtzImpl() { StopDigitalPtz(); }

// Called after the lock scope has closed, so that applying the zoom in the host does not hold up
// the others waiting for zoomRectLock.
void CDigitalPtzImpl::Run(Calls& calls) {
    for (const ApplyCall& c : calls) host.ApplyDigitalZoom(c.x, c.y, c.w, c.h, c.mode, c.flag);
    calls.clear();
}

void CDigitalPtzImpl::StartDigitalPtz() {
    enabled = true;
    // Set before the worker starts, because its loop ends as soon as it finds this false.
    running = true;
    command = 0;
    if (!worker.IsRunning()) {
        // StopDigitalPtz may have left the event set; the reset lets a new worker sleep until the
        // first command.
        moveEvent.Reset();
        worker.Start(this, &CDigitalPtzImpl::ContinuousMoveWorker);
    }
    std::lock_guard lock(zoomRectLock);
    if (!overlayObject) overlayObject = std::make_unique<CAlphaWindowImpl>();
}

void CDigitalPtzImpl::StopDigitalPtz() {
    running = false;
    zoomed = false;
    enabled = false;
    command = 0;
    // The event is set after running is cleared, so the woken worker sees the end and leaves its
    // loop. The wait comes before the lock is taken, because the worker may need that lock to
    // finish its step.
    moveEvent.Set();
    worker.Wait();
    std::lock_guard lock(zoomRectLock);
    overlayObject.reset();
}

int CDigitalPtzImpl::MoveByName(std::string_view name, int p1, int p2) {
    // These two cases alone answer 0; an unknown name still answers 1.
    if (name.size() >= 32 || layout.blocked) return 0;
    {
        // The move worker reads them under the lock; the magnitudes are
        // taken wide, so that the most negative value has one too.
        std::lock_guard lock(zoomRectLock);
        // p1 serves as both pan speed and zoom step, and its sign is ignored: -8 gives a pan speed
        // of 5 and a zoom step of 8, while 0 gives 1 and 0.
        panSpeed = int(std::clamp<int64_t>(std::llabs(p1), 1, 5));
        tiltSpeed = int(std::clamp<int64_t>(std::llabs(p2), 1, 5));
        zoomStep = int(std::min<int64_t>(std::llabs(p1), INT32_MAX));
    }
    if (name == "RESET") {
        ResetDigitalZoom();
        return 1;
    }
    // Stored before the event is set, so the worker that wakes reads the new command.
    command = DigitalPtzCode(name);
    if (command != 0) moveEvent.Set();
    else moveEvent.Reset();
    return 1;
}

void CDigitalPtzImpl::SetPictureSize(int w, int h) {
    std::lock_guard lock(zoomRectLock);
    if (w <= 0 || h <= 0) return;
    picW = w, picH = h;
    stepX = 8.0f;
    // Steps follow the picture's aspect: 1920 by 1080 gives 8 across and 4.5 down, so zooming
    // keeps the rectangle's proportions.
    stepY = 8.0f * h / w;
    // A new picture size rescales the zoom to show the same part: going from 1920 to 960 wide, an
    // x of 400 becomes 200.
    if (basis.w != w || basis.h != h) {
        float kx = w / basis.w, ky = h / basis.h;
        for (RectF* r : {&zoom, &saved}) r->x *= kx, r->y *= ky, r->w *= kx, r->h *= ky;
        basis = {0, 0, float(w), float(h)};
    }
    if (!layout.stretchToFit) displayed = FitRule(layout.videoArea, zoom.w, zoom.h);
    else displayed = layout.videoArea;
    UpdatePipFrameLocked();
}

// Callers hold zoomRectLock, since displayed is also what drags are bounded by and mapped through.
void CDigitalPtzImpl::Fit(float w, float h) {
    if (!layout.stretchToFit) displayed = FitRule(layout.videoArea, w, h);
    else displayed = layout.videoArea;
}

// Records the call instead of making it; the float sides are saturated to the int range on the
// way.
void CDigitalPtzImpl::ApplyLocked(int mode, int flag, Calls& calls) {
    calls.push_back({base::SaturatedInt(zoom.x), base::SaturatedInt(zoom.y), base::SaturatedInt(zoom.w),
                     base::SaturatedInt(zoom.h), mode, flag});
}

void CDigitalPtzImpl::ResetLocked(Calls& calls) {
    // Without the overlay object a reset does nothing, so the zoom stays as it is before
    // StartDigitalPtz and after StopDigitalPtz.
    if (!overlayObject) return;
    host.ClearZoomMarker();
    overlayObject->start = {0, 0};
    overlayObject->dragging = false;
    overlayObject->selection = {};
    overlayObject->DestroyWindow();
    zoomed = false;
    zoom = saved = {0, 0, float(picW), float(picH)};
    Fit(zoom.w, zoom.h);
    ApplyLocked(0, 0, calls);
    zoomed = false;
    UpdatePipFrameLocked();
}

void CDigitalPtzImpl::ResetDigitalZoom() {
    Calls calls;
    {
        std::lock_guard lock(zoomRectLock);
        ResetLocked(calls);
    }
    Run(calls);
}

// Speeds come from pages unchecked; negative or beyond any picture they
// would turn the rectangle inside out or past the int range.
static int StepSpeed(int speed) { return std::clamp(speed, 0, 10000); }

// Each step moves both edges of a side, which keeps the centre in place. In a 1920 by 1080 picture
// a step of 5 zooming into {480, 270, 960, 540} takes 80 off the width and 45 off the height,
// giving {520, 292.5, 880, 495}, still centred on (960, 540).
void CDigitalPtzImpl::ZoomStepLocked(int step, int direction, Calls& calls) {
    const float k = float(StepSpeed(step));
    if (direction <= 0) {
        zoom.w += 2 * stepX * k;
        zoom.h += 2 * stepY * k;
        if (zoom.w <= picW) zoom.x -= stepX * k;
        if (zoom.h <= picH) zoom.y -= stepY * k;
        zoom.x = std::max(zoom.x, 0.0f);
        zoom.y = std::max(zoom.y, 0.0f);
        zoom.w = std::min(zoom.w, float(picW));
        zoom.h = std::min(zoom.h, float(picH));
        // A rectangle that grew past the right or bottom edge is pushed back: x = 1000 with a
        // width of 1000 in a 1920 picture becomes 920.
        if (zoom.x + zoom.w > picW) zoom.x -= zoom.x + zoom.w - picW;
        if (zoom.y + zoom.h > picH) zoom.y -= zoom.y + zoom.h - picH;
        // Once either side spans the picture the zoom is over, so the reset path records mode 0 in
        // place of a zoomed call.
        if (zoom.w == picW || zoom.h == picH) {
            saved = zoom;
            ResetLocked(calls);
            return;
        }
        Fit(zoom.w, zoom.h);
        ApplyLocked(1, 0, calls);
    } else {
        float w = zoom.w - 2 * stepX * k, h = zoom.h - 2 * stepY * k;
        // Tested on copies, so a refused step leaves the rectangle untouched.
        if (w < kMinimumSide || h < kMinimumSide) return;
        zoom.w = w, zoom.h = h;
        zoom.x += stepX * k;
        zoom.y += stepY * k;
        Fit(zoom.w, zoom.h);
        ApplyLocked(1, 1, calls);
    }
    saved = zoom;
    zoomed = true;
    UpdatePipFrameLocked();
}

void CDigitalPtzImpl::ZoomStep(int step, int direction) {
    Calls calls;
    {
        std::lock_guard lock(zoomRectLock);
        ZoomStepLocked(step, direction, calls);
    }
    Run(calls);
}

void CDigitalPtzImpl::KeyStep(int keyCode, int pan, int tilt, int zoomSpeed) {
    // Ends a continuous move first, so the worker does not go on adding its own steps to the
    // key's.
    command = 0;
    moveEvent.Reset();
    if (keyCode == platform::key::kPageUp) return ZoomStep(zoomSpeed, 1);
    if (keyCode == platform::key::kPageDown) return ZoomStep(zoomSpeed, -1);
    int code = keyCode == platform::key::kLeft    ? 1
               : keyCode == platform::key::kUp    ? 2
               : keyCode == platform::key::kRight ? 3
               : keyCode == platform::key::kDown  ? 4
                                                  : 0;
    if (!code) return;
    Calls calls;
    {
        std::lock_guard lock(zoomRectLock);
        // The key's speeds stand in for one step and are put back under the same lock, so the
        // worker does not step with them. They may run from 0 to 10000, unlike the 1 to 5 of
        // MoveByName.
        int keepPan = panSpeed, keepTilt = tiltSpeed;
        panSpeed = StepSpeed(pan), tiltSpeed = StepSpeed(tilt);
        StepLocked(code, calls);
        panSpeed = keepPan, tiltSpeed = keepTilt;
    }
    Run(calls);
}

AreaRect CDigitalPtzImpl::Allowed() const { return layout.fullScreen ? layout.fullScreenRect : displayed; }

bool CDigitalPtzImpl::BeginSelection(int x, int y) {
    std::lock_guard lock(zoomRectLock);
    // Refused while a drag is already running or when the press falls outside the shown picture.
    if (!overlayObject || overlayObject->dragging || !Allowed().Contains(x, y)) return false;
    overlayObject->dragging = true;
    overlayObject->start = {float(x), float(y)};
    return true;
}

int CDigitalPtzImpl::TrackSelection(int x, int y, platform::Window* control) {
    std::lock_guard lock(zoomRectLock);
    return overlayObject ? overlayObject->TrackSelection(x, y, control, Allowed()) : 0;
}

// The release point is ignored; the band last tracked decides. The answer is 1 just when a new
// zoom was applied.
int CDigitalPtzImpl::EndSelection(int, int) {
    Calls calls;
    int applied = 0;
    {
        std::lock_guard lock(zoomRectLock);
        if (!overlayObject || !overlayObject->dragging) return 0;
        overlayObject->DestroyWindow();
        overlayObject->start = {0, 0};
        overlayObject->dragging = false;
        // The drag state is already cleared here, so a click without movement ends cleanly and
        // leaves the zoom alone.
        if (!layout.dragMoved) return 0;
        AreaRect s;
        if (overlayObject->MapSelectionToPicture(displayed, picW, picH, s)) {
            RectF next;
            // An all-zero rectangle means no zoom was set yet and counts as the whole picture.
            bool whole = zoom == RectF{0, 0, float(picW), float(picH)} || zoom == RectF{};
            if (whole) {
                if (s.Width() < kMinimumSide || s.Height() < kMinimumSide) return 0;
                next = {float(s.left), float(s.top), float(s.Width()), float(s.Height())};
            } else {
                // The selection was mapped as if the whole picture were shown, so it is scaled
                // into the current zoom. With {480, 270, 960, 540} zoomed in a 1920 by 1080
                // picture, a selection {480, 270, 1440, 810} becomes 480 by 270 at (720, 405).
                next.w = float(s.Width()) * zoom.w / picW;
                next.h = float(s.Height()) * zoom.h / picH;
                if (next.w < kMinimumSide || next.h < kMinimumSide) return 0;
                next.x = float(s.left) / picW * saved.w + saved.x;
                next.y = float(s.top) / picH * saved.h + saved.y;
            }
            // The displayed area may change just now, because the mapping above needed the one the
            // user dragged over.
            Fit(next.w, next.h);
            zoom = saved = next;
            ApplyLocked(1, 1, calls);
            zoomed = true;
            applied = 1;
        }
        UpdatePipFrameLocked();
    }
    Run(calls);
    return applied;
}

void CDigitalPtzImpl::UpdatePipFrame() {
    std::lock_guard lock(zoomRectLock);
    UpdatePipFrameLocked();
}

void CDigitalPtzImpl::UpdatePipFrameLocked() {
    if (picW <= 0 || picH <= 0) return;
    const AreaRect& t = layout.thumbnail;
    // Edges are taken in thousandths of the picture, then scaled to the thumbnail and rounded. An
    // x of 480 in 1920 is 250, which in a 200-pixel thumbnail lies 50 pixels from its left.
    double a = zoom.x * 1000 / picW, b = zoom.y * 1000 / picH;
    double c = (zoom.x + zoom.w) * 1000 / picW, d = (zoom.y + zoom.h) * 1000 / picH;
    AreaRect m{t.left + int(a * t.Width() / 1000 + 0.5), t.top + int(b * t.Height() / 1000 + 0.5),
               t.left + int(c * t.Width() / 1000 + 0.5), t.top + int(d * t.Height() / 1000 + 0.5)};
    m.left = std::max(m.left, t.left);
    m.top = std::max(m.top, t.top);
    m.right = std::min(m.right, t.right);
    m.bottom = std::min(m.bottom, t.bottom);
    // Keeps the 2-pixel frame inside the thumbnail's border.
    if (m.left != t.left) ++m.left;
    if (m.top != t.top) ++m.top;
    pipFrame = m;
}

// Returns whether the rectangle moved. At an edge nothing is recorded, so a move held there makes
// no further host calls.
bool CDigitalPtzImpl::StepLocked(int code, Calls& calls) {
    bool changed = false;
    auto up = [&] {
        if (zoom.y > 0) zoom.y = std::max(0.0f, zoom.y - tiltSpeed * stepY), changed = true;
    };
    auto down = [&] {
        // The last step is shortened to end at the edge: y = 530 with a height of 540 in 1080
        // lines would go to 552.5 at speed 5 and stops at 540.
        if (picH - (zoom.y + zoom.h) > 0) zoom.y = std::min(zoom.y + tiltSpeed * stepY, picH - zoom.h), changed = true;
    };
    auto left = [&] {
        if (zoom.x > 0) zoom.x = std::max(0.0f, zoom.x - panSpeed * stepX), changed = true;
    };
    auto right = [&] {
        if (picW - (zoom.x + zoom.w) > 0) zoom.x = std::min(zoom.x + panSpeed * stepX, picW - zoom.w), changed = true;
    };
    switch (code) {
    case 1: left(); break;
    case 2: up(); break;
    case 3: right(); break;
    case 4: down(); break;
    // Either axis may still move when the other is at its edge, and both share one recorded call.
    case 5: up(), left(); break;
    case 6: up(), right(); break;
    case 7: down(), left(); break;
    case 8: down(), right(); break;
    }
    if (changed) {
        ApplyLocked(1, 1, calls);
        // Kept equal to zoom, because EndSelection takes the offset of a nested drag from saved.
        saved = zoom;
        UpdatePipFrameLocked();
    }
    return changed;
}

void CDigitalPtzImpl::ContinuousMoveWorker() {
    using namespace std::chrono_literals;
    while (running) {
        moveEvent.Wait();
        // StopDigitalPtz also sets the event to wake this thread, so running is tested again
        // before a step.
        if (!running) break;
        if (layout.blocked) {
            // Puts the worker back to sleep; the move does not resume by itself when the block
            // ends, but needs another command.
            moveEvent.Reset();
            continue;
        }
        int code = command;
        Calls calls;
        if (code >= 1 && code <= 8) {
            {
                std::lock_guard lock(zoomRectLock);
                StepLocked(code, calls);
            }
            Run(calls);
            // Paces a held move at roughly nine steps a second, slept outside the lock so keys and
            // drags can get in between.
            std::this_thread::sleep_for(110ms);
        } else if (code == 9 || code == 10) {
            {
                std::lock_guard lock(zoomRectLock);
                ZoomStepLocked(zoomStep, code == 9 ? 1 : -1, calls);
            }
            Run(calls);
            std::this_thread::sleep_for(100ms);
        } else {
            // Reached with command 0 while the event is still set; the short sleep keeps the loop
            // from spinning.
            std::this_thread::sleep_for(10ms);
        }
    }
}

}  // namespace viewer
