// The viewer control's fisheye view state.
#include "viewer/interaction/FisheyeImpl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/Numbers.h"

namespace viewer {

namespace {

// A command's code is its place here plus one: moves are 1 to 8, ZOOMIN is 9 and ZOOMOUT is 10.
// The worker and WheelZoom test and pass these numbers directly, so the order must not change.
constexpr std::string_view kCommandNames[] = {"PANLEFT",    "TILTUP",      "PANRIGHT",     "TILTDOWN",      "MOVEUPLEFT",
                                              "MOVEUPRIGHT", "MOVEDOWNLEFT", "MOVEDOWNRIGHT", "ZOOMIN", "ZOOMOUT"};

bool ValidView(int view) { return view >= 0 && view < 4; }

// Values from a page: anything that is not a finite number reads as 0, so
// the texts written back stay numbers; values stay within int range, so
// the positions taken from them convert without overflow.
float FiniteOrZero(const std::string& text) {
    constexpr float kIntRange = 2147483520.0f;  // the largest float below 2^31
    // strtof gives 0 for text without a number and infinity for one too large, so "abc" and "1e99"
    // both end as 0, while "3e9" is held at the upper limit.
    float value = std::strtof(text.c_str(), nullptr);
    return std::isfinite(value) ? std::clamp(value, -kIntRange, kIntRange) : 0.0f;
}

// Default views of a mode: kind and the fields the mode sets.
struct ViewDefault {
    int kind, zoom, pan = 0, tilt = 0;
    float percentX = 0, percentY = 0;
};
// Only the first count entries of views apply; the rest are zero filler and are not read.
struct ModeDefaults {
    int mode;
    int count;
    ViewDefault views[4];
};
// In modes 4 and 7 the second view starts at pan 32768 where the first starts at 0. Such offsets
// are written twice, as whole pan or tilt and as percentX or percentY, because the two forms are
// stored and read separately.
constexpr ModeDefaults kModeDefaults[] = {
    {0, 1, {{0, 256}}},
    {1, 1, {{1, 0}}},
    {2, 1, {{2, 256}}},
    {5, 1, {{5, 256}}},
    {3, 1, {{3, 0}}},
    {6, 1, {{6, 0}}},
    {4, 2, {{4, 0}, {4, 0, 32768, 0, 32768.0f, 0}}},
    {7, 2, {{7, 0}, {7, 0, 32768, 0, 32768.0f, 0}}},
    {20, 2, {{1, 0}, {0, 512, 0, -8500, 0, -8500.0f}}},
    {21, 3, {{1, 0}, {0, 256}, {0, 256}}},
    {22, 4, {{0, 256}, {0, 256}, {0, 256}, {0, 256}}},
    {23, 3, {{3, 0}, {2, 256}, {2, 256}}},
    {24, 4, {{2, 256}, {2, 256}, {2, 256}, {2, 256}}},
    {25, 3, {{6, 0}, {5, 256}, {5, 256}}},
    {26, 4, {{5, 256}, {5, 256}, {5, 256}, {5, 256}}},
};

// Null for a mode without a row, so callers must test the result before using it.
const ModeDefaults* DefaultsOf(int mode) {
    for (const ModeDefaults& row : kModeDefaults)
        if (row.mode == mode) return &row;
    return nullptr;
}

}  // namespace

// Any mode not listed counts as four views, which covers 22, 24 and 26 but also unknown values.
// The result is therefore never below 1.
int FisheyeViewCount(int mode) {
    switch (mode) {
    case 0: case 1: case 2: case 3: case 5: case 6: return 1;
    case 4: case 7: case 20: return 2;
    case 21: case 23: case 25: return 3;
    default: return 4;
    }
}

// The match is exact and case-sensitive. A name outside the table, ZOOMSTOP for instance, gives 0,
// which Command treats as stop.
int FisheyeCommandCode(std::string_view name) {
    for (size_t k = 0; k < std::size(kCommandNames); ++k)
        if (kCommandNames[k] == name) return static_cast<int>(k) + 1;
    return 0;
}

CFisheyeImpl::CFisheyeImpl(FisheyeConnection& conn) : conn(conn) {
    for (FisheyeView* set : {views, defaultViews})
        for (int k = 0; k < 4; ++k) set[k] = FisheyeView{};
}

// The worker runs a method of this object, so it has to end before the members go away.
CFisheyeImpl::~CFisheyeImpl() { StopWorker(); }

// Resets the live and the default set alike, but only the views the mode uses. Rectangles and
// focus are left alone; the layout methods set those.
void CFisheyeImpl::SetModeDefaults(int newMode) {
    const ModeDefaults* row = DefaultsOf(newMode);
    if (!row) return;  // modes without defaults change nothing
    for (FisheyeView* set : {views, defaultViews})
        for (int k = 0; k < row->count; ++k) {
            const ViewDefault& d = row->views[k];
            set[k].kind = d.kind;
            set[k].zoom = d.zoom;
            set[k].pan = d.pan;
            set[k].tilt = d.tilt;
            set[k].percentX = d.percentX;
            set[k].percentY = d.percentY;
            // The table holds no rotation, so 1 is the starting value for every view it covers.
            set[k].rotationX = set[k].rotationY = 1.0f;
        }
    mode = newMode;
}

// Splits the area by the mode's view count: one whole, two stacked, one above two, or a two by two
// grid. It also sets the kinds, and adds focus but never clears it.
void CFisheyeImpl::Layout(FisheyeView* target, int mode, const AreaRect& area, bool setFocus) {
    int L = area.left, T = area.top, W = area.Width(), H = area.Height();
    // Halves round up for odd sizes: a width of 101 gives 51, a width of 100 gives 50.
    int hw = static_cast<int>(W * 0.5 + 0.5), hh = static_cast<int>(H * 0.5 + 0.5);
    AreaRect rects[4];
    int count = FisheyeViewCount(mode);
    // A right-hand view starts one pixel before the middle and so shares a column with its
    // neighbour. For three views in 640 x 480, the lower ones run from 0 to 320 and from 319 to
    // 640.
    if (count == 1) rects[0] = {L, T, L + W, T + H};
    else if (count == 2) rects[0] = {L, T, L + W, T + hh}, rects[1] = {L, T + hh, L + W, T + H};
    else if (count == 3)
        rects[0] = {L, T, L + W, T + hh}, rects[1] = {L, T + hh, L + hw, T + H}, rects[2] = {L + hw - 1, T + hh, L + W, T + H};
    else
        rects[0] = {L, T + 1, L + hw, T + hh}, rects[1] = {L + hw - 1, T + 1, L + W, T + hh},
        rects[2] = {L, T + hh, L + hw, T + H}, rects[3] = {L + hw - 1, T + hh, L + W, T + H};
    const ModeDefaults* row = DefaultsOf(mode);
    // All four entries get their index, but views past the mode's count keep their former
    // rectangle and kind.
    for (int k = 0; k < 4; ++k) {
        target[k].index = k;
        if (k < count) target[k].rect = rects[k];
        if (row && k < row->count) target[k].kind = row->views[k].kind;
    }
    // Commands act on the focused view, so a lone view is focused at once instead of waiting for a
    // click. Mode 4 starts with both of its views focused.
    if (setFocus) {
        if (count == 1) target[0].focused = 1;
        if (mode == 4) target[0].focused = target[1].focused = 1;
    }
}

// Uses the area last given to SetAreaRect, so that call has to come first.
void CFisheyeImpl::LayoutViews(int m) { Layout(views, m, areaRect, true); }

void CFisheyeImpl::LayoutDefaultViews(int m, int left, int top, int right, int bottom) {
    Layout(defaultViews, m, {left, top, right, bottom}, true);
}

// The smallest circle radius on screen is a twentieth of the shorter side: 640 x 480 gives 24.
// SetCircle enforces it.
void CFisheyeImpl::SetAreaRect(int left, int top, int right, int bottom) {
    areaRect = {left, top, right, bottom};
    minRadius = std::min(areaRect.Width(), areaRect.Height()) / 20;
}

// A view keeps its position in two independent forms, and only the one chosen by panTiltForm is
// written. The whole-number form drops fractions and needs values within int range.
bool CFisheyeImpl::SetViewPosition(int view, float x, float y, int zoom, int panTiltForm) {
    if (!ValidView(view)) return false;
    FisheyeView& v = views[view];
    if (panTiltForm) v.pan = static_cast<int>(x), v.tilt = static_cast<int>(y);
    else v.percentX = x, v.percentY = y;
    v.zoom = zoom;
    return true;
}

// On an invalid view the outputs are left as they were, so the caller must check the result.
bool CFisheyeImpl::GetViewPosition(int view, float& x, float& y, int& zoom, int panTiltForm) const {
    if (!ValidView(view)) return false;
    const FisheyeView& v = views[view];
    x = panTiltForm ? float(v.pan) : v.percentX;
    y = panTiltForm ? float(v.tilt) : v.percentY;
    zoom = v.zoom;
    return true;
}

bool CFisheyeImpl::SetRotation(int view, float x, float y) {
    if (!ValidView(view)) return false;
    views[view].rotationX = x, views[view].rotationY = y;
    return true;
}

bool CFisheyeImpl::GetRotation(int view, float& x, float& y) const {
    if (!ValidView(view)) return false;
    x = views[view].rotationX, y = views[view].rotationY;
    return true;
}

int CFisheyeImpl::GetKind(int view) const { return ValidView(view) ? views[view].kind : -1; }

// Both sets are marked because PointToViewOffset looks for focus in the default views, the worker
// in the live ones. Other views keep their focus; ClearFocus removes it.
bool CFisheyeImpl::SetFocus(int view, int on) {
    if (!ValidView(view)) return false;
    views[view].focused = defaultViews[view].focused = on;
    return true;
}

void CFisheyeImpl::ClearFocus() {
    for (int k = 0; k < 4; ++k) views[k].focused = defaultViews[k].focused = 0;
}

// Each set is tested against its own rectangles, so the two can differ in focus when they were
// laid out over different areas. A view that does not contain the point loses its focus.
void CFisheyeImpl::FocusAt(int x, int y) {
    for (int k = 0; k < 4; ++k) {
        views[k].focused = views[k].rect.Contains(x, y);
        defaultViews[k].focused = defaultViews[k].rect.Contains(x, y);
    }
}

// With several views focused the highest index wins, so mode 4 just after layout gives 1.
// FocusedViewCentre takes the lowest instead.
int CFisheyeImpl::FocusedView() const {
    int found = -1;
    for (int k = 0; k < 4; ++k)
        if (views[k].focused) found = k;
    return found;
}

// The later view wins where rectangles overlap, as in the column shared by side-by-side views.
int CFisheyeImpl::ViewAt(int x, int y) const {
    int found = -1;
    for (int k = 0; k < 4; ++k)
        if (views[k].rect.Contains(x, y)) found = k;
    return found;
}

bool CFisheyeImpl::IsFocused(int view) const { return ValidView(view) && views[view].focused; }

// Tells whether a focused view is of kind 0, 2 or 5. Mode 20 answers no even when its kind 0 view
// has the focus.
bool CFisheyeImpl::FocusedDewarpView() const {
    if (mode == 20) return false;
    for (const FisheyeView& v : views)
        if (v.focused && (v.kind == 0 || v.kind == 2 || v.kind == 5)) return true;
    return false;
}

// Mode 1 counts as focused whatever the focus flags say.
bool CFisheyeImpl::PanoramaFocused() const {
    if (mode == 1) return true;
    for (const FisheyeView& v : views)
        if (v.focused && v.kind == 1) return true;
    return false;
}

// Kind 1 is split into upper and lower halves, kinds 4 and 7 into left and right. For a kind 1
// view from 0 to 480, y 239 gives 44 and y 240 gives 45. All else, an invalid view included, gives
// 36.
int CFisheyeImpl::CursorAt(int x, int y, int view) const {
    if (!ValidView(view)) return 36;
    const FisheyeView& v = views[view];
    if (v.kind == 1) return y < v.rect.top + v.rect.Height() / 2 ? 44 : 45;
    if ((v.kind == 4 || v.kind == 7) && view <= 1) return x < v.rect.left + v.rect.Width() / 2 ? 46 : 47;
    return 36;
}

// Modes 0 to 7 never allow the mark. Mode 20 refuses it while its second view is focused, modes 23
// and 25 while their first is; other modes allow it.
int CFisheyeImpl::FocusMarkAllowed() const {
    if (mode >= 0 && mode <= 7) return 0;
    if (mode == 20) return views[1].focused ? 0 : 1;
    if (mode == 23 || mode == 25) return views[0].focused ? 0 : 1;
    return 1;
}

bool CFisheyeImpl::FocusedViewCentre(int& x, int& y, int& index) const {
    for (int k = 0; k < 4; ++k)
        if (views[k].focused) {
            index = k;
            x = views[k].rect.left + views[k].rect.Width() / 2;
            y = views[k].rect.top + views[k].rect.Height() / 2;
            return true;
        }
    index = -1;
    return false;
}

// Gives the point's offset from a centre, with dy growing upwards. A single-dewarp mode measures
// from the given rectangle and scales: for 400 x 300 at the origin scaled to 800 x 600, point
// (300, 100) gives dx 200 and dy 100. Other modes measure unscaled from the first focused default
// view and fail if there is none.
bool CFisheyeImpl::PointToViewOffset(int x, int y, const AreaRect& given, int scaledW, int scaledH, int& dx,
                                     int& dy) const {
    dx = dy = 0;
    if (IsSingleDewarpMode()) {
        // An empty rectangle would mean a division by zero below.
        if (given.Width() <= 0 || given.Height() <= 0) return false;
        dx = (x - (given.left + given.Width() / 2)) * scaledW / given.Width();
        dy = ((given.top + given.Height() / 2) - y) * scaledH / given.Height();
        return true;
    }
    int view = -1;
    for (int k = 0; k < 4; ++k)
        if (defaultViews[k].focused) {
            view = k;
            break;
        }
    if (view < 0) return false;
    const AreaRect& r = defaultViews[view].rect;
    dx = x - (r.left + r.Width() / 2);
    dy = (r.top + r.Height() / 2) - y;
    if (IsDoublePanoramaMode() || (view == 0 && defaultViews[0].kind == 1)) dy /= 2;
    return true;
}

// Speed is the drag length in tenths of the view's size, rounded up and capped at 5. In a view 640
// wide a tenth is 64 pixels, so a drag of 100 gives 2 and no drag gives 0.
void CFisheyeImpl::DragSpeed(int x1, int y1, int x2, int y2, int view, int& sx, int& sy) const {
    sx = sy = 0;
    if (!ValidView(view)) return;
    double unitX = views[view].rect.Width() / 10.0, unitY = views[view].rect.Height() / 10.0;
    // A view without width or height leaves that speed at 0 instead of dividing by zero.
    if (unitX > 0) sx = std::clamp(static_cast<int>(std::ceil(std::abs(x2 - x1) / unitX)), 0, 5);
    if (unitY > 0) sy = std::clamp(static_cast<int>(std::ceil(std::abs(y2 - y1) / unitY)), 0, 5);
}

// Hands a continuous command to the worker, which repeats it until another command replaces it.
// Signs are dropped because the direction lies in the name, and a pan or tilt speed of 0 still
// moves at 1. The zoom speed has no upper limit here.
void CFisheyeImpl::Command(std::string_view name, int p1, int p2) {
    panSpeed = std::clamp(std::abs(p1), 1, 5);
    tiltSpeed = std::clamp(std::abs(p2), 1, 5);
    zoomSpeed = std::abs(p1);
    // The code and speeds are stored before the event is set, so the woken worker finds the new
    // command.
    command = FisheyeCommandCode(name);
    if (command == 0) moveEvent.Reset();
    else moveEvent.Set();
}

// One zoom step sent straight to the player on the caller's thread, without the worker. The 9 and
// 10 are the codes of ZOOMIN and ZOOMOUT.
void CFisheyeImpl::WheelZoom(int speed, int delta) {
    int view = FocusedView();
    if (view < 0 || !conn.HasPlayer()) return;
    conn.ZoomView(view, delta > 0 ? 9 : 10, speed);
    conn.ShowLastFrame();
}

// The running flag is raised before the thread starts, since its loop tests it first. If the
// worker already runs, the new emptyPictureIn is ignored and the earlier one stays.
void CFisheyeImpl::StartWorker(std::function<bool()> emptyPictureIn) {
    running = true;
    if (worker.IsRunning()) return;
    emptyPicture = std::move(emptyPictureIn);
    // The worker starts asleep and waits for the first Command.
    moveEvent.Reset();
    worker.Start(this, &CFisheyeImpl::Worker);
}

// The order matters: the flag drops first, then the event wakes a sleeping worker so that it sees
// the flag and leaves. The final reset keeps the wake-up from passing for a command.
void CFisheyeImpl::StopWorker() {
    running = false;
    moveEvent.Set();
    worker.Wait();
    moveEvent.Reset();
}

// The event stays set while a command lasts, so each pass makes one step and pauses 100 ms, at
// most about ten steps a second. Focus is read anew on each pass, so a running move follows it.
void CFisheyeImpl::Worker() {
    using namespace std::chrono_literals;
    while (running) {
        moveEvent.Wait();
        // StopWorker also sets the event, so a wake-up need not mean a command.
        if (!running) break;
        // Without a picture the worker goes back to sleep until the next Command sets the event
        // again.
        if (emptyPicture && emptyPicture()) {
            moveEvent.Reset();
            continue;
        }
        int view = FocusedView();
        int code = command;
        if (view < 0 || code < 1 || code > 10) {
            // Nothing to move: wait for the next command instead of spinning.
            command = 0;
            moveEvent.Reset();
            continue;
        }
        // The event stays set here, so the command resumes once a player appears; the pause keeps
        // the loop from spinning meanwhile.
        if (!conn.HasPlayer()) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (code <= 8) {
            if (IsDoublePanoramaMode()) {
                // Both panorama views turn together, and only left and right have an effect. The
                // step is 100 per unit of pan speed, so speed 3 shifts pan by 300, with tilt and
                // zoom sent as 0.
                if (code == 1 || code == 3)
                    for (int v : {0, 1}) {
                        int pan = 0, tilt = 0, zoom = 0;
                        conn.GetFisheyePTZMoveTo(v, pan, tilt, zoom);
                        conn.SetFisheyePTZMoveTo(v, code == 1 ? pan - 100 * panSpeed : pan + 100 * panSpeed, 0, 0);
                    }
            } else {
                conn.MoveViewByDirection(view, code, tiltSpeed, panSpeed);
            }
            conn.ShowLastFrame();
        } else if (!IsDoublePanoramaMode()) {
            conn.ZoomView(view, code, zoomSpeed);
            conn.ShowLastFrame();
        }
        std::this_thread::sleep_for(100ms);
    }
}

// The circle belongs to the image, so its screen position is worked out again for the new
// rectangle. Nothing is committed, and the saved circle stays.
void CFisheyeImpl::SetPictureRect(int left, int top, int right, int bottom) {
    pictureRect = {left, top, right, bottom};
    SetCircle(userCircle, centreX, centreY, radius, imageWidth, imageHeight, false);
}

// Turns a circle in image pixels into ratios and then into screen pixels. For a 2000 x 1500 image
// shown at 800 x 600 from the origin, centre (1000, 750) and radius 500 become (400, 300) and 200.
// A zero image size or a negative value is refused with nothing changed.
void CFisheyeImpl::SetCircle(int userFlag, int cx, int cy, int r, int w, int h, bool commit) {
    if (w == 0 || h == 0 || cx < 0 || cy < 0 || r < 0) return;
    // A circle too small on screen is enlarged. With minRadius 24 in that example, radius 40 would
    // show as 16, so it becomes 24 * 2000 / 800 = 60.
    int pictureWidth = pictureRect.Width();
    if (pictureWidth > 0 && double(r) / w * pictureWidth < minRadius)
        r = base::SaturatedInt(std::ceil(double(minRadius) * w / pictureWidth));
    if (commit) userCircle = userFlag;
    centreX = cx, centreY = cy, radius = r, imageWidth = w, imageHeight = h;
    centreRatioX = float(cx) / w;
    centreRatioY = float(cy) / h;
    radiusRatio = float(r) / w;
    // A page's sizes may be far off the picture: nothing here may leave int range.
    screenCentreX = base::SaturatedInt(pictureRect.left + double(centreRatioX) * pictureRect.Width());
    screenCentreY = base::SaturatedInt(pictureRect.top + double(centreRatioY) * pictureRect.Height());
    // The radius follows the width alone, here and in SetScreenRadius, so both directions of the
    // conversion agree.
    screenRadius = base::SaturatedInt(double(radiusRatio) * pictureRect.Width());
    if (commit)
        savedCircle = {userCircle, centreX, centreY, radius, imageWidth, imageHeight, centreRatioX, centreRatioY, radiusRatio};
}

void CFisheyeImpl::GetCircle(int& cx, int& cy, int& r, int& w, int& h) const {
    cx = centreX, cy = centreY, r = radius, w = imageWidth, h = imageHeight;
}

// Starting an edit takes a snapshot and ending it restores the snapshot, which drops uncommitted
// changes. A SetCircle with commit during the edit replaces the snapshot and so survives.
void CFisheyeImpl::BeginEndEdit(bool on) {
    if (on) {
        savedCircle = {userCircle, centreX, centreY, radius, imageWidth, imageHeight, centreRatioX, centreRatioY, radiusRatio};
    } else {
        const SavedCircle& s = savedCircle;
        userCircle = s.userCircle;
        // Going through SetCircle recomputes the screen values for the current picture rectangle,
        // which may have changed during the edit.
        SetCircle(userCircle, s.centreX, s.centreY, s.radius, s.imageWidth, s.imageHeight, false);
    }
    editing = on;
}

std::string CFisheyeImpl::CircleJson() const {
    // Five numbers of at most 11 characters and 62 of fixed text fit with room to spare.
    char text[160];
    std::snprintf(text, sizeof text, "{\"CenterX\":%d,\"CenterY\":%d,\"Radius\":%d,\"ImageWidth\":%d,\"ImageHeight\":%d}",
                  centreX, centreY, radius, imageWidth, imageHeight);
    return text;
}

// Writes JSON or the bar-separated form that SetSettingsText reads. With no player, mode 0 at its
// defaults gives "0|0,0.000000,0.000000,256,1.000000,1.000000".
std::string CFisheyeImpl::SettingsText(bool json) const {
    // The player is asked only while the connection's worker is not running; otherwise the stored
    // values are written.
    bool fromPlayer = !conn.WorkerRunning() && conn.HasPlayer();
    bool panorama = IsDoublePanoramaMode();
    char piece[512];
    std::string out = json ? "{\"Mode\":" + std::to_string(mode) + ",\"Setting\":[" : std::to_string(mode) + "|";
    for (int k = 0; k < FisheyeViewCount(mode); ++k) {
        float x = views[k].percentX, y = views[k].percentY, rx = views[k].rotationX, ry = views[k].rotationY;
        int zoom = views[k].zoom;
        if (fromPlayer && panorama && k <= 1) {
            int pan = 0, tilt = 0, z = 0;
            const_cast<FisheyeConnection&>(conn).GetFisheyePTZMoveTo(k, pan, tilt, z);
            const_cast<FisheyeConnection&>(conn).GetFisheyeRotationAngle(k, rx, ry);
            // In a double panorama only pan and the second rotation value come from the player;
            // tilt and zoom are written as 0 and the first rotation value as 1.
            rx = 1.0f;
            if (json)
                std::snprintf(piece, sizeof piece,
                              "{\"Index\":%d,\"Pan\":%d,\"Tilt\":%d,\"Zoom\":%d,\"DefaultRotateX\":%f,\"DefaultRotateY\":%f},", k,
                              pan, 0, 0, rx, ry);
            else
                std::snprintf(piece, sizeof piece, "%d,%d,%d,%d,%f,%f|", k, pan, 0, 0, rx, ry);
            out += piece;
            continue;
        }
        if (fromPlayer) {
            const_cast<FisheyeConnection&>(conn).GetFisheyeImageWithPercent(k, x, y, zoom);
            const_cast<FisheyeConnection&>(conn).GetFisheyeRotationAngle(k, rx, ry);
        }
        if (json)
            std::snprintf(piece, sizeof piece,
                          "{\"Index\":%d,\"Pan\":%f,\"Tilt\":%f,\"Zoom\":%d,\"DefaultRotateX\":%f,\"DefaultRotateY\":%f},", k, x,
                          y, zoom, rx, ry);
        else
            std::snprintf(piece, sizeof piece, "%d,%f,%f,%d,%f,%f|", k, x, y, zoom, rx, ry);
        out += piece;
    }
    // There is at least one view, so a separator is always there to remove.
    out.pop_back();  // the last comma or bar
    if (json) out += "]}";
    return out;
}

// Reports the whole-number pan and tilt form, where SettingsText reports the percent form outside
// double panoramas.
std::string CFisheyeImpl::DefaultPositionsJson() const {
    bool fromPlayer = !conn.WorkerRunning() && conn.HasPlayer();
    std::string out = "{\"Mode\":" + std::to_string(mode) + ",\"Setting\":[";
    char piece[512];
    for (int k = 0; k < FisheyeViewCount(mode); ++k) {
        int pan = views[k].pan, tilt = views[k].tilt, zoom = views[k].zoom;
        float rx = views[k].rotationX, ry = views[k].rotationY;
        if (fromPlayer) {
            const_cast<FisheyeConnection&>(conn).GetFisheyePTZMoveTo(k, pan, tilt, zoom);
            const_cast<FisheyeConnection&>(conn).GetFisheyeRotationAngle(k, rx, ry);
        }
        std::snprintf(piece, sizeof piece,
                      "{\"Index\":%d,\"DefaultPan\":%d,\"DefaultTilt\":%d,\"DefaultZoom\":%d,\"DefaultRotateX\":%f,"
                      "\"DefaultRotateY\":%f},",
                      k, pan, tilt, zoom, rx, ry);
        out += piece;
    }
    out.pop_back();
    return out + "]}";
}

int CFisheyeImpl::SetSettingsText(std::string_view text, const std::function<void(int)>& putMode,
                                  const std::function<void(int)>& putModule) {
    // The text's limits hold as a whole: a longer text, a longer group or a
    // fifth view is refused before anything changes.
    if (text.size() > 255) return 0;
    std::vector<std::vector<std::string>> groups;
    size_t at = 0;
    // Running up to and including the end yields a last piece even when it is empty. Empty text
    // thus gives one group with one empty field, so groups[0] and its first field always exist.
    while (at <= text.size()) {
        size_t bar = text.find('|', at);
        if (bar == std::string_view::npos) bar = text.size();
        std::string_view group = text.substr(at, bar - at);
        if (group.size() > 127) return 0;
        std::vector<std::string> fields;
        size_t f = 0;
        while (f <= group.size()) {
            size_t comma = group.find(',', f);
            if (comma == std::string_view::npos) comma = group.size();
            fields.emplace_back(group.substr(f, comma - f));
            f = comma + 1;
        }
        groups.push_back(std::move(fields));
        at = bar + 1;
    }
    // One group for the mode and module, plus one for each of four views.
    if (groups.size() > 5) return 0;
    const auto& first = groups[0];
    // The mode is passed on before the views, since the form in which positions go to the player
    // below depends on it.
    if (!first.empty() && putMode) putMode(std::atoi(first[0].c_str()));
    if (first.size() > 1 && putModule) putModule(std::atoi(first[1].c_str()));
    bool connected = conn.HasPlayer();
    for (size_t n = 1; n < groups.size(); ++n) {
        const auto& g = groups[n];
        // The view follows from the group's place; the index written in its first field is not
        // read.
        int view = static_cast<int>(n) - 1;
        // A view group needs four fields to set the position and six to set the rotation as well;
        // a shorter one leaves the view unchanged.
        if (g.size() >= 4) {
            float x = FiniteOrZero(g[1]), y = FiniteOrZero(g[2]);
            int zoom = std::atoi(g[3].c_str());
            SetViewPosition(view, x, y, zoom, 0);
            if (connected) {
                if (IsDoublePanoramaMode()) conn.SetFisheyePTZMoveTo(view, int(x), int(y), zoom);
                else conn.SetFisheyeImageWithPercent(view, x, y, zoom);
                conn.ShowLastFrame();
            }
        }
        if (g.size() >= 6) {
            float rx = FiniteOrZero(g[4]), ry = FiniteOrZero(g[5]);
            SetRotation(view, rx, ry);
            if (connected) conn.SetFisheyeRotationAngle(view, rx, ry);
        }
    }
    if (connected) conn.ShowLastFrame();
    return 1;
}

}  // namespace viewer

