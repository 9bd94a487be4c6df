// The records that cross the dewarping engine's C edge: the pictures of one
// transform, the parameters and geometry of one view, what the transform used
// and the footprint it drew, and a point to map between a view and the
// fisheye picture. Plain layouts, so a host can fill them from C.
#pragma once

#include <cstdint>

namespace pipeline {

// Angles are 65536 units to a full turn; fisheye positions are source pixels.
struct DewarpImage {
    // 24- and 32-bit rows are padded to four bytes (codec::BgrRowBytes);
    // planar luma rows and chroma rows are not.
    const uint8_t* source = nullptr;  // rows of sourceWidth pixels
    uint8_t* output = nullptr;        // rows of outputWidth pixels
    int32_t sourceWidth = 0;          // 320..4096
    int32_t sourceHeight = 0;         // 240..4096
    int32_t outputWidth = 0;          // 32..1920
    int32_t outputHeight = 0;         // 24..1080
    int32_t bitsPerPixel = 0;         // 32, anything else is 24
    int32_t planar = 0;               // low byte 1: YUV 4:2:0 planes, luma first
};

struct DewarpView {
    int32_t wallPan = 0;
    int32_t wallTilt = 0;
    int32_t wallZoom = 0;
    int32_t reserved0 = 0;
    double wallPanoramaWidth = 0.0;
    double wallPanoramaHeight = 0.0;
    int32_t wallPanoramaShift = 0;
    int32_t reserved1 = 0;

    int32_t ceilingPan = 0;
    int32_t ceilingTilt = 0;
    int32_t ceilingZoom = 0;
    int32_t reserved2 = 0;
    double ceilingPanoramaScale = 0.0;
    int32_t ceilingPanoramaRotation = 0;
    int32_t reserved3 = 0;
    int32_t ceilingDoublePanoramaRotation = 0;
    int32_t reserved4 = 0;
    double ceilingDoublePanoramaScale = 0.0;
    int32_t ceilingDoublePanoramaAngle = 0;
    int32_t reserved5 = 0;

    int32_t groundPan = 0;
    int32_t groundTilt = 0;
    int32_t groundZoom = 0;
    int32_t reserved6 = 0;
    double groundPanoramaScale = 0.0;
    int32_t groundPanoramaRotation = 0;
    int32_t reserved7 = 0;
    int32_t groundDoublePanoramaRotation = 0;
    int32_t reserved8 = 0;
    double groundDoublePanoramaScale = 0.0;
    int32_t groundDoublePanoramaAngle = 0;
    int32_t reserved9 = 0;

    int32_t viewIndex = 0;   // 0..63
    int32_t viewX = 0;       // first column in the output
    int32_t viewY = 0;       // first row in the output
    int32_t viewWidth = 0;
    int32_t viewHeight = 0;
    int32_t reserved10 = 0;
};
static_assert(sizeof(DewarpView) == 176, "hosts fill DewarpView by offset");

struct DewarpResult {
    int32_t pan = 0;   // used by the dewarp modes (0, 2, 5)
    int32_t tilt = 0;
    int32_t zoom = 0;
    int32_t* outlineX = nullptr;  // footprint on the source, written on a map rebuild
    int32_t* outlineY = nullptr;
    int32_t outlinePoints = 0;    // wanted; 4·n points are written
};

struct CoordinateQuery {
    int32_t x = 0;  // in: from the centre of the view or picture, y upwards
    int32_t y = 0;
    int32_t tilt = 0;  // out
    int32_t pan = 0;
    int32_t fisheyeX = 0;  // out: picture pixels from the circle centre, y upwards
    int32_t fisheyeY = 0;
};

// Transform modes.
enum class DewarpMode : int {
    WallDewarp = 0,
    WallPanorama = 1,
    CeilingDewarp = 2,
    CeilingPanorama = 3,
    CeilingDoublePanorama = 4,
    GroundDewarp = 5,
    GroundPanorama = 6,
    GroundDoublePanorama = 7,
};

}  // namespace pipeline
