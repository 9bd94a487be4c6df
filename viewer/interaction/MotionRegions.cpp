// Motion regions of the viewer control.
#include "viewer/interaction/MotionRegions.h"

#include <algorithm>

#include "engine/kinds/SourceKinds.h"
#include "viewer/interaction/SnapshotPaths.h"

namespace viewer {

// Keeps up to four motion regions in picture coordinates and as rectangles in the window, and
// turns motion reports into notices. SetDevice must come before SetPictureSize, because the device
// type decides the reference size that the regions are measured in. SetMotionSetting and Relayout
// map regions to the window; a mouse edit changes only the window side until GetMotionSetting
// converts it back and reports it. Setup mode gates region editing, and the motion event flag
// decides whether OnMotion names active regions.
CMotionRegions::CMotionRegions(MotionLayout& layout) : layout(layout) {}

void CMotionRegions::SetDevice(int type, int quadMode) {
    deviceType = type;
    quadDeviceMode = quadMode;
    // This is the same condition as in SingleRegion; the two must stay in step, or Relayout would
    // treat a different number of regions than the setters accept.
    if ((type == devicetype::kQuadA && quadMode == quadmode::kSingle) || quadMode == quadmode::kVga)
        motionRegionCount = 1;
    else if (type == devicetype::kQuadA || type == devicetype::kQuadB || type == devicetype::kAxis)
        motionRegionCount = 4;
    else
        motionRegionCount = 3;
}

void CMotionRegions::SetPictureSize(int width, int height) {
    pictureWidth = width, pictureHeight = height;
    // This device type measures its regions on a 320 x 240 grid whatever the real picture size is;
    // for the others a region unit is one picture pixel.
    if (deviceType == devicetype::kVivotek) refWidth = 320, refHeight = 240;
    else refWidth = width, refHeight = height;
}

bool CMotionRegions::SingleRegion() const {
    return (deviceType == devicetype::kQuadA && quadDeviceMode == quadmode::kSingle) || quadDeviceMode == quadmode::kVga;
}

int CMotionRegions::MapNumber(int number) const {
    // Here one region stands for all numbers: on a device with a count of 3 in single mode, region
    // 3 lands on region 1. Callers check the number against motionRegionCount before mapping it.
    if ((deviceType != 0 && deviceType != devicetype::kAxis && quadDeviceMode == quadmode::kSingle) ||
        quadDeviceMode == quadmode::kVga)
        return 1;
    return number;
}

AreaRect CMotionRegions::DrawnPicture() const {
    const AreaRect& a = layout.videoArea;
    if (layout.stretchToFit || refWidth <= 0 || refHeight <= 0) return a;
    // The smaller scale fits the whole picture into the area, and the spare space is split evenly.
    // A 640 x 360 reference in an 800 x 600 area has scales 1.25 and 1.67; 1.25 gives a height of
    // 450 and a top offset of 75.
    double sy = double(a.Height()) / refHeight, sx = double(a.Width()) / refWidth;
    double scale = std::min(sy, sx);
    if (sy > sx) {
        int h = static_cast<int>(refHeight * scale);
        int top = a.top + (a.Height() - h) / 2;
        return {a.left, top, a.right, top + h};
    }
    int w = static_cast<int>(refWidth * scale);
    int left = a.left + (a.Width() - w) / 2;
    return {left, a.top, left + w, a.bottom};
}

// The number runs from 1 to 4 and is not checked here. The picture coordinates are stored before
// the size check, so a region set while the reference size is still 0 gets its rectangle from a
// later Relayout.
void CMotionRegions::ComputeWindowRect(int number, int x, int y, int w, int h) {
    MotionRegion& region = regions[number - 1];
    region.x = x, region.y = y, region.width = w, region.height = h;
    if (refWidth == 0 || refHeight == 0) return;
    const AreaRect& area = layout.videoArea;
    int X = area.left, Y = area.top, W = area.Width(), H = area.Height();
    // Edges go through thousandths of the reference size, in 64 bits so the product cannot
    // overflow. With a reference width of 320, x = 33 becomes 103, which in a 640 wide picture is
    // 65.92 before rounding. Right and bottom come from x + w and y + h, so neighbouring regions
    // share an edge.
    const int l = static_cast<int>(int64_t(x) * 1000 / refWidth), t = static_cast<int>(int64_t(y) * 1000 / refHeight);
    const int r = static_cast<int>((int64_t(x) + w) * 1000 / refWidth);
    const int b = static_cast<int>((int64_t(y) + h) * 1000 / refHeight);
    AreaRect out;
    AreaRect pic = DrawnPicture();
    if (layout.stretchToFit) {
        // The area's left counts as its top does, so a shifted area keeps its regions.
        out = {X + RoundCoordinate(l * double(W) / 1000), Y + RoundCoordinate(t * double(H) / 1000),
               X + RoundCoordinate(r * double(W) / 1000), Y + RoundCoordinate(b * double(H) / 1000)};
    } else {
        out = {pic.left + RoundCoordinate(l * double(pic.Width()) / 1000),
               pic.top + RoundCoordinate(t * double(pic.Height()) / 1000),
               pic.left + RoundCoordinate(r * double(pic.Width()) / 1000),
               pic.top + RoundCoordinate(b * double(pic.Height()) / 1000)};
    }
    // A region ending one unit before the reference edge is drawn one pixel wider: x = 200 and w =
    // 119 on a width of 320. GetMotionSetting cuts regions at the edge to just this size, so the
    // two belong together.
    if (W >= refWidth && refWidth == x + w + 1) ++out.right;
    if (H >= refHeight && refHeight == y + h + 1) ++out.bottom;
    if (layout.stretchToFit && layout.fullScreenShown) {
        const AreaRect& f = layout.fullScreenVideo;
        if (out.left <= f.left) out.left = f.left + 1;
        if (out.top <= f.top) out.top = f.top + 1;
        if (out.bottom >= f.Height() - 1) out.bottom = f.Height() - 3;
    } else if (layout.stretchToFit) {
        if (out.left < X) out.left = X + 1;
        if (out.right >= W) out.right = W - 1;
        if (out.bottom >= Y + H) out.bottom = Y + H - 1;
    } else if (!layout.fullScreenShown) {
        // Edges outside the drawn picture are pulled just inside it: with the picture at 0, a
        // negative left becomes 2. A picture in full screen that is not stretched skips all these
        // adjustments.
        if (out.left < pic.left) out.left = pic.left + 2;
        if (out.right >= pic.right) out.right = pic.right - 1;
        if (out.bottom >= pic.bottom) out.bottom = pic.bottom - 1;
    }
    // Each recalculation overwrites the mouse's rectangle, so an edit has to be read by
    // GetMotionSetting before the next layout or it is lost.
    region.rect = region.editRect = out;
    PlaceBoxes(region, out);
}

void CMotionRegions::PlaceBoxes(MotionRegion& region, const AreaRect& r) {
    // The top right box covers the last 10 pixels of the band, so a point there lies in both.
    region.topBand = {r.left, r.top, r.right, r.top + 10};
    region.topRightBox = {r.right - 10, r.top, r.right, r.top + 10};
    region.bottomRightBox = {r.right - 10, r.bottom - 10, r.right, r.bottom};
}

void CMotionRegions::EditedByMouse(int number, const AreaRect& edited) {
    MotionRegion& region = EditRegion(number);
    // Only the edited rectangle and its boxes move; rect and the picture coordinates keep their
    // old values.
    region.editRect = edited;
    PlaceBoxes(region, edited);
}

void CMotionRegions::SetMotionSetting(int number, int startX, int startY, int endX, int endY, int enable) {
    if (number < 1 || number > motionRegionCount) return;
    number = MapNumber(number);
    MotionRegion& region = regions[number - 1];
    region.enable = enable;
    // A page's values beyond any picture are held where the sums below
    // cannot leave int range.
    constexpr int kLimit = 1000000;
    startX = std::clamp(startX, -kLimit, kLimit), startY = std::clamp(startY, -kLimit, kLimit);
    endX = std::clamp(endX, -kLimit, kLimit), endY = std::clamp(endY, -kLimit, kLimit);
    int x = startX, y = startY, w = endX - startX, h = endY - startY;
    // In quad mode a page's coordinates are twice the stored ones, so 100 is kept as 50 and
    // GetMotionSetting doubles it again. An odd value loses its last unit.
    if (QuadServer() && quadDeviceMode == quadmode::kQuad) x /= 2, y /= 2, w /= 2, h /= 2;
    // This device type gives its corners in ten-thousandths of the picture: 2500 to 7500 on a
    // width of 640 is x = 160, w = 320. The raw values are kept so that later layouts start from
    // them and not from truncated pixels.
    if (deviceType == devicetype::kAxis) {
        int* a = axisRegion[number - 1];
        a[0] = startX, a[1] = startY, a[2] = endX, a[3] = endY;
        x = static_cast<int>(startX / 10000.0 * refWidth);
        y = static_cast<int>(startY / 10000.0 * refHeight);
        w = static_cast<int>(endX / 10000.0 * refWidth) - x;
        h = static_cast<int>(endY / 10000.0 * refHeight) - y;
    }
    ComputeWindowRect(number, x, y, w, h);
}

void CMotionRegions::SetMotionRegionEnable(int number, int enable) {
    if (number < 1 || number > motionRegionCount) return;
    regions[MapNumber(number) - 1].enable = enable;
}

void CMotionRegions::Relayout() {
    if (SingleRegion()) {
        const MotionRegion& r = regions[0];
        ComputeWindowRect(1, r.x, r.y, r.width, r.height);
        return;
    }
    // All four slots are laid out whatever the region count is; unused ones are simply zero or
    // stale rectangles.
    for (int n = 1; n <= 4; ++n) {
        if (deviceType == devicetype::kAxis) {
            // Restores the reference size from the picture, which also undoes the 10 x 10 left by
            // ResetAlarmState.
            refWidth = pictureWidth, refHeight = pictureHeight;
            const int* a = axisRegion[n - 1];
            int x = static_cast<int>(a[0] / 10000.0 * refWidth), y = static_cast<int>(a[1] / 10000.0 * refHeight);
            ComputeWindowRect(n, x, y, static_cast<int>(a[2] / 10000.0 * refWidth) - x,
                              static_cast<int>(a[3] / 10000.0 * refHeight) - y);
        } else {
            const MotionRegion& r = regions[n - 1];
            ComputeWindowRect(n, r.x, r.y, r.width, r.height);
        }
    }
}

void CMotionRegions::GetMotionSetting(const std::function<void(int, int, int, int, int)>& report) {
    AreaRect pic = DrawnPicture();
    // Window pixels per reference unit, in thousandths: 640 pixels over 320 units give 2000.
    int kx = refWidth > 0 ? pic.Width() * 1000 / refWidth : 0;
    int ky = refHeight > 0 ? pic.Height() * 1000 / refHeight : 0;
    // Before the first layout there is no picture to read rectangles back
    // from: the stored rectangles are what the page set.
    bool laidOut = kx > 0 && ky > 0;
    // Rounds up to make up for the truncation on the way to the window: pixel 65 at scale 2000 is
    // 32.5 and reads back as 33. A quotient of 0 stays 0, so an edge one pixel in still counts as
    // the border.
    auto up = [](int numerator, int denominator) {
        int q = numerator / denominator;
        return (numerator % denominator != 0 && q != 0) ? q + 1 : q;
    };
    int values[4][4];
    for (int n = 0; n < 4; ++n) {
        MotionRegion& region = regions[n];
        regionEnabledCopy[n] = region.enable;
        int* v = values[n];
        if (!laidOut) {
            v[0] = region.x, v[1] = region.y, v[2] = region.width, v[3] = region.height;
            continue;
        }
        const AreaRect& e = region.editRect;
        v[0] = up((e.left - pic.left) * 1000, kx);
        v[1] = up((e.top - pic.top) * 1000, ky);
        v[2] = up(e.Width() * 1000, kx);
        v[3] = up(e.Height() * 1000, ky);
        // A region running past the edge is cut to end one unit before it: 200 plus 121 on a width
        // of 320 leaves a width of 119.
        if (v[0] + v[2] > refWidth) v[2] = refWidth - v[0] - 1;
        if (v[1] + v[3] > refHeight) v[3] = refHeight - v[1] - 1;
        if (n < 3) {
            if (v[0] + v[2] >= refWidth) --v[2];
            if (v[1] + v[3] >= refHeight) --v[3];
        }
        if (QuadServer() && quadDeviceMode == quadmode::kQuad) {
            // Undoes the halving of SetMotionSetting; the caps keep the doubled start and size
            // within the reference picture.
            for (int k = 0; k < 4; ++k) v[k] = std::min(v[k] * 2, k % 2 == 0 ? refWidth : refHeight);
            v[2] = std::min(v[2], refWidth - v[0]);
            v[3] = std::min(v[3], refHeight - v[1]);
        }
    }
    for (int n = 0; n < 4 && laidOut; ++n) {
        // The axis server's own units stay exact while the mouse left the region alone.
        if (deviceType == devicetype::kAxis) {
            // Copied first because ComputeWindowRect overwrites editRect. If the kept units yield
            // the same rectangle again, the mouse did not change it.
            AreaRect edited = regions[n].editRect;
            const int* a = axisRegion[n];
            int x = static_cast<int>(a[0] / 10000.0 * refWidth), y = static_cast<int>(a[1] / 10000.0 * refHeight);
            ComputeWindowRect(n + 1, x, y, static_cast<int>(a[2] / 10000.0 * refWidth) - x,
                              static_cast<int>(a[3] / 10000.0 * refHeight) - y);
            if (regions[n].editRect == edited) {
                // The corners are kept as start and end, but the report takes start and size,
                // hence the differences.
                values[n][0] = a[0], values[n][1] = a[1], values[n][2] = a[2] - a[0], values[n][3] = a[3] - a[1];
                continue;
            }
            int* v = values[n];
            ComputeWindowRect(n + 1, v[0], v[1], v[2], v[3]);
            // Back to ten-thousandths: 160 on a width of 640 is 2500.
            v[0] = 10000 * v[0] / refWidth, v[1] = 10000 * v[1] / refHeight;
            v[2] = 10000 * v[2] / refWidth, v[3] = 10000 * v[3] / refHeight;
            continue;
        }
        int* v = values[n];
        bool halve = QuadServer() && !SingleRegion();
        if (halve) ComputeWindowRect(n + 1, v[0] / 2, v[1] / 2, v[2] / 2, v[3] / 2);
        else ComputeWindowRect(n + 1, v[0], v[1], v[2], v[3]);
        regions[n].x = v[0], regions[n].y = v[1], regions[n].width = v[2], regions[n].height = v[3];
    }
    // Only regions enabled when the values were read are reported, numbered from 1, and an empty
    // callback is allowed.
    for (int n = 0; n < 4; ++n)
        if (regionEnabledCopy[n] && report) report(n + 1, values[n][0], values[n][1], values[n][2], values[n][3]);
}

// Device type, quad mode, region count and the event flags survive. The 10 x 10 reference is a
// nonzero placeholder that keeps the scaling divisions valid until a picture size is set.
void CMotionRegions::ResetAlarmState() {
    for (int n = 0; n < 4; ++n) {
        regions[n] = MotionRegion{};
        regionEnabledCopy[n] = regionActive[n] = 0;
        for (int& v : axisRegion[n]) v = 0;
    }
    pirActive = 0;
    refWidth = refHeight = 10;
}

long CMotionRegions::StartMDSetup(bool connectedStream, int mediaType) {
    // Setup needs an unlocked control, a connected stream and a media type whose viewer kind
    // supports motion setup.
    if (Locked() || !connectedStream || !engine::kinds::ViewerKindOf(mediaType).motionSetup) return 0;
    setupMode = true;
    return 1;
}

void CMotionRegions::StopMDSetup() {
    if (Locked() || !setupMode) return;
    regionEditing = false;
    setupMode = false;
    // Brings back the last choice made through EnableMotionDetection or DisableMotionDetection,
    // which is why both write the two flags together.
    motionEventsOn = motionEventsLast;
}

long CMotionRegions::EnableMotionDetection() {
    if (Locked()) return 0;
    motionEventsOn = motionEventsLast = true;
    return 1;
}

void CMotionRegions::DisableMotionDetection() {
    if (!Locked()) motionEventsOn = motionEventsLast = false;
}

unsigned long CMotionRegions::EnableMotionSetting(bool on) {
    // During setup editing can be switched either way. Outside it, switching on is refused with 0,
    // while switching off succeeds even if it was off already.
    if (setupMode) {
        regionEditing = on;
        return 1;
    }
    if (on) return 0;
    regionEditing = false;
    return 1;
}

std::vector<MotionNotice> CMotionRegions::OnMotion(int id, uint32_t bits, int pir, bool pirEventsOn, bool disconnecting) {
    std::vector<MotionNotice> notices;
    // While disconnecting, the report is dropped before any stored state changes.
    if (disconnecting) return notices;
    // Notices carry the control's ID in the low 16 bits and flags above it. ID 3 with regions 1
    // and 3 active (bits 5) gives 0x50003.
    uint32_t low = static_cast<uint32_t>(id) & 0xFFFF;
    pirActive = pir & 1;
    if (pirEventsOn) notices.push_back(pirActive ? MotionNotice{20, low | 0x10000} : MotionNotice{21, low});
    bool stored = true;
    if (quadDeviceMode == quadmode::kQuad || deviceType == devicetype::kSingleChannel) {
        for (int n = 0; n < 4; ++n) regionActive[n] = (bits >> n) & 1;
    } else if (quadDeviceMode == quadmode::kSingle && deviceType != devicetype::kAxis) {
        regionActive[0] = bits & 1;
    } else if (deviceType == devicetype::kAxis || deviceType == devicetype::kVivotek) {
        for (int n = 0; n < 4; ++n) regionActive[n] = (bits >> n) & 1;
    } else {
        // A quad mode these servers have no per-region motion for: nothing
        // is stored and no event names a region.
        stored = false;
    }
    if (stored) {
        uint32_t word = low | ((bits & 0xF) << 16);
        if ((bits & 0xF) && motionEventsOn) notices.push_back({4, word});
    }
    // This looks at the stored flags and not at bits, so a report that stored nothing is judged by
    // the earlier state.
    if (!regionActive[0] && !regionActive[1] && !regionActive[2] && !regionActive[3]) notices.push_back({5, low});
    return notices;
}

}  // namespace viewer
