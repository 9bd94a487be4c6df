// The dewarping engine: lens presets and curves, the image circle, the limits
// that keep a view inside the lens, map building and sampling, and the point
// mapping between views and the fisheye picture.
#include "pipeline/fisheye/DewarpEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pipeline/fisheye/DewarpSampler.h"

namespace pipeline {

namespace {

// Angle parameters use this value of pi; the tables use a step of 6.28/65536.
constexpr double kPi = 3.1415926;
// The bound also protects mean4 in BuildMap, which adds four positions in an int before dividing:
// four times 2^28 is 2^30, still inside 32 bits. As a pixel position it is 2097152, far outside
// any picture Transform accepts.
constexpr int kFixedLimit = 1 << 28;  // 1/128-pixel positions stay far from overflow

// Angle parameters count 32768 to half a turn, so 16384 is a quarter turn: 16384 * 3.1415926 /
// 32768 = 1.5707963.
double Rad(double a) { return a * kPi / 32768.0; }

// Truncation towards zero that saturates instead of overflowing; NaN gives
// the low limit, which every caller treats as "outside".
int64_t Trunc64(double v) {
    // NaN is the one value that differs from itself, and it has to be caught first because the two
    // range tests below are both false for it.
    if (!(v == v)) return INT64_MIN / 4;
    if (v >= 9.0e18) return INT64_MAX / 4;
    if (v <= -9.0e18) return INT64_MIN / 4;
    return static_cast<int64_t>(v);
}
int TruncInt(double v) {
    if (!(v == v)) return INT_MIN;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}
int SatInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }
// Turns a position in 1/128 pixel into an int. NaN becomes the negative limit, so after the shift
// by 7 it is a negative pixel, which BuildMap records as outside the picture.
int ClampFixed(double v) {
    if (!(v == v)) return -kFixedLimit;
    return static_cast<int>(std::clamp(v, double(-kFixedLimit), double(kFixedLimit)));
}
// NaN counts as the low bound, so a garbage double becomes a valid value.
double ClampD(double v, double lo, double hi) {
    // The test is written as a negation because a comparison with NaN is false: NaN fails v >= lo
    // and takes the low bound, where a plain v < lo would let it through.
    if (!(v >= lo)) return lo;
    if (!(v <= hi)) return hi;
    return v;
}

// The row index is the lens code FindLensPreset is given, so rows must keep their places; codes
// that share a lens repeat its row.
constexpr LensPresetRow kPresets[] = {
    {2032, 1936, 1004, 946, 976, 631.5, -19.0, 15},   // 0
    {2032, 1936, 1004, 946, 976, 631.5, -19.0, 15},   // 1
    {2592, 1944, 1322, 977, 880, 599.2, -4.12, 0},    // 2
    {2048, 1536, 1055, 768, 695, 446.9, -4.2, 0},     // 3
    {2048, 1536, 1039, 730, 729, 477.4, -3.1, 0},     // 4 (and 999)
    {2592, 1944, 1322, 977, 880, 599.2, -4.12, 0},    // 5
    {2048, 1536, 1052, 762, 750, 472.9, 2.77, 0},     // 6
    {2592, 1944, 1300, 1000, 950, 590.9, 5.4, 0},     // 7
    {3648, 2736, 1885, 1299, 1280, 791.87, 11.65, 0}, // 8
    {2048, 1536, 1014, 744, 767, 499.0, -15.0, 0},    // 9
    {2048, 1536, 1014, 744, 767, 499.0, -15.0, 0},    // 10
    {2048, 1536, 1001, 806, 696, 458.0, -3.0, 0},     // 11
};
// Starts out with row 4, but also sets autoLens_ in Initial, which makes DetectCircle replace the
// preset with a lens fitted to the circle it finds.
constexpr int kAutoLensCode = 999;

// Groups the modes by the map formula they share. Modes 5 to 7 use the families of 2 to 4 and
// differ only in the ground mount, which Transform passes to MountStep. The result indexes the
// dirty flags of a view, and -1 makes Transform refuse the mode.
int FamilyOf(int mode) {
    switch (mode) {
    case 0: return 0;
    case 1: return 1;
    case 2: case 5: return 2;
    case 3: case 6: return 3;
    case 4: case 7: return 4;
    default: return -1;
    }
}

}  // namespace

// The pointer leads into the constant table, so the caller neither frees it nor has to copy it in
// a hurry. An unknown code gives nullptr.
const LensPresetRow* FindLensPreset(int code) {
    if (code == kAutoLensCode) return &kPresets[4];
    if (code < 0 || code >= static_cast<int>(std::size(kPresets))) return nullptr;
    return &kPresets[code];
}

// The trigonometric tables hold one turn in 65536 steps. The lens curves need twice that, one half
// for cosines from 0 up and one for negative ones. The 4096 reciprocals are why MakeFrame holds
// the radius to 4095.
DewarpEngine::DewarpEngine()
    : sinTable_(65536), cosTable_(65536), tanTable_(65536), lensCurve_(131072), lensCurveOffset_(131072),
      reciprocal_(4096) {}

// ---------------------------------------------------------------------------
// Lens and circle

void DewarpEngine::LoadLens(const LensPresetRow& row) {
    // Copies the coefficients only. The curve tables still belong to the previous lens until
    // FillLensCurves runs, so the caller must run it afterwards.
    preset_ = {row.centreX, row.centreY, row.radius, row.sensorWidth, row.sensorHeight};
    lensRadius_ = row.radius;
    curveScale_ = 1.0;
    lensLinear_ = row.linear;
    lensCubic_ = row.cubic;
    lensOffset_ = row.offset;
    // Both limits are in sensor pixels of the preset; TiltLimit and ShiftLimit rescale them by f.R
    // / lensRadius_. Being negative, they let the edge of a view look somewhat further than a
    // quarter turn away from the lens axis.
    mountLimit_ = wallLimit_ = -350;
    // The order is that of UpdateViewScales: wall x and y, wall panorama x and y, mount x and y,
    // then the panorama base.
    bases_ = {16, 16, 16, 20, 16, 16, 13};
    // Zoom has two ranges. Up to 1024 it widens the projected view; from there to 2048 it blends
    // the view into the plain picture, which it reaches fully at 2048.
    zoomMax_ = 2048;
    zoomMin_ = 32;
}

// Tabulates the lens polynomial by the cosine of the off-axis angle, in steps of 1/65536, so that
// LensScale needs no arc cosine per pixel. Must run again whenever the coefficients or curveScale_
// change.
void DewarpEngine::FillLensCurves() {
    const double s = curveScale_;
    for (int c = -65535; c <= 65535; ++c) {
        const double theta = std::acos(c / 65536.0);
        // The three factors of 32 multiply to 32768, so this is theta cubed in the same 1/32768
        // units as the linear term.
        const double cube = 32.0 * theta * 32.0 * theta * 32.0 * theta;
        // Negative cosines follow the positive ones: -1 goes to slot 65536 and -65535 to slot
        // 131070. LensScale computes its index in the same way, and the two must agree.
        const size_t at = c >= 0 ? size_t(c) : size_t(65535 - c);
        lensCurve_[at] = TruncInt(32768.0 * lensLinear_ * s * theta + lensCubic_ * s * cube);
        // The same curve with lensOffset_ added to the linear term. The wall panorama is its only
        // user; for presets with offset 0 both tables are equal.
        lensCurveOffset_[at] = TruncInt(32768.0 * (lensLinear_ + lensOffset_) * s * theta + lensCubic_ * s * cube);
    }
}

// Rebuilding is put off: the flags are looked at by Transform, which builds only the map of the
// family it is asked for.
void DewarpEngine::MarkAllDirty() {
    for (auto& v : views_) v.dirty.fill(true);
}