namespace viewer {

// Moves panorama views between the fisheye worker and digital PTZ. The side being left is stopped
// before the other starts, so both never drive the picture at once, and the control's flag changes
// last.
void CFisheyeImpl::SwitchPanoramaToDigital(bool digital, FisheyeControl& control) {
    std::vector<int> panoramaViews = IsDoublePanoramaMode() ? std::vector<int>{0, 1} : std::vector<int>{0};
    for (int v : panoramaViews) control.FireFisheyeToDigital(v, views[v].kind, digital ? 1 : 0);
    if (digital) {
        StopWorker();
        control.EnableMouseDigitalPTZ(true);
    } else {
        control.EnableMouseDigitalPTZ(false);
        StartWorker();
    }
    control.SetFisheyeAsDigital(digital);
}

// Returns 1 when the command was passed on. Digital PTZ gets it while it is in charge; otherwise a
// focused view that can move is required, or a double panorama.
long CFisheyeImpl::FisheyeMove(std::string_view name, int p1, int p2, FisheyeControl& control) {
    if (name.size() >= 32 || control.EmptyPicture()) return 0;
    if (control.FisheyeAsDigital()) {
        control.DigitalPtzCommand(name, p1, p2);
        return 1;
    }
    if (!FocusedDewarpView() && !PanoramaFocused() && !IsDoublePanoramaMode()) return 0;
    Command(name, p1, p2);
    control.FireFisheyeSettingChange();
    return 1;
}

// The worker does not zoom double panoramas, so in these and in mode 1 zooming goes through
// digital PTZ when the conditions below hold. Otherwise it needs a focused dewarp view, a stricter
// test than FisheyeMove makes.
long CFisheyeImpl::FisheyeZoom(std::string_view name, int p1, int p2, FisheyeControl& control) {
    if (name.size() >= 32 || control.EmptyPicture()) return 0;
    bool panoramaMode = mode == 1 || IsDoublePanoramaMode();
    if (panoramaMode && enabled && (IsWorkerRunning() || control.FisheyeAsDigital()) && control.PtzKeysOn()) {
        if (name == "ZOOMIN") {
            // Only the first zoom-in switches over; later ones find the picture already zoomed and
            // are just forwarded.
            if (!control.DigitallyZoomed()) SwitchPanoramaToDigital(true, control);
            control.DigitalPtzCommand(name, p1, p2);
        } else if (name == "ZOOMOUT" || name == "ZOOMSTOP") {
            // While zoomed, the command goes to digital PTZ. Once the view is whole again, the
            // next zoom-out or stop gives control back to the fisheye worker.
            if (control.DigitallyZoomed()) control.DigitalPtzCommand(name, p1, p2);
            else SwitchPanoramaToDigital(false, control);
        }
        return 1;
    }
    if (control.FisheyeAsDigital()) {
        control.DigitalPtzCommand(name, p1, p2);
        return 1;
    }
    if (!FocusedDewarpView()) return 0;
    Command(name, p1, p2);
    control.FireFisheyeSettingChange();
    return 1;
}

// Modes 3 and 6 are handled by digital PTZ, the others by the worker. Nothing happens unless
// fisheye is enabled.
void CFisheyeImpl::EnableMouseFisheyePTZ(FisheyeControl& control) {
    if (!enabled) return;
    int view = FocusedView();
    bool digital = mode == 3 || mode == 6;
    if (view >= 0) control.FireFisheyeToDigital(view, views[view].kind, digital ? 1 : 0);
    if (digital) {
        StopWorker();
        control.EnableMouseDigitalPTZ(true);
    } else {
        control.EnableMouseDigitalPTZ(false);
        StartWorker();
    }
    control.SetFisheyeAsDigital(digital);
}

// The control's flag tells which of the two is active, so it is read first and cleared last.
void CFisheyeImpl::DisableMouseFisheyePTZ(FisheyeControl& control) {
    if (control.FisheyeAsDigital()) {
        int view = FocusedView();
        if (view >= 0) control.FireFisheyeToDigital(view, views[view].kind, 0);
        control.EnableMouseDigitalPTZ(false);
    } else {
        StopWorker();
    }
    control.SetFisheyeAsDigital(false);
}

long CFisheyeImpl::EnableAbsPosition() const {
    return enabled && (IsSingleDewarpMode() || (mode >= 21 && mode <= 26)) ? 1 : 0;
}

// Colour and line width come from the caller's context. Each frame is stroked by itself, which
// also empties the path for the next view.
void CFisheyeImpl::DrawFocusFrames(cairo_t* cr) const {
    for (const FisheyeView& v : views) {
        if (!v.focused) continue;
        const AreaRect& r = v.rect;
        cairo_move_to(cr, r.left + 1, r.top);
        cairo_line_to(cr, r.right - 1, r.top);
        cairo_line_to(cr, r.right - 1, r.bottom - 1);
        cairo_line_to(cr, r.left + 1, r.bottom - 1);
        cairo_line_to(cr, r.left + 1, r.top - 1);
        cairo_stroke(cr);
    }
}

// A valid view of kind 1 suppresses the crosses of all views, not just its own; an invalid index
// suppresses nothing.
void CFisheyeImpl::DrawFocusCrosses(cairo_t* cr, int view) const {
    if (ValidView(view) && views[view].kind == 1) return;
    for (const FisheyeView& v : views) {
        if (!v.focused) continue;
        double cx = v.rect.left + v.rect.Width() / 2, cy = v.rect.top + v.rect.Height() / 2;
        cairo_move_to(cr, cx - 10, cy);
        cairo_line_to(cr, cx + 10, cy);
        cairo_move_to(cr, cx, cy - 10);
        cairo_line_to(cr, cx, cy + 10);
        cairo_stroke(cr);
    }
}

void CFisheyeImpl::DrawCircle(cairo_t* cr) const {
    if (!editing || screenRadius <= 0) return;
    // Without a new sub-path, cairo would draw a line from any current point to the start of the
    // arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, screenCentreX, screenCentreY, screenRadius, 0, 2 * M_PI);
    cairo_stroke(cr);
}

// An 8 x 8 square on the circle's edge; index must be 0 to 3. For centre (400, 300) and radius
// 200, index 0 gives 196, 296, 204, 304.
AreaRect CFisheyeImpl::HandleRect(int index) const {
    static constexpr int offsets[4][2] = {{-1, 0}, {0, -1}, {1, 0}, {0, 1}};  // left, top, right, bottom
    int x = screenCentreX + offsets[index][0] * screenRadius, y = screenCentreY + offsets[index][1] * screenRadius;
    return {x - 4, y - 4, x + 4, y + 4};
}

void CFisheyeImpl::DrawHandles(cairo_t* cr) const {
    if (!editing) return;
    // Saving and restoring keeps the red from reaching later drawing.
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    for (int k = 0; k < 4; ++k) {
        AreaRect r = HandleRect(k);
        cairo_rectangle(cr, r.left, r.top, r.Width(), r.Height());
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

void CFisheyeImpl::DrawCentreMark(cairo_t* cr) const {
    if (!editing) return;
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, screenCentreX, screenCentreY, 1, 1);
    cairo_fill(cr);
    cairo_set_line_width(cr, 1);
    // Half a pixel puts the 1-wide lines on pixel centres, which keeps them sharp. Each arm is 5
    // long and starts 2 away from the centre.
    double x = screenCentreX + 0.5, y = screenCentreY + 0.5;
    cairo_move_to(cr, x - 7, y), cairo_line_to(cr, x - 2, y);
    cairo_move_to(cr, x + 2, y), cairo_line_to(cr, x + 7, y);
    cairo_move_to(cr, x, y - 7), cairo_line_to(cr, x, y - 2);
    cairo_move_to(cr, x, y + 2), cairo_line_to(cr, x, y + 7);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// The lowest index wins where the handles of a small circle overlap.
bool CFisheyeImpl::HandleAt(int x, int y, int& index) const {
    index = -1;
    for (int k = 0; k < 4; ++k)
        if (HandleRect(k).Contains(x, y)) {
            index = k;
            return true;
        }
    return false;
}

bool CFisheyeImpl::InCircle(int x, int y) const {
    if (screenRadius <= 0) return false;
    // The squares are taken in double because saturated screen values would overflow int. A point
    // exactly on the edge is outside.
    double dx = x - screenCentreX, dy = y - screenCentreY;
    return dx * dx + dy * dy < double(screenRadius) * screenRadius;
}

// All four edges count as inside.
bool CFisheyeImpl::InPicture(int x, int y) const {
    return x >= pictureRect.left && x <= pictureRect.right && y >= pictureRect.top && y <= pictureRect.bottom;
}

// The reverse of SetCircle, from screen to image. With a 2000 x 1500 image shown at 800 x 600 from
// the origin, (200, 150) becomes (500, 375). The saved circle is untouched, so ending the edit
// undoes the move.
void CFisheyeImpl::SetScreenCentre(int x, int y) {
    screenCentreX = x, screenCentreY = y;
    // Without a picture area only the screen position changes; the ratios and image values keep
    // their last state.
    if (pictureRect.Width() <= 0 || pictureRect.Height() <= 0) return;
    centreRatioX = float(x - pictureRect.left) / pictureRect.Width();
    centreRatioY = float(y - pictureRect.top) / pictureRect.Height();
    centreX = base::SaturatedInt(double(centreRatioX) * imageWidth);
    centreY = base::SaturatedInt(double(centreRatioY) * imageHeight);
}

// Applies no minimum or maximum; RadiusInRange is the separate test for that.
void CFisheyeImpl::SetScreenRadius(int r) {
    screenRadius = r;
    if (pictureRect.Width() <= 0) return;
    radiusRatio = float(r) / pictureRect.Width();
    radius = base::SaturatedInt(double(radiusRatio) * imageWidth);
}

// Directions 0 and 2 are limited by the picture's width, others by its height, matching the left
// and right handles of HandleRect. Both limits are refreshed on each call and are themselves
// excluded: with a minimum of 24, 24 is refused and 25 passes if below the maximum.
bool CFisheyeImpl::RadiusInRange(int r, int direction) {
    maxRadius = (direction == 0 || direction == 2) ? pictureRect.Width() : pictureRect.Height();
    minRadius = std::min(areaRect.Width(), areaRect.Height()) / 20;
    return minRadius < r && r < maxRadius;
}

}  // namespace viewer
