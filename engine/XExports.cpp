// The exported X* functions: each checks the handle, forwards to the
// adapter's operation of the same name and returns its result. A null handle
// gives the neutral result; no exception leaves the library.
#include "engine/XExports.h"

#include "base/ExportGuard.h"
#include "engine/XFactory.h"

using engine::CBasADPObject;

namespace {

// Gives a host plain functions over the adapter classes. XCreate picks and builds the adapter,
// whose base pointer travels as the opaque handle. Nearly all other calls go through Forward,
// which takes the handle, a fallback where a result is returned, and a lambda that makes the
// adapter call. No state is kept here: settings, links and frames belong to the adapter. A host
// creates, configures, connects, starts streaming and reads frames, and ends with XExit.
constexpr base::ExportGuard<CBasADPObject> Forward;

}  // namespace

// There is nothing to prepare, so the result is a constant and the order relative to XCreate does
// not matter.
int XInit() { return 0; }

// Needs no guard: there is no handle yet, and the factory turns a failed allocation or a throwing
// constructor into null. A non-zero relayFlag wins over the other two arguments. Otherwise
// mediaType picks the family, version 1 takes its first class and any other version its second;
// media type 0 gives null.
XHandle XCreate(int version, int mediaType, int relayFlag) {
    return engine::CreateAdapter(version, mediaType, relayFlag);
}

// Deletes through the base class, whose virtual destructor runs the adapter's own clean-up. The
// host's copy of the handle dangles afterwards, and a second call with it would delete the object
// twice.
void XExit(XHandle handle) {
    Forward(handle, [](CBasADPObject* a) { delete a; });
}

