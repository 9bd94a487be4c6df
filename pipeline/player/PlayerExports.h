// The NK* player functions as an outside host sees them in libvidorna.so:
// C linkage, the player handle first. Texts are UTF-8 `const char*`; the one
// text result (NKSnapshot2's file name) is written into the caller's buffer.
#pragma once

#include <cstdint>

#include "pipeline/player/PlayerTypes.h"

// Declares the C interface through which a host drives a player. The macro gives a function an
// unmangled C name, which a host can look up at run time, and keeps it exported even if the
// library is built with hidden visibility. The handle is an opaque pointer that starts at
// NKOpenInterface and ends at NKCloseInterface; the calls in between take it first. C linkage
// rules out overloads, so a variant needs a name of its own, as NKSnapshot2 has.
#define DORIVAN_NK_EXPORT extern "C" __attribute__((visibility("default")))

using NKHandle = void*;
using pipeline::player::NvrMediaConfig;
using pipeline::player::RenderInfo;

// Gives null when the player cannot be created, so test the result before relying on it.
DORIVAN_NK_EXPORT NKHandle NKOpenInterface();
// Destroys the player, so no other thread may still be inside a call with this handle. A null
// handle is ignored.
DORIVAN_NK_EXPORT void NKCloseInterface(NKHandle h);
// The record is packed to single bytes, and a host that declares it in another language must pack
// it too. For example, the host text starts at byte 9, straight after the one-byte streamId.
DORIVAN_NK_EXPORT void NKSetNVRMediaConfig(NKHandle h, const NvrMediaConfig* config);
DORIVAN_NK_EXPORT int NKConnect(NKHandle h);
DORIVAN_NK_EXPORT int NKStartStream(NKHandle h);
DORIVAN_NK_EXPORT void NKStopStream(NKHandle h);
DORIVAN_NK_EXPORT void NKDisconnect(NKHandle h);
DORIVAN_NK_EXPORT void NKStop(NKHandle h);
DORIVAN_NK_EXPORT int NKGetXSession(NKHandle h);

