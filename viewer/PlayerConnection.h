// The control's one door to the media pipeline: it keeps everything a
// player needs so that every connect attempt can build a new one, runs the
// connect sequence and the reconnect loop, and forwards later commands to
// the live player under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "viewer/PlayerNotices.h"

namespace pipeline::player {
class CNVRSDK;
}

namespace viewer {

class CFisheyeImpl;

// What the viewing player connects to; texts are cut to their record fields.
struct MediaSettings {
    int32_t channel = 0;
    int32_t playerMode = 0;
    uint8_t streamId = 0;
    std::string host, path, user, password;
    int32_t httpPort = 0, rtspPort = 0;
    uint16_t connectTimeout = 0;
    int32_t deviceId = 0;
    std::string commandHost, commandUser, commandPassword;
    int32_t commandPort = 0;
};

// Results of one attempt.
enum ConnectOutcome : int { kNoPlayer = 0, kPlayerConnectFailed = 1, kStreamFailed = 2, kStreaming = 4 };

class CPlayerConnection {
public:
    explicit CPlayerConnection(PlayerNotices& owner);
    ~CPlayerConnection();
    CPlayerConnection(const CPlayerConnection&) = delete;
    CPlayerConnection& operator=(const CPlayerConnection&) = delete;

    int ConnectOnce();
    int ConnectLoop(bool withRetry);
    int Stop();
    bool IsOpen() const;
    // The live player (null without one); it stays valid only until the
    // next Stop or connect attempt.
    pipeline::player::CNVRSDK* GetPlayer() const;
    void SetReconnect(bool autoReconnect, bool reconnectAllowed, int intervalSeconds);
    bool ShowLastFrame(bool redraw);

    void EnableDecoder(bool on);
    void SetDecodeIOnly(bool on);
    void SetMute(bool on);
    void SetStretch(bool on);
    void SetVolume(int left, int right);
    void SetVolumeLeft(int left) { volumeLeft = left; }  // stored only; ApplyVolume sends both
    void SetVolumeRight(int right) { volumeRight = right; }
    void ApplyVolume();
    int GetVolume();
    void SetRenderRect(int x, int y, int width, int height);
    void SetCodecFmt(int format);
    void SetCodecOption(int option);

    // Server playback and device commands; each needs a live player.
    void Play(const std::string& session);
    void Pause(const std::string& session);
    void StepPrevious(const std::string& session);
    void StepNext(const std::string& session);
    void SetCurrentTime(const std::string& session, int64_t seconds, int milliseconds);
    void SyncCurrentTime(const std::string& session, int64_t seconds, int milliseconds);
    void SetPlayMode(const std::string& session, bool forward, float rate);
    int SetDigitalOutput(int index, const std::string& command);

    // Camera PTZ through the server: 1 only when a player is open and the
    // server answered success. They take no lock, so a slow server never
    // holds up a reconnect loop or the window thread's guarded calls.
    int PTZMove(int command, int param1);
    int PTZZoom(int command, int param1);
    int PTZFocus(int command);
    int PTZIris(int command);
    int PTZPreset(int command, int param1);
    int EPTZMove(int command, int param1, int param2, int param3);

    // Digital PTZ of the player's picture.
    void EnableDigitalPTZMode(int on);
    void DigitalPTZTo(int x, int y, int width, int height);
    void DigitalPTZPIPSize(int x, int y, int width, int height);

    // The last picture into a file in `folder`; its base name, empty
    // without a player or on failure.
    std::string Snapshot2(int format, const std::string& caption, int timeFormat, const std::string& folder);