// Loads a lens and prepares what depends on it; Transform and GetCoordinate refuse to work before
// a lens is loaded. An unknown code returns false and keeps the lens that was there, though
// autoCircle_ has already taken the new value.
bool DewarpEngine::Initial(int lensModel, int autoCircle) {
    autoCircle_ = autoCircle & 0xFF;
    const LensPresetRow* row = FindLensPreset(lensModel);
    if (!row) return false;
    autoLens_ = lensModel == kAutoLensCode;
    LoadLens(*row);
    currentCircle_ = preset_;
    MarkAllDirty();
    // Entry 1 is 2^28 once filled, so a zero there tells that the tables have not been computed
    // yet.
    if (reciprocal_[1] == 0) {
        // The trigonometric tables do not depend on the lens: filled once.
        for (int i = 0; i < 65536; ++i) {
            const double a = i * 6.28 / 65536.0;
            sinTable_[i] = TruncInt(std::sin(a) * 65536.0);
            cosTable_[i] = TruncInt(std::cos(a) * 65536.0);
            // Near a quarter turn the tangent leaves 32 bits: it saturates.
            tanTable_[i] = TruncInt(std::tan(a) * 65536.0);
        }
        for (int i = 1; i < 4096; ++i) reciprocal_[i] = (1 << 28) / i;
    }
    // Has to follow LoadLens, whose coefficients it reads.
    FillLensCurves();
    return true;
}

// Records a circle measured on a picture of the given size. It takes precedence over the detected
// and the preset circle until a call with centre -1, -1 drops it. The original size is kept in
// userCircle_ so that FollowPictureSize can rescale from it each time without adding up rounding
// errors.
bool DewarpEngine::UserSetCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight) {
    if (centreX == -1 && centreY == -1) {
        userCircleSet_ = false;
        currentCircle_ = (autoCircle_ && detectionDone_) ? detectedCircle_ : preset_;
        MarkAllDirty();
        return true;
    }
    // The radius bound and every later rescale divide by these.
    if (!LensLoaded() || imageWidth <= 0 || imageHeight <= 0) return false;
    centreX = std::clamp(centreX, 0, imageWidth - 1);
    centreY = std::clamp(centreY, 0, imageHeight - 1);
    // Allows a radius of 4000 sensor pixels, brought to the scale of this picture: for a preset
    // 2048 wide and a picture 1024 wide, 1024 * 4000 / 2048 = 2000. That keeps the radius within
    // the reciprocal table once MakeFrame converts it back.
    const int64_t maxRadius = std::max<int64_t>(1, int64_t(imageWidth) * 4000 / preset_.imageWidth);
    radius = static_cast<int>(std::clamp<int64_t>(radius, 1, maxRadius));
    userCircle_ = {centreX, centreY, radius, imageWidth, imageHeight};
    currentCircle_ = userCircle_;
    userCircleSet_ = true;
    MarkAllDirty();
    return true;
}

// Chooses the circle in force (user, then detected if automatic circles are on, then preset) and
// scales it to the picture. It also sets scaleX_, scaleY_ and the last source size, so it must run
// before MakeFrame. The radius follows the width alone.
bool DewarpEngine::FollowPictureSize(int W, int H) {
    if (!LensLoaded() || W <= 0 || H <= 0) return false;
    CircleRecord c = userCircleSet_ ? userCircle_ : (autoCircle_ && detectionDone_) ? detectedCircle_ : preset_;
    // The sizes are divisors in the next statement, so a record without a size gives way to the
    // preset.
    if (c.imageWidth <= 0 || c.imageHeight <= 0) c = preset_;
    currentCircle_ = {SatInt(int64_t(c.centreX) * W / c.imageWidth), SatInt(int64_t(c.centreY) * H / c.imageHeight),
                      SatInt(int64_t(c.radius) * W / c.imageWidth), W, H};
    if (W != lastSourceWidth_ || H != lastSourceHeight_) {
        lastSourceWidth_ = W;
        lastSourceHeight_ = H;
        MarkAllDirty();
    }
    // Recomputed every time: a new lens (or the automatic fit) changes the
    // sensor size without changing the picture size.
    scaleX_ = std::max(1, SatInt(int64_t(W) * 65536 / preset_.imageWidth));
    scaleY_ = std::max(1, SatInt(int64_t(H) * 65536 / preset_.imageHeight));
    return true;
}

// Scales are relative to a view of 1920 by 1080, so a smaller view covers the same angle with
// fewer pixels: with base 16, a view 960 wide gets 16 * 1920 / 960 = 32.
void DewarpEngine::UpdateViewScales(ViewState& v, int w, int h) {
    // GetCoordinate comes here without a view size for points of the picture itself; the earlier
    // scales then stay and nothing is divided by zero.
    if (w <= 0 || h <= 0) return;
    v.wallScaleX = bases_[0] * 1920.0 / w;
    v.wallScaleY = bases_[1] * 1080.0 / h;
    v.wallPanoramaScaleX = bases_[2] * 1920.0 / w;
    v.wallPanoramaScaleY = bases_[3] * 1080.0 / h;
    v.mountScaleX = bases_[4] * 1920.0 / w;
    v.mountScaleY = bases_[5] * 1080.0 / h;
    v.panoramaBase = bases_[6];
}

// Gives the circle and the picture middle in sensor pixels, the unit in which the projection
// works. With scaleX_ 32768, a circle radius of 347 picture pixels becomes 694. Needs the scales
// and sizes that FollowPictureSize leaves behind.
DewarpEngine::Frame DewarpEngine::MakeFrame() const {
    Frame f;
    f.W = lastSourceWidth_;
    f.H = lastSourceHeight_;
    // The reciprocal table bounds the radius; a tiny circle on a big picture
    // must not reach zero.
    f.R = static_cast<int>(std::clamp<int64_t>(int64_t(currentCircle_.radius) * 65536 / scaleX_, 1, 4095));
    f.R2 = double(f.R) * f.R;
    f.Cx = SatInt(int64_t(currentCircle_.centreX) * 65536 / scaleX_);
    f.Cy = SatInt(int64_t(currentCircle_.centreY) * 65536 / scaleY_);
    f.Mx = SatInt(int64_t(f.W / 2) * 65536 / scaleX_);
    f.My = SatInt(int64_t(f.H / 2) * 65536 / scaleY_);
    return f;
}

// ---------------------------------------------------------------------------
// Geometry helpers

double DewarpEngine::LensScale(const Frame& f, double L, int n, bool offsetCurve) const {
    // Returns the factor that carries a ray's sideways offset onto the picture. L is the length of
    // the ray and n is R times the cosine of its off-axis angle, so the sideways offset is L *
    // root / R. Multiplied by the result, that leaves T / 32768 * R / lensRadius_: the lens
    // curve's radius at that angle, scaled to the present circle.
    const int R = f.R;
    if (n >= R) n = R - 1;
    if (n < -R) n = -R;
    // Forms n / R in 1/65536 without dividing per pixel. For R = 1000 and n = 500 the table holds
    // 268435, and 268435 * 500 >> 12 is 32767, one half.
    int64_t c = (int64_t(reciprocal_[R]) * n) >> 12;
    // For n = -R the shift can reach -65536, whose slot 131071 FillLensCurves leaves unfilled.
    c = std::clamp<int64_t>(c, -65535, 65535);
    const size_t at = c >= 0 ? size_t(c) : size_t(65535 - c);
    const double T = (offsetCurve ? lensCurveOffset_ : lensCurve_)[at];
    // The added 1 keeps the root, a divisor below, above zero when n is -R.
    const double root = std::sqrt(f.R2 - double(n) * n + 1.0);
    return T * f.R2 / (32768.0 * L * root) / lensRadius_;
}

// Turns a pan and tilt pair into a direction around the lens axis and an angle away from it, the
// form the projection uses. Direction 0 is towards positive tilt, 16384 positive pan, 32768
// negative tilt and 49152 negative pan.
void DewarpEngine::PolarForm(int pan, int tilt, int* direction, int* radius) {
    const double p = pan, t = tilt;
    *radius = TruncInt(std::sqrt(p * p + t * t));
    constexpr double k = 65536.0 / 6.28;
    // Each half axis belongs to just one branch, the one whose divisor is not zero there: pan 100
    // with tilt 0 takes the second branch and gives 16384. Only the point 0, 0 falls through to
    // the last.
    if (pan >= 0 && tilt > 0) *direction = TruncInt(std::atan(p / t) * k);
    else if (pan > 0 && tilt <= 0) *direction = TruncInt(std::atan(-t / p) * k + 16384);
    else if (pan <= 0 && tilt < 0) *direction = TruncInt(std::atan(p / t) * k + 32768);
    else if (pan < 0 && tilt >= 0) *direction = TruncInt(std::atan(-t / p) * k + 49152);
    else *direction = *radius = 0;
}

