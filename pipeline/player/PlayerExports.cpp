// The exported NK* functions: each checks the handle and forwards to the
// player. A null handle gives 0, false or nothing; no exception leaves the
// library.
#include "pipeline/player/PlayerExports.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/ExportGuard.h"
#include "base/Text.h"
#include "pipeline/player/Player.h"

using pipeline::player::CNVRSDK;

namespace {

// Turns plain C calls into calls on the CNVRSDK object behind the handle. Forward takes the
// handle, then a fallback value if the function returns something, then a lambda that receives the
// typed player pointer. Fisheye calls go one step further, to the object that FishEye() returns. A
// host gets its handle from NKOpenInterface, passes it to the other calls and ends with
// NKCloseInterface, after which the handle must not be used again.
constexpr base::ExportGuard<CNVRSDK> Forward;

}  // namespace

// There is no handle to check yet, so this uses Guarded directly instead of Forward. If the
// allocation or the constructor throws, the host gets the null fallback, which the other exports
// accept without doing anything.
NKHandle NKOpenInterface() {
    return base::Guarded(NKHandle{nullptr}, [] { return new CNVRSDK(); });
}

// The delete goes through the typed pointer because deleting a void* would not run the player's
// destructor. The host's own copy of the handle keeps its old value, so close a handle once and
// then drop it.
void NKCloseInterface(NKHandle h) {
    Forward(h, [](CNVRSDK* p) { delete p; });
}

void NKSetNVRMediaConfig(NKHandle h, const NvrMediaConfig* config) {
    // Forward checks only the handle, so the record needs its own test before *config turns it
    // into a reference. A null record leaves the player's settings as they were.
    if (!config) return;
    Forward(h, [&](CNVRSDK* p) { p->SetNVRMediaConfig(*config); });
}
// The 0 is what a null handle or an exception yields, so a host cannot tell those cases from a 0
// returned by the player itself.
int NKConnect(NKHandle h) { return Forward(h, 0, [](CNVRSDK* p) { return p->Connect(); }); }
int NKStartStream(NKHandle h) { return Forward(h, 0, [](CNVRSDK* p) { return p->StartStream(); }); }
void NKStopStream(NKHandle h) {
    Forward(h, [](CNVRSDK* p) { p->StopStream(); });
}
void NKDisconnect(NKHandle h) {
    Forward(h, [](CNVRSDK* p) { p->Disconnect(); });
}
void NKStop(NKHandle) {}
int NKGetXSession(NKHandle h) { return Forward(h, 0, [](CNVRSDK* p) { return p->GetXSession(); }); }

void NKSetRenderInfo(NKHandle h, const RenderInfo* info) {
    if (!info) return;
    // The lambda captures by reference, here and below, which holds because it runs before the
    // export returns; it must not be stored for later.
    Forward(h, [&](CNVRSDK* p) { p->SetRenderInfo(*info); });
}
void NKEnableRender(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->EnableRender(on); });
}
void NKEnableDecoder(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->EnableDecoder(on); });
}
void NKEnableStretchMode(NKHandle h, int stretch) {
    Forward(h, [&](CNVRSDK* p) { p->EnableStretchMode(stretch); });
}
void NKSetDecodeIOnly(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->SetDecodeIOnly(on); });
}
void NKEnableDigitalPTZMode(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->EnableDigitalPTZMode(on); });
}
void NKDigitalPTZTo(NKHandle h, int x, int y, int width, int height) {
    Forward(h, [&](CNVRSDK* p) { p->DigitalPTZTo(x, y, width, height); });
}
void NKDigitalPTZPIPSize(NKHandle h, int x, int y, int width, int height) {
    Forward(h, [&](CNVRSDK* p) { p->DigitalPTZPIPSize(x, y, width, height); });
}
void NKShowFrameTime(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->ShowFrameTime(on); });
}
// The fallback is false and not 0 so that its type matches the bool this export returns.
bool NKShowLastFrame(NKHandle h, int on) { return Forward(h, false, [&](CNVRSDK* p) { return p->ShowLastFrame(on); }); }
void NKEnableLocalTime(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->EnableLocalTime(on); });
}
void NKEnableDaylightTime(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->EnableDaylightTime(on); });
}
void NKSetMute(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->SetMute(on); });
}
void NKSetVolume(NKHandle h, int left, int right) {
    Forward(h, [&](CNVRSDK* p) { p->SetVolume(left, right); });
}
// With a null handle the lambda does not run and both integers keep what the caller put in them,
// so a host should set them beforehand.
void NKGetVolume(NKHandle h, int* left, int* right) {
    Forward(h, [&](CNVRSDK* p) { p->GetVolume(left, right); });
}
void NKSetCodecFmt(NKHandle h, int format) {
    Forward(h, [&](CNVRSDK* p) { p->SetCodecFmt(format); });
}
void NKSetCodecOption(NKHandle h, int options) {
    Forward(h, [&](CNVRSDK* p) { p->SetCodecOption(options); });
}