// Unlike the media configuration, this record has natural alignment: on a 64-bit host, 4 bytes of
// padding follow reserved and window starts at byte 8.
DORIVAN_NK_EXPORT void NKSetRenderInfo(NKHandle h, const RenderInfo* info);
DORIVAN_NK_EXPORT void NKEnableRender(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableDecoder(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableStretchMode(NKHandle h, int stretch);
DORIVAN_NK_EXPORT void NKSetDecodeIOnly(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableDigitalPTZMode(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKDigitalPTZTo(NKHandle h, int x, int y, int width, int height);
DORIVAN_NK_EXPORT void NKDigitalPTZPIPSize(NKHandle h, int x, int y, int width, int height);
DORIVAN_NK_EXPORT void NKShowFrameTime(NKHandle h, int on);
// Returns a one-byte bool where the neighbouring calls use int, so a binding from another language
// must declare it that way.
DORIVAN_NK_EXPORT bool NKShowLastFrame(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableLocalTime(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableDaylightTime(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKSetMute(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKSetVolume(NKHandle h, int left, int right);
DORIVAN_NK_EXPORT void NKGetVolume(NKHandle h, int* left, int* right);
DORIVAN_NK_EXPORT void NKSetCodecFmt(NKHandle h, int format);
DORIVAN_NK_EXPORT void NKSetCodecOption(NKHandle h, int options);

// The user pointer comes back as the first argument of the callback. The host must keep both it
// and the function valid for as long as the player may call them.
DORIVAN_NK_EXPORT void NKSetNetworkLossCallBack(NKHandle h, void* user, pipeline::player::NetworkLossCallBack f);
DORIVAN_NK_EXPORT void NKSetDICallBack(NKHandle h, void* user, pipeline::player::DICallBack f);
DORIVAN_NK_EXPORT void NKSetMotionVectorCallBack(NKHandle h, void* user, pipeline::player::MotionVectorCallBack f);
DORIVAN_NK_EXPORT void NKSetMotionCallBack(NKHandle h, void* user, pipeline::player::MotionCallBack f);
DORIVAN_NK_EXPORT void NKSetVideoLossCallBack(NKHandle h, void* user, pipeline::player::VideoLossCallBack f);
// Takes the same function type as the video loss setter, so one function can serve both if user
// tells them apart.
DORIVAN_NK_EXPORT void NKSetVideoRecoveryCallBack(NKHandle h, void* user, pipeline::player::VideoLossCallBack f);
DORIVAN_NK_EXPORT void NKSetRawDataCallBack(NKHandle h, void* user, pipeline::player::RawDataCallBack f);
DORIVAN_NK_EXPORT void NKSetImageCallBack(NKHandle h, void* user, pipeline::player::ImageCallBack f);
DORIVAN_NK_EXPORT void NKSetAfterRenderCallBack(NKHandle h, void* user, pipeline::player::AfterRenderCallBack f);
DORIVAN_NK_EXPORT void NKSetTimeCodeCallBack(NKHandle h, void* user, pipeline::player::TimeCodeCallBack f);
DORIVAN_NK_EXPORT void NKSetResolutionChangeCallBack(NKHandle h, void* user,
                                                     pipeline::player::ResolutionChangeCallBack f);
DORIVAN_NK_EXPORT void NKSetFisheyeResolutionChangeCallBack(NKHandle h, void* user,
                                                            pipeline::player::FisheyeResolutionChangeCallBack f);

// The session text is percent-encoded for the query; null counts as empty, and a control character
// makes the call return 0.
DORIVAN_NK_EXPORT int NKSetCurrentTime(NKHandle h, const char* session, int64_t seconds, int milliseconds);
DORIVAN_NK_EXPORT void NKPlay(NKHandle h, const char* session);
DORIVAN_NK_EXPORT void NKPause(NKHandle h, const char* session);
// Only the low byte of forward is looked at: zero plays backward, and other values play forward.
DORIVAN_NK_EXPORT void NKSetPlayMode(NKHandle h, const char* session, int forward, float rate);
DORIVAN_NK_EXPORT void NKStepPrevious(NKHandle h, const char* session);
DORIVAN_NK_EXPORT void NKStepNext(NKHandle h, const char* session);
DORIVAN_NK_EXPORT int NKSyncCurrentTime(NKHandle h, const char* session, int64_t seconds, int milliseconds);
DORIVAN_NK_EXPORT int NKSetDO(NKHandle h, int output, const char* value);
// Commands 1 to 8 send param1. Commands 0 (stop) and 9 (home) send 0 in its place.
DORIVAN_NK_EXPORT int NKPTZMove(NKHandle h, int command, int param1);
// Commands run from 0 to 3; stop, which is 0, ignores param1.
DORIVAN_NK_EXPORT int NKPTZZoom(NKHandle h, int command, int param1);
// Commands run from 0 to 4, and the parameter sent is fixed by the command.
DORIVAN_NK_EXPORT int NKPTZFocus(NKHandle h, int command);
DORIVAN_NK_EXPORT int NKPTZIris(NKHandle h, int command);
// Commands run from 0 to 3, and param1 is sent with each of them.
DORIVAN_NK_EXPORT int NKPTZPreset(NKHandle h, int command, int param1);
// Accepts command 10 alone, the value just after the last NKPTZMove command.
DORIVAN_NK_EXPORT int NKEPTZMove(NKHandle h, int command, int param1, int param2, int param3);

// Fisheye views; the coordinate record is pan, tilt, zoom, point count and
// up to 64 (x, y) points, all 32-bit.
DORIVAN_NK_EXPORT void NKUseFishEyePT(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableFishEye(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKEnableFishEyeSubWindow(NKHandle h, int on);
DORIVAN_NK_EXPORT void NKSetFishEyeMode(NKHandle h, int layout);
DORIVAN_NK_EXPORT void NKSetFishEyeModule(NKHandle h, int lensModel, int autoCircle);
DORIVAN_NK_EXPORT void NKSetFishEyePTZMoveTo(NKHandle h, int view, int pan, int tilt, int zoom);
DORIVAN_NK_EXPORT void NKGetFishEyePTZMoveTo(NKHandle h, int view, int* pan, int* tilt, int* zoom);
DORIVAN_NK_EXPORT void NKSetFishEyeRotationAngle(NKHandle h, int view, double x, double y);
DORIVAN_NK_EXPORT void NKGetFishEyeRotationAngle(NKHandle h, int view, double* x, double* y);
// The record must have room for the full 64 points, 528 bytes, even if fewer are expected. A null
// record is ignored.
DORIVAN_NK_EXPORT void NKGetFishEyeCurrentCoordinate(NKHandle h, void* record);
DORIVAN_NK_EXPORT void NKFishEyeRelativeMove(NKHandle h, int view, int dx, int dy, int dzoom);
DORIVAN_NK_EXPORT void NKSetFishEyeMoveTo(NKHandle h, int view, int x, int y, int zoom);
DORIVAN_NK_EXPORT void NKGetFishEyeMoveTo(NKHandle h, int view, int* x, int* y, int* zoom);
DORIVAN_NK_EXPORT void NKFishEyeWindowRelativeMove(NKHandle h, int view, int x, int y);
DORIVAN_NK_EXPORT void NKSetFishEyeImageWithPercent(NKHandle h, int view, float x, float y, int zoom);
// Gives 1 when the values were read and 0 otherwise, which includes a null handle.
DORIVAN_NK_EXPORT int NKGetFishEyeImageWithPercent(NKHandle h, int view, float* x, float* y, int* zoom);
DORIVAN_NK_EXPORT int NKSetFishEyeCircle(NKHandle h, int centreX, int centreY, int radius, int imageWidth,
                                         int imageHeight);
DORIVAN_NK_EXPORT int NKGetFishEyeCircle(NKHandle h, int* centreX, int* centreY, int* radius, int* imageWidth,
                                         int* imageHeight);
DORIVAN_NK_EXPORT int NKGetFishEyeDefaultCircle(NKHandle h, int* centreX, int* centreY, int* radius,
                                                int* imageWidth, int* imageHeight);

// A null handle gives 0.
DORIVAN_NK_EXPORT int NKSnapshot(NKHandle h, void* buffer, int length);
// Writes the file's base name (empty on failure) into `name` (cut to
// nameSize - 1 bytes); 1 when a file was written.
DORIVAN_NK_EXPORT int NKSnapshot2(NKHandle h, int format, const char* caption, int timeFormat, const char* folder,
                                  char* name, int nameSize);
