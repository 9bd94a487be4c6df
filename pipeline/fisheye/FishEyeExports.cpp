// The exported FishEye_* functions: each checks the handle and forwards to
// the engine; no exception leaves the library.
#include "pipeline/fisheye/FishEyeExports.h"

#include <new>

#include "base/ExportGuard.h"
#include "pipeline/fisheye/DewarpEngine.h"

using pipeline::DewarpEngine;

namespace {

// Carries host calls across the C boundary onto a DewarpEngine. FishEye_OpenInterface creates the
// engine and hands it out as an opaque handle, the calls in between turn that handle back into an
// engine reference and run one lambda on it, and FishEye_CloseInterface deletes it. The uint8_t{0}
// passed beside the handle is the answer for a call that cannot be made, so it has to match the
// failure code in the header. State lives in the engine, not here.
constexpr base::ExportGuard<DewarpEngine> Forward;

}  // namespace

FishEyeHandle FishEye_OpenInterface() { return new (std::nothrow) DewarpEngine(); }

uint8_t FishEye_Initial(FishEyeHandle handle, int lensModel, int autoCircle) {
    return Forward(handle, uint8_t{0}, [&](DewarpEngine& e) { return e.Initial(lensModel, autoCircle); });
}

uint8_t FishEye_UserSetCircle(FishEyeHandle handle, int centreX, int centreY, int radius, int imageWidth,
                              int imageHeight) {
    return Forward(handle, uint8_t{0},
                   [&](DewarpEngine& e) { return e.UserSetCircle(centreX, centreY, radius, imageWidth, imageHeight); });
}

uint8_t FishEye_GetCircle(FishEyeHandle handle, int* centreX, int* centreY, int* radius, int* imageWidth,
                          int* imageHeight) {
    // The circle is read once, so the five numbers belong together; a host passes null for those
    // it does not want.
    return Forward(handle, uint8_t{0}, [&](DewarpEngine& e) {
        const pipeline::CircleRecord c = e.GetCircle();
        if (centreX) *centreX = c.centreX;
        if (centreY) *centreY = c.centreY;
        if (radius) *radius = c.radius;
        if (imageWidth) *imageWidth = c.imageWidth;
        if (imageHeight) *imageHeight = c.imageHeight;
        return true;
    });
}

uint8_t FishEye_Transform(FishEyeHandle handle, int mode, pipeline::DewarpImage image, pipeline::DewarpView view,
                          pipeline::DewarpResult* result) {
    return Forward(handle, uint8_t{0}, [&](DewarpEngine& e) { return e.Transform(mode, image, view, result); });
}

uint8_t FishEye_GetCoordinate(FishEyeHandle handle, int kind, int pictureWidth, int pictureHeight, int* query,
                              pipeline::DewarpView view) {
    return Forward(handle, uint8_t{0}, [&](DewarpEngine& e) {
        // The host's int array is read as a CoordinateQuery, so it needs room for six ints: x and
        // y in, then tilt, pan, fisheyeX and fisheyeY out.
        return e.GetCoordinate(kind, pictureWidth, pictureHeight, reinterpret_cast<pipeline::CoordinateQuery*>(query),
                               view);
    });
}

uint8_t FishEye_Release(FishEyeHandle handle) {
    return Forward(handle, uint8_t{0}, [](DewarpEngine& e) {
        e.Release();
        return true;
    });
}

// The view arrays are the engine's own and go with it, released or not.
uint8_t FishEye_CloseInterface(FishEyeHandle handle) {
    return Forward(handle, uint8_t{0}, [](DewarpEngine& e) {
        // The handle dangles from here on, so this has to be the host's last call with it.
        delete &e;
        return true;
    });
}
