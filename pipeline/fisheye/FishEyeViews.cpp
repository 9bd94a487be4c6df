// The player's fisheye views over the dewarping engine: layouts, view
// placement by pan/tilt/zoom or by a point on the picture, the image circle,
// and the dewarp of each decoded picture.
#include "pipeline/fisheye/FishEyeViews.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "base/Numbers.h"
#include "pipeline/codec/PixelConvert.h"

namespace pipeline {

namespace {

// Keeps a set of view records in step with a DewarpEngine and draws them into one shared output
// buffer. A layout number selects a row of kLayouts; SetModeLocked copies its modes and angles
// into the views, and Dewarp gives each view of the layout its rectangle and has the engine draw
// it. Placing a view by a picture point goes through points_ and ratios_ to the engine's
// GetCoordinate, whose angles are stored back; moves the engine cannot answer raise viewsPending_.
// Public methods take stateMutex_, while the Locked methods and helpers such as AskEngine take no
// lock themselves.
struct LayoutView {
    int mode, kind, pan, tilt, zoom;
};
// How the output is divided. The name lists the places in view order, so LowerUpper puts view 0 in
// the lower half.
enum class Split { Whole, LowerUpper, UpperLower, UpperAndTwo, Quarters };
// Only the first count entries of views are used; the rest are zero.
struct LayoutRow {
    int layout;
    Split split;
    int count;
    LayoutView views[kFishEyeViews];
};

// Each view reads mode, kind, pan, tilt, zoom. Layouts 0 to 7 use the transform mode of the same
// number; 20 to 26 combine a panorama with dewarp views or show four dewarp views. The second view
// of layouts 4 and 7 starts at pan 32768, half a turn from the first.
constexpr LayoutRow kLayouts[] = {
    {0, Split::Whole, 1, {{0, 5, 0, 0, 256}}},
    {1, Split::Whole, 1, {{1, 0, 0, 0, 0}}},
    {2, Split::Whole, 1, {{2, 3, 0, 0, 256}}},
    {3, Split::Whole, 1, {{3, 1, 0, 0, 0}}},
    {4, Split::LowerUpper, 2, {{4, 1, 0, 0, 0}, {4, 1, 32768, 0, 0}}},
    {5, Split::Whole, 1, {{5, 4, 0, 0, 256}}},
    {6, Split::Whole, 1, {{6, 2, 0, 0, 0}}},
    {7, Split::LowerUpper, 2, {{7, 2, 0, 0, 0}, {7, 2, 32768, 0, 0}}},
    {20, Split::UpperLower, 2, {{1, 0, 0, 0, 0}, {0, 5, 0, -8500, 512}}},
    {21, Split::UpperAndTwo, 3, {{1, 0, 0, 0, 0}, {0, 5, 0, 0, 256}, {0, 5, 0, 0, 256}}},
    {22, Split::Quarters, 4, {{0, 5, 0, 0, 256}, {0, 5, 0, 0, 256}, {0, 5, 0, 0, 256}, {0, 5, 0, 0, 256}}},
    {23, Split::UpperAndTwo, 3, {{3, 1, 0, 0, 0}, {2, 3, 0, 0, 256}, {2, 3, 0, 0, 256}}},
    {24, Split::Quarters, 4, {{2, 3, 0, 0, 256}, {2, 3, 0, 0, 256}, {2, 3, 0, 0, 256}, {2, 3, 0, 0, 256}}},
    {25, Split::UpperAndTwo, 3, {{6, 2, 0, 0, 0}, {5, 4, 0, 0, 256}, {5, 4, 0, 0, 256}}},
    {26, Split::Quarters, 4, {{5, 4, 0, 0, 256}, {5, 4, 0, 0, 256}, {5, 4, 0, 0, 256}, {5, 4, 0, 0, 256}}},
};

// Null for a number not in the table, which callers have to check.
const LayoutRow* FindLayout(int layout) {
    for (const LayoutRow& row : kLayouts)
        if (row.layout == layout) return &row;
    return nullptr;
}

bool IsDewarpMode(int mode) { return mode == 0 || mode == 2 || mode == 5; }

// The kind that turns a point on the picture into a dewarp view's direction,
// and the one that moves it by view pixels.
int PointKind(int mode) { return mode == 2 ? 3 : mode == 5 ? 4 : 5; }
int WindowKind(int mode) { return mode == 2 ? 7 : mode == 5 ? 8 : 6; }

// Host values are added and scaled in 64 bits and brought back into int
// range, so no move or ratio can overflow.
int Saturate(double v) { return base::SaturatedInt(v); }
// lo must not be greater than hi, as std::clamp requires. Add(16000, 825, -16384, 16384) reaches
// 16825 and gives 16384.
int Add(int a, int64_t b, int lo, int hi) { return int(std::clamp<int64_t>(int64_t(a) + b, lo, hi)); }
int RatioToPixel(float ratio, int size) { return Saturate(std::trunc(double(ratio) * size + 0.5)); }

// Shifts by 131072, two full turns, so the direction stays the same: 70000 becomes -61072. Only
// one shift is made, so a pan beyond 196608 either way stays outside the range.
int WrapDoubleRotation(int pan) {
    if (pan >= 65536) return pan - 131072;
    if (pan <= -65536) return pan + 131072;
    return pan;
}

}  // namespace

// Shrinks the source to fit 1920 x 1080 and then, if asked, the target, keeping its proportions.
// It never enlarges, and a source without a positive size gives an empty result.
PictureSize DewarpOutputSize(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, bool fitTarget) {
    if (sourceWidth <= 0 || sourceHeight <= 0) return {};
    double w = sourceWidth, h = sourceHeight;
    // The limiting side lands exactly on its bound; the other follows.
    auto fit = [&](double boundW, double boundH) {
        if (w <= boundW && h <= boundH) return;
        // The side that overshoots its bound by the larger factor sets the scale. For 2048 x 1536
        // the factors are 1.07 and 1.42, so height limits: the width becomes 2048 * 1080 / 1536 =
        // 1440 and the height 1080.
        if (w / boundW >= h / boundH) {
            h = h * boundW / w;
            w = boundW;
        } else {
            w = w * boundH / h;
            h = boundH;
        }
    };
    fit(1920, 1080);
    if (fitTarget && targetWidth > 0 && targetHeight > 0) fit(targetWidth, targetHeight);
    return {std::min(1920, int(w)), std::min(1080, int(h))};
}

// 0 for an unknown layout, so loops over the layout's views do nothing.
int FishEyeLayoutViews(int layout) {
    const LayoutRow* row = FindLayout(layout);
    return row ? row->count : 0;
}

ViewRect FishEyeLayoutRect(int layout, int view, int W, int H) {
    const LayoutRow* row = FindLayout(layout);
    if (!row || view < 0 || view >= row->count) return {};
    // The second half takes what the division leaves over, so odd sizes leave no gap: a height of
    // 675 splits into 337 rows above and 338 below.
    const int hw = W / 2, hh = H / 2;
    switch (row->split) {
    case Split::Whole: return {0, 0, W, H};
    case Split::LowerUpper: return view == 0 ? ViewRect{0, hh, W, H - hh} : ViewRect{0, 0, W, hh};
    case Split::UpperLower: return view == 0 ? ViewRect{0, 0, W, hh} : ViewRect{0, hh, W, H - hh};
    case Split::UpperAndTwo:
        if (view == 0) return {0, 0, W, hh};
        return view == 1 ? ViewRect{0, hh, hw, H - hh} : ViewRect{hw, hh, W - hw, H - hh};
    case Split::Quarters: {
        // Bit 0 of the index picks the column and bit 1 the row, so views 0 to 3 run upper left,
        // upper right, lower left, lower right.
        const bool right = view & 1, lower = view & 2;
        return {right ? hw : 0, lower ? hh : 0, right ? W - hw : hw, lower ? H - hh : hh};
    }
    }
    return {};
}

CFishEye::CFishEye() {
    // The defaults come first: InitialViews clears the modes and angles that SetModeLocked then
    // fills in for layout 0.
    InitialViews();
    SetModeLocked(0);
}

CFishEye::~CFishEye() {
    std::lock_guard lock(stateMutex_);
    CloseEngineLocked();
}

void CFishEye::InitialViews() {
    for (int i = 0; i < kFishEyeViews; ++i) {
        DewarpView v{};
        v.wallZoom = v.ceilingZoom = v.groundZoom = 2048;
        v.ceilingPanoramaScale = v.groundPanoramaScale = 1.0;
        v.ceilingDoublePanoramaScale = v.groundDoublePanoramaScale = 1.0;
        v.viewIndex = i;
        views_[i] = v;
        results_[i] = {};
        // The engine writes the outline through these pointers into the object's own arrays.
        // Clearing a result drops them, so they must be set again each time.
        results_[i].outlineX = outlineX_[i].data();
        results_[i].outlineY = outlineY_[i].data();
        results_[i].outlinePoints = 32;
        viewModes_[i] = {};
        points_[i] = {};
        ratios_[i] = {};
    }
}

// --- flags and sizes -------------------------------------------------------

bool CFishEye::IsEnabled() const {
    std::lock_guard lock(stateMutex_);
    return enabled_ != 0;
}
bool CFishEye::IsSubWindowEnabled() const {
    std::lock_guard lock(stateMutex_);
    return subWindow_ != 0;
}
bool CFishEye::IsEngineOpen() const {
    std::lock_guard lock(stateMutex_);
    return engine_ != nullptr;
}
bool CFishEye::IsViewRefreshPending() const {
    std::lock_guard lock(stateMutex_);
    return viewsPending_ != 0;
}
bool CFishEye::IsCirclePending() const {
    std::lock_guard lock(stateMutex_);
    return circlePending_ != 0;
}
// Nonzero makes RelativeMove step the angles directly, while zero makes it move the point on the
// picture. SetImageSize also leaves the stored angles alone while this is on.
void CFishEye::UsePanTilt(int on) {
    std::lock_guard lock(stateMutex_);
    usePanTilt_ = on;
}
void CFishEye::Enable(int on) {
    std::lock_guard lock(stateMutex_);
    enabled_ = on;
}
void CFishEye::EnableSubWindow(int on) {
    std::lock_guard lock(stateMutex_);
    subWindow_ = on;
}
// Only stored here. OpenEngine and GetDefaultCircle read the values, so a running engine keeps the
// lens it was opened with.
void CFishEye::SetModule(int lensModel, int autoCircle) {
    std::lock_guard lock(stateMutex_);
    lensModel_ = lensModel;
    autoCircle_ = autoCircle != 0;
}
// The size that turns ratios into pixels and back. The stored points are not recalculated here;
// RefreshViews does that from the ratios.
void CFishEye::SetSourceSize(int width, int height) {
    std::lock_guard lock(stateMutex_);
    sourceWidth_ = width;
    sourceHeight_ = height;
}
void CFishEye::MarkViewsPending() {
    std::lock_guard lock(stateMutex_);
    viewsPending_ = 1;
}
void CFishEye::SetOutputSize(int width, int height) {
    std::lock_guard lock(stateMutex_);
    outputWidth_ = width;
    outputHeight_ = height;
}
int CFishEye::LayoutMode() const {
    std::lock_guard lock(stateMutex_);
    return layoutMode_;
}
DewarpView CFishEye::View(int view) const {
    std::lock_guard lock(stateMutex_);
    // An index out of range gives a default record instead of reading past the array.
    return ValidView(view) ? views_[view] : DewarpView{};
}
FishEyeViewMode CFishEye::ViewMode(int view) const {
    std::lock_guard lock(stateMutex_);
    return ValidView(view) ? viewModes_[view] : FishEyeViewMode{};
}
FishEyePoint CFishEye::Point(int view) const {
    std::lock_guard lock(stateMutex_);
    return ValidView(view) ? points_[view] : FishEyePoint{};
}
FishEyeRatio CFishEye::Ratio(int view) const {
    std::lock_guard lock(stateMutex_);
    return ValidView(view) ? ratios_[view] : FishEyeRatio{};
}

// --- engine ----------------------------------------------------------------

bool CFishEye::OpenEngine() {
    std::lock_guard lock(stateMutex_);
    // An engine already running is left alone and the call reports false; close it first to change
    // the lens.
    if (engine_) return false;
    output_ = {};
    outputBitsPerPixel_ = 0;
    engine_.reset(new (std::nothrow) DewarpEngine());
    if (!engine_) return false;
    // The lens is set before the circle. If either step fails the engine is dropped, so a non-null
    // engine_ has been initialised.
    if (!engine_->Initial(lensModel_, autoCircle_)) {
        engine_.reset();
        return false;
    }
    // Hands over a circle that was set while no engine was open, or kept from an earlier one.
    // Without a positive radius and size the step is skipped and the engine stays as Initial left
    // it.
    if (circle_.radius > 0 && circle_.imageWidth > 0 && circle_.imageHeight > 0) {
        if (!engine_->UserSetCircle(circle_.centreX, circle_.centreY, circle_.radius, circle_.imageWidth,
                                    circle_.imageHeight)) {
            engine_.reset();
            return false;
        }
        circlePending_ = 0;
    }
    return true;
}

// Pointers returned by Dewarp are invalid after this. Views, modes, ratios and the circle stay, so
// a reopened engine carries on with the same placement.
void CFishEye::CloseEngineLocked() {
    if (engine_) engine_->Release();
    engine_.reset();
    output_ = {};
    outputBitsPerPixel_ = 0;
}

void CFishEye::CloseEngine() {
    std::lock_guard lock(stateMutex_);
    CloseEngineLocked();
}

void CFishEye::Reset() {
    std::lock_guard lock(stateMutex_);
    CloseEngineLocked();
    // Same order as in the constructor, defaults before the layout. The switches, lens settings,
    // source and output sizes and viewsPending_ are not reset.
    InitialViews();
    image_ = {};
    boundsLeft_ = boundsTop_ = boundsRight_ = boundsBottom_ = 0;
    SetModeLocked(0);
    circle_ = {};
    circlePending_ = 0;
}

void CFishEye::ApplyCircle() {
    std::lock_guard lock(stateMutex_);
    // The pending mark goes only once an engine has accepted the circle; until then OpenEngine can
    // still hand it over.
    if (engine_ && engine_->UserSetCircle(circle_.centreX, circle_.centreY, circle_.radius, circle_.imageWidth,
                                          circle_.imageHeight))
        circlePending_ = 0;
}

// Returns the object's own buffer, which the next call draws over and a change of size or closing
// the engine invalidates. Null means there is no picture to show.
const uint8_t* CFishEye::Dewarp(const uint8_t* picture, int sourceWidth, int sourceHeight, int outputWidth,
                                int outputHeight, int bitsPerPixel) {
    std::lock_guard lock(stateMutex_);
    if (!engine_ || !picture || outputWidth <= 0 || outputHeight <= 0) return nullptr;
    const int bytesPerPixel = bitsPerPixel == 32 ? 4 : 3;
    // Rows are padded to four bytes as the sampler expects: 1001 pixels of 3 bytes are 3003 bytes,
    // stored as 3004.
    const size_t bytes = codec::BgrRowBytes(outputWidth, bytesPerPixel) * size_t(outputHeight);
    // The buffer is kept from picture to picture and zeroed only when its byte count or pixel
    // depth changes, since the layout's rectangles together cover the whole output.
    if (output_.size() != bytes || outputBitsPerPixel_ != bitsPerPixel) {
        try {
            output_.assign(bytes, 0);
        } catch (const std::bad_alloc&) {
            // An empty buffer no longer matches the wanted size, so the next call tries the
            // allocation again.
            output_ = {};
            return nullptr;
        }
        outputBitsPerPixel_ = bitsPerPixel;
    }
    outputWidth_ = outputWidth;
    outputHeight_ = outputHeight;
    // Points are measured from the picture centre, so a width of 1920 allows -960 to 960.
    // RelativeMove clamps to these bounds.
    boundsLeft_ = -sourceWidth / 2;
    boundsTop_ = -sourceHeight / 2;
    boundsRight_ = sourceWidth / 2;
    boundsBottom_ = sourceHeight / 2;
    image_ = {picture, output_.data(), sourceWidth, sourceHeight, outputWidth, outputHeight, bitsPerPixel, 0};

    const int count = FishEyeLayoutViews(layoutMode_);
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const ViewRect r = FishEyeLayoutRect(layoutMode_, i, outputWidth, outputHeight);
        DewarpView& v = views_[i];
        v.viewIndex = i;
        // Written again for each picture, because SetImageSize sets a view's rectangle to the
        // whole window.
        v.viewX = r.x, v.viewY = r.y, v.viewWidth = r.width, v.viewHeight = r.height;
        // A failure does not end the loop; the remaining views are still transformed.
        if (!engine_->Transform(viewModes_[i].transformMode, image_, v, &results_[i])) failed = true;
    }
    // A view the engine refused would leave stale or partial pixels: the
    // whole picture is cleared and the dewarp reported as failed.
    if (failed) {
        std::fill(output_.begin(), output_.end(), uint8_t(0));
        return nullptr;
    }
    return output_.data();
}

