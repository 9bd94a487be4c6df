// The control's window geometry: title bar, video area and picture.
#include "viewer/VideoLayout.h"

#include <algorithm>
#include <cstdint>

namespace viewer {

// Works out each axis on its own in ten-thousandths, so the aspect ratio is left to CentrePicture.
// The box comes back unchanged when the picture fits at full size. Both picture sizes must be
// nonzero, which Lay checks first.
Box FitVideoArea(int x, int y, int width, int height, int pictureWidth, int pictureHeight) {
    const int64_t e = int64_t(width) * 10000 / pictureWidth;
    const int64_t f = int64_t(height) * 10000 / pictureHeight;
    if (std::min(e, f) >= 10000) return {x, y, width, height};
    int areaWidth = static_cast<int>(int64_t(pictureWidth) * e / 10000);
    int areaHeight = static_cast<int>(int64_t(pictureHeight) * f / 10000);
    // The truncated ratio can lose a pixel: 1000 wide for a 1920 picture gives 5208, then 999. The
    // odd gap of 1 brings it back to 1000.
    if ((width - areaWidth) % 2 != 0) ++areaWidth;
    if ((height - areaHeight) % 2 != 0) ++areaHeight;
    return {x, y, areaWidth, areaHeight};
}

// Returns edges, not sizes. An 800x600 area with a 1920x1080 reference takes the first branch:
// height 450, top 75, bottom 525. Without a usable reference the whole area is filled.
Rect CentrePicture(const Box& area, int referenceWidth, int referenceHeight) {
    if (referenceWidth <= 0 || referenceHeight <= 0) return {area.x, area.y, area.x + area.width, area.y + area.height};
    // Compared crosswise so that no ratio is rounded before the choice.
    if (int64_t(area.height) * referenceWidth > int64_t(referenceHeight) * area.width) {
        const int height = static_cast<int>(int64_t(area.width) * referenceHeight / referenceWidth);
        const int top = area.y + (area.height - height) / 2;
        return {area.x, top, area.x + area.width, top + height};
    }
    const int width = static_cast<int>(int64_t(area.height) * referenceWidth / referenceHeight);
    const int left = area.x + (area.width - width) / 2;
    return {left, area.y, left + width, area.y + area.height};
}

// The inset starts at four fifths of the area and ends 8 pixels short of its far edges: 1000x600
// at the origin gives 792, 472, 992, 592.
Rect PictureInPicture(const Box& area) {
    return {static_cast<int>(area.width * 0.8 - 8), static_cast<int>((area.height + area.y) * 0.8 - 8), area.width - 8,
            area.height + area.y - 8};
}

bool VideoLayout::Resize(int width, int height) {
    if (width < 1 || height < 1) return false;
    clientWidth = width;
    clientHeight = height;
    // Must come before videoArea is set, which is copied from the renderRect computed here.
    SetBands(2);
    videoArea = {renderRect.left, renderRect.top, renderRect.Width(), renderRect.Height()};
    return true;
}

// Moves only the bands; videoArea keeps its old value until the next Resize or Lay.
void VideoLayout::ShowTitleBar(bool shown) {
    titleBarShown = shown;
    if (laidOut) SetBands(2);
}

void VideoLayout::RestoreFromFullScreen() {
    // LayFullScreen leaves renderRect alone, so its right and bottom still hold the windowed
    // client size.
    clientWidth = renderRect.right;
    clientHeight = renderRect.bottom;
    SetBands(1);
}

void VideoLayout::SetBands(int iconTop) {
    const int title = TitleHeight();
    titleBarRect = titleBarShown ? Rect{0, 0, clientWidth, kTitleBarHeight} : Rect{};
    // With the bar hidden the base is 0, which puts both icons at negative x, outside the client
    // area.
    const int iconBase = titleBarShown ? clientWidth : 0;
    stateIconPos = {iconBase - 17, iconTop};
    recordIconPos = {iconBase - 32, iconTop};
    renderRect = {0, title, clientWidth, clientHeight};
}

void VideoLayout::SetPictureSize(int width, int height) {
    pictureWidth = width;
    pictureHeight = height;
}

// Must run before PlacePicture, which shapes the picture by the zoom chosen here.
void VideoLayout::AdoptZoomForPicture() {
    const float width = static_cast<float>(pictureWidth), height = static_cast<float>(pictureHeight);
    zoomScaled = false;
    const bool noZoomYet = lastZoom.width == 0 || lastZoom.height == 0;
    if (noZoomYet || wholePicture.width != width || wholePicture.height != height) {
        if (!(wholePicture == kPlaceholderPicture) && wholePicture.width > 0 && wholePicture.height > 0) {
            // Keep the same part of the picture zoomed at the new size.
            const float sx = width / wholePicture.width, sy = height / wholePicture.height;
            // Going from 1920x1080 to 960x540, a zoom of 480, 270, 960, 540 becomes 240, 135, 480,
            // 270.
            zoom = {zoom.x * sx, zoom.y * sy, zoom.width * sx, zoom.height * sy};
            zoomScaled = true;
        } else {
            zoom = {0, 0, width, height};
        }
        lastZoom = zoom;
    } else {
        // Brings back the zoom that LayFullScreen replaced. That call may also have recorded a new
        // picture size, so the older zoom is capped to it.
        zoom = lastZoom;
        zoom.width = std::min(zoom.width, width);
        zoom.height = std::min(zoom.height, height);
    }
    wholePicture = {0, 0, width, height};
    stepX = 8.0f;
    // Keeps the steps in the picture's proportions: 4.5 down for 8 across at 1920x1080.
    stepY = 8.0f * height / width;
}

void VideoLayout::PlacePicture() {
    if (stretchToFit) {
        pictureRect = {videoArea.x, videoArea.y, videoArea.x + videoArea.width, videoArea.y + videoArea.height};
        return;
    }
    const bool whole = (zoom.x == 0 && zoom.y == 0 && zoom.width == float(pictureWidth) &&
                        zoom.height == float(pictureHeight)) ||
                       zoom == kPlaceholderPicture || zoom.width <= 0 || zoom.height <= 0;
    // A partial zoom is centred by its own aspect ratio, not the full picture's.
    const int referenceWidth = whole ? pictureWidth : static_cast<int>(zoom.width);
    const int referenceHeight = whole ? pictureHeight : static_cast<int>(zoom.height);
    pictureRect = CentrePicture(videoArea, referenceWidth, referenceHeight);
}

void VideoLayout::FinishPlacement() {
    const Box& a = videoArea;
    mousePtzCentre = {a.x + (a.width - a.x) / 2, a.y + (a.height - a.y) / 2 + 8};
    mousePtzDeadZone = {(a.width - a.x) / 10, (a.height - a.y) / 10};
    // Area pixels per picture pixel, taken from videoArea and not from the centred pictureRect:
    // 960 over 1920 gives 0.5.
    scaleX = double(a.width) / pictureWidth;
    scaleY = double(a.height) / pictureHeight;
    pipRect = PictureInPicture(a);
}

// False means nothing was changed. Only a disconnecting caller is turned away by a layout in
// progress. The size checks protect the divisions in the steps below, and the area must be fitted
// before the last two steps read it.
bool VideoLayout::Lay(int x, int y, int width, int height, bool disconnecting) {
    if (width < 1 || height < 1 || pictureWidth <= 0 || pictureHeight <= 0) return false;
    if (disconnecting && layoutBusy) return false;
    layoutBusy = true;
    AdoptZoomForPicture();
    videoArea = FitVideoArea(x, y, width, height, pictureWidth, pictureHeight);
    PlacePicture();
    FinishPlacement();
    layoutBusy = false;
    return true;
}

bool VideoLayout::LayRenderRect(bool disconnecting) {
    // The bottom edge counts from the client's top, so the title height comes off to give a
    // height.
    return Lay(renderRect.left, renderRect.top, renderRect.right, renderRect.bottom - TitleHeight(), disconnecting);
}

bool VideoLayout::LayFullScreen(int x, int y, int width, int height, bool disconnecting) {
    if (disconnecting && layoutBusy) return false;
    if (width < 1 || height < 1 || pictureWidth <= 0 || pictureHeight <= 0) return false;
    layoutBusy = true;
    const float w = float(pictureWidth), h = float(pictureHeight);
    // Full screen starts from the whole picture; lastZoom is left as it was so that the next Lay
    // can restore it.
    wholePicture = zoom = {0, 0, w, h};
    stepX = 8.0f;
    stepY = 8.0f * h / w;
    const int64_t l = int64_t(width) * 10000 / pictureWidth;
    const int64_t m = int64_t(height) * 10000 / pictureHeight;
    if (std::min(l, m) < 10000)
        fullScreenArea = {x, y, static_cast<int>(pictureWidth * l / 10000), static_cast<int>(pictureHeight * m / 10000)};
    else
        fullScreenArea = {x, y, width, height};
    // Lay writes the same scales and pipRect, so they describe whichever layout ran last.
    scaleX = double(fullScreenArea.width) / pictureWidth;
    scaleY = double(fullScreenArea.height) / pictureHeight;
    // Picture pixels per thousand screen pixels: 1920 shown across 960 gives 2000.
    pixelScaleX = 1000.0 * pictureWidth / fullScreenArea.width;
    pixelScaleY = 1000.0 * pictureHeight / fullScreenArea.height;
    pipRect = {static_cast<int>(fullScreenArea.width * 0.8), static_cast<int>(fullScreenArea.height * 0.8),
               fullScreenArea.width - 15, fullScreenArea.height - 15};
    layoutBusy = false;
    return true;
}

// Limits only the smallest size; position and upper bounds are left to the caller.
ZoomRect VideoLayout::ClampZoom(ZoomRect z) const {
    z.width = std::max(z.width, 32.0f);
    z.height = std::max(z.height, 32.0f);
    return z;
}

// The quadrants count from the picture's own corner, without the area's offset. Halving drops an
// odd pixel: 801x600 gives halves of 400 and 300, so the right column runs from 400 to 799.
std::array<Rect, 4> VideoLayout::QuadQuadrants() const {
    const int d = stretchToFit ? videoArea.width : pictureRect.Width();
    const int c = stretchToFit ? videoArea.height : pictureRect.Height();
    const int hw = d / 2, hh = c / 2;
    return {Rect{0, 1, hw - 1, hh}, Rect{hw, 1, 2 * hw - 1, hh}, Rect{0, hh + 1, hw - 1, 2 * hh},
            Rect{hw, hh + 1, 2 * hw - 1, 2 * hh}};
}

}  // namespace viewer