// Name serves twice: pasted after NK it forms the export, and unchanged it is the player method,
// so SetDICallBack defines NKSetDICallBack, which calls p->SetDICallBack(user, f). C linkage and
// visibility come from the declaration in the header, so a new row needs one there with the same
// parameter types. With a different type the definition would be a separate C++ overload, and the
// declared C function would stay undefined.
#define DORIVAN_NK_SETTER(Name, Type)                                   \
    void NK##Name(NKHandle h, void* user, pipeline::player::Type f) {   \
        Forward(h, [&](CNVRSDK* p) { p->Name(user, f); });          \
    }
// The video loss and video recovery rows share one function type, so the compiler does not notice
// if the two are mixed up.
DORIVAN_NK_SETTER(SetNetworkLossCallBack, NetworkLossCallBack)
DORIVAN_NK_SETTER(SetDICallBack, DICallBack)
DORIVAN_NK_SETTER(SetMotionVectorCallBack, MotionVectorCallBack)
DORIVAN_NK_SETTER(SetMotionCallBack, MotionCallBack)
DORIVAN_NK_SETTER(SetVideoLossCallBack, VideoLossCallBack)
DORIVAN_NK_SETTER(SetVideoRecoveryCallBack, VideoLossCallBack)
DORIVAN_NK_SETTER(SetRawDataCallBack, RawDataCallBack)
DORIVAN_NK_SETTER(SetImageCallBack, ImageCallBack)
DORIVAN_NK_SETTER(SetAfterRenderCallBack, AfterRenderCallBack)
DORIVAN_NK_SETTER(SetTimeCodeCallBack, TimeCodeCallBack)
DORIVAN_NK_SETTER(SetResolutionChangeCallBack, ResolutionChangeCallBack)
DORIVAN_NK_SETTER(SetFisheyeResolutionChangeCallBack, FisheyeResolutionChangeCallBack)
#undef DORIVAN_NK_SETTER

int NKSetCurrentTime(NKHandle h, const char* session, int64_t seconds, int milliseconds) {
    // The player sends one HTTP GET before this returns, so the calling thread waits for the
    // server. The result is 1 on success and 0 on a refused session text or a failed request.
    return Forward(h, 0, [&](CNVRSDK* p) { return p->SetCurrentTime(session, seconds, milliseconds); });
}
void NKPlay(NKHandle h, const char* session) {
    // The player's Play returns 1 or 0, but this export is void, so the outcome does not reach the
    // host. The same holds for pause, play mode and the two step calls.
    Forward(h, [&](CNVRSDK* p) { p->Play(session); });
}
void NKPause(NKHandle h, const char* session) {
    Forward(h, [&](CNVRSDK* p) { p->Pause(session); });
}
void NKSetPlayMode(NKHandle h, const char* session, int forward, float rate) {
    Forward(h, [&](CNVRSDK* p) { p->SetPlayMode(session, forward, rate); });
}
void NKStepPrevious(NKHandle h, const char* session) {
    Forward(h, [&](CNVRSDK* p) { p->StepPrevious(session); });
}
void NKStepNext(NKHandle h, const char* session) {
    Forward(h, [&](CNVRSDK* p) { p->StepNext(session); });
}
int NKSyncCurrentTime(NKHandle h, const char* session, int64_t seconds, int milliseconds) {
    return Forward(h, 0, [&](CNVRSDK* p) { return p->SyncCurrentTime(session, seconds, milliseconds); });
}
int NKSetDO(NKHandle h, int output, const char* value) {
    // A null value is sent as an empty one, while a value with a control character gives 0 and
    // sends nothing.
    return Forward(h, 0, [&](CNVRSDK* p) { return p->SetDO(output, value); });
}
int NKPTZMove(NKHandle h, int command, int param1) {
    // The command is a row number in the move table of ServerCommands.cpp. Values outside 0 to 9
    // give 0 without a request.
    return Forward(h, 0, [&](CNVRSDK* p) { return p->PTZMove(command, param1); });
}
int NKPTZZoom(NKHandle h, int command, int param1) {
    return Forward(h, 0, [&](CNVRSDK* p) { return p->PTZZoom(command, param1); });
}
int NKPTZFocus(NKHandle h, int command) { return Forward(h, 0, [&](CNVRSDK* p) { return p->PTZFocus(command); }); }
int NKPTZIris(NKHandle h, int command) { return Forward(h, 0, [&](CNVRSDK* p) { return p->PTZIris(command); }); }
int NKPTZPreset(NKHandle h, int command, int param1) {
    return Forward(h, 0, [&](CNVRSDK* p) { return p->PTZPreset(command, param1); });
}
int NKEPTZMove(NKHandle h, int command, int param1, int param2, int param3) {
    // Only command 10 leads to a request; other values give 0.
    return Forward(h, 0, [&](CNVRSDK* p) { return p->EPTZMove(command, param1, param2, param3); });
}