// Converts a rectangle from source to output pixels, in place. Null pointers are skipped, and
// nothing changes while the source size is unknown.
void CFishEye::ScaleRect(int* x, int* y, int* width, int* height) const {
    std::lock_guard lock(stateMutex_);
    if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return;
    auto scale = [](int* value, int to, int from) {
        // The product is formed in 64 bits so it cannot overflow. From a 1920 source to a 960
        // output, 300 becomes 150.
        if (value) *value = int(int64_t(*value) * to / from);
    };
    scale(x, outputWidth_, sourceWidth_);
    scale(width, outputWidth_, sourceWidth_);
    scale(y, outputHeight_, sourceHeight_);
    scale(height, outputHeight_, sourceHeight_);
}

void CFishEye::GetViewOutline(int view, FishEyeCoordinateRecord* out) const {
    std::lock_guard lock(stateMutex_);
    if (!out || !ValidView(view)) return;
    const DewarpResult& r = results_[view];
    out->pan = r.pan;
    out->tilt = r.tilt;
    out->zoom = r.zoom;
    // The clamp keeps the copy below within the record's points array.
    out->count = std::clamp(r.outlinePoints, 0, kFishEyeMaxOutline);
    for (int k = 0; k < out->count; ++k) {
        out->points[k][0] = outlineX_[view][k];
        out->points[k][1] = outlineY_[view][k];
    }
}

