// The connection object over the NK* player.
#include "viewer/PlayerConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/Window.h"
#include "viewer/VidornaCtrl.h"

#include "pipeline/player/Player.h"

// The connection drives the player object the NK* functions forward to, with
// the same handle rules; the C functions themselves live in libvidorna.so
// only, and the control is also linked into programs without it.
#define VIEWER_HAS_PLAYER 1

namespace viewer {

bool PlayerAvailable() { return VIEWER_HAS_PLAYER != 0; }

using pipeline::player::CNVRSDK;
using pipeline::player::NvrMediaConfig;
using pipeline::player::RenderInfo;

namespace {
CNVRSDK* Sdk(void* handle) { return static_cast<CNVRSDK*>(handle); }
}  // namespace

#if VIEWER_HAS_PLAYER
namespace {

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

NvrMediaConfig RecordOf(const MediaSettings& s) {
    NvrMediaConfig record{};
    record.channel = s.channel;
    record.playerMode = s.playerMode;
    record.streamId = s.streamId;
    CopyText(record.host, s.host);
    CopyText(record.path, s.path);
    CopyText(record.user, s.user);
    CopyText(record.password, s.password);
    record.httpPort = s.httpPort;
    record.rtspPort = s.rtspPort;
    record.connectTimeout = s.connectTimeout;
    record.deviceId = s.deviceId;
    CopyText(record.commandHost, s.commandHost);
    CopyText(record.commandUser, s.commandUser);
    CopyText(record.commandPassword, s.commandPassword);
    record.commandPort = s.commandPort;
    return record;
}

CVidornaCtrl& Control(void* user) { return *static_cast<CVidornaCtrl*>(user); }

// The player's callbacks: they run on its receive and decode threads and
// only store and post (the overlays draw on the decode thread).
void OnMotion(void*, int, int) {}
void OnVideoLoss(void* user, int bits) { Control(user).VideoLost(static_cast<uint32_t>(bits)); }
void OnVideoRecovery(void* user, int bits) { Control(user).VideoRecovered(static_cast<uint32_t>(bits)); }
void OnRawData(void* user, int type, const media::FrameHeader* frame, int length) {
    Control(user).RawFrame(type, reinterpret_cast<const uint8_t*>(frame), length);
}
int OnAfterRender(void* user, cairo_t* context) {
    Control(user).DrawOverlays(context);
    return 1;
}
int OnTimeCode(void* user, int64_t seconds, int milliseconds, int zoneMinutes, int daylightMinutes) {
    Control(user).TimeCode(seconds, milliseconds, zoneMinutes, daylightMinutes);
    return 1;
}
void OnDigitalInput(void* user, int input1, int input2) { Control(user).DigitalInputChanged(input1, input2); }
int OnNetworkLoss(void* user) {
    Control(user).NetworkLost();
    return 0;
}
void OnResolutionChange(void* user, int code, int width, int height) {
    Control(user).ResolutionChanged(code, width, height);
}
void OnFisheyeResolutionChange(void* user, int width, int height) {
    Control(user).FisheyeResolutionChanged(width, height);
}

}  // namespace
#endif

CPlayerConnection::~CPlayerConnection() {
    StopUpload();
    Stop();
}

bool CPlayerConnection::Guarded() const { return !owner.ConnectWorkerRuns() && !owner.DisconnectWorkerRuns(); }

int CPlayerConnection::ConnectOnce() {
#if VIEWER_HAS_PLAYER
    if (player) {
        Sdk(player)->Disconnect();
        delete Sdk(player);
        player = nullptr;
    }
    player = new (std::nothrow) CNVRSDK();
    if (!player) return kNoPlayer;
    const NvrMediaConfig record = RecordOf(settings);
    Sdk(player)->SetNVRMediaConfig(record);
    Sdk(player)->EnableDecoder(decoderEnabled ? 1 : 0);
    Sdk(player)->SetDecodeIOnly(decodeIOnly ? 1 : 0);
    const RenderInfo render{0, &owner.RenderWindow(), renderX, renderY, renderWidth, renderHeight};
    Sdk(player)->SetRenderInfo(render);
    Sdk(player)->EnableStretchMode(stretch ? 1 : 0);
    void* user = &owner;
    Sdk(player)->SetMotionCallBack(user, &OnMotion);
    Sdk(player)->SetVideoLossCallBack(user, &OnVideoLoss);
    Sdk(player)->SetVideoRecoveryCallBack(user, &OnVideoRecovery);
    Sdk(player)->SetRawDataCallBack(user, &OnRawData);
    Sdk(player)->SetAfterRenderCallBack(user, &OnAfterRender);
    Sdk(player)->SetTimeCodeCallBack(user, &OnTimeCode);
    Sdk(player)->SetDICallBack(user, &OnDigitalInput);
    Sdk(player)->SetNetworkLossCallBack(user, &OnNetworkLoss);
    Sdk(player)->SetResolutionChangeCallBack(user, &OnResolutionChange);
    Sdk(player)->SetFisheyeResolutionChangeCallBack(user, &OnFisheyeResolutionChange);
    Sdk(player)->SetMute(mute ? 1 : 0);
    int result = kPlayerConnectFailed;
    if (Sdk(player)->Connect()) {
        if (Sdk(player)->StartStream()) return kStreaming;
        Sdk(player)->Disconnect();
        result = kStreamFailed;
    }
    delete Sdk(player);
    player = nullptr;
    return result;
#else
    return kNoPlayer;
#endif
}

int CPlayerConnection::ConnectLoop(bool withRetry) {
    std::lock_guard guard(playerLock);
    int result = kNoPlayer;
    do {
        try {
            result = ConnectOnce();
        } catch (...) {
            // A player that throws while being set up counts as none.
            delete Sdk(player);
            player = nullptr;
            result = kNoPlayer;
        }
        ++attemptCount;
        owner.ConnectResult(result == kStreaming, attemptCount, settings.playerMode == 5);
        if (!withRetry) return result;
        const int steps = reconnectInterval * 100;
        for (int step = 0; step < steps; ++step) {
            if (!autoReconnect) break;
            if (!reconnectAllowed || result == kStreaming) break;
            platform::PumpOneMessage();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } while (autoReconnect && reconnectAllowed && result != kStreaming);
    owner.SetNoDisconnectInProgress(true);
    reconnectAllowed = true;
    return result;
}

int CPlayerConnection::Stop() {
    std::lock_guard guard(playerLock);
    int result = 0;
#if VIEWER_HAS_PLAYER
    if (player) {
        Sdk(player)->StopStream();
        Sdk(player)->Disconnect();
        delete Sdk(player);
        player = nullptr;
        result = 1;
    }
#endif
    attemptCount = 0;
    decodeIOnly = false;
    return result;
}

void CPlayerConnection::SetReconnect(bool automatic, bool allowed, int intervalSeconds) {
    autoReconnect = automatic;
    reconnectAllowed = allowed;
    reconnectInterval = intervalSeconds;
}

bool CPlayerConnection::ShowLastFrame(bool redraw) {
#if VIEWER_HAS_PLAYER
    if (player) return Sdk(player)->ShowLastFrame(redraw ? 1 : 0);
#endif
    (void)redraw;
    return false;
}

// Settings: stored first, applied at once to a live player, else at the
// next connect.
#if VIEWER_HAS_PLAYER
#define VIEWER_APPLY(call)                    \
    do {                                      \
        if (!Guarded()) return;               \
        std::lock_guard guard(playerLock);    \
        if (player) call;                     \
    } while (0)
#else
#define VIEWER_APPLY(call) \
    do {                   \
    } while (0)
#endif

void CPlayerConnection::EnableDecoder(bool on) {
    decoderEnabled = on;
    VIEWER_APPLY(Sdk(player)->EnableDecoder(on ? 1 : 0));
}

void CPlayerConnection::SetDecodeIOnly(bool on) {
    if (on == decodeIOnly) return;
    decodeIOnly = on;
    VIEWER_APPLY(Sdk(player)->SetDecodeIOnly(on ? 1 : 0));
}

void CPlayerConnection::SetMute(bool on) {
    mute = on;
    VIEWER_APPLY(Sdk(player)->SetMute(on ? 1 : 0));
}

void CPlayerConnection::SetStretch(bool on) {
    if (on == stretch) return;
    stretch = on;
    VIEWER_APPLY(Sdk(player)->EnableStretchMode(on ? 1 : 0));
}

void CPlayerConnection::SetVolume(int left, int right) {
    volumeLeft = left;
    volumeRight = right;
    VIEWER_APPLY(Sdk(player)->SetVolume(left, right));
}

int CPlayerConnection::GetVolume() {
#if VIEWER_HAS_PLAYER
    std::lock_guard guard(playerLock);
    if (!player) return -1;
    int left = 0, right = 0;
    Sdk(player)->GetVolume(&left, &right);
    return left;
#else
    return -1;
#endif
}

void CPlayerConnection::SetRenderRect(int x, int y, int width, int height) {
    renderX = x;
    renderY = y;
    renderWidth = width;
    renderHeight = height;
#if VIEWER_HAS_PLAYER
    std::lock_guard guard(playerLock);
    if (!player) return;
    const RenderInfo render{0, &owner.RenderWindow(), x, y, width, height};
    Sdk(player)->SetRenderInfo(render);
    Sdk(player)->EnableStretchMode(stretch ? 1 : 0);
#endif
}

void CPlayerConnection::SetCodecFmt(int format) {
#if VIEWER_HAS_PLAYER
    std::lock_guard guard(playerLock);
    if (player) Sdk(player)->SetCodecFmt(format);
#else
    (void)format;
#endif
}

void CPlayerConnection::SetCodecOption(int option) {
#if VIEWER_HAS_PLAYER
    std::lock_guard guard(playerLock);
    if (player) Sdk(player)->SetCodecOption(option);
#else
    (void)option;
#endif
}

#if VIEWER_HAS_PLAYER
#define VIEWER_WITH_PLAYER(call)           \
    do {                                   \
        std::lock_guard guard(playerLock); \
        if (player) call;                  \
    } while (0)
#else
#define VIEWER_WITH_PLAYER(call) \
    do {                         \
    } while (0)
#endif

void CPlayerConnection::Play(const std::string& session) { VIEWER_WITH_PLAYER(Sdk(player)->Play(session.c_str())); }
void CPlayerConnection::Pause(const std::string& session) { VIEWER_WITH_PLAYER(Sdk(player)->Pause(session.c_str())); }
void CPlayerConnection::StepPrevious(const std::string& session) {
    VIEWER_WITH_PLAYER(Sdk(player)->StepPrevious(session.c_str()));
}
void CPlayerConnection::StepNext(const std::string& session) { VIEWER_WITH_PLAYER(Sdk(player)->StepNext(session.c_str())); }
void CPlayerConnection::SetCurrentTime(const std::string& session, int64_t seconds, int milliseconds) {
    VIEWER_WITH_PLAYER(Sdk(player)->SetCurrentTime(session.c_str(), seconds, milliseconds));
}
void CPlayerConnection::SyncCurrentTime(const std::string& session, int64_t seconds, int milliseconds) {
    VIEWER_WITH_PLAYER(Sdk(player)->SyncCurrentTime(session.c_str(), seconds, milliseconds));
}
void CPlayerConnection::SetPlayMode(const std::string& session, bool forward, float rate) {
    VIEWER_WITH_PLAYER(Sdk(player)->SetPlayMode(session.c_str(), forward ? 1 : 0, rate));
}

int CPlayerConnection::SetDigitalOutput(int index, const std::string& command) {
    int result = 0;
    VIEWER_WITH_PLAYER(result = Sdk(player)->SetDO(index, command.c_str()) != 0 ? 1 : 0);
    (void)index;
    (void)command;
    return result;
}

bool CPlayerConnection::StartUpload(const MediaSettings& upload) {
    std::lock_guard guard(uploadLock);
    if (audioUploading) return false;
#if VIEWER_HAS_PLAYER
    uploadPlayer = new (std::nothrow) CNVRSDK();
    if (!uploadPlayer) return false;
    const NvrMediaConfig record = RecordOf(upload);
    Sdk(uploadPlayer)->SetNVRMediaConfig(record);
    if (Sdk(uploadPlayer)->Connect()) {
        if (Sdk(uploadPlayer)->StartStream()) {
            audioUploading = true;
            return true;
        }
        Sdk(uploadPlayer)->Disconnect();
    }
    delete Sdk(uploadPlayer);
    uploadPlayer = nullptr;
#else
    (void)upload;
#endif
    return false;
}

void CPlayerConnection::StopUpload() {
    std::lock_guard guard(uploadLock);
#if VIEWER_HAS_PLAYER
    if (uploadPlayer) {
        Sdk(uploadPlayer)->StopStream();
        Sdk(uploadPlayer)->Disconnect();
        delete Sdk(uploadPlayer);
    }
#endif
    uploadPlayer = nullptr;
    audioUploading = false;
}

}  // namespace viewer

// TEMP-LEAD
namespace viewer {
void CPlayerConnection::EnableFisheye(int on) { fisheyeEnabled = on; VIEWER_WITH_PLAYER(Sdk(player)->FishEye().Enable(on)); }
void CPlayerConnection::SetFisheyeMode(int mode) { fisheyeMode = mode; }
void CPlayerConnection::SetFisheyeModule(int module) { fisheyeModule = module; }
void CPlayerConnection::SetFisheyeRotationAngle(int, float, float) {}
void CPlayerConnection::UseFisheyePanTilt(int) {}
int CPlayerConnection::SetFisheyeCircle(int, int, int, int, int) { return 1; }
int CPlayerConnection::GetFisheyeDefaultCircle(int&, int&, int&, int&, int&) { return 1; }
int CPlayerConnection::MoveViewByWindowOffset(int, int, int) { return 0; }
int CPlayerConnection::PTZMove(int code, int p1, int) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->PTZMove(code, p1)); return r; }
int CPlayerConnection::PTZZoom(int code, int p1, int) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->PTZZoom(code, p1)); return r; }
int CPlayerConnection::PTZFocus(int code, int, int) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->PTZFocus(code)); return r; }
int CPlayerConnection::PTZIris(int code, int, int) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->PTZIris(code)); return r; }
int CPlayerConnection::PTZPreset(int code, int p1, int) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->PTZPreset(code, p1)); return r; }
int CPlayerConnection::EPTZMove(int code, int a, int b, int c) { int r = 0; VIEWER_WITH_PLAYER(r = Sdk(player)->EPTZMove(code, a, b, c)); return r; }
void CPlayerConnection::EnableDigitalPTZMode(int on) { VIEWER_WITH_PLAYER(Sdk(player)->EnableDigitalPTZMode(on)); }
void CPlayerConnection::DigitalPTZTo(int x, int y, int w, int h) { VIEWER_WITH_PLAYER(Sdk(player)->DigitalPTZTo(x, y, w, h)); }
void CPlayerConnection::DigitalPTZPIPSize(int x, int y, int w, int h) { VIEWER_WITH_PLAYER(Sdk(player)->DigitalPTZPIPSize(x, y, w, h)); }
std::string CPlayerConnection::Snapshot2(int format, const std::string& caption, int timeFormat, const std::string& folder) {
    std::string r;
    VIEWER_WITH_PLAYER(r = Sdk(player)->Snapshot2(format, caption.c_str(), timeFormat, folder.c_str()));
    return r;
}
}  // namespace viewer
