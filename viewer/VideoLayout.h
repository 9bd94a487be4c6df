// Where things lie in the control's window: the title bar, the band below it,
// the area the player draws into and the picture inside that area. Every
// overlay and every mouse hit is placed from this one geometry.
#pragma once

#include <array>

namespace viewer {

// left, top, right, bottom
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// x, y, width, height
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

struct Point {
    int x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle in picture pixels (the digital zoom works in fractions).
struct ZoomRect {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ZoomRect&, const ZoomRect&) = default;
};

constexpr int kTitleBarHeight = 16;
// The whole-picture rectangle before any picture size is known.
constexpr ZoomRect kPlaceholderPicture{0, 0, 10, 10};

// The area the player draws into for a picture in a given space: shrunk to
// the picture's scale when the space is smaller than the picture in some
// direction (kept even-sized against the space, so the picture centres on
// whole pixels), else the whole space.
Box FitVideoArea(int x, int y, int width, int height, int pictureWidth, int pictureHeight);

// The largest rectangle of the reference aspect ratio centred in the area.
Rect CentrePicture(const Box& area, int referenceWidth, int referenceHeight);

// The picture-in-picture of the digital zoom, in the bottom-right fifth.
Rect PictureInPicture(const Box& area);

class VideoLayout {
public:
    // A window size change; false (nothing changed) for an empty size.
    bool Resize(int width, int height);
    // Shows or hides the title bar; the caller lays out again when laidOut.
    void ShowTitleBar(bool shown);
    // Back from the full-screen window: the same rectangles, but the icons
    // one pixel higher.
    void RestoreFromFullScreen();

    // The video layout for the space (x, y, width, height); false when it was
    // skipped (empty space, no picture size, or torn down while busy).
    bool Lay(int x, int y, int width, int height, bool disconnecting);
    // Lays out the band below the title bar.
    bool LayRenderRect(bool disconnecting);
    // The full-screen layout for the full-screen window's size.
    bool LayFullScreen(int x, int y, int width, int height, bool disconnecting);
    // Only the picture rectangle, after a stretch change.
    void PlacePicture();

    // A new picture size (0 while none is known) and the reset after a loss.
    void SetPictureSize(int width, int height);
    void ResetWholePicture() { wholePicture = kPlaceholderPicture; }

    // The digital zoom the control applies; sizes raised to at least 32.
    ZoomRect ClampZoom(ZoomRect zoom) const;
    void SetZoom(const ZoomRect& zoom) { this->zoom = zoom; lastZoom = zoom; }
    bool ZoomChangedSize() const { return zoomScaled; }

    // Inputs.
    bool stretchToFit = false;

    // Results, in window pixels unless said.
    int clientWidth = 0, clientHeight = 0;
    bool titleBarShown = true;
    bool laidOut = false;
    bool layoutBusy = false;
    Rect titleBarRect;
    Point stateIconPos, recordIconPos;
    Rect renderRect;
    Box videoArea;
    Rect pictureRect;
    Box fullScreenArea;
    int pictureWidth = 0, pictureHeight = 0;
    ZoomRect zoom, lastZoom, wholePicture = kPlaceholderPicture;
    float stepX = 8.0f, stepY = 8.0f;
    double scaleX = 0, scaleY = 0;
    double pixelScaleX = 0, pixelScaleY = 0;  // full screen: 1000 x picture / rectangle
    Point mousePtzCentre, mousePtzDeadZone;
    Rect pipRect;

    int TitleHeight() const { return titleBarShown ? kTitleBarHeight : 0; }
    // A quad server's four channel quarters, relative to the picture's
    // corner (the video area when stretched): channel n's motion region is
    // drawn and hit shifted by quarter n's top-left corner.
    std::array<Rect, 4> QuadQuadrants() const;

private:
    void SetBands(int iconTop);
    void AdoptZoomForPicture();
    void FinishPlacement();

    bool zoomScaled = false;  // the last layout rescaled a zoom to a new picture size
};

}  // namespace viewer