// Takes no lock, since GetViewOutline takes it.
void CFishEye::GetCurrentCoordinate(FishEyeCoordinateRecord* out) const { GetViewOutline(0, out); }

// --- views -----------------------------------------------------------------

bool CFishEye::IsDewarpView(int view) const { return IsDewarpMode(viewModes_[view].transformMode); }

int CFishEye::PlacingKind(int view) const { return PointKind(viewModes_[view].transformMode); }

// The range depends on layoutMode_, which must be set before zooms are limited. Under layout 20
// the wall zoom has no lower bound; with the usual range its table zoom of 512 would be cut to
// 256.
void CFishEye::LimitZooms(DewarpView& v) const {
    // Layout 20's wall view may zoom out further, and its panorama keeps 0.
    v.wallZoom = layoutMode_ == 20 ? std::min(v.wallZoom, 512) : std::clamp(v.wallZoom, 32, 256);
    v.ceilingZoom = std::clamp(v.ceilingZoom, 32, 256);
    v.groundZoom = std::clamp(v.groundZoom, 32, 256);
}

// Writes the same values for wall, ceiling and ground, so whichever transform mode is active finds
// them in its own fields. Tilt doubles as the wall panorama's shift and pan as the double
// panoramas' rotation.
void CFishEye::SetPanTiltZoomLocked(int view, int pan, int tilt, int zoom) {
    DewarpView& v = views_[view];
    v.wallPan = v.ceilingPan = v.groundPan = pan;
    v.wallTilt = v.ceilingTilt = v.groundTilt = tilt;
    v.wallPanoramaShift = tilt;
    v.wallZoom = v.ceilingZoom = v.groundZoom = zoom;
    LimitZooms(v);
    // The ratio record keeps the zoom as requested, not as limited; SetImageSize and RefreshViews
    // pass it through LimitZooms again when they use it.
    ratios_[view].zoom = zoom;
    v.ceilingDoublePanoramaRotation = v.groundDoublePanoramaRotation = WrapDoubleRotation(pan);
}

