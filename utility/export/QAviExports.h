// The QAVI* export writer functions as hosts see them in libkorvane.so: C
// linkage, a writer handle from QAVICreate or QAVICreateW first, released by
// QAVIRelease. An empty handle does nothing and gives 0.
#pragma once

#include <cstdint>

#include "utility/export/ExportWriter.h"

#define KORVANE_QAVI_EXPORT extern "C" __attribute__((visibility("default")))

using QAVIHandle = void*;

// type: 0 RAW file, 1 AVI of the received frames, 2 AVI of re-encoded
// pictures; any other type, or a file that cannot be opened, gives null.
KORVANE_QAVI_EXPORT QAVIHandle QAVICreate(int type, const char* path);
KORVANE_QAVI_EXPORT QAVIHandle QAVICreateW(int type, const uint16_t* path);
// Finishes the writer's file and frees the writer: 1, or 0 when the file
// could not be finished (what its close had to write failed, as on a full
// disk) or the handle is empty. Callers that take no result lose nothing.
KORVANE_QAVI_EXPORT int QAVIRelease(QAVIHandle writer);
KORVANE_QAVI_EXPORT void QAVISetOSDStringW(QAVIHandle writer, const uint16_t* text);
KORVANE_QAVI_EXPORT void QAVIFilterNoVideo(QAVIHandle writer, int on);
KORVANE_QAVI_EXPORT int QAVIWriteData(QAVIHandle writer, int type, uint8_t* frame, int length);
KORVANE_QAVI_EXPORT uint64_t QAVIGetTotalFrameSize(QAVIHandle writer);
KORVANE_QAVI_EXPORT void QAVISetStartTime(QAVIHandle writer, int64_t microseconds);
KORVANE_QAVI_EXPORT int64_t QAVIGetFileStartTime(QAVIHandle writer);
KORVANE_QAVI_EXPORT int64_t QAVIGetFileEndTime(QAVIHandle writer);
KORVANE_QAVI_EXPORT int QAVIGetLastErrorCode(QAVIHandle writer);
KORVANE_QAVI_EXPORT void QAVISetFrameTimeCallBack(QAVIHandle writer, void* user, korvane::FrameTimeCallBack callback);
KORVANE_QAVI_EXPORT void QAVIEnableWatermarking(QAVIHandle writer, int on);
KORVANE_QAVI_EXPORT void QAVIUseFishEyePT(QAVIHandle writer, int on);
KORVANE_QAVI_EXPORT void QAVIEnableFishEye(QAVIHandle writer, int on);
KORVANE_QAVI_EXPORT void QAVISetFishEyeMode(QAVIHandle writer, int mode);
KORVANE_QAVI_EXPORT void QAVISetFishEyeModule(QAVIHandle writer, int lensModule, int autoCircle);
KORVANE_QAVI_EXPORT void QAVISetFishEyeRotationAngle(QAVIHandle writer, unsigned view, double x, double y);
KORVANE_QAVI_EXPORT void QAVISetFishEyeMoveTo(QAVIHandle writer, int view, int x, int y, int zoom);
KORVANE_QAVI_EXPORT void QAVISetFishEyePTZMoveTo(QAVIHandle writer, int view, int pan, int tilt, int zoom);
KORVANE_QAVI_EXPORT void QAVISetFishEyeImageWithPercent(QAVIHandle writer, int view, float x, float y, int zoom);
KORVANE_QAVI_EXPORT void QAVISetFishEyeCircle(QAVIHandle writer, int centreX, int centreY, int radius, int imageWidth,
                                              int imageHeight);