    // Fisheye. The control's view state: read on every connect, written
    // back by SyncViews; the control sets it once, before connecting.
    void SetFisheyeViews(CFisheyeImpl* views) { fisheyeViews = views; }
    void EnableFisheye(int on);
    void SetFisheyeMode(int mode);
    void SetFisheyeModule(int module);
    void SetFisheyeAutoCentre(int on) { fisheyeAutoCentre = on; }
    void SetFisheyeRotationAngle(int view, float x, float y);
    void UseFisheyePanTilt(int on);
    int GetUseFisheyePanTilt() const { return fisheyeUsePanTilt; }
    void SetFisheyeImageWithPercent(int view, float x, float y, int zoom);
    void SetFisheyePTZMoveTo(int view, int pan, int tilt, int zoom);
    // 0 when refused while a worker runs, else 1 (also without a player).
    int SetFisheyeCircle(int centreX, int centreY, int radius, int imageWidth, int imageHeight);
    // The lens model's preset circle (outputs untouched without a player).
    int GetFisheyeDefaultCircle(int& centreX, int& centreY, int& radius, int& imageWidth, int& imageHeight);
    // Outputs untouched without a player.
    void GetFisheyeRotationAngle(int view, double& x, double& y);
    void GetFisheyeImageWithPercent(int view, float& x, float& y, int& zoom);
    void GetFisheyePTZMoveTo(int view, int& pan, int& tilt, int& zoom);
    int IsFisheyeEnabled() const { return fisheyeEnabled; }
    int GetFisheyeMode() const { return fisheyeMode; }
    int GetFisheyeModule() const { return fisheyeModule; }
    // Relative moves of a view; each ends with SyncViews.
    int MoveViewTo(int view, int x, int y);
    int MoveViewByWindowOffset(int view, int dx, int dy);
    // Directions 1 to 8 as the fisheye commands number them; s steps the
    // tilt, t the pan.
    int MoveViewByDirection(int view, int direction, int s, int t);
    // Direction 9 zooms in, 10 out.
    int ZoomView(int view, int direction, int speed);
    // The player's four views read back into the control's view state.
    void SyncViews();

    // The audio-upload player (mode 3), with a lock of its own. The one-call
    // form opens a player for `upload` and starts it; false while uploading.
    bool StartUpload(const MediaSettings& upload);
    // A new upload player (refused while one streams; an idle one is closed).
    void OpenUploadPlayer();
    // Stored, and given to the upload player when there is one.
    void SetUploadConfig(const MediaSettings& upload);
    // 1 streaming; 0 refused while uploading or without a player, or failed
    // (the player is then closed).
    int StartUpload();
    void StopUpload();
    bool IsUploading() const { return audioUploading; }

    MediaSettings& Settings() { return settings; }  // window thread, between connects

    // The record fields one by one: record 0 is what the viewing player
    // connects to, 1 the upload player's; another value changes nothing.
    // Texts longer than their field (255 bytes, 1023 for the path) are cut.
    static constexpr int kMainRecord = 0, kUploadRecord = 1;
    void SetChannel(int record, int channel);
    void SetPlayerMode(int record, int mode);
    void SetStreamId(int record, int streamId);
    void SetHost(int record, const std::string& host);
    void SetUri(const std::string& path);
    void SetUser(int record, const std::string& user);
    void SetPassword(int record, const std::string& password);
    void SetHttpPort(int record, int port);
    void SetRtspPort(int port);
    void SetTimeout(int record, int seconds);
    void SetDeviceId(int record, int deviceId);
    void SetCommandHost(int record, const std::string& host);
    void SetCommandUser(int record, const std::string& user);
    void SetCommandPassword(int record, const std::string& password);
    void SetCommandPort(int record, int port);
    const MediaSettings& UploadSettings() const { return uploadSettings; }

private:
    using Player = pipeline::player::CNVRSDK;
    bool Guarded() const;  // false while a connect or disconnect worker runs
    std::shared_ptr<Player> LivePlayer() const;
    void ReplacePlayer(std::shared_ptr<Player> next);
    template <class Call>
    bool Apply(Call&& call);
    template <class Call>
    bool WithPlayer(Call&& call);
    MediaSettings* Record(int record);
    void ApplyFisheyeSettings(Player& p);
    void SyncViewsLocked(Player& p);

    PlayerNotices& owner;
    MediaSettings settings;
    bool decoderEnabled = true, decodeIOnly = false, mute = false, stretch = true;
    int volumeLeft = 0, volumeRight = 0;
    int renderX = 0, renderY = 0, renderWidth = 0, renderHeight = 0;
    int attemptCount = 0;
    std::atomic<bool> autoReconnect{false}, reconnectAllowed{true};
    std::atomic<int> reconnectInterval{5};

    CFisheyeImpl* fisheyeViews = nullptr;
    std::atomic<int> fisheyeEnabled{0}, fisheyeAutoCentre{0}, fisheyeMode{0}, fisheyeModule{0};
    std::atomic<int> fisheyeUsePanTilt{1};

    mutable std::recursive_mutex playerLock;  // guards the player's life and every guarded call on it
    // Shared so that the calls that take no playerLock (PTZ, pan/tilt use,
    // the last frame) keep the player alive while a Stop on another thread
    // lets it go.
    mutable std::mutex playerRefLock;  // guards the pointer `player` itself
    std::shared_ptr<Player> player;
    mutable std::mutex uploadLock;  // guards uploadPlayer and audioUploading
    std::unique_ptr<Player> uploadPlayer;
    MediaSettings uploadSettings;
    std::atomic<bool> audioUploading{false};
};

}  // namespace viewer