void CFishEye::SetPanTiltZoom(int view, int pan, int tilt, int zoom) {
    std::lock_guard lock(stateMutex_);
    if (ValidView(view)) SetPanTiltZoomLocked(view, pan, tilt, zoom);
}

void CFishEye::SetModeLocked(int layout) {
    // Set before the loop below, because LimitZooms looks at it.
    layoutMode_ = layout;
    const int outline = (layout == 3 || layout == 6) ? 64 : 32;
    // Points and ratios go back to the centre for all views, not just those of the new layout.
    for (int i = 0; i < kFishEyeViews; ++i) {
        results_[i].outlinePoints = outline;
        points_[i].x = points_[i].y = 0;
        ratios_[i].x = ratios_[i].y = 0;
    }
    const LayoutRow* row = FindLayout(layout);
    // An unknown layout is still remembered but leaves the views' angles and modes as they were.
    if (!row) return;
    for (int i = 0; i < row->count; ++i) {
        const LayoutView& d = row->views[i];
        SetPanTiltZoomLocked(i, d.pan, d.tilt, d.zoom);
        DewarpView& v = views_[i];
        v.wallPanoramaWidth = v.wallPanoramaHeight = 1.0;
        v.ceilingDoublePanoramaScale = v.groundDoublePanoramaScale = 1.0;
        viewModes_[i] = {d.mode, d.kind};
    }
}