void NKUseFishEyePT(NKHandle h, int on) {
    // FishEye() is called inside the lambda, so a null handle is stopped before the fisheye object
    // is reached.
    Forward(h, [&](CNVRSDK* p) { p->FishEye().UsePanTilt(on); });
}
void NKEnableFishEye(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().Enable(on); });
}
void NKEnableFishEyeSubWindow(NKHandle h, int on) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().EnableSubWindow(on); });
}
void NKSetFishEyeMode(NKHandle h, int layout) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetMode(layout); });
}
void NKSetFishEyeModule(NKHandle h, int lensModel, int autoCircle) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetModule(lensModel, autoCircle); });
}
void NKSetFishEyePTZMoveTo(NKHandle h, int view, int pan, int tilt, int zoom) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetPanTiltZoom(view, pan, tilt, zoom); });
}
void NKGetFishEyePTZMoveTo(NKHandle h, int view, int* pan, int* tilt, int* zoom) {
    // The three results are written by the fisheye object, so a null handle leaves them unchanged.
    Forward(h, [&](CNVRSDK* p) { p->FishEye().GetPanTiltZoom(view, pan, tilt, zoom); });
}
void NKSetFishEyeRotationAngle(NKHandle h, int view, double x, double y) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetRotationAngle(view, x, y); });
}
void NKGetFishEyeRotationAngle(NKHandle h, int view, double* x, double* y) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().GetRotationAngle(view, x, y); });
}
void NKGetFishEyeCurrentCoordinate(NKHandle h, void* record) {
    if (!record) return;
    Forward(h, [&](CNVRSDK* p) {
        // The cast takes the caller's word for the size of the memory. By the header's description
        // the record has 4 values and up to 64 points of 2 values, so the host must provide 4 * 4
        // + 64 * 8 = 528 bytes.
        p->FishEye().GetCurrentCoordinate(static_cast<pipeline::FishEyeCoordinateRecord*>(record));
    });
}
void NKFishEyeRelativeMove(NKHandle h, int view, int dx, int dy, int dzoom) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().RelativeMove(view, dx, dy, dzoom); });
}
void NKSetFishEyeMoveTo(NKHandle h, int view, int x, int y, int zoom) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetMoveTo(view, x, y, zoom); });
}
void NKGetFishEyeMoveTo(NKHandle h, int view, int* x, int* y, int* zoom) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().GetMoveTo(view, x, y, zoom); });
}
void NKFishEyeWindowRelativeMove(NKHandle h, int view, int x, int y) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().WindowRelativeMove(view, x, y); });
}
void NKSetFishEyeImageWithPercent(NKHandle h, int view, float x, float y, int zoom) {
    Forward(h, [&](CNVRSDK* p) { p->FishEye().SetImageWithPercent(view, x, y, zoom); });
}
int NKGetFishEyeImageWithPercent(NKHandle h, int view, float* x, float* y, int* zoom) {
    // The bool becomes 1 or 0 for C callers; on 0 the host should not rely on the output values.
    return Forward(h, 0, [&](CNVRSDK* p) { return p->FishEye().GetImageWithPercent(view, x, y, zoom) ? 1 : 0; });
}
int NKSetFishEyeCircle(NKHandle h, int centreX, int centreY, int radius, int imageWidth, int imageHeight) {
    return Forward(h, 0, [&](CNVRSDK* p) {
        return p->FishEye().SetCircle(centreX, centreY, radius, imageWidth, imageHeight) ? 1 : 0;
    });
}
int NKGetFishEyeCircle(NKHandle h, int* centreX, int* centreY, int* radius, int* imageWidth, int* imageHeight) {
    return Forward(h, 0, [&](CNVRSDK* p) {
        return p->FishEye().GetCircle(centreX, centreY, radius, imageWidth, imageHeight) ? 1 : 0;
    });
}
int NKGetFishEyeDefaultCircle(NKHandle h, int* centreX, int* centreY, int* radius, int* imageWidth,
                              int* imageHeight) {
    return Forward(h, 0, [&](CNVRSDK* p) {
        return p->FishEye().GetDefaultCircle(centreX, centreY, radius, imageWidth, imageHeight) ? 1 : 0;
    });
}

int NKSnapshot(NKHandle h, void* buffer, int length) {
    return Forward(h, 0, [&](CNVRSDK* p) { return p->Snapshot(buffer, length); });
}

int NKSnapshot2(NKHandle h, int format, const char* caption, int timeFormat, const char* folder, char* name,
                int nameSize) {
    // Empties the name before any work, so the host does not read an old name after a failure. The
    // size test keeps a zero-length buffer from being written.
    if (name && nameSize > 0) name[0] = 0;
    // The fallback is an empty string, so a null handle, an exception and a failed snapshot look
    // alike below.
    const std::string result =
        Forward(h, std::string(), [&](CNVRSDK* p) { return p->Snapshot2(format, caption, timeFormat, folder); });
    // The test for a positive size must come before the cast, since -1 as size_t would be a huge
    // length. With nameSize 16, up to 15 bytes of the name fit before the terminator.
    if (name && nameSize > 0) base::CopyToField(name, static_cast<size_t>(nameSize), result);
    // The answer depends on the full string and not on the buffer, so a host that passes a null
    // name still gets 1 when the file was written.
    return result.empty() ? 0 : 1;
}