// The second argument is fixed at 0 here and in XSetEngineConfig2; a host has no way to pass
// another value.
void XSetEngineConfig(XHandle handle, const engine::EngineConfigShort* config) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetEngineConfig(config, 0); });
}
void XSetEngineConfig2(XHandle handle, const engine::EngineConfig* config) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetEngineConfig2(config, 0); });
}
void XSetMediaConfig4(XHandle handle, const engine::MediaConfig* config) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetMediaConfig4(config); });
}
void XGetVideoConfig(XHandle handle, engine::VideoConfig* config) {
    Forward(handle, [&](CBasADPObject* a) { a->XGetVideoConfig(config); });
}
// Does nothing and ignores its handle; with no result or out-argument, a caller learns nothing
// from it.
void XGetVideoConfig2(XHandle) {}
void XGetVideoConfig3(XHandle handle, void* summary28) {
    Forward(handle, [&](CBasADPObject* a) { a->XGetVideoConfig3(summary28); });
}
void XSetVideoConfig(XHandle handle, const engine::VideoConfig* config) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetVideoConfig(config); });
}
void XSetMotionInfo(XHandle handle, const engine::MotionInfo* info) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetMotionInfo(info); });
}
void XGetMotionInfo(XHandle handle, engine::MotionInfo* info) {
    Forward(handle, [&](CBasADPObject* a) { a->XGetMotionInfo(info); });
}
// False covers a null handle as well as a refused connection. The 1.0 adapter, for one, also
// refuses while its control or video link is still up.
bool XConnect(XHandle handle) {
    return Forward(handle, false, [](CBasADPObject* a) { return a->XConnect(); });
}
void XDisconnect(XHandle handle) {
    Forward(handle, [](CBasADPObject* a) { a->XDisconnect(); });
}
bool XStartStreaming(XHandle handle) {
    return Forward(handle, false, [](CBasADPObject* a) { return a->XStartStreaming(); });
}
void XStopStreaming(XHandle handle) {
    Forward(handle, [](CBasADPObject* a) { a->XStopStreaming(); });
}
void XStop(XHandle handle) {
    Forward(handle, [](CBasADPObject* a) { a->XStop(); });
}
int XGetXSession(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetXSession(); });
}
void XStartTransferStreamingEngineData(XHandle handle, unsigned int value) {
    Forward(handle, [&](CBasADPObject* a) { a->XStartTransferStreamingEngineData(value); });
}
bool XSendCommand(XHandle handle, engine::CommandRecord* command) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XSendCommand(command); });
}
int XGetNextFrame(XHandle handle, int* type, void* buffer, int size) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetNextFrame(type, buffer, size); });
}
// The frame pointer and the capacity go by address, so the adapter can replace both; the caller
// must read them again after the call.
int XGetNextFrame2(XHandle handle, int* type, engine::FrameHeader** frame, int* capacity) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetNextFrame2(type, frame, capacity); });
}
int XGetNextIFrame(XHandle handle, void* buffer, int size) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetNextIFrame(buffer, size); });
}
int XGetNextIFrame2(XHandle handle, engine::FrameHeader** frame, int* capacity) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetNextIFrame2(frame, capacity); });
}
int XGetPrevFrame(XHandle handle, int* type, void* buffer, int size) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetPrevFrame(type, buffer, size); });
}
int XGetPrevFrame2(XHandle handle, int* type, engine::FrameHeader** frame, int* capacity) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetPrevFrame2(type, frame, capacity); });
}
int XGetPrevIFrame(XHandle handle, void* buffer, int size) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetPrevIFrame(buffer, size); });
}
int XGetPrevIFrame2(XHandle handle, engine::FrameHeader** frame, int* capacity) {
    return Forward(handle, 0, [&](CBasADPObject* a) { return a->XGetPrevIFrame2(frame, capacity); });
}
int XGetSessionID(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetSessionID(); });
}
void XSetControlDataCallBack(XHandle handle, void* user, engine::ControlDataCallBack callback) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetControlDataCallBack(user, callback); });
}
// A null handle gives 0, which cannot be told from an adapter that itself returns 0; the other
// time getters behave the same.
int XGetBeginTime(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetBeginTime(); });
}
int XGetBeginTimeUTC(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetBeginTimeUTC(); });
}
int XGetEndTime(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetEndTime(); });
}
int XGetEndTimeUTC(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetEndTimeUTC(); });
}
bool XSetCurrentTime(XHandle handle, int seconds) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XSetCurrentTime(seconds); });
}
bool XSetCurrentTimeUTC(XHandle handle, int seconds) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XSetCurrentTimeUTC(seconds); });
}
int XGetCurrentTime(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetCurrentTime(); });
}
int XGetCurrentTimeUTC(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetCurrentTimeUTC(); });
}
// Only an adapter result of exactly 1 counts as success: 0, -1 and 2 all become false, where a
// plain conversion to bool would take -1 and 2 as true. XGetRawFileInfo3 follows the same rule.
bool XGetRawFileInfo2(XHandle handle, engine::RawFileInfo* info) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XGetRawFileInfo2(info) == 1; });
}
bool XGetRawFileInfo3(XHandle handle, void* block64) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XGetRawFileInfo3(block64) == 1; });
}
// The fallback is -1 because 0 can be a real position; the braces keep it 64 bits wide like the
// result.
int64_t XGetCurrentPos(XHandle handle) {
    return Forward(handle, int64_t{-1}, [](CBasADPObject* a) { return a->XGetCurrentPos(); });
}
void XSetVideoTransformConfig(XHandle handle, const int* sixValues) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetVideoTransformConfig(sixValues); });
}
void XLiveCheck(XHandle handle) {
    Forward(handle, [](CBasADPObject* a) { a->XLiveCheck(); });
}
bool XSendData(XHandle handle, const void* data, int length) {
    return Forward(handle, false, [&](CBasADPObject* a) { return a->XSendData(data, length); });
}
void XSetDownloadProgressCallback(XHandle handle, engine::DownloadProgressCallback callback, void* user) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetDownloadProgressCallback(callback, user); });
}
void XSetDownloadLocalFileName(XHandle handle, const char* path) {
    Forward(handle, [&](CBasADPObject* a) { a->XSetDownloadLocalFileName(path); });
}
void XEnableDeleteFileAfterClose(XHandle handle, int flag) {
    Forward(handle, [&](CBasADPObject* a) { a->XEnableDeleteFileAfterClose(flag); });
}
int XGetStatusCode(XHandle handle) {
    return Forward(handle, 0, [](CBasADPObject* a) { return a->XGetStatusCode(); });
}
// The cast makes the fallback a pointer like the lambda's result instead of a char array. The text
// may be a literal, so the host must not free it.
const char* XGetErrMsg(XHandle handle) {
    // An empty text rather than null, so that a host printing it cannot fault.
    return Forward(handle, static_cast<const char*>(""), [](CBasADPObject* a) {
        const char* text = a->XGetErrMsg();
        return text ? text : "";
    });
}