void CFishEye::SetMode(int layout) {
    std::lock_guard lock(stateMutex_);
    SetModeLocked(layout);
}

void CFishEye::GetPanTiltZoom(int view, int* pan, int* tilt, int* zoom) const {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return;
    const DewarpView& v = views_[view];
    int p = 0, t = 0, z = 0;
    // Reports only what the active mode uses: wall panorama gives its shift as tilt, the double
    // panoramas give their rotation as pan, and modes 3 and 6 give zeros.
    switch (viewModes_[view].transformMode) {
    case 0: p = v.wallPan, t = v.wallTilt, z = v.wallZoom; break;
    case 2: p = v.ceilingPan, t = v.ceilingTilt, z = v.ceilingZoom; break;
    case 5: p = v.groundPan, t = v.groundTilt, z = v.groundZoom; break;
    case 1: t = v.wallPanoramaShift; break;
    case 4: p = v.ceilingDoublePanoramaRotation; break;
    case 7: p = v.groundDoublePanoramaRotation; break;
    default: break;
    }
    if (pan) *pan = p;
    if (tilt) *tilt = t;
    if (zoom) *zoom = z;
}

void CFishEye::SetRotationAngle(int view, double x, double y) {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return;
    DewarpView& v = views_[view];
    v.wallPanoramaWidth = x;
    v.wallPanoramaHeight = y;
    // y also serves as the scale of both double panoramas; x matters only to the wall panorama.
    // GetRotationAngle reports 1.0 for whatever the mode does not use.
    v.ceilingDoublePanoramaScale = v.groundDoublePanoramaScale = y;
}