// The inverse of PolarForm. Each quarter is folded back to an angle within the first quarter and
// the signs are set by hand. Both results are truncated, so a round trip can lose a unit.
void DewarpEngine::CartesianForm(int direction, int radius, int* pan, int* tilt) {
    const double rho = radius;
    constexpr double unit = 6.28 / 65536.0;
    double p, t;
    if (direction >= 0 && direction <= 16384) {
        const double th = direction * unit;
        p = rho * std::sin(th), t = rho * std::cos(th);
    } else if (direction > 16384 && direction <= 32768) {
        const double th = (32768 - direction) * unit;
        p = rho * std::sin(th), t = -rho * std::cos(th);
    } else if (direction > 32768 && direction <= 49152) {
        const double th = (49152 - direction) * unit;
        p = -rho * std::cos(th), t = -rho * std::sin(th);
    } else {
        const double th = (65536.0 - direction) * unit;
        p = -rho * std::sin(th), t = rho * std::cos(th);
    }
    *pan = std::clamp(TruncInt(p), -16384, 16384);
    *tilt = std::clamp(TruncInt(t), -16384, 16384);
}

// Direction of a point from the circle centre, numbered as in PolarForm, with Y pointing up;
// callers holding picture rows negate them first. The 0.0001 keeps the divisor from being zero, at
// the cost of a unit on an axis: X = 100, Y = 0 gives 16383.
int DewarpEngine::Azimuth(double X, double Y) const {
    constexpr double k = 16384.0 / 1.5708;
    if (X >= 0 && Y >= 0) return TruncInt(std::atan(X / (Y + 0.0001)) * k);
    if (X >= 0 && Y < 0) return TruncInt(16384 - std::atan(Y / (X + 0.0001)) * k);
    if (X < 0 && Y <= 0) return TruncInt(std::atan(X / (Y - 0.0001)) * k + 32768);
    return TruncInt(49152 - std::atan(Y / (X - 0.0001)) * k);
}

// The off-axis angle whose lens radius g·θ + l·θ³ is nearest the point's
// distance. Bisection over the rising part of the polynomial: a linear first
// guess with an upward search misses the root for a positive cubic term
// (the root lies below the guess) and near the rim (far above it).
int DewarpEngine::TiltOfPoint(const Frame& f, double X, double Y) const {
    if (!(X == X) || !(Y == Y)) return 0;
    const double d = std::trunc(std::sqrt(X * X + Y * Y));
    // The coefficients are brought from the preset's radius to the present circle and cut to whole
    // numbers, so the answer is only as fine as that allows.
    const int g = TruncInt(lensLinear_ * f.R / lensRadius_);
    const int l = TruncInt(lensCubic_ * f.R / lensRadius_);
    if (g <= 0) return 0;
    auto radiusAt = [&](int i) {
        const double th = i * 1.57 / 16384.0;
        return g * th + l * th * th * th;
    };
    auto error = [&](int i) { return std::trunc(std::fabs(d - radiusAt(i))); };
    int hi = 32768;
    // With a negative cubic term the curve turns back where g + 3 * l * theta^2 is 0, and
    // bisection needs a rising curve. For g = 300 and l = -20 that is theta = 2.236, so hi becomes
    // 23334.
    if (l < 0) hi = std::min(hi, TruncInt(std::sqrt(g / (-3.0 * l)) * 16384.0 / 1.57));
    // The point lies beyond any radius the curve reaches; the largest angle searched stands for
    // it.
    if (radiusAt(hi) < d) return hi;
    int lo = 0;
    // Ends at the smallest angle whose radius is at least d. The true nearest may be the one just
    // below, which is compared afterwards; a tie in whole units goes to the smaller angle.
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (radiusAt(mid) >= d) hi = mid;
        else lo = mid + 1;
    }
    if (lo > 0 && error(lo - 1) <= error(lo)) return lo - 1;
    return lo;
}

// Lowers the off-axis angle in steps of 2 until the edge of the view, a pixels from its middle, is
// within the lens limit. The value tested is the edge ray's component along the lens axis, the
// same expression project uses for n. For R and lens radius 976, margin -350 and a * factor =
// 1000, an angle of 16384 gives -1000 and is brought down to about 10700. True means that a
// fitting angle was found by moving.
bool DewarpEngine::TiltLimit(const Frame& f, int* tau, double a, double factor, int margin) const {
    const int bound = (f.R * margin) / lensRadius_;
    auto value = [&](int t) {
        const double r = Rad(t);
        return TruncInt(f.R * std::cos(r) - a * factor * std::sin(r) + 0.5);
    };
    if (value(*tau) >= bound) return false;
    int t = *tau;
    for (int step = 2; step <= 16384; step += 2) {
        t = *tau - step;
        if (value(t) >= bound) {
            *tau = t;
            return true;
        }
    }
    *tau = t;  // cannot be brought inside: the last value tried stays
    return false;
}

// The counterpart of TiltLimit for the wall panorama. It works on the size of the shift and puts
// the sign back, so views shifted up and down are held alike.
bool DewarpEngine::ShiftLimit(const Frame& f, int* shift, double a, double fy, double Q, double P) const {
    const int bound = (f.R * wallLimit_) / lensRadius_;
    // The lower or upper edge in the middle column of the panorama, where tan(alpha) is 0 and the
    // row offset is simply stretched by P / Q, as in the wall panorama case of project.
    const double yEdge = -a * fy / 16.0 * P / Q;
    auto value = [&](int s) {
        const double r = Rad(s);
        return TruncInt(f.R * std::cos(r) + yEdge * std::sin(r) + 0.5);
    };
    const int sign = *shift < 0 ? -1 : 1;
    const int magnitude = std::abs(*shift);
    if (value(magnitude) >= bound) return false;
    int m = magnitude;
    for (int step = 2; step <= 32768; step += 2) {
        m = magnitude - step;
        if (value(m) >= bound) {
            *shift = sign * m;
            return true;
        }
    }
    *shift = sign * m;
    return false;
}

// Direction and off-axis angle of a picture point, given from the picture middle with y upwards.
// The point is moved to the circle centre and into sensor pixels before Azimuth and TiltOfPoint
// see it.
void DewarpEngine::PictureDirection(const Frame& f, int x, int y, int* pan, int* tilt) const {
    const double X = double((int64_t(f.W / 2) - currentCircle_.centreX + x) * 65536 / scaleX_);
    const double Y = double((int64_t(currentCircle_.centreY) - f.H / 2 + y) * 65536 / scaleY_);
    *pan = Azimuth(X, Y);
    *tilt = TiltOfPoint(f, X, Y);
}

// Projects only the middle pixel of a view. If it lands outside the picture, pan and tilt are
// replaced with those of the nearest border pixel and the result is true. Here pan is a direction
// and tilt an off-axis angle, not a wall pan and tilt.
bool DewarpEngine::CentreCheck(const Frame& f, int* pan, int* tilt, int zoom) const {
    const double t = zoom > 1024 ? (zoom - 1024) / 1024.0 : 0.0;
    const double tau = Rad(*tilt), phi = Rad(*pan);
    // The centre pixel has no sideways offset: X = Y = 0.
    const double L = f.R;
    const int n = TruncInt(f.R * (f.R * std::cos(tau)) / L);
    const double F = LensScale(f, L, n, false);
    const double G = -f.R * std::sin(tau) + 0.5;
    const double Xs = -G * F * std::sin(phi) + 0.5;
    const double Ys = G * F * std::cos(phi) + 0.5;
    // The same blend towards the plain picture as in BuildMap; the two must change together, or
    // the check would judge another point than the one drawn.
    const double Xf = (1 - t) * (f.Cx + Xs) + t * f.Mx;
    const double Yf = (1 - t) * (f.Cy + Ys) + t * f.My;
    // scaleX_ / 512 yields 1/128 pixels (65536 / 128 = 512), and the arithmetic shift rounds down,
    // so a position slightly left of the picture becomes -1 rather than 0.
    int px = ClampFixed(Xf * scaleX_ / 512.0) >> 7;
    int py = ClampFixed(Yf * scaleY_ / 512.0) >> 7;
    if (px >= 0 && py >= 0 && px <= f.W - 1 && py <= f.H - 1) return false;
    px = std::clamp(px, 0, f.W - 1);
    py = std::clamp(py, 0, f.H - 1);
    PictureDirection(f, px - f.W / 2, f.H / 2 - py, pan, tilt);
    return true;
}

// ---------------------------------------------------------------------------
// Parameter steps

