// The CDEC* codec functions as hosts see them in libvidorna.so: C linkage, a
// context from CDECCreate first; a null context gives 0 or null. Returned
// buffers belong to the context until its next call or its release.
#pragma once

#include "pipeline/codec/DecodeInfo.h"

#define DORIVAN_CDEC_EXPORT extern "C" __attribute__((visibility("default")))

using CDECHandle = void*;

DORIVAN_CDEC_EXPORT CDECHandle CDECCreate();
DORIVAN_CDEC_EXPORT int CDECSetCodecUseage(CDECHandle ctx, int usage);
DORIVAN_CDEC_EXPORT void CDECRelease(CDECHandle ctx);
DORIVAN_CDEC_EXPORT void* CDECDecodeExtra(CDECHandle ctx, const void* data, int length, int* outLength,
                                          pipeline::DecodeInfo* info);
DORIVAN_CDEC_EXPORT void* CDECDecodeEX(CDECHandle ctx, const void* data, int length, int* width, int* height,
                                       int requestedWidth, int requestedHeight);
DORIVAN_CDEC_EXPORT void* CDECDecode(CDECHandle ctx, const void* data, int length, int* width, int* height);
DORIVAN_CDEC_EXPORT void* CDECEncodeExtra(CDECHandle ctx, const void* picture, int unused, int* outLength,
                                          const pipeline::DecodeInfo* info);
DORIVAN_CDEC_EXPORT bool CDECEncode(CDECHandle ctx, int width, int height, const void* picture, int unused,
                                    int quality, int bitRate, void** out, int* outLength);
DORIVAN_CDEC_EXPORT void* CDECStart(CDECHandle ctx, const void* data, int length, int* outLength);
DORIVAN_CDEC_EXPORT int CDECSetFormat(CDECHandle ctx, int format);
DORIVAN_CDEC_EXPORT int CDECSetDeblock(CDECHandle ctx, int on);
DORIVAN_CDEC_EXPORT int CDECSetQuality(CDECHandle ctx, int quality);
DORIVAN_CDEC_EXPORT int CDECSetResolution(CDECHandle ctx, int width, int height);
DORIVAN_CDEC_EXPORT int CDECGetResolution(CDECHandle ctx, int* width, int* height);
DORIVAN_CDEC_EXPORT int CDECGetFrameRate(CDECHandle ctx, int* numerator, int* denominator);