void CFishEye::GetRotationAngle(int view, double* x, double* y) const {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return;
    const DewarpView& v = views_[view];
    double rx = 1.0, ry = 1.0;
    switch (viewModes_[view].transformMode) {
    case 1: rx = v.wallPanoramaWidth, ry = v.wallPanoramaHeight; break;
    case 4: ry = v.ceilingDoublePanoramaScale; break;
    case 7: ry = v.groundDoublePanoramaScale; break;
    default: break;
    }
    if (x) *x = rx;
    if (y) *y = ry;
}

// False without an engine or when it refuses the query, in which case callers leave the stored
// angles alone.
bool CFishEye::AskEngine(int view, int kind, int pictureWidth, int pictureHeight, CoordinateQuery* query) {
    if (!engine_) return false;
    return engine_->GetCoordinate(kind, pictureWidth, pictureHeight, query, views_[view]);
}

// wallToo is false when SetImageSize or RefreshViews works on layout 20, so that its wall view
// keeps its own pan and tilt, initially 0 and -8500.
void CFishEye::StorePanTilt(int view, int pan, int tilt, bool wallToo) {
    DewarpView& v = views_[view];
    if (wallToo) v.wallPan = pan, v.wallTilt = tilt;
    v.ceilingPan = v.groundPan = pan;
    v.ceilingTilt = v.groundTilt = tilt;
}

// Ratios are signed fractions of the source size, so a placement outlives a change of resolution:
// 480 of 1920 is 0.25, which becomes 960 on a 3840 source.
void CFishEye::StoreRatios(int view) {
    if (sourceWidth_ > 0) ratios_[view].x = float(points_[view].x) / float(sourceWidth_);
    if (sourceHeight_ > 0) ratios_[view].y = float(points_[view].y) / float(sourceHeight_);
    ratios_[view].zoom = views_[view].wallZoom;
}

void CFishEye::SetImageSize(int width, int height) {
    std::lock_guard lock(stateMutex_);
    for (int i = 0; i < kFishEyeViews; ++i) {
        if (!IsDewarpView(i)) continue;
        DewarpView& v = views_[i];
        v.viewIndex = i, v.viewX = 0, v.viewY = 0, v.viewWidth = width, v.viewHeight = height;
        // With a refresh pending, the stored ratios place the view again; otherwise it returns to
        // the centre and keeps its zoom. The flag is only read here, not cleared.
        if (viewsPending_) {
            points_[i].x = RatioToPixel(ratios_[i].x, sourceWidth_);
            points_[i].y = RatioToPixel(ratios_[i].y, sourceHeight_);
            v.wallZoom = v.ceilingZoom = v.groundZoom = ratios_[i].zoom;
            LimitZooms(v);
        } else {
            points_[i].x = points_[i].y = 0;
            ratios_[i].x = ratios_[i].y = 0;
            ratios_[i].zoom = v.wallZoom;
        }
        CoordinateQuery q{};
        q.x = points_[i].x, q.y = points_[i].y;
        // With pan/tilt control on, the engine's answer is discarded so it cannot overwrite angles
        // set directly.
        if (AskEngine(i, viewModes_[i].coordinateKind, width, height, &q) && !usePanTilt_)
            StorePanTilt(i, q.pan, q.tilt, layoutMode_ != 20);
    }
}

void CFishEye::RefreshViews() {
    std::lock_guard lock(stateMutex_);
    // Without a source size the ratios mean nothing yet, so the refresh stays pending.
    if (sourceWidth_ <= 0 || sourceHeight_ <= 0) return;
    const int count = FishEyeLayoutViews(layoutMode_);
    for (int i = 0; i < count; ++i) {
        if (!IsDewarpView(i)) continue;
        DewarpView& v = views_[i];
        // WindowRelativeMove may have left a window kind here, while the query below carries a
        // point on the picture.
        viewModes_[i].coordinateKind = PlacingKind(i);
        LimitZooms(v);
        points_[i].x = RatioToPixel(ratios_[i].x, sourceWidth_);
        points_[i].y = RatioToPixel(ratios_[i].y, sourceHeight_);
        v.wallZoom = v.ceilingZoom = v.groundZoom = ratios_[i].zoom;
        LimitZooms(v);
        // Writes back the ratios of the whole pixel actually used, together with the limited zoom.
        StoreRatios(i);
        CoordinateQuery q{};
        q.x = points_[i].x, q.y = points_[i].y;
        if (AskEngine(i, viewModes_[i].coordinateKind, image_.sourceWidth, image_.sourceHeight, &q))
            StorePanTilt(i, q.pan, q.tilt, layoutMode_ != 20);
    }
    viewsPending_ = 0;
}

