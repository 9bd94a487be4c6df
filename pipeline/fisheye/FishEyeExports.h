// The dewarping engine as an outside host sees it in libvidorna.so: C
// linkage, a handle from FishEye_OpenInterface first, one-byte results
// (1 success, 0 failure; 0 for a null handle).
#pragma once

#include <cstdint>

#include "pipeline/fisheye/DewarpRecords.h"

// Declares the C functions through which a host drives one dewarping engine per handle, and marks
// them visible in the shared library. A host opens a handle, calls FishEye_Initial, may set a
// circle, transforms pictures or maps points, and closes the handle last.
#define DORIVAN_FISHEYE_EXPORT extern "C" __attribute__((visibility("default")))

using FishEyeHandle = void*;

DORIVAN_FISHEYE_EXPORT FishEyeHandle FishEye_OpenInterface();
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_Initial(FishEyeHandle handle, int lensModel, int autoCircle);
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_UserSetCircle(FishEyeHandle handle, int centreX, int centreY, int radius,
                                                     int imageWidth, int imageHeight);
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_GetCircle(FishEyeHandle handle, int* centreX, int* centreY, int* radius,
                                                 int* imageWidth, int* imageHeight);
// Image and view travel by value, so the host's struct layouts must match DewarpRecords.h exactly;
// result is a pointer because the engine writes into it.
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_Transform(FishEyeHandle handle, int mode, pipeline::DewarpImage image,
                                                 pipeline::DewarpView view, pipeline::DewarpResult* result);
// query points to six consecutive ints in CoordinateQuery order.
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_GetCoordinate(FishEyeHandle handle, int kind, int pictureWidth,
                                                     int pictureHeight, int* query, pipeline::DewarpView view);
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_Release(FishEyeHandle handle);
DORIVAN_FISHEYE_EXPORT uint8_t FishEye_CloseInterface(FishEyeHandle handle);