void DewarpEngine::WallStep(ViewState& v, const DewarpView& view, int w, int h, const Frame& f) {
    const int pan = std::clamp(view.wallPan, -16384, 16384);
    const int tilt = std::clamp(view.wallTilt, -16384, 16384);
    const int zoom = std::clamp(view.wallZoom, zoomMin_, zoomMax_);
    int direction = 0, radius = 0;
    PolarForm(pan, tilt, &direction, &radius);
    // Above 1024 the projection no longer widens; the rest of the zoom goes into the blend.
    const int zp = std::min(zoom, 1024);
    bool changed = TiltLimit(f, &radius, h / 2, zp * v.wallScaleY / 2048.0, wallLimit_);
    // The call stands left of the || so that it runs even when TiltLimit has already changed the
    // angle.
    changed = CentreCheck(f, &direction, &radius, zoom) || changed;
    // The limited polar values that BuildMap reads for mode 0. They are held once for the engine,
    // not per view, so this step has to come directly before the map is built.
    wallWork_ = {direction, radius, zoom};
    Ptz used{pan, tilt, zoom};
    // Pan and tilt go back through CartesianForm only when a limit moved them; otherwise the
    // caller's own values stay free of rounding.
    if (changed) CartesianForm(direction, radius, &used.pan, &used.tilt);
    // The values after limiting are compared, so requests beyond a limit that end at the same
    // place reuse the map.
    if (!(used == v.wallPtz)) v.dirty[0] = true;
    v.wallPtz = used;

    const double width = ClampD(view.wallPanoramaWidth, 0.3, 1.0);
    const double height = ClampD(view.wallPanoramaHeight, 0.3, 1.0);
    int shift = std::clamp(view.wallPanoramaShift, -8192, 8192);
    ShiftLimit(f, &shift, h / 2, height * v.wallPanoramaScaleY, w / 3.072, w / 3.0 + w / 3.072);
    if (width != v.wallPanoramaWidth || height != v.wallPanoramaHeight || shift != v.wallPanoramaShift)
        v.dirty[1] = true;
    v.wallPanoramaWidth = width;
    v.wallPanoramaHeight = height;
    v.wallPanoramaShift = shift;

    // One flag for the whole engine: Transform raises it just before this step and it is spent
    // here on the same view.
    if (geometryChanged_) {
        v.dirty.fill(true);
        geometryChanged_ = false;
    }
}

void DewarpEngine::MountStep(ViewState& v, const DewarpView& view, bool ground, int w, int h, const Frame& f) {
    struct Group {
        int pan, tilt, zoom;
        double panoramaScale;
        int panoramaRotation, doubleRotation;
        double doubleScale;
        int doubleAngle;
    };
    // Picks the ground or the ceiling fields once, so that everything below is written a single
    // time for both mounts.
    const Group g = ground ? Group{view.groundPan, view.groundTilt, view.groundZoom, view.groundPanoramaScale,
                                   view.groundPanoramaRotation, view.groundDoublePanoramaRotation,
                                   view.groundDoublePanoramaScale, view.groundDoublePanoramaAngle}
                           : Group{view.ceilingPan, view.ceilingTilt, view.ceilingZoom, view.ceilingPanoramaScale,
                                   view.ceilingPanoramaRotation, view.ceilingDoublePanoramaRotation,
                                   view.ceilingDoublePanoramaScale, view.ceilingDoublePanoramaAngle};
    const int mount = ground ? 1 : 0;
    if (v.groundMount != mount) {
        // The vertical sign in BuildMap depends on the mount, so all three mount families are out
        // of date even if their parameters are equal.
        v.groundMount = mount;
        v.dirty[2] = v.dirty[3] = v.dirty[4] = true;
    }
    int pan = std::clamp(g.pan, -65536, 65536);
    // Brings negative directions into the first turn: -16384 becomes 49152.
    if (pan < 0) pan += 65536;
    int tilt = std::clamp(g.tilt, 0, 16384);
    const int zoom = std::clamp(g.zoom, zoomMin_, zoomMax_);
    const int zp = std::min(zoom, 1024);
    // Mount parameters are already a direction and an off-axis angle, so the limits work on them
    // directly, without the conversions WallStep needs. The limited values are kept and later
    // reported by Transform.
    TiltLimit(f, &tilt, h / 2, zp * v.mountScaleY / 2048.0, mountLimit_);
    CentreCheck(f, &pan, &tilt, zoom);
    const Ptz used{pan, tilt, zoom};
    if (!(used == v.mountPtz)) v.dirty[2] = true;
    v.mountPtz = used;

    const double scale = ClampD(g.panoramaScale, 0.5, 1.0);
    int rotation = std::clamp(g.panoramaRotation, -65536, 65536);
    if (rotation < 0) rotation += 65536;
    if (scale != v.panoramaScale || rotation != v.panoramaRotation) v.dirty[3] = true;
    v.panoramaScale = scale;
    v.panoramaRotation = rotation;

    const double doubleScale = ClampD(g.doubleScale, 0.5, 1.0);
    const int doubleRotation = std::clamp(g.doubleRotation, -65536, 65536);
    const int angle = std::clamp(g.doubleAngle, 0, 90);
    if (doubleScale != v.doublePanoramaScale || doubleRotation != v.doublePanoramaRotation ||
        angle != v.doublePanoramaAngle)
        v.dirty[4] = true;
    v.doublePanoramaScale = doubleScale;
    v.doublePanoramaRotation = doubleRotation;
    v.doublePanoramaAngle = angle;

    if (geometryChanged_) {
        v.dirty.fill(true);
        geometryChanged_ = false;
    }
}

// ---------------------------------------------------------------------------
// Maps