void CFishEye::RelativeMove(int view, int dx, int dy, int dzoom) {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view) || sourceWidth_ <= 0 || sourceHeight_ <= 0) return;
    DewarpView& v = views_[view];
    const int mode = viewModes_[view].transformMode;
    // One step is 16.5 angle units, so dx = 10 gives 165, a little under one degree at 65536 units
    // a turn.
    const int64_t stepX = int64_t(dx * 16.5), stepY = int64_t(dy * 16.5);
    auto addZoom = [&] {
        // The int limits only prevent overflow; LimitZooms then applies the real range.
        v.wallZoom = Add(v.wallZoom, dzoom, INT_MIN, INT_MAX);
        v.ceilingZoom = Add(v.ceilingZoom, dzoom, INT_MIN, INT_MAX);
        v.groundZoom = Add(v.groundZoom, dzoom, INT_MIN, INT_MAX);
        LimitZooms(v);
    };
    if (IsDewarpMode(mode)) {
        viewModes_[view].coordinateKind = PointKind(mode);
        if (usePanTilt_) {
            // Wall angles stop at a quarter turn either way. Ceiling and ground pan stop at a full
            // turn, and their tilt runs from 0 to a quarter turn. Values stop at the ends instead
            // of wrapping.
            v.wallPan = Add(v.wallPan, stepX, -16384, 16384);
            v.ceilingPan = Add(v.ceilingPan, stepX, -65536, 65536);
            v.groundPan = Add(v.groundPan, stepX, -65536, 65536);
            v.wallTilt = Add(v.wallTilt, stepY, -16384, 16384);
            v.ceilingTilt = Add(v.ceilingTilt, stepY, 0, 16384);
            v.groundTilt = Add(v.groundTilt, stepY, 0, 16384);
            addZoom();
        } else if (dx != 0 || dy != 0) {
            FishEyePoint& p = points_[view];
            // std::max keeps the upper limit from falling below the lower one, which std::clamp
            // does not allow. Before the first Dewarp the bounds are all 0 and the point stays at
            // the centre.
            p.x = Add(p.x, dx, boundsLeft_, std::max(boundsLeft_, boundsRight_));
            p.y = Add(p.y, dy, boundsTop_, std::max(boundsTop_, boundsBottom_));
            // Stored before the engine is asked, so a move it cannot answer is still there for
            // RefreshViews.
            StoreRatios(view);
            CoordinateQuery q{};
            q.x = p.x, q.y = p.y;
            if (AskEngine(view, viewModes_[view].coordinateKind, image_.sourceWidth, image_.sourceHeight, &q))
                StorePanTilt(view, q.pan, q.tilt, true);
            else
                viewsPending_ = 1;
        } else {
            addZoom();
        }
    } else if (mode == 1) {
        viewModes_[view].coordinateKind = 5;
        // The wall panorama only shifts vertically, so dx and dzoom have no effect.
        if (usePanTilt_) v.wallPanoramaShift = Add(v.wallPanoramaShift, stepY, -8192, 8192);
    }
}

void CFishEye::SetMoveTo(int view, int x, int y, int zoom) {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view) || sourceWidth_ <= 0 || sourceHeight_ <= 0 || !IsDewarpView(view)) return;
    DewarpView& v = views_[view];
    viewModes_[view].coordinateKind = PlacingKind(view);
    // x and y are source pixels from the picture centre and, unlike in RelativeMove, are not
    // clamped to the bounds.
    points_[view].x = x, points_[view].y = y;
    v.wallZoom = v.ceilingZoom = v.groundZoom = zoom;
    LimitZooms(v);
    // The ratios must be current before the query: if it fails, RefreshViews rebuilds the
    // placement from them.
    StoreRatios(view);
    CoordinateQuery q{};
    q.x = x, q.y = y;
    if (AskEngine(view, viewModes_[view].coordinateKind, image_.sourceWidth, image_.sourceHeight, &q)) {
        StorePanTilt(view, q.pan, q.tilt, true);
        viewsPending_ = 0;
    } else {
        viewsPending_ = 1;
    }
}

void CFishEye::GetMoveTo(int view, int* x, int* y, int* zoom) const {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return;
    if (x) *x = points_[view].x;
    if (y) *y = points_[view].y;
    if (zoom) *zoom = views_[view].wallZoom;
}

