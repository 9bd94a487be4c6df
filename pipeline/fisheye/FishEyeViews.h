// The player's fisheye views: one dewarping engine per player, a layout that
// splits the output picture into one to four views, each view's pan, tilt,
// zoom and rotation (or its point on the fisheye picture), and the image
// circle. The decode thread and snapshots dewarp through it; the NK* fisheye
// functions of the player read and change it. Every call takes the one lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pipeline/fisheye/DewarpEngine.h"
#include "pipeline/fisheye/DewarpRecords.h"

namespace pipeline {

constexpr int kFishEyeViews = 4;
constexpr int kFishEyeMaxOutline = 64;

// A view's engine mode and the coordinate kind that places it.
struct FishEyeViewMode {
    int transformMode = 0;
    int coordinateKind = 5;
};

// A view's point on the fisheye picture (source pixels from the picture
// centre, y upwards) and its last window offset.
struct FishEyePoint {
    int reserved = 0;
    int x = 0;
    int y = 0;
    int windowX = 0;
    int windowY = 0;
};

// The same point as a ratio of the source size, with its zoom.
struct FishEyeRatio {
    float x = 0.0f;
    float y = 0.0f;
    int zoom = 0;
};

// What a view's last transform used and its footprint on the source
// (source pixels): the record NKGetFishEyeCurrentCoordinate fills.
struct FishEyeCoordinateRecord {
    int32_t pan = 0;
    int32_t tilt = 0;
    int32_t zoom = 0;
    int32_t count = 0;
    int32_t points[kFishEyeMaxOutline][2] = {};  // (x, y)
};

struct FishEyeCircle {
    int centreX = 0;
    int centreY = 0;
    int radius = 0;
    int imageWidth = 0;
    int imageHeight = 0;
};

struct PictureSize {
    int width = 0;
    int height = 0;
};

// Size of the dewarped picture for a source picture: never above 1920 x 1080
// and, when fitTarget is set (no digital zoom), never above the render
// target; proportions kept, never enlarged.
PictureSize DewarpOutputSize(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, bool fitTarget);

// A view rectangle in the output picture.
struct ViewRect {
    int x = 0, y = 0, width = 0, height = 0;
};
// Number of views a layout uses (0 for a layout that dewarps nothing) and
// their rectangles in an output of width x height.
int FishEyeLayoutViews(int layout);
ViewRect FishEyeLayoutRect(int layout, int view, int width, int height);

class CFishEye {
public:
    CFishEye();
    virtual ~CFishEye();
    CFishEye(const CFishEye&) = delete;
    CFishEye& operator=(const CFishEye&) = delete;

    // --- used by the decode thread and snapshots ---
    bool IsEnabled() const;
    bool IsSubWindowEnabled() const;
    bool IsEngineOpen() const;
    bool IsViewRefreshPending() const;
    bool IsCirclePending() const;
    // Opens and loads the engine; false when one is already open or a step failed.
    bool OpenEngine();
    void CloseEngine();
    // Engine closed, views and circle back to their defaults, layout 0. The
    // lens model, auto circle, pan/tilt use and the enable flags stay.
    void Reset();
    void SetSourceSize(int width, int height);
    void SetOutputSize(int width, int height);
    // A new picture size: the views are placed again from their ratios.
    void MarkViewsPending();
    // Aims the dewarp views for a new picture size (after OpenEngine).
    void SetImageSize(int width, int height);
    // Recomputes the dewarp views' pan and tilt from their stored ratios.
    void RefreshViews();
    void ApplyCircle();
    // Dewarps a packed 24- or 32-bit picture (rows padded to four bytes) into the
    // output picture of outputWidth x outputHeight and returns it; it stays
    // valid until the next Dewarp, CloseEngine or Reset. Null on failure: no
    // engine, no memory, or a view the engine refused (picture too small, for
    // one), in which case the output picture is left zeroed.
    const uint8_t* Dewarp(const uint8_t* picture, int sourceWidth, int sourceHeight, int outputWidth,
                          int outputHeight, int bitsPerPixel);
    // A rectangle of the source picture in output picture pixels.
    void ScaleRect(int* x, int* y, int* width, int* height) const;
    void GetViewOutline(int view, FishEyeCoordinateRecord* out) const;

