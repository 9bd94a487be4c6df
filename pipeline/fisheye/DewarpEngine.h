// The dewarping engine: turns one fisheye picture into up to 64 flat views
// (wall, ceiling or ground mount; dewarp, panorama, double panorama) written
// side by side into an output picture. Lens presets and the image circle
// (preset, detected or given by the user, following the picture size) live
// here too. Maps from view pixels to the source are built once per parameter
// change and then sampled with their stored fractions, so a steady stream costs one
// integer bilinear pass per frame and allocates nothing.
//
// No lock and no thread of its own: one caller at a time per instance.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "pipeline/fisheye/DewarpRecords.h"

namespace pipeline {

struct CircleRecord {
    int centreX = 0;
    int centreY = 0;
    int radius = 0;
    int imageWidth = 0;
    int imageHeight = 0;
};

struct LensPresetRow {
    int sensorWidth, sensorHeight, centreX, centreY, radius;
    double linear, cubic;
    int offset;
};

// The preset of a lens model code (0..11; 999 is the automatic fit, which
// starts from code 4); null for an unknown code.
const LensPresetRow* FindLensPreset(int code);

class DewarpEngine {
public:
    static constexpr int kViews = 64;
    static constexpr int kFamilies = 5;

    DewarpEngine();
    DewarpEngine(const DewarpEngine&) = delete;
    DewarpEngine& operator=(const DewarpEngine&) = delete;

    bool Initial(int lensModel, int autoCircle);
    bool UserSetCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight);
    CircleRecord GetCircle() const { return currentCircle_; }
    bool Transform(int mode, const DewarpImage& image, const DewarpView& view, DewarpResult* result);
    bool GetCoordinate(int kind, int pictureWidth, int pictureHeight, CoordinateQuery* query,
                       const DewarpView& view);
    void Release();

    // For tests and the benchmark: the last map of a view (source byte offset
    // of the 2 x 2 neighbourhood or -1, one per view pixel, row by row) and its
    // position within that neighbourhood in 1/128 pixel (x in bits 0-6, y in
    // bits 7-13), from which the four bilinear weights follow.
    const std::vector<int32_t>& ViewMap(int index) const { return views_[index & 63].map; }
    const std::vector<uint16_t>& ViewFractions(int index) const { return views_[index & 63].fractions; }
    bool LensLoaded() const { return preset_.imageWidth > 0; }
    const CircleRecord& DetectedCircle() const { return detectedCircle_; }
    bool AutoCircle() const { return autoCircle_ != 0; }

    // The wall's Cartesian pan/tilt and its polar form (direction, off-axis angle).
    static void PolarForm(int pan, int tilt, int* direction, int* radius);
    static void CartesianForm(int direction, int radius, int* pan, int* tilt);

private:
    struct Ptz {
        int pan = 0, tilt = 0, zoom = 0;
        bool operator==(const Ptz&) const = default;
    };
    struct Geometry {
        int index = 0, x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Geometry&) const = default;
    };
    struct ViewState {
        int lastMode = -1;
        Geometry lastGeometry;
        Geometry currentGeometry;
        Ptz wallPtz;
        Ptz mountPtz;
        int wallPanoramaShift = 0;
        double wallPanoramaWidth = 1.0, wallPanoramaHeight = 1.0;
        int panoramaRotation = 0;
        double panoramaScale = 1.0;
        int doublePanoramaRotation = 0;
        double doublePanoramaScale = 1.0;
        int doublePanoramaAngle = 0;
        int groundMount = 0;
        double wallScaleX = 0, wallScaleY = 0, wallPanoramaScaleX = 0, wallPanoramaScaleY = 0;
        double mountScaleX = 0, mountScaleY = 0, panoramaBase = 0;
        std::array<bool, kFamilies> dirty{true, true, true, true, true};
        std::vector<int32_t> map;
        // Two bytes a pixel rather than four weights of two bytes: the
        // per-frame pass streams the map, and this keeps it as small as it gets.
        std::vector<uint16_t> fractions;
    };
    // Values derived from the circle and the picture size, in sensor pixels.
    struct Frame {
        int W = 0, H = 0;
        int R = 1;
        double R2 = 1;
        int Cx = 0, Cy = 0, Mx = 0, My = 0;
    };
    struct WallWork {
        int direction = 0, radius = 0, zoom = 0;
    };

    void LoadLens(const LensPresetRow& row);
    void FillLensCurves();
    void MarkAllDirty();
    bool FollowPictureSize(int W, int H);
    void UpdateViewScales(ViewState& v, int w, int h);
    Frame MakeFrame() const;
    void DetectCircle(const DewarpImage& image);

    double LensScale(const Frame& f, double L, int n, bool offsetCurve) const;
    int Azimuth(double X, double Y) const;
    int TiltOfPoint(const Frame& f, double X, double Y) const;
    bool TiltLimit(const Frame& f, int* tau, double a, double factor, int margin) const;
    bool ShiftLimit(const Frame& f, int* shift, double a, double fy, double Q, double P) const;
    bool CentreCheck(const Frame& f, int* pan, int* tilt, int zoom) const;
    void PictureDirection(const Frame& f, int x, int y, int* pan, int* tilt) const;

    void WallStep(ViewState& v, const DewarpView& view, int w, int h, const Frame& f);
    void MountStep(ViewState& v, const DewarpView& view, bool ground, int w, int h, const Frame& f);

    bool BuildMap(int mode, ViewState& v, const DewarpImage& image, const Frame& f, DewarpResult* result);
    void Sample(const ViewState& v, const DewarpImage& image) const;

    int Sin(int a) const { return sinTable_[a & 0xFFFF]; }
    int Cos(int a) const { return cosTable_[a & 0xFFFF]; }

    // Lens and circle.
    bool autoLens_ = false;
    bool detectionDone_ = false;
    int autoCircle_ = 0;
    CircleRecord detectedCircle_;
    bool userCircleSet_ = false;
    CircleRecord userCircle_;
    CircleRecord currentCircle_;
    int lensRadius_ = 0;
    CircleRecord preset_;  // centreX, centreY, radius, sensorWidth, sensorHeight
    double curveScale_ = 1.0;
    double lensLinear_ = 0.0;
    int lensOffset_ = 0;
    double lensCubic_ = 0.0;
    int mountLimit_ = -350;
    int wallLimit_ = -350;
    std::array<int, 7> bases_{16, 16, 16, 20, 16, 16, 13};
    int zoomMax_ = 2048;
    int zoomMin_ = 32;

    bool geometryChanged_ = false;
    WallWork wallWork_;
    int lastSourceWidth_ = 0, lastSourceHeight_ = 0;
    int lastSourceLayout_ = 0;  // bytes per pixel, 0x100 for planar: what the maps were built for
    int scaleX_ = 0, scaleY_ = 0;

    std::array<ViewState, kViews> views_;

    std::vector<int32_t> sinTable_, cosTable_, tanTable_;
    std::vector<int32_t> lensCurve_, lensCurveOffset_;
    std::vector<int32_t> reciprocal_;
    // Scratch of a map rebuild (positions in 1/128 source pixels), kept so a
    // rebuild reuses the memory of the previous one.
    std::vector<int32_t> posX_, posY_;
    std::vector<int32_t> perimeter_;
};

}  // namespace pipeline