void CFishEye::WindowRelativeMove(int view, int x, int y) {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view) || sourceWidth_ <= 0 || sourceHeight_ <= 0 || !IsDewarpView(view)) return;
    // The window kinds tell the engine that x and y are pixels of the view, not of the fisheye
    // picture.
    const int kind = WindowKind(viewModes_[view].transformMode);
    viewModes_[view].coordinateKind = kind;
    FishEyePoint& p = points_[view];
    p.windowX = x, p.windowY = y;
    CoordinateQuery q{};
    q.x = x, q.y = y;
    if (AskEngine(view, kind, image_.sourceWidth, image_.sourceHeight, &q)) {
        StorePanTilt(view, q.pan, q.tilt, true);
        // The engine also returns where the new direction lies on the fisheye picture. Point and
        // ratios follow it, otherwise the next RefreshViews would put the view back in its old
        // place.
        p.x = q.fisheyeX, p.y = q.fisheyeY;
        StoreRatios(view);
    } else {
        viewsPending_ = 1;
    }
    p.windowX = p.windowY = 0;
}

void CFishEye::SetImageWithPercent(int view, float x, float y, int zoom) {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return;
    // x and y are fractions from the centre, not percentages: 0.25 is a quarter of the width. They
    // are stored before the size check so that a request made before the first picture is not
    // lost.
    ratios_[view] = {x, y, zoom};
    if (sourceWidth_ <= 0 || sourceHeight_ <= 0) {
        viewsPending_ = 1;  // the next picture places the view
        return;
    }
    if (!IsDewarpView(view)) return;
    DewarpView& v = views_[view];
    viewModes_[view].coordinateKind = PlacingKind(view);
    points_[view].x = RatioToPixel(x, sourceWidth_);
    points_[view].y = RatioToPixel(y, sourceHeight_);
    v.wallZoom = v.ceilingZoom = v.groundZoom = zoom;
    LimitZooms(v);
    CoordinateQuery q{};
    q.x = points_[view].x, q.y = points_[view].y;
    if (AskEngine(view, viewModes_[view].coordinateKind, image_.sourceWidth, image_.sourceHeight, &q)) {
        StorePanTilt(view, q.pan, q.tilt, true);
        viewsPending_ = 0;
    } else {
        viewsPending_ = 1;
    }
}

// Returns the stored ratios, which are fractions of the source size; false only for an index out
// of range.
bool CFishEye::GetImageWithPercent(int view, float* x, float* y, int* zoom) const {
    std::lock_guard lock(stateMutex_);
    if (!ValidView(view)) return false;
    if (x) *x = ratios_[view].x;
    if (y) *y = ratios_[view].y;
    if (zoom) *zoom = ratios_[view].zoom;
    return true;
}

// --- circle ------------------------------------------------------------------

bool CFishEye::SetCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight) {
    std::lock_guard lock(stateMutex_);
    circle_ = {centreX, centreY, radius, imageWidth, imageHeight};
    if (engine_) return engine_->UserSetCircle(centreX, centreY, radius, imageWidth, imageHeight);
    // Without an engine the circle waits for OpenEngine, so false here can mean postponed and not
    // refused.
    circlePending_ = 1;
    return false;
}

bool CFishEye::GetCircle(int* centreX, int* centreY, int* radius, int* imageWidth, int* imageHeight) {
    std::lock_guard lock(stateMutex_);
    if (!engine_) return false;
    const CircleRecord c = engine_->GetCircle();
    // The engine's circle replaces the stored one, so OpenEngine hands it to the next engine after
    // a close.
    circle_ = {c.centreX, c.centreY, c.radius, c.imageWidth, c.imageHeight};
    if (centreX) *centreX = c.centreX;
    if (centreY) *centreY = c.centreY;
    if (radius) *radius = c.radius;
    if (imageWidth) *imageWidth = c.imageWidth;
    if (imageHeight) *imageHeight = c.imageHeight;
    return true;
}

bool CFishEye::GetDefaultCircle(int* centreX, int* centreY, int* radius, int* imageWidth, int* imageHeight) const {
    int model, automatic;
    {
        // The lock covers only the copy of the two settings, so setting up the probe does not hold
        // up other calls.
        std::lock_guard lock(stateMutex_);
        model = lensModel_;
        automatic = autoCircle_;
    }
    // A separate engine, so the running one keeps its circle and maps.
    auto probe = std::unique_ptr<DewarpEngine>(new (std::nothrow) DewarpEngine());
    // The probe has seen neither a picture nor a user circle, so it reports what the lens settings
    // alone give. It is destroyed on return.
    if (!probe || !probe->Initial(model, automatic)) return false;
    const CircleRecord c = probe->GetCircle();
    if (centreX) *centreX = c.centreX;
    if (centreY) *centreY = c.centreY;
    if (radius) *radius = c.radius;
    if (imageWidth) *imageWidth = c.imageWidth;
    if (imageHeight) *imageHeight = c.imageHeight;
    return true;
}

}  // namespace pipeline