    // --- the NK* fisheye functions, one each ---
    void UsePanTilt(int on);
    void Enable(int on);
    void EnableSubWindow(int on);
    void SetMode(int layout);
    void SetModule(int lensModel, int autoCircle);
    void SetPanTiltZoom(int view, int pan, int tilt, int zoom);
    void GetPanTiltZoom(int view, int* pan, int* tilt, int* zoom) const;
    void SetRotationAngle(int view, double x, double y);
    void GetRotationAngle(int view, double* x, double* y) const;
    void GetCurrentCoordinate(FishEyeCoordinateRecord* out) const;
    void RelativeMove(int view, int dx, int dy, int dzoom);
    void SetMoveTo(int view, int x, int y, int zoom);
    void GetMoveTo(int view, int* x, int* y, int* zoom) const;
    void WindowRelativeMove(int view, int x, int y);
    void SetImageWithPercent(int view, float x, float y, int zoom);
    bool GetImageWithPercent(int view, float* x, float* y, int* zoom) const;
    bool SetCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight);
    bool GetCircle(int* centreX, int* centreY, int* radius, int* imageWidth, int* imageHeight);
    bool GetDefaultCircle(int* centreX, int* centreY, int* radius, int* imageWidth, int* imageHeight) const;

    // --- state, read by the player and the tests ---
    int LayoutMode() const;
    DewarpView View(int view) const;
    FishEyeViewMode ViewMode(int view) const;
    FishEyePoint Point(int view) const;
    FishEyeRatio Ratio(int view) const;

private:
    bool ValidView(int view) const { return view >= 0 && view < kFishEyeViews; }
    bool IsDewarpView(int view) const;
    int PlacingKind(int view) const;
    void LimitZooms(DewarpView& v) const;
    void InitialViews();
    void SetModeLocked(int layout);
    void SetPanTiltZoomLocked(int view, int pan, int tilt, int zoom);
    void CloseEngineLocked();
    bool AskEngine(int view, int kind, int pictureWidth, int pictureHeight, CoordinateQuery* query);
    void StorePanTilt(int view, int pan, int tilt, bool wallToo);
    void StoreRatios(int view);

    mutable std::mutex stateMutex_;  // guards every field below
    std::unique_ptr<DewarpEngine> engine_;
    int lensModel_ = 0;
    FishEyeCircle circle_;
    std::array<FishEyeViewMode, kFishEyeViews> viewModes_{};
    int layoutMode_ = 0;
    std::array<DewarpView, kFishEyeViews> views_{};
    std::vector<uint8_t> output_;
    int outputBitsPerPixel_ = 0;
    std::array<DewarpResult, kFishEyeViews> results_{};
    // Each view keeps its own outline, so every view's footprint can be shown.
    std::array<std::array<int32_t, 2 * kFishEyeMaxOutline>, kFishEyeViews> outlineX_{}, outlineY_{};
    DewarpImage image_{};
    int boundsLeft_ = 0, boundsTop_ = 0, boundsRight_ = 0, boundsBottom_ = 0;
    int enabled_ = 0;
    int subWindow_ = 0;
    int viewsPending_ = 0;
    int circlePending_ = 0;
    std::array<FishEyePoint, kFishEyeViews> points_{};
    std::array<FishEyeRatio, kFishEyeViews> ratios_{};
    int autoCircle_ = 0;
    int outputWidth_ = 0, outputHeight_ = 0;
    int sourceWidth_ = 0, sourceHeight_ = 0;
    int usePanTilt_ = 1;
};

}  // namespace pipeline
