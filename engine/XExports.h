// The X* streaming functions as an outside host sees them in libvidorna.so:
// C linkage, undecorated names, a handle from XCreate first.
#pragma once

#include <cstdint>

#include "engine/adapters/base/BasADPObject.h"
#include "base/MediaRecords.h"

// Declares the C interface through which a host drives an adapter by an opaque handle. The macro
// gives each function an unmangled name and keeps it visible even when the library is built with
// hidden symbols by default. C linkage rules out overloads, so variants are told apart by suffixes
// such as 2 and 3. The parameters still use engine types, so host and library must agree on the
// layout of those records.
#define DORIVAN_X_EXPORT extern "C" __attribute__((visibility("default")))

using XHandle = void*;

DORIVAN_X_EXPORT int XInit();
// Null is a normal answer, for a media type without an adapter or a failed creation. It may still
// be passed on, since the other calls then give their neutral results.
DORIVAN_X_EXPORT XHandle XCreate(int version, int mediaType, int relayFlag);
// Must be the last call for a handle, with no other call on it still running in another thread.
DORIVAN_X_EXPORT void XExit(XHandle handle);
DORIVAN_X_EXPORT void XSetEngineConfig(XHandle handle, const engine::EngineConfigShort* config);
DORIVAN_X_EXPORT void XSetEngineConfig2(XHandle handle, const engine::EngineConfig* config);
DORIVAN_X_EXPORT void XSetMediaConfig4(XHandle handle, const engine::MediaConfig* config);
DORIVAN_X_EXPORT void XGetVideoConfig(XHandle handle, engine::VideoConfig* config);
DORIVAN_X_EXPORT void XGetVideoConfig2(XHandle handle);
// The block is untyped and comes without a length, so the caller answers for its size.
DORIVAN_X_EXPORT void XGetVideoConfig3(XHandle handle, void* summary28);
DORIVAN_X_EXPORT void XSetVideoConfig(XHandle handle, const engine::VideoConfig* config);
DORIVAN_X_EXPORT void XSetMotionInfo(XHandle handle, const engine::MotionInfo* info);
DORIVAN_X_EXPORT void XGetMotionInfo(XHandle handle, engine::MotionInfo* info);
DORIVAN_X_EXPORT bool XConnect(XHandle handle);
DORIVAN_X_EXPORT void XDisconnect(XHandle handle);
DORIVAN_X_EXPORT bool XStartStreaming(XHandle handle);
DORIVAN_X_EXPORT void XStopStreaming(XHandle handle);
DORIVAN_X_EXPORT void XStop(XHandle handle);
DORIVAN_X_EXPORT int XGetXSession(XHandle handle);
DORIVAN_X_EXPORT void XStartTransferStreamingEngineData(XHandle handle, unsigned int value);
// The record is not const, so an adapter can write its answer into it.
DORIVAN_X_EXPORT bool XSendCommand(XHandle handle, engine::CommandRecord* command);
DORIVAN_X_EXPORT int XGetNextFrame(XHandle handle, int* type, void* buffer, int size);
DORIVAN_X_EXPORT int XGetNextFrame2(XHandle handle, int* type, engine::FrameHeader** frame, int* capacity);
DORIVAN_X_EXPORT int XGetNextIFrame(XHandle handle, void* buffer, int size);
DORIVAN_X_EXPORT int XGetNextIFrame2(XHandle handle, engine::FrameHeader** frame, int* capacity);
DORIVAN_X_EXPORT int XGetPrevFrame(XHandle handle, int* type, void* buffer, int size);
DORIVAN_X_EXPORT int XGetPrevFrame2(XHandle handle, int* type, engine::FrameHeader** frame, int* capacity);
DORIVAN_X_EXPORT int XGetPrevIFrame(XHandle handle, void* buffer, int size);
DORIVAN_X_EXPORT int XGetPrevIFrame2(XHandle handle, engine::FrameHeader** frame, int* capacity);
DORIVAN_X_EXPORT int XGetSessionID(XHandle handle);
// The user pointer comes before the callback here, but after it in XSetDownloadProgressCallback.
DORIVAN_X_EXPORT void XSetControlDataCallBack(XHandle handle, void* user, engine::ControlDataCallBack callback);
DORIVAN_X_EXPORT int XGetBeginTime(XHandle handle);
DORIVAN_X_EXPORT int XGetBeginTimeUTC(XHandle handle);
DORIVAN_X_EXPORT int XGetEndTime(XHandle handle);
DORIVAN_X_EXPORT int XGetEndTimeUTC(XHandle handle);
DORIVAN_X_EXPORT bool XSetCurrentTime(XHandle handle, int seconds);
DORIVAN_X_EXPORT bool XSetCurrentTimeUTC(XHandle handle, int seconds);
DORIVAN_X_EXPORT int XGetCurrentTime(XHandle handle);
DORIVAN_X_EXPORT int XGetCurrentTimeUTC(XHandle handle);
DORIVAN_X_EXPORT bool XGetRawFileInfo2(XHandle handle, engine::RawFileInfo* info);
DORIVAN_X_EXPORT bool XGetRawFileInfo3(XHandle handle, void* block64);
// Gives -1 for a null handle, unlike the other integer getters, which give 0.
DORIVAN_X_EXPORT int64_t XGetCurrentPos(XHandle handle);
// No count is passed along; the caller must supply the whole array.
DORIVAN_X_EXPORT void XSetVideoTransformConfig(XHandle handle, const int* sixValues);
DORIVAN_X_EXPORT void XLiveCheck(XHandle handle);
DORIVAN_X_EXPORT bool XSendData(XHandle handle, const void* data, int length);
DORIVAN_X_EXPORT void XSetDownloadProgressCallback(XHandle handle, engine::DownloadProgressCallback callback,
                                                   void* user);
DORIVAN_X_EXPORT void XSetDownloadLocalFileName(XHandle handle, const char* path);
DORIVAN_X_EXPORT void XEnableDeleteFileAfterClose(XHandle handle, int flag);
DORIVAN_X_EXPORT int XGetStatusCode(XHandle handle);
DORIVAN_X_EXPORT const char* XGetErrMsg(XHandle handle);