bool DewarpEngine::BuildMap(int mode, ViewState& v, const DewarpImage& image, const Frame& f,
                            DewarpResult* result) {
    // Projects the border, then the pixels at even rows and columns, and fills the others with
    // means before turning positions into byte offsets and fractions. The parameter step must have
    // run for the same view, since its limited values are used here.
    const int w = v.currentGeometry.width, h = v.currentGeometry.height;
    const int W = f.W, H = f.H;
    const size_t count = size_t(w) * h;
    try {
        // These positions are working storage shared by all views. They only grow, so a small view
        // after a large one uses just the first count entries.
        if (posX_.size() < count) {
            posX_.resize(count);
            posY_.resize(count);
        }
        perimeter_.clear();
        perimeter_.reserve(size_t(4) * (w + h));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int family = FamilyOf(mode);
    const double R = f.R;
    // The halves are divisors in the blend, and a view one pixel wide or high would make them
    // zero.
    const double halfW = std::max(1, w / 2), halfH = std::max(1, h / 2);
    const double toFixedX = scaleX_ / 512.0, toFixedY = scaleY_ / 512.0;

    // Per-family constants.
    double kx = 0, ky = 0, cphi = 1, sphi = 0, ctau = 1, stau = 0, t = 0, s = 1;
    double Q = 1, P = 1, sx = 0, sy = 0;
    double Cx = f.Cx, Cy = f.Cy, Rp = R, S = 0, b = 13;
    int rotation = 0, halves = 1;
    if (family == 0 || family == 2) {
        const bool wall = family == 0;
        const Ptz ptz = wall ? Ptz{wallWork_.direction, wallWork_.radius, wallWork_.zoom} : v.mountPtz;
        const int zp = std::min(ptz.zoom, 1024);
        // Sensor pixels per view pixel, so a greater zoom value shows more: a view 960 wide with
        // scale 32 gets 1024 * 32 / 2048 = 16 at zoom 1024 and 0.5 at zoom 32.
        kx = zp * (wall ? v.wallScaleX : v.mountScaleX) / 2048.0;
        ky = zp * (wall ? v.wallScaleY : v.mountScaleY) / 2048.0;
        cphi = std::cos(Rad(ptz.pan)), sphi = std::sin(Rad(ptz.pan));
        ctau = std::cos(Rad(ptz.tilt)), stau = std::sin(Rad(ptz.tilt));
        t = ptz.zoom > 1024 ? (ptz.zoom - 1024) / 1024.0 : 0.0;
        // On a ground mount the rows run the other way, which turns the view upside down.
        s = (!wall && v.groundMount) ? -1 : 1;
    } else if (family == 1) {
        // Makes u / Q run from -1.536 to 1.536 radians across the view. That stays short of a
        // quarter turn, so the tangent in project remains finite.
        Q = w / 3.072;
        P = w / 3.072 + w / 3.0;
        sx = v.wallPanoramaWidth * v.wallPanoramaScaleX / 16.0;
        sy = v.wallPanoramaHeight * v.wallPanoramaScaleY / 16.0;
        ctau = std::cos(Rad(v.wallPanoramaShift)), stau = std::sin(Rad(v.wallPanoramaShift));
    } else {
        const bool twin = family == 4;
        // With two halves each column advances half the angle, so the twin view spans half a turn
        // over its width instead of a whole one.
        halves = twin ? 2 : 1;
        rotation = twin ? v.doublePanoramaRotation : v.panoramaRotation;
        b = v.panoramaBase > 0 ? v.panoramaBase : 13;
        S = (twin ? v.doublePanoramaScale : v.panoramaScale) * b / 16.0;
        s = v.groundMount ? -1 : 1;
        if (twin) {
            // The centre moves away from the middle of the shown half turn by d, and the radius
            // grows by the same d, so the rim there stays where it was while the sides flatten.
            // For R = 900 and 40 degrees, d is 100 and Rp 1000.
            const int d = (f.R * v.doublePanoramaAngle) / 360;
            Rp = f.R + d;
            const double delta = Rad(rotation + 49152);
            Cx += std::trunc(std::cos(delta) * d);
            Cy += std::trunc(std::sin(delta) * d);
        }
    }
    // With base 13 these are 1.1046 and 1.1154. At scale 1 on a ceiling mount the top row then has
    // a radius of exactly Rp and the foot of the view about 0.094 Rp, so the panorama runs from
    // the rim to near the centre.
    const double c1 = 1 + 4 / b - b / 64, c2 = 0.5 + 8 / b;

    // Writes the source position of view pixel (i, j) to posX_ and posY_ in 1/128 pixel. The three
    // flat cases share one course: a ray through the view pixel, its axial part n, the lens factor
    // F, then the offset from the circle centre.
    auto project = [&](int i, int j) {
        const double u = i - w / 2, vv = j - h / 2;
        double Xd, Yd;
        switch (family) {
        case 0: {
            const double X = u * kx, Y = vv * ky;
            // The offset is first turned by the direction and turned back after tilting, so a wall
            // view stays level as it pans. The mount case leaves out this first turn, and its
            // picture rotates with the direction.
            const double A = X * cphi + Y * sphi + 0.5, B = Y * cphi - X * sphi + 0.5;
            const double L = std::sqrt(A * A + B * B + f.R2);
            const int n = TruncInt(R * (R * ctau + B * stau + 0.5) / L);
            const double F = LensScale(f, L, n, false);
            const double G = B * ctau - R * stau + 0.5;
            Xd = Cx + A * F * cphi - G * F * sphi + 0.5;
            Yd = Cy + G * F * cphi + A * F * sphi + 0.5;
            if (t > 0) {
                // The second term maps the view linearly onto the whole picture: u = -w / 2 gives
                // 0 and u = w / 2 gives twice Mx. At t = 1 the lens no longer plays a part.
                Xd = (1 - t) * Xd + t * (f.Mx + u * f.Mx / halfW);
                Yd = (1 - t) * Yd + t * (f.My + vv * f.My / halfH);
            }
            break;
        }
        case 2: {
            const double X = u * kx, Y = vv * s * ky;
            const double L = std::sqrt(X * X + Y * Y + f.R2);
            const int n = TruncInt(R * (R * ctau + Y * stau) / L);
            const double F = LensScale(f, L, n, false);
            const double G = Y * ctau - R * stau + 0.5;
            Xd = Cx + X * F * cphi - G * F * sphi + 0.5;
            Yd = Cy + G * F * cphi + X * F * sphi + 0.5;
            if (t > 0) {
                Xd = (1 - t) * Xd + t * (f.Mx + u * f.Mx / halfW);
                Yd = (1 - t) * Yd + t * (f.My + vv * s * f.My / halfH);
            }
            break;
        }
        case 1: {
            const double alpha = ClampD(u / Q, -6.2832, 6.2832);
            const double Xp = P * std::tan(alpha);
            // Rows are stretched with the length of the ray in the column, which keeps vertical
            // lines from shrinking towards the sides.
            const double Yp = vv * std::sqrt(Xp * Xp + P * P) / Q;
            const double X = Xp * sx, Y = Yp * sy;
            const double L = std::sqrt(X * X + Y * Y + f.R2);
            const int n = TruncInt(R * (R * ctau + Y * stau) / L);
            const double F = LensScale(f, L, n, true);
            const double G = Y * ctau - R * stau;
            Xd = Cx + X * F;
            Yd = Cy + G * F;
            break;
        }
        default: {
            // Columns become angles and rows become radii around the circle centre.
            const double rho = Rp * c1 - Rp * (vv * s * S + h / 2) * c2 / h;
            int gamma = rotation + int((65535LL * (i / halves)) / w);
            if (gamma > 65535) gamma -= 65535;
            if (gamma < 0) gamma += 65535;
            Xd = Cx + (rho * Cos(gamma) + 32768) / 65536.0;
            Yd = Cy + (rho * Sin(gamma) + 32768) / 65536.0;
            break;
        }
        }
        const size_t at = size_t(j) * w + i;
        posX_[at] = ClampFixed(Xd * toFixedX);
        posY_[at] = ClampFixed(Yd * toFixedY);
    };
    // Projects a border pixel and also notes its pixel in the picture, clamped into it so that the
    // outline can be drawn without further checks.
    auto border = [&](int i, int j) {
        project(i, j);
        const size_t at = size_t(j) * w + i;
        perimeter_.push_back(std::clamp(posX_[at] >> 7, 0, W - 1));
        perimeter_.push_back(std::clamp(posY_[at] >> 7, 0, H - 1));
    };

    // Border, walked clockwise from the top-left corner.
    for (int i = 0; i < w; ++i) border(i, 0);
    for (int j = 1; j < h; ++j) border(w - 1, j);
    // The conditions keep a view of a single row or column from being walked twice. Otherwise each
    // border pixel comes once: 4 by 3 gives 4 + 2 + 3 + 1 = 10 entries.
    if (h > 1)
        for (int i = w - 2; i >= 0; --i) border(i, h - 1);
    if (w > 1)
        for (int j = h - 2; j >= 1; --j) border(0, j);

    // Outline: n points per side, corners first.
    {
        // At least four points are written even if fewer are asked for, so the outline arrays need
        // four entries or more. A view of 100 by 50 with 40 points gets 10 per side, spaced 9.8
        // and 4.8 entries apart.
        const int n = std::max(std::min(result->outlinePoints, 2 * (w + h - 2)), 4) / 4;
        const double dx = (w - 2) / double(n), dy = (h - 2) / double(n);
        const int last = int(perimeter_.size() / 2) - 1;
        auto put = [&](int slot, int entry) {
            // In views of one or two pixels the computed entries can pass the end of the list.
            entry = std::clamp(entry, 0, last);
            result->outlineX[slot] = perimeter_[2 * entry];
            result->outlineY[slot] = perimeter_[2 * entry + 1];
        };
        for (int k = 0; k < n; ++k) {
            const int a = std::max(0, int(k * dx)), c = std::max(0, int(k * dy));
            // The four sides begin at the entries of their corners: 0, w - 1, w + h - 2 and 2 * w
            // + h - 3, in the order in which the border was walked.
            put(k, a);
            put(n + k, w - 1 + c);
            put(2 * n + k, w + h - 2 + a);
            put(3 * n + k, 2 * w + h - 3 + c);
        }
    }

    // A quarter of the inside is projected; the rest is filled with means.
    for (int j = 2; j < h; j += 2)
        for (int i = 2; i < w; i += 2) project(i, j);
    auto mean4 = [&](size_t a, size_t b2, size_t c, size_t d, size_t to) {
        posX_[to] = (posX_[a] + posX_[b2] + posX_[c] + posX_[d]) >> 2;
        posY_[to] = (posY_[a] + posY_[b2] + posY_[c] + posY_[d]) >> 2;
    };
    const size_t row = size_t(w);
    // Odd rows and columns first, from their four diagonal neighbours, which are all projected or
    // border pixels.
    for (int j = 1; j <= h - 2; j += 2)
        for (int i = 1; i <= w - 2; i += 2) {
            const size_t at = size_t(j) * row + i;
            mean4(at - row - 1, at - row + 1, at + row - 1, at + row + 1, at);
        }
    // Now the remaining pixels, whose row and column differ in parity. Their side neighbours
    // include the ones just filled, so this pass cannot be moved before or merged with the
    // previous one.
    for (int j = 1; j <= h - 2; ++j)
        for (int i = (j & 1) ? 2 : 1; i < w - 1; i += 2) {
            const size_t at = size_t(j) * row + i;
            mean4(at - 1, at + 1, at - row, at + row, at);
        }

    // Map entries and their fractions. Border pixels of the source are copied:
    // a fraction of 0 puts the whole weight on the pixel itself.
    const int B = DewarpSampler::BytesPerPixel(image);
    const int64_t sourceRow = int64_t(DewarpSampler::RowBytes(image, W));
    for (size_t k = 0; k < count; ++k) {
        const int X = posX_[k], Y = posY_[k];
        // The shift rounds down, so -1 / 128 is pixel -1 and counts as outside; a division would
        // take it to pixel 0.
        const int x = X >> 7, y = Y >> 7;
        if (x < 0 || y < 0 || x > W - 1 || y > H - 1) {
            v.map[k] = -1;
            v.fractions[k] = 0;
            continue;
        }
        v.map[k] = int32_t(y * sourceRow + int64_t(x) * B);
        const bool border = x == 0 || y == 0 || x == W - 1 || y == H - 1;
        // Seven bits for x and seven above them for y. X = 1300 is pixel 10 and fraction 20, Y =
        // 261 is pixel 2 and fraction 5, packed as 20 + 5 * 128 = 660.
        v.fractions[k] = border ? 0 : uint16_t((X & 127) | ((Y & 127) << 7));
    }
    // One map serves all families of the view: the others must rebuild.
    v.dirty.fill(true);
    v.dirty[family] = false;
    return true;
}

void DewarpEngine::Sample(const ViewState& v, const DewarpImage& image) const {
    DewarpSampler::Run(v.map.data(), v.fractions.data(), image, v.currentGeometry.x, v.currentGeometry.y,
                       v.currentGeometry.width, v.currentGeometry.height);
}

// ---------------------------------------------------------------------------
// Transform

bool DewarpEngine::Transform(int mode, const DewarpImage& image, const DewarpView& view, DewarpResult* result) {
    // Checks the request, settles the circle and scales, brings the view's map storage and
    // parameters up to date, rebuilds the map if its family is dirty, and samples. The order
    // matters: each step reads what the one before stored in the engine or the view.
    if (!image.source || !image.output || !result || !result->outlineX || !result->outlineY) return false;
    // The upper source limit also matches the 4096 entries of the edge lists in DetectCircle,
    // which are indexed by row and column.
    if (image.sourceWidth < 320 || image.sourceWidth > 4096 || image.sourceHeight < 240 ||
        image.sourceHeight > 4096 || image.outputWidth < 32 || image.outputWidth > 1920 ||
        image.outputHeight < 24 || image.outputHeight > 1080)
        return false;
    const bool planar = (image.planar & 0xFF) == 1;
    // Chroma planes of a quarter each need even sizes to stay inside them.
    if (planar && ((image.sourceWidth | image.sourceHeight | image.outputWidth | image.outputHeight) & 1))
        return false;
    const int idx = view.viewIndex, x = view.viewX, y = view.viewY, w = view.viewWidth, h = view.viewHeight;
    // The position is checked before the size, and the size is compared with what is left, so that
    // x + w is not formed and cannot overflow.
    if (idx < 0 || idx >= kViews || x < 0 || y < 0 || x > image.outputWidth - 1 || y > image.outputHeight - 1 ||
        w < 1 || h < 1 || w > image.outputWidth - x || h > image.outputHeight - y)
        return false;
    if (!LensLoaded()) return false;

    // Comes before FollowPictureSize because it may store a new circle and, for the automatic
    // lens, a new preset that the scales are computed from.
    if (!detectionDone_) DetectCircle(image);
    FollowPictureSize(image.sourceWidth, image.sourceHeight);
    // Map entries are byte offsets into the source: a picture of another
    // depth or layout needs new maps, or they would read past its end.
    const int layout = DewarpSampler::BytesPerPixel(image) | (planar ? 0x100 : 0);
    if (layout != lastSourceLayout_) {
        lastSourceLayout_ = layout;
        MarkAllDirty();
    }
    ViewState& v = views_[idx];
    UpdateViewScales(v, w, h);

    const size_t count = size_t(w) * h;
    if (v.map.size() != count) {
        try {
            v.map.assign(count, 0);
            v.fractions.assign(count, 0);
        } catch (const std::bad_alloc&) {
            v.map = {};
            v.fractions = {};
            return false;
        }
        v.dirty.fill(true);
    }
    const Geometry geometry{idx, x, y, w, h};
    // The size test above misses a view that changes from 100 by 50 to 50 by 100, as both have
    // 5000 entries; the comparison of geometries catches it. A view used for the first time has
    // just been marked dirty, so it needs no flag.
    if (v.lastMode != mode || !(v.lastGeometry == geometry)) {
        if (v.lastMode != -1) geometryChanged_ = true;
        v.lastMode = mode;
        v.lastGeometry = geometry;
    }
    v.currentGeometry = geometry;

    const int family = FamilyOf(mode);
    if (family < 0) return false;
    const Frame f = MakeFrame();
    if (family <= 1) WallStep(v, view, w, h, f);
    else MountStep(v, view, mode >= 5, w, h, f);

    // The outline is written only when the map is rebuilt. With a reused map the caller's arrays
    // are left as they were.
    if (v.dirty[family] && !BuildMap(mode, v, image, f, result)) return false;
    Sample(v, image);

    // Reports the values after limiting, so the caller can continue from where the view really
    // stands. The panorama modes leave these fields untouched.
    if (mode == 0) {
        result->pan = v.wallPtz.pan, result->tilt = v.wallPtz.tilt, result->zoom = v.wallPtz.zoom;
    } else if (mode == 2 || mode == 5) {
        result->pan = v.mountPtz.pan, result->tilt = v.mountPtz.tilt, result->zoom = v.mountPtz.zoom;
    }
    return true;
}

// Gives back the map storage but keeps the lens, the circle and the view parameters. The next
// Transform finds the size does not match, allocates again and rebuilds.
void DewarpEngine::Release() {
    for (auto& v : views_) {
        v.map = {};
        v.fractions = {};
    }
}

// ---------------------------------------------------------------------------
// Coordinates

bool DewarpEngine::GetCoordinate(int kind, int pictureWidth, int pictureHeight, CoordinateQuery* query,
                                 const DewarpView& view) {
    // Kinds 3 to 5 take a point of the fisheye picture, the others a point of a view, measured
    // from the middle with y upwards. Kind 0 is the wall panorama, 1 and 2 the mounted panorama, 6
    // the wall view, 7 and 8 the mounted view; 2 and 8 flip the rows.
    if (!query || !LensLoaded()) return false;
    if (pictureWidth < 1 || pictureWidth > 4096 || pictureHeight < 1 || pictureHeight > 4096) return false;
    const int idx = view.viewIndex, w = view.viewWidth, h = view.viewHeight;
    const bool inView = kind <= 2 || kind >= 6;
    if (idx < 0 || idx >= kViews) return false;
    if (inView && (w < 1 || h < 1 || w > 4096 || h > 4096)) return false;
    // Not a pure query: a picture size other than the last one rescales the circle and marks the
    // maps of all views dirty.
    FollowPictureSize(pictureWidth, pictureHeight);
    ViewState& v = views_[idx];
    UpdateViewScales(v, w, h);
    if (kind < 0 || kind > 8) return false;
    const Frame f = MakeFrame();
    const int W = f.W, H = f.H;
    const int64_t R = f.R;

    int x, y;
    if (inView) {
        x = std::clamp(query->x, -(w / 2), w / 2);
        y = std::clamp(query->y, -(h / 2), h / 2);
    } else {
        x = std::clamp(query->x, -(W / 2), W / 2);
        y = std::clamp(query->y, -(H / 2), H / 2);
    }
    // Turns an offset from the circle centre from sensor into picture pixels and flips y upwards.
    // The result is relative to that centre, not to the picture corner.
    auto writeFisheye = [&](int64_t fx, int64_t fy) {
        query->fisheyeX = SatInt((int64_t(scaleX_) * fx) >> 16);
        query->fisheyeY = SatInt((-(int64_t(scaleY_) * fy)) >> 16);
    };

    switch (kind) {
    case 3:
    case 4:
    case 5: {
        int pan, tilt;
        PictureDirection(f, x, y, &pan, &tilt);
        // Kinds 3 and 4 answer with direction and off-axis angle, kind 5 with wall pan and tilt.
        // The inputs are passed by value, so writing back to the same variables is fine.
        if (kind == 5) CartesianForm(pan, tilt, &pan, &tilt);
        query->pan = pan;
        query->tilt = tilt;
        return true;
    }
    case 6:
    case 7:
    case 8: {
        const bool wall = kind == 6;
        const int s = kind == 8 ? -1 : 1;
        const int zoom = std::clamp(wall ? view.wallZoom : view.ceilingZoom, zoomMin_, zoomMax_);
        const int zp = std::min(zoom, 1024), tp = std::max(0, zoom - 1024);
        // The factors stay 2048 times those of BuildMap so that they can be integers; the shifts
        // by 11 below take this out again.
        const int64_t kx = TruncInt(zp * (wall ? v.wallScaleX : v.mountScaleX));
        const int64_t ky = TruncInt(zp * (wall ? v.wallScaleY : v.mountScaleY));
        int pan, tilt;
        if (wall) {
            PolarForm(std::clamp(view.wallPan, -16384, 16384), std::clamp(view.wallTilt, -16384, 16384), &pan, &tilt);
            TiltLimit(f, &tilt, h / 2, ky / 2048.0, wallLimit_);
        } else {
            tilt = std::clamp(view.ceilingTilt, 0, 16384);
            pan = std::clamp(view.ceilingPan, 0, 65536);
            TiltLimit(f, &tilt, h / 2, ky / 2048.0, mountLimit_);
        }
        CentreCheck(f, &pan, &tilt, zoom);
        int64_t X = (int64_t(x) * kx) >> 11;
        int64_t Y = (int64_t(-(s * y)) * ky) >> 11;
        if (wall) {
            // The table values are 65536 times the sine and cosine; adding 32768 before the shift
            // rounds to the nearest unit.
            const int64_t A = (int64_t(Cos(pan)) * X + int64_t(Sin(pan)) * Y + 32768) >> 16;
            const int64_t B = (int64_t(Cos(pan)) * Y - int64_t(Sin(pan)) * X + 32768) >> 16;
            X = A, Y = B;
        }
        const double L = std::sqrt(double(X) * X + double(Y) * Y + f.R2);
        const int64_t axial = (int64_t(Sin(tilt)) * Y + int64_t(Cos(tilt)) * R + 32768) >> 16;
        const int n = TruncInt(double(R * axial) / L);
        const double F = LensScale(f, L, n, false);
        const int64_t Xs = Trunc64(X * F);
        const int64_t Gs = Trunc64(double((int64_t(Cos(tilt)) * Y - int64_t(Sin(tilt)) * R + 32768) >> 16) * F);
        int64_t fx = (int64_t(Cos(pan)) * Xs - int64_t(Sin(pan)) * Gs + 32768) >> 16;
        int64_t fy = (int64_t(Cos(pan)) * Gs + int64_t(Sin(pan)) * Xs + 32768) >> 16;
        if (tp > 0) {
            const int64_t halfW = std::max(1, w / 2), halfH = std::max(1, h / 2);
            // The blend of BuildMap with the circle centre taken off, because offsets here are
            // relative to it. tp / 1024 is the t used there.
            fx = ((int64_t(f.Mx) - f.Cx) * tp) / 1024 - (-(x * (f.Mx / halfW) * tp + (1024 - tp) * fx)) / 1024;
            fy = ((int64_t(f.My) - f.Cy) * tp) / 1024 -
                 (-(int64_t(-(s * y)) * (f.My / halfH) * tp + (1024 - tp) * fy)) / 1024;
        }
        writeFisheye(fx, fy);
        int pointPan = Azimuth(double(fx), double(-fy));
        int pointTilt = TiltOfPoint(f, double(fx), double(-fy));
        if (wall) CartesianForm(pointPan, pointTilt, &pointPan, &pointTilt);
        query->pan = pointPan;
        query->tilt = pointTilt;
        return true;
    }
    case 1:
    case 2: {
        const int s = kind == 2 ? -1 : 1;
        int rotation = std::clamp(view.ceilingPanoramaRotation, -65536, 65536);
        if (rotation < 0) rotation += 65536;
        const double scale = ClampD(view.ceilingPanoramaScale, 0.5, 1.0);
        const double b = v.panoramaBase > 0 ? v.panoramaBase : 13;
        // The shift by 4 below stands for the division by 16 in BuildMap's S.
        const int64_t Si = TruncInt(scale * b);
        const int rho = TruncInt(double(R) * (1 + 4 / b - b / 64) -
                                 double(R) * double(((int64_t(-(s * y)) * Si) >> 4) + h / 2) * (0.5 + 8 / b) / h);
        // Moves x from the middle to a column counted from the left edge before turning it into an
        // angle.
        int gamma = int(((int64_t(x) + w / 2) * 65535) / w) + rotation;
        if (gamma > 65535) gamma -= 65535;
        if (gamma < 0) gamma += 65535;
        const int64_t X = (int64_t(Cos(gamma)) * rho + 32768) >> 16;
        const int64_t Y = (int64_t(Sin(gamma)) * rho + 32768) >> 16;
        writeFisheye(X, Y);
        query->pan = Azimuth(double(X), double(-Y));
        query->tilt = TiltOfPoint(f, double(X), double(-Y));
        return true;
    }
    case 0:
    default: {
        const double width = ClampD(view.wallPanoramaWidth, 0.3, 1.0);
        const double height = ClampD(view.wallPanoramaHeight, 0.3, 1.0);
        const int64_t sxi = TruncInt(width * v.wallPanoramaScaleX);
        const int64_t syi = TruncInt(height * v.wallPanoramaScaleY);
        int shift = std::clamp(view.wallPanoramaShift, -8192, 8192);
        ShiftLimit(f, &shift, h / 2, double(syi), w / 3.072, w / 3.0 + w / 3.072);
        // A view narrower than four pixels would make this zero.
        const int64_t Qi = std::max(1, TruncInt(w / 3.072));
        const int64_t Pi = Qi + TruncInt(w / 3.0);
        // 10435 is the number of table steps in a radian (65536 / 6.28). At the edge of a view
        // 1920 wide, 960 * 10435 / 625 gives 16028, which is 1.536 radians, as in the map.
        const int64_t a = std::clamp<int64_t>((int64_t(x) * 10435) / Qi, -65535, 65535);
        int64_t Xp = (int64_t(tanTable_[std::abs(a)]) * Pi) >> 16;
        if (a < 0) Xp = -Xp;
        const int64_t Yp = Trunc64(std::sqrt(double(Xp) * Xp + double(Pi) * Pi) * (-y) / Qi);
        const int64_t X = (Xp * sxi) >> 4, Y = (Yp * syi) >> 4;
        const double L = std::sqrt(double(X) * X + double(Y) * Y + f.R2);
        // The tables take no negative index. The cosine is the same for both signs, so only the
        // sine gets its sign back.
        const int magnitude = std::abs(shift);
        const int64_t S = shift < 0 ? -int64_t(Sin(magnitude)) : Sin(magnitude);
        const int64_t C = Cos(magnitude);
        const int n = TruncInt(double((S * Y + C * R) >> 16) * R / L);
        const double F = LensScale(f, L, n, true);
        const int64_t Xs = Trunc64(X * F);
        const int64_t Gs = Trunc64(double((C * Y - S * R) >> 16) * F);
        writeFisheye(Xs, Gs);
        int pan = Azimuth(double(Xs), double(-Gs)), tilt = TiltOfPoint(f, double(Xs), double(-Gs));
        CartesianForm(pan, tilt, &pan, &tilt);
        query->pan = pan;
        query->tilt = tilt;
        return true;
    }
    }
}

// ---------------------------------------------------------------------------
// Circle detection: edges of the bright disc found by block differences along
// rows and columns, centre and radius averaged over them.

void DewarpEngine::DetectCircle(const DewarpImage& image) {
    // Set before anything is found, so the scan runs on one picture only, whatever its outcome.
    detectionDone_ = true;
    const int W = image.sourceWidth, H = image.sourceHeight;
    const bool planar = (image.planar & 0xFF) == 1;
    const int B = DewarpSampler::BytesPerPixel(image);
    const int n = planar ? 1 : 3;
    const size_t row = DewarpSampler::RowBytes(image, W);
    const uint8_t* src = image.source;
    // The step equals the width of the 7 by 7 blocks, so neighbouring blocks along a scan touch
    // without overlapping. The margin leaves room for the three pixels around a block's middle.
    constexpr int kMargin = 15, kStep = 7;

    // Picture higher than wide: the column scans would start left of the
    // picture, so every read is clamped into it.
    auto pixel = [&](int x, int y) {
        x = std::clamp(x, 0, W - 1);
        y = std::clamp(y, 0, H - 1);
        const uint8_t* p = src + size_t(y) * row + size_t(x) * B;
        return planar ? int(p[0]) : int(p[0]) + p[1] + p[2];
    };
    auto block = [&](int x, int y) {
        int sum = 0;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) sum += pixel(x + dx, y + dy);
        return sum / n;
    };
    const int inner = ((H / 2) * 3) / 4, outer = H / 2;
    const int midX = W / 2, midY = H / 2;
    auto threshold = [&](int64_t sum, int64_t count) {
        // Mean brightness per channel along the ring part of the line; the added 1 avoids dividing
        // by zero when no pixel is on the ring. A mean of 75 gives the factor 3 + 25 * 10 / 50 = 8
        // and a threshold of 49 * 8 = 392, a jump of 8 levels per pixel of a block.
        const int64_t m = sum / ((count + 1) * n);
        int factor = m < 50 ? 3 : m <= 100 ? int(3 + (m - 50) * 10 / 50) : 13;
        return 49 * factor;
    };
    auto onRing = [&](int x, int y) {
        const double dx = x - midX, dy = y - midY;
        const int d = int(std::sqrt(dx * dx + dy * dy));
        return d > inner && d < outer;
    };
    auto rowThreshold = [&](int y, int x0, int x1) {
        int64_t sum = 0, count = 0;
        for (int x = x0; x <= x1; ++x)
            if (onRing(x, y)) sum += pixel(x, y), ++count;
        return threshold(sum, count);
    };
    auto columnThreshold = [&](int x, int y0, int y1) {
        int64_t sum = 0, count = 0;
        for (int y = y0; y <= y1; ++y)
            if (onRing(x, y)) sum += pixel(x, y), ++count;
        return threshold(sum, count);
    };
    // First position after the start where the block value jumps.
    auto scan = [&](int start, int step, auto inside, auto blockAt, int thr) {
        int previous = blockAt(start);
        for (int p = start + step; inside(p); p += step) {
            const int value = blockAt(p);
            if (std::abs(value - previous) > thr) return p;
            previous = value;
        }
        return -1;
    };

    // One entry per row or column, -1 where no edge was found.
    std::vector<int> leftEdge(4096, -1), rightEdge(4096, -1), topEdge(4096, -1), bottomEdge(4096, -1);
    auto leftScan = [&](int y) {
        const int thr = rowThreshold(y, kMargin, W / 2 - 1);
        return scan(kMargin, kStep, [&](int x) { return x < W / 2; }, [&](int x) { return block(x, y); }, thr);
    };
    for (int y = kMargin; y < H / 2; ++y) {
        leftEdge[y] = leftScan(y);
        // An edge this close to the border means the disc nearly fills the width here, so the rows
        // further towards the middle are not scanned.
        if (leftEdge[y] >= 0 && leftEdge[y] < 30) break;
    }
    for (int y = H - 16; y > H / 2; --y) {
        leftEdge[y] = leftScan(y);
        if (leftEdge[y] >= 0 && leftEdge[y] < 30) break;
    }
    for (int y = kMargin; y <= H - 16; ++y) {
        if (leftEdge[y] < 0) continue;
        const int thr = rowThreshold(y, W / 2, W - 1);
        rightEdge[y] = scan(W - 16, -kStep, [&](int x) { return x > W / 2; }, [&](int x) { return block(x, y); }, thr);
    }
    auto topScan = [&](int x) {
        const int thr = columnThreshold(x, kMargin, H / 2 - 1);
        return scan(kMargin, kStep, [&](int y) { return y < H / 2; }, [&](int y) { return block(x, y); }, thr);
    };
    // In a wide picture only the columns of the central square are scanned: for 1920 by 1080 they
    // run from 420 up to the middle and from 1499 down to it.
    for (int x = std::max(0, (W - H) / 2); x < W / 2; ++x) {
        topEdge[x] = topScan(x);
        if (topEdge[x] >= 0 && topEdge[x] < 30) break;
    }
    for (int x = std::min(W - 1, W - 1 - (W - H) / 2); x > W / 2; --x) {
        topEdge[x] = topScan(x);
        if (topEdge[x] >= 0 && topEdge[x] < 30) break;
    }
    for (int x = kMargin; x <= W - 17; ++x) {
        if (topEdge[x] < 0) continue;
        const int thr = columnThreshold(x, H / 2, H - 16);
        bottomEdge[x] = scan(H - 16, -kStep, [&](int y) { return y > H / 2; }, [&](int y) { return block(x, y); }, thr);
    }

    int64_t sum = 0, count = 0;
    for (int y = kMargin; y <= H - 16; ++y) {
        if (leftEdge[y] < 0) continue;
        const int mid = (leftEdge[y] + rightEdge[y]) / 2;
        // Drops middles far from the centre of the picture, which come from false or missing
        // edges. For 1920 by 1080 only 691 to 1229 count.
        if (mid > W / 2 - H / 4 && mid < W / 2 + H / 4) sum += mid, ++count;
    }
    // Fewer than 50 usable rows are not trusted, and the picture middle is taken instead.
    const int centreX = count >= 50 ? int(sum / count) : W / 2;
    sum = count = 0;
    for (int x = kMargin; x <= W - 16; ++x) {
        if (topEdge[x] < 0) continue;
        const int mid = (topEdge[x] + bottomEdge[x]) / 2;
        if (mid > H / 2 - H / 4 && mid < H / 2 + H / 4) sum += mid, ++count;
    }
    const int centreY = count >= 50 ? int(sum / count) : H / 2;

    sum = count = 0;
    auto distance = [&](int x, int y) {
        const double dx = x - centreX, dy = y - centreY;
        return int64_t(std::sqrt(dx * dx + dy * dy));
    };
    for (int y = kMargin; y <= H - 16; ++y)
        if (leftEdge[y] >= 0) sum += distance(leftEdge[y], y) + distance(rightEdge[y], y), count += 2;
    for (int x = kMargin; x <= W - 16; ++x)
        if (topEdge[x] >= 0) sum += distance(x, topEdge[x]) + distance(x, bottomEdge[x]), count += 2;
    const int radius = count >= 100 ? int(sum / count) : std::min(W, H) / 2;
    detectedCircle_ = {centreX, centreY, radius, W, H};

    const int64_t sw = preset_.imageWidth;
    const int64_t presetR = preset_.radius * int64_t(W) / sw, presetX = preset_.centreX * int64_t(W) / sw,
                  presetY = preset_.centreY * int64_t(W) / sw;
    // A circle too unlike the preset turns automatic circles off, so FollowPictureSize goes on
    // with the preset. For 1920 by 1080 the allowed differences are 270 in radius, 240 across and
    // 135 down.
    if (std::abs(radius - presetR) > std::min(W, H) / 4 || std::abs(centreX - presetX) > W / 8 ||
        std::abs(centreY - presetY) > H / 8)
        autoCircle_ = 0;

    if (autoLens_) {
        // The found circle becomes the preset itself, so it is used even if autoCircle_ was just
        // cleared, and this picture's size becomes the sensor size.
        preset_ = {centreX, centreY, std::max(1, radius), W, H};
        lensRadius_ = preset_.radius;
        curveScale_ = 1.0;
        // Chosen so that the curve meets the rim at a quarter turn: 9.8596 is 4 * 1.57^2, which
        // cancels the cubic term of -4 at theta = 1.57 and leaves just the radius.
        lensLinear_ = preset_.radius / 1.57 + 9.8596;
        lensCubic_ = -4.0;
        lensOffset_ = 0;
        mountLimit_ = wallLimit_ = -350;
        bases_ = {16, 22, 16, 20, 16, 22, 13};
        FillLensCurves();
    }
}

}  // namespace pipeline
