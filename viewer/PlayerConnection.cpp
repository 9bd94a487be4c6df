// The connection object over the NK* player.
#include "viewer/PlayerConnection.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "base/Numbers.h"
#include "base/Text.h"
#include "engine/kinds/SourceKinds.h"
#include "platform/window/Window.h"
#include "viewer/interaction/FisheyeImpl.h"

#include "pipeline/player/Player.h"

// The connection drives the player object the NK* functions forward to, with
// the same handle rules; the C functions themselves live in libvidorna.so
// only, and the control is also linked into programs without it.

namespace viewer {

using pipeline::player::CNVRSDK;
using pipeline::player::NvrMediaConfig;
using pipeline::player::RenderInfo;

namespace {

// Drives the control's streaming player and a second one that uploads audio. Settings are stored
// here first; ConnectOnce builds a player from them and publishes it through ReplacePlayer once it
// streams, and its callbacks go to the PlayerNotices owner. playerLock serialises connecting,
// stopping and most commands and is taken again by nested calls, so it must be recursive;
// playerRefLock covers just the pointer, letting slow commands hold a shared player without
// blocking others. Apply refuses while a worker runs, WithPlayer waits. The upload player has its
// own uploadLock and must be opened, configured and started in that order.
NvrMediaConfig RecordOf(const MediaSettings& s) {
    NvrMediaConfig record{};
    record.channel = s.channel;
    record.playerMode = s.playerMode;
    record.streamId = s.streamId;
    base::CopyToField(record.host, s.host);
    base::CopyToField(record.path, s.path);
    base::CopyToField(record.user, s.user);
    base::CopyToField(record.password, s.password);
    record.httpPort = s.httpPort;
    record.rtspPort = s.rtspPort;
    record.connectTimeout = s.connectTimeout;
    record.deviceId = s.deviceId;
    base::CopyToField(record.commandHost, s.commandHost);
    base::CopyToField(record.commandUser, s.commandUser);
    base::CopyToField(record.commandPassword, s.commandPassword);
    record.commandPort = s.commandPort;
    return record;
}

// The cast is right only if the registered pointer was a PlayerNotices pointer when it became
// void*; ConnectOnce passes the owner's address in just that type.
PlayerNotices& Notices(void* user) { return *static_cast<PlayerNotices*>(user); }

// The player's callbacks: they run on its receive and decode threads and
// only store and post (the overlays draw on the decode thread).
void OnMotion(void* user, int regionBits, int pir) { Notices(user).Motion(static_cast<uint32_t>(regionBits), pir); }
void OnVideoLoss(void* user, int bits) { Notices(user).VideoLost(static_cast<uint32_t>(bits)); }
void OnVideoRecovery(void* user, int bits) { Notices(user).VideoRecovered(static_cast<uint32_t>(bits)); }
void OnRawData(void* user, int type, const media::FrameHeader* frame, int length) {
    Notices(user).RawFrame(type, reinterpret_cast<const uint8_t*>(frame), length);
}
int OnAfterRender(void* user, cairo_t* context) {
    Notices(user).DrawOverlays(context);
    return 1;
}
int OnTimeCode(void* user, int64_t seconds, int milliseconds, int zoneMinutes, int daylightMinutes) {
    Notices(user).TimeCode(seconds, milliseconds, zoneMinutes, daylightMinutes);
    return 1;
}
void OnDigitalInput(void* user, int input1, int input2) { Notices(user).DigitalInputChanged(input1, input2); }
int OnNetworkLoss(void* user) {
    Notices(user).NetworkLost();
    return 0;
}
void OnResolutionChange(void* user, int code, int width, int height) {
    Notices(user).ResolutionChanged(code, width, height);
}
void OnFisheyeResolutionChange(void* user, int width, int height) {
    Notices(user).FisheyeResolutionChanged(width, height);
}

// Fisheye modes that show one dewarped view get the whole fisheye picture
// with the view's outline as a picture-in-picture.
int SubWindowFor(int mode) { return mode == 0 || mode == 2 || mode == 5 ? 1 : 0; }
// In these modes the views are placed by pan and tilt, not by percent, both when settings are
// applied and when they are read back.
bool DoublePanorama(int mode) { return mode == 4 || mode == 7; }

// A view position kept as a float (pan and tilt in their float slots) as
// the player's integer argument; never undefined for values out of range.
int ToInt(float value) { return base::SaturatedInt(value); }

// A step of `unit` times a caller's speed, kept within int range.
int Step(int unit, int speed) {
    // Multiplied in 64 bits, since a caller's speed is unbounded: -20 times 200000000 is
    // -4000000000, which is held at INT32_MIN instead of overflowing.
    const int64_t step = static_cast<int64_t>(unit) * speed;
    return static_cast<int>(std::clamp<int64_t>(step, INT32_MIN, INT32_MAX));
}

// Relative moves by direction: the pan moves by 10 t and the tilt by 10 s
// per unit of sign.
struct DirectionStep {
    int direction, panSign, tiltSign;
};
// Signs are applied to 10 t and 10 s in MoveViewByDirection. Direction 5 with s = 2 and t = 3
// gives a pan of -30 and a tilt of 20.
constexpr DirectionStep kDirectionSteps[] = {
    {1, -1, 0}, {2, 0, 1}, {3, 1, 0}, {4, 0, -1}, {5, -1, 1}, {6, 1, 1}, {7, -1, -1}, {8, 1, -1},
};
// Handled by ZoomView; they have no row in the table, so MoveViewByDirection moves nothing for
// them.
constexpr int kZoomInDirection = 9, kZoomOutDirection = 10;

}  // namespace

// Only a reference is kept, and its address is given to the player's callbacks, so the owner must
// outlive this object.
CPlayerConnection::CPlayerConnection(PlayerNotices& owner) : owner(owner) {}

// Both players are stopped here, while the locks and the owner reference they depend on still
// exist.
CPlayerConnection::~CPlayerConnection() {
    StopUpload();
    Stop();
}

// True when no connect or disconnect worker runs. It takes no lock, so a caller can be turned away
// at once instead of waiting behind a connect.
bool CPlayerConnection::Guarded() const { return !owner.WorkerRuns(); }

// The returned copy keeps the player alive even if Stop or a new connect replaces it in the
// meantime.
std::shared_ptr<CNVRSDK> CPlayerConnection::LivePlayer() const {
    std::lock_guard guard(playerRefLock);
    return player;
}

void CPlayerConnection::ReplacePlayer(std::shared_ptr<CNVRSDK> next) {
    {
        std::lock_guard guard(playerRefLock);
        player.swap(next);
    }
    // The old player ends here, outside the pointer's lock (or with the last
    // command still using it).
}

bool CPlayerConnection::IsOpen() const {
    std::lock_guard guard(playerRefLock);
    return player != nullptr;
}

// Waits for playerLock, which a retrying connect holds throughout. The raw pointer owns nothing:
// it may dangle after the next Stop or connect.
CNVRSDK* CPlayerConnection::GetPlayer() const {
    std::lock_guard guard(playerLock);
    return player.get();
}

void CPlayerConnection::ApplyFisheyeSettings(CNVRSDK& p) {
    pipeline::CFishEye& fishEye = p.FishEye();
    // Where a views object exists, its values replace the stored ones, so they also win over
    // earlier setter calls at the next connect.
    if (fisheyeViews) {
        fisheyeEnabled = fisheyeViews->IsEnabled();
        fisheyeMode = fisheyeViews->GetMode();
        fisheyeModule = fisheyeViews->GetModule();
        fisheyeAutoCentre = fisheyeViews->GetAutoCentre();
    }
    const int mode = fisheyeMode;
    fishEye.Enable(fisheyeEnabled);
    fishEye.SetMode(mode);
    fishEye.EnableSubWindow(SubWindowFor(mode));
    fishEye.SetModule(fisheyeModule, fisheyeAutoCentre);
    if (!fisheyeViews) return;
    // A circle is sent only when the user chose one.
    if (fisheyeViews->IsUserCircle()) {
        int cx = 0, cy = 0, r = 0, w = 0, h = 0;
        fisheyeViews->GetCircle(cx, cy, r, w, h);
        fishEye.SetCircle(cx, cy, r, w, h);
    }
    if (!fisheyeEnabled) return;
    // Selects which of a view's two stored positions is read: slot 0 holds what percent placement
    // needs, slot 1 pan and tilt. SyncViewsLocked fills both.
    const int panTilt = fisheyeUsePanTilt;
    for (int view = 0; view < 4; ++view) {
        float x = 0, y = 0, rx = 1.0f, ry = 1.0f;
        int zoom = 0;
        fisheyeViews->GetViewPosition(view, x, y, zoom, panTilt);
        fisheyeViews->GetRotation(view, rx, ry);
        // In mode 20 this view follows the panorama, so unless pan and tilt are in use neither its
        // position nor its rotation is sent.
        if (!panTilt && mode == 20 && view == 1) continue;
        // For double panoramas slot 0 holds pan and tilt too, because SyncViewsLocked stores them
        // there, so those modes must take the second branch even without panTilt.
        if (!panTilt && !DoublePanorama(mode))
            fishEye.SetImageWithPercent(view, x, y, zoom);
        else
            fishEye.SetPanTiltZoom(view, ToInt(x), ToInt(y), zoom);
        fishEye.SetRotationAngle(view, rx, ry);
    }
}

int CPlayerConnection::ConnectOnce() {
    std::lock_guard lock(playerLock);
    // The old player is disconnected and released before the new one is built, so the two never
    // stream side by side.
    if (auto old = LivePlayer()) {
        old->Disconnect();
        ReplacePlayer(nullptr);
    }
    // The new player is published only once it streams, so IsOpen and the
    // unlocked commands never see one half set up.
    auto p = std::make_shared<CNVRSDK>();
    // The order below matters: settings, render target and callbacks are in place before Connect,
    // so whatever the player reports first already reaches the owner.
    const NvrMediaConfig record = RecordOf(settings);
    p->SetNVRMediaConfig(record);
    p->EnableDecoder(decoderEnabled ? 1 : 0);
    p->SetDecodeIOnly(decodeIOnly ? 1 : 0);
    const RenderInfo render{0, &owner.RenderWindow(), renderX, renderY, renderWidth, renderHeight};
    p->SetRenderInfo(render);
    p->EnableStretchMode(stretch ? 1 : 0);
    void* user = &owner;  // read back as PlayerNotices by the callbacks
    p->SetMotionCallBack(user, &OnMotion);
    p->SetVideoLossCallBack(user, &OnVideoLoss);
    p->SetVideoRecoveryCallBack(user, &OnVideoRecovery);
    p->SetRawDataCallBack(user, &OnRawData);
    p->SetAfterRenderCallBack(user, &OnAfterRender);
    p->SetTimeCodeCallBack(user, &OnTimeCode);
    p->SetDICallBack(user, &OnDigitalInput);
    p->SetNetworkLossCallBack(user, &OnNetworkLoss);
    p->SetResolutionChangeCallBack(user, &OnResolutionChange);
    p->SetFisheyeResolutionChangeCallBack(user, &OnFisheyeResolutionChange);
    p->SetMute(mute ? 1 : 0);
    p->FishEye().UsePanTilt(fisheyeUsePanTilt);
    ApplyFisheyeSettings(*p);
    // The new player was not published, so returning simply lets it end; IsOpen stays false.
    if (!p->Connect()) return kPlayerConnectFailed;
    const bool started = p->StartStream() != 0;
    // The player holds fisheye settings reliably only once it streams.
    ApplyFisheyeSettings(*p);
    if (started) {
        ReplacePlayer(std::move(p));
        return kStreaming;
    }
    // The connection was made but no stream started, so it is closed explicitly before the player
    // is dropped.
    p->Disconnect();
    return kStreamFailed;
}

// Makes one attempt, or with retry repeats until streaming starts or reconnecting is switched off.
// playerLock is held throughout, waits included, so Stop and the WithPlayer commands block until
// this returns; SetReconnect takes no lock and is the way to end the loop from outside.
int CPlayerConnection::ConnectLoop(bool withRetry) {
    std::lock_guard guard(playerLock);
    int result = kNoPlayer;
    do {
        try {
            result = ConnectOnce();
        } catch (...) {
            // A player that throws while being set up counts as none.
            ReplacePlayer(nullptr);
            result = kNoPlayer;
        }
        // Counts on across calls until Stop sets it back to 0, and the owner is told of each
        // attempt, failed or not.
        ++attemptCount;
        owner.ConnectResult(result == kStreaming, attemptCount,
                            engine::kinds::PlayerModeOf(settings.playerMode).playback);
        // A single attempt leaves by this return and does not touch reconnectAllowed or the
        // owner's disconnect state.
        if (!withRetry) return result;
        // Steps of 10 ms, so an interval of 5 seconds makes 500. The short steps let a changed
        // flag end the wait quickly and keep this thread's messages moving.
        const int steps = reconnectInterval * 100;
        for (int step = 0; step < steps; ++step) {
            if (!autoReconnect) break;
            if (!reconnectAllowed || result == kStreaming) break;
            platform::PumpOneMessage();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } while (autoReconnect && reconnectAllowed && result != kStreaming);
    owner.SetNoDisconnectInProgress(true);
    // A refusal ends one loop only; permission is restored here so that the next connect can retry
    // again.
    reconnectAllowed = true;
    return result;
}

// Returns 1 if there was a player to stop. Because it waits for playerLock, a running retry loop
// should first be ended through SetReconnect, or this call waits as long as the loop does.
int CPlayerConnection::Stop() {
    std::lock_guard guard(playerLock);
    int result = 0;
    if (player) {
        player->StopStream();
        player->Disconnect();
        ReplacePlayer(nullptr);
        result = 1;
    }
    attemptCount = 0;
    // Falls back to off with each stop, even without a player, so a caller who wants it for the
    // next connect must set it again after stopping.
    decodeIOnly = false;
    return result;
}

void CPlayerConnection::SetReconnect(bool automatic, bool allowed, int intervalSeconds) {
    autoReconnect = automatic;
    reconnectAllowed = allowed;
    reconnectInterval = intervalSeconds;
}

bool CPlayerConnection::ShowLastFrame(bool redraw) {
    // Uses the shared pointer alone, so a redraw does not wait for playerLock.
    if (auto p = LivePlayer()) return p->ShowLastFrame(redraw ? 1 : 0);
    return false;
}

// Guarded: refused while a connect or disconnect worker runs, else run on
// the live player (if any) under playerLock. False when refused.
template <class Call>
bool CPlayerConnection::Apply(Call&& call) {
    // Tested before the lock is taken: the other way round, the caller would hang behind a
    // connect's retries instead of being refused.
    if (!Guarded()) return false;
    std::lock_guard guard(playerLock);
    // Having no player still counts as success; the result tells only whether the call was
    // refused.
    if (player) call(*player);
    return true;
}

// Under playerLock only; false without a player.
template <class Call>
bool CPlayerConnection::WithPlayer(Call&& call) {
    // Does not ask whether a worker runs, so it may block until a connect has finished.
    std::lock_guard guard(playerLock);
    if (!player) return false;
    call(*player);
    return true;
}

// Settings: stored first, applied at once to a live player, else at the
// next connect.
void CPlayerConnection::EnableDecoder(bool on) {
    decoderEnabled = on;
    Apply([&](CNVRSDK& p) { p.EnableDecoder(on ? 1 : 0); });
}

void CPlayerConnection::SetDecodeIOnly(bool on) {
    // An unchanged value sends nothing to the player; SetStretch does the same.
    if (on == decodeIOnly) return;
    decodeIOnly = on;
    Apply([&](CNVRSDK& p) { p.SetDecodeIOnly(on ? 1 : 0); });
}

void CPlayerConnection::SetMute(bool on) {
    mute = on;
    Apply([&](CNVRSDK& p) { p.SetMute(on ? 1 : 0); });
}

void CPlayerConnection::SetStretch(bool on) {
    if (on == stretch) return;
    stretch = on;
    Apply([&](CNVRSDK& p) { p.EnableStretchMode(on ? 1 : 0); });
}

void CPlayerConnection::SetVolume(int left, int right) {
    volumeLeft = left;
    volumeRight = right;
    Apply([&](CNVRSDK& p) { p.SetVolume(left, right); });
}

// ConnectOnce does not send the volume, so a new player gets the stored pair through this call.
void CPlayerConnection::ApplyVolume() {
    Apply([&](CNVRSDK& p) { p.SetVolume(volumeLeft, volumeRight); });
}

int CPlayerConnection::GetVolume() {
    // -1 is the answer without a player. The right channel is fetched only because the player
    // returns both.
    int left = -1, right = 0;
    WithPlayer([&](CNVRSDK& p) { p.GetVolume(&left, &right); });
    return left;
}

// The rectangle is stored even without a player, for the next connect. A live player gets its
// stretch mode again after the new render information, in the same order as in ConnectOnce.
void CPlayerConnection::SetRenderRect(int x, int y, int width, int height) {
    renderX = x;
    renderY = y;
    renderWidth = width;
    renderHeight = height;
    WithPlayer([&](CNVRSDK& p) {
        const RenderInfo render{0, &owner.RenderWindow(), x, y, width, height};
        p.SetRenderInfo(render);
        p.EnableStretchMode(stretch ? 1 : 0);
    });
}

void CPlayerConnection::SetCodecFmt(int format) {
    WithPlayer([&](CNVRSDK& p) { p.SetCodecFmt(format); });
}

void CPlayerConnection::SetCodecOption(int option) {
    WithPlayer([&](CNVRSDK& p) { p.SetCodecOption(option); });
}

// This and the playback commands below store nothing: without a live player they have no effect
// and are not repeated after a connect.
void CPlayerConnection::Play(const std::string& session) {
    WithPlayer([&](CNVRSDK& p) { p.Play(session.c_str()); });
}
void CPlayerConnection::Pause(const std::string& session) {
    WithPlayer([&](CNVRSDK& p) { p.Pause(session.c_str()); });
}
void CPlayerConnection::StepPrevious(const std::string& session) {
    WithPlayer([&](CNVRSDK& p) { p.StepPrevious(session.c_str()); });
}
void CPlayerConnection::StepNext(const std::string& session) {
    WithPlayer([&](CNVRSDK& p) { p.StepNext(session.c_str()); });
}
void CPlayerConnection::SetCurrentTime(const std::string& session, int64_t seconds, int milliseconds) {
    WithPlayer([&](CNVRSDK& p) { p.SetCurrentTime(session.c_str(), seconds, milliseconds); });
}
void CPlayerConnection::SyncCurrentTime(const std::string& session, int64_t seconds, int milliseconds) {
    WithPlayer([&](CNVRSDK& p) { p.SyncCurrentTime(session.c_str(), seconds, milliseconds); });
}
void CPlayerConnection::SetPlayMode(const std::string& session, bool forward, float rate) {
    WithPlayer([&](CNVRSDK& p) { p.SetPlayMode(session.c_str(), forward ? 1 : 0, rate); });
}

int CPlayerConnection::SetDigitalOutput(int index, const std::string& command) {
    // Stays 0 both when the player refuses and when there is none.
    int result = 0;
    WithPlayer([&](CNVRSDK& p) { result = p.SetDO(index, command.c_str()) != 0 ? 1 : 0; });
    return result;
}

// Camera PTZ: no playerLock (a command may wait seconds for the server);
// the shared player outlives a concurrent Stop until the command returns.
int CPlayerConnection::PTZMove(int command, int param1) {
    auto p = LivePlayer();
    // The pointer is tested first, so a missing player gives 0 with no call made; the commands
    // below follow the same pattern.
    return p && p->PTZMove(command, param1) != 0 ? 1 : 0;
}
int CPlayerConnection::PTZZoom(int command, int param1) {
    auto p = LivePlayer();
    return p && p->PTZZoom(command, param1) != 0 ? 1 : 0;
}
int CPlayerConnection::PTZFocus(int command) {
    auto p = LivePlayer();
    return p && p->PTZFocus(command) != 0 ? 1 : 0;
}
int CPlayerConnection::PTZIris(int command) {
    auto p = LivePlayer();
    return p && p->PTZIris(command) != 0 ? 1 : 0;
}
int CPlayerConnection::PTZPreset(int command, int param1) {
    auto p = LivePlayer();
    return p && p->PTZPreset(command, param1) != 0 ? 1 : 0;
}
int CPlayerConnection::EPTZMove(int command, int param1, int param2, int param3) {
    auto p = LivePlayer();
    return p && p->EPTZMove(command, param1, param2, param3) != 0 ? 1 : 0;
}

// Not stored, so a player made by a later connect has to be told again.
void CPlayerConnection::EnableDigitalPTZMode(int on) {
    Apply([&](CNVRSDK& p) { p.EnableDigitalPTZMode(on); });
}
void CPlayerConnection::DigitalPTZTo(int x, int y, int width, int height) {
    Apply([&](CNVRSDK& p) { p.DigitalPTZTo(x, y, width, height); });
}
void CPlayerConnection::DigitalPTZPIPSize(int x, int y, int width, int height) {
    // Waits for playerLock, where the two calls above are refused while a worker runs.
    WithPlayer([&](CNVRSDK& p) { p.DigitalPTZPIPSize(x, y, width, height); });
}

std::string CPlayerConnection::Snapshot2(int format, const std::string& caption, int timeFormat,
                                         const std::string& folder) {
    // Remains empty when there is no player.
    std::string name;
    WithPlayer([&](CNVRSDK& p) { name = p.Snapshot2(format, caption.c_str(), timeFormat, folder.c_str()); });
    return name;
}

// Fisheye: each setter stores what the next connect applies, then reaches
// the live player unless a worker runs.
void CPlayerConnection::EnableFisheye(int on) {
    fisheyeEnabled = on;
    Apply([&](CNVRSDK& p) { p.FishEye().Enable(on); });
}

void CPlayerConnection::SetFisheyeMode(int mode) {
    // Stored before the player is told, because SyncViewsLocked reads the mode to decide how
    // positions are kept.
    fisheyeMode = mode;
    Apply([&](CNVRSDK& p) {
        p.FishEye().SetMode(mode);
        p.FishEye().EnableSubWindow(SubWindowFor(mode));
        SyncViewsLocked(p);
    });
}

void CPlayerConnection::SetFisheyeModule(int module) {
    fisheyeModule = module;
    // Automatic centring has no parameter here; the value last taken from the views object goes
    // along.
    Apply([&](CNVRSDK& p) { p.FishEye().SetModule(module, fisheyeAutoCentre); });
}

void CPlayerConnection::SetFisheyeRotationAngle(int view, float x, float y) {
    // The angle has no field of its own: it survives a reconnect through SyncViewsLocked, which
    // copies it into the views object.
    Apply([&](CNVRSDK& p) {
        p.FishEye().SetRotationAngle(view, static_cast<double>(x), static_cast<double>(y));
        SyncViewsLocked(p);
    });
}

void CPlayerConnection::UseFisheyePanTilt(int on) {
    fisheyeUsePanTilt = on;
    // Goes through the shared pointer, so it neither waits for playerLock nor is refused during a
    // connect.
    if (auto p = LivePlayer()) p->FishEye().UsePanTilt(on);
}

void CPlayerConnection::SetFisheyeImageWithPercent(int view, float x, float y, int zoom) {
    Apply([&](CNVRSDK& p) {
        // The lower view of mode 20 is placed by the panorama above it.
        if (fisheyeMode == 20 && view == 1) return;
        p.FishEye().SetImageWithPercent(view, x, y, zoom);
        SyncViewsLocked(p);
    });
}

void CPlayerConnection::SetFisheyePTZMoveTo(int view, int pan, int tilt, int zoom) {
    Apply([&](CNVRSDK& p) {
        p.FishEye().SetPanTiltZoom(view, pan, tilt, zoom);
        SyncViewsLocked(p);
    });
}

int CPlayerConnection::SetFisheyeCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight) {
    // 0 means a worker was running. 1 does not prove that a player took the circle, as Apply also
    // succeeds without one.
    return Apply([&](CNVRSDK& p) { p.FishEye().SetCircle(centreX, centreY, radius, imageWidth, imageHeight); })
               ? 1
               : 0;
}

int CPlayerConnection::GetFisheyeDefaultCircle(int& centreX, int& centreY, int& radius, int& imageWidth,
                                               int& imageHeight) {
    // Returns 1 in each case; without a player the arguments keep their values, so callers must
    // initialise them.
    if (auto p = LivePlayer()) p->FishEye().GetDefaultCircle(&centreX, &centreY, &radius, &imageWidth, &imageHeight);
    return 1;
}

void CPlayerConnection::GetFisheyeRotationAngle(int view, double& x, double& y) {
    // Without a player the outputs stay as passed in, as in the two getters below.
    WithPlayer([&](CNVRSDK& p) { p.FishEye().GetRotationAngle(view, &x, &y); });
}

void CPlayerConnection::GetFisheyeImageWithPercent(int view, float& x, float& y, int& zoom) {
    WithPlayer([&](CNVRSDK& p) { p.FishEye().GetImageWithPercent(view, &x, &y, &zoom); });
}

void CPlayerConnection::GetFisheyePTZMoveTo(int view, int& pan, int& tilt, int& zoom) {
    WithPlayer([&](CNVRSDK& p) { p.FishEye().GetPanTiltZoom(view, &pan, &tilt, &zoom); });
}

int CPlayerConnection::MoveViewTo(int view, int x, int y) {
    int result = 0;
    WithPlayer([&](CNVRSDK& p) {
        if (fisheyeEnabled) {
            // SetMoveTo also takes a zoom, so the current one is read and sent back unchanged; the
            // position read with it is not used.
            int currentX = 0, currentY = 0, zoom = 0;
            p.FishEye().GetMoveTo(view, &currentX, &currentY, &zoom);
            p.FishEye().SetMoveTo(view, x, y, zoom);
            result = 1;
        }
        SyncViewsLocked(p);
    });
    return result;
}

int CPlayerConnection::MoveViewByWindowOffset(int view, int dx, int dy) {
    int result = 0;
    WithPlayer([&](CNVRSDK& p) {
        if (fisheyeEnabled) {
            // The offset is relative, so no current position has to be read first.
            p.FishEye().WindowRelativeMove(view, dx, dy);
            result = 1;
        }
        SyncViewsLocked(p);
    });
    return result;
}

int CPlayerConnection::MoveViewByDirection(int view, int direction, int s, int t) {
    // The result is 1 whenever a player is live, even with fisheye off or an unknown direction;
    // MoveViewTo and ZoomView report 0 with fisheye off. Note the crossing of arguments: t scales
    // the pan and s the tilt.
    return WithPlayer([&](CNVRSDK& p) {
               if (fisheyeEnabled)
                   for (const DirectionStep& row : kDirectionSteps)
                       if (row.direction == direction)
                           p.FishEye().RelativeMove(view, Step(10 * row.panSign, t), Step(10 * row.tiltSign, s), 0);
               SyncViewsLocked(p);
           })
               ? 1
               : 0;
}

int CPlayerConnection::ZoomView(int view, int direction, int speed) {
    int result = 0;
    WithPlayer([&](CNVRSDK& p) {
        if (fisheyeEnabled) {
            // Zooming in lowers the value: speed 3 sends -60 for direction 9 and 60 for direction
            // 10. Another direction sends nothing, yet the result is still 1.
            if (direction == kZoomInDirection) p.FishEye().RelativeMove(view, 0, 0, Step(-20, speed));
            if (direction == kZoomOutDirection) p.FishEye().RelativeMove(view, 0, 0, Step(20, speed));
            result = 1;
        }
        SyncViewsLocked(p);
    });
    return result;
}

void CPlayerConnection::SyncViews() {
    WithPlayer([&](CNVRSDK& p) { SyncViewsLocked(p); });
}

// Copies the positions the player actually holds into the views object, from which
// ApplyFisheyeSettings restores them after a reconnect. The caller must hold playerLock.
void CPlayerConnection::SyncViewsLocked(CNVRSDK& p) {
    if (!fisheyeViews) return;
    const pipeline::CFishEye& fishEye = p.FishEye();
    const bool doublePanorama = DoublePanorama(fisheyeMode);
    for (int view = 0; view < 4; ++view) {
        double rx = 1.0, ry = 1.0;
        if (doublePanorama) {
            int pan = 0, tilt = 0, zoom = 0;
            // A double panorama uses two views; the other two are stored as zeros with a rotation
            // of 1.0.
            if (view < 2) {
                fishEye.GetPanTiltZoom(view, &pan, &tilt, &zoom);
                fishEye.GetRotationAngle(view, &rx, &ry);
                // Of the rotation only the second angle is kept in this mode; the first is fixed
                // at 1.0.
                rx = 1.0;
            }
            fisheyeViews->SetViewPosition(view, static_cast<float>(pan), static_cast<float>(tilt), zoom, 0);
        } else {
            float x = 0, y = 0;
            int zoom = 0;
            fishEye.GetImageWithPercent(view, &x, &y, &zoom);
            fishEye.GetRotationAngle(view, &rx, &ry);
            fisheyeViews->SetViewPosition(view, x, y, zoom, 0);
        }
        fisheyeViews->SetRotation(view, static_cast<float>(rx), static_cast<float>(ry));
        // Slot 1 gets pan and tilt in each mode, so a later switch to pan and tilt placement finds
        // current values.
        int pan = 0, tilt = 0, zoom = 0;
        fishEye.GetPanTiltZoom(view, &pan, &tilt, &zoom);
        fisheyeViews->SetViewPosition(view, static_cast<float>(pan), static_cast<float>(tilt), zoom, 1);
    }
}

bool CPlayerConnection::StartUpload(const MediaSettings& upload) {
    // An early way out only; OpenUploadPlayer and the StartUpload without arguments test the flag
    // again under uploadLock.
    if (audioUploading) return false;
    OpenUploadPlayer();
    SetUploadConfig(upload);
    return StartUpload() == 1;
}

void CPlayerConnection::OpenUploadPlayer() {
    // Declared outside the locked block, so a replaced player is destroyed after uploadLock has
    // been released.
    std::unique_ptr<CNVRSDK> earlier;
    {
        std::lock_guard guard(uploadLock);
        if (audioUploading) return;
        earlier = std::exchange(uploadPlayer, std::make_unique<CNVRSDK>());
    }
}

void CPlayerConnection::SetUploadConfig(const MediaSettings& upload) {
    std::lock_guard guard(uploadLock);
    // Kept even without a player, but opening one does not apply it, so this call has to come
    // between opening and starting.
    uploadSettings = upload;
    if (uploadPlayer) uploadPlayer->SetNVRMediaConfig(RecordOf(uploadSettings));
}

int CPlayerConnection::StartUpload() {
    // Declared before the guard and so destroyed after it: a player that failed ends outside
    // uploadLock. After a failure a new one must be opened and configured before the next start.
    std::unique_ptr<CNVRSDK> failed;
    std::lock_guard guard(uploadLock);
    if (audioUploading || !uploadPlayer) return 0;
    if (uploadPlayer->Connect()) {
        if (uploadPlayer->StartStream()) {
            audioUploading = true;
            return 1;
        }
        uploadPlayer->Disconnect();
    }
    failed = std::move(uploadPlayer);
    return 0;
}

// Can be called at any time: without an upload player it only clears the flag.
void CPlayerConnection::StopUpload() {
    std::lock_guard guard(uploadLock);
    if (uploadPlayer) {
        uploadPlayer->StopStream();
        uploadPlayer->Disconnect();
        uploadPlayer.reset();
    }
    audioUploading = false;
}

// Null for an unknown record number, which makes the setters below ignore the call.
MediaSettings* CPlayerConnection::Record(int record) {
    if (record == kMainRecord) return &settings;
    if (record == kUploadRecord) return &uploadSettings;
    return nullptr;
}

namespace {
// The limit counts bytes: of a host name of 300 bytes the first 255 are kept.
std::string Cut(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }
constexpr size_t kTextField = 255, kPathField = 1023;
}  // namespace

// These setters change only the stored record. A live player keeps what it was given; the main
// record is read at the next connect.
void CPlayerConnection::SetChannel(int record, int channel) {
    if (auto* r = Record(record)) r->channel = channel;
}
void CPlayerConnection::SetPlayerMode(int record, int mode) {
    if (auto* r = Record(record)) r->playerMode = mode;
}
void CPlayerConnection::SetStreamId(int record, int streamId) {
    // Stored in eight bits, so meaningful ids run from 0 to 255.
    if (auto* r = Record(record)) r->streamId = static_cast<uint8_t>(streamId);
}
void CPlayerConnection::SetHost(int record, const std::string& host) {
    if (auto* r = Record(record)) r->host = Cut(host, kTextField);
}
// Takes no record number: path and RTSP port can be set this way for the main record only.
void CPlayerConnection::SetUri(const std::string& path) { settings.path = Cut(path, kPathField); }
void CPlayerConnection::SetUser(int record, const std::string& user) {
    if (auto* r = Record(record)) r->user = Cut(user, kTextField);
}
void CPlayerConnection::SetPassword(int record, const std::string& password) {
    if (auto* r = Record(record)) r->password = Cut(password, kTextField);
}
void CPlayerConnection::SetHttpPort(int record, int port) {
    if (auto* r = Record(record)) r->httpPort = port;
}
void CPlayerConnection::SetRtspPort(int port) { settings.rtspPort = port; }
void CPlayerConnection::SetTimeout(int record, int seconds) {
    // Stored in sixteen bits, which bounds the timeout to 0 to 65535 seconds.
    if (auto* r = Record(record)) r->connectTimeout = static_cast<uint16_t>(seconds);
}
void CPlayerConnection::SetDeviceId(int record, int deviceId) {
    if (auto* r = Record(record)) r->deviceId = deviceId;
}
void CPlayerConnection::SetCommandHost(int record, const std::string& host) {
    if (auto* r = Record(record)) r->commandHost = Cut(host, kTextField);
}
void CPlayerConnection::SetCommandUser(int record, const std::string& user) {
    if (auto* r = Record(record)) r->commandUser = Cut(user, kTextField);
}
void CPlayerConnection::SetCommandPassword(int record, const std::string& password) {
    if (auto* r = Record(record)) r->commandPassword = Cut(password, kTextField);
}
void CPlayerConnection::SetCommandPort(int record, int port) {
    if (auto* r = Record(record)) r->commandPort = port;
}

}  // namespace viewer
