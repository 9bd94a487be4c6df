// The control's one door to the media pipeline: it keeps everything a
// player needs so that every connect attempt can build a new one, runs the
// connect sequence and the reconnect loop, and forwards later commands to
// the live player under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace viewer {

class CVidornaCtrl;
class CFisheyeImpl;

// Whether this build holds the player (the connection does nothing without).
bool PlayerAvailable();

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
    explicit CPlayerConnection(CVidornaCtrl& owner) : owner(owner) {}
    ~CPlayerConnection();
    CPlayerConnection(const CPlayerConnection&) = delete;
    CPlayerConnection& operator=(const CPlayerConnection&) = delete;

    int ConnectOnce();
    int ConnectLoop(bool withRetry);
    int Stop();
    bool IsOpen() const { return player != nullptr; }
    void SetReconnect(bool autoReconnect, bool reconnectAllowed, int intervalSeconds);
    bool ShowLastFrame(bool redraw);

    void EnableDecoder(bool on);
    void SetDecodeIOnly(bool on);
    void SetMute(bool on);
    void SetStretch(bool on);
    void SetVolume(int left, int right);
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

    // TEMP-LEAD
    void SetFisheyeViews(CFisheyeImpl*) {}
    void EnableFisheye(int on);
    void SetFisheyeMode(int mode);
    void SetFisheyeModule(int module);
    void SetFisheyeAutoCentre(int on) { fisheyeAutoCentre = on; }
    void SetFisheyeRotationAngle(int view, float x, float y);
    void UseFisheyePanTilt(int on);
    int SetFisheyeCircle(int cx, int cy, int r, int w, int h);
    int GetFisheyeDefaultCircle(int& cx, int& cy, int& r, int& w, int& h);
    int MoveViewByWindowOffset(int view, int dx, int dy);
    int PTZMove(int code, int p1, int p2);
    int PTZZoom(int code, int p1, int p2);
    int PTZFocus(int code, int p1, int p2);
    int PTZIris(int code, int p1, int p2);
    int PTZPreset(int code, int p1, int p2);
    int EPTZMove(int code, int p1, int p2, int p3);
    void EnableDigitalPTZMode(int on);
    void DigitalPTZTo(int x, int y, int w, int h);
    void DigitalPTZPIPSize(int x, int y, int w, int h);
    std::string Snapshot2(int format, const std::string& caption, int timeFormat, const std::string& folder);
    int fisheyeEnabled = 0, fisheyeMode = 0, fisheyeModule = 0, fisheyeAutoCentre = 0;

    // The audio-upload player (mode 3), with a lock of its own.
    bool StartUpload(const MediaSettings& upload);
    void StopUpload();
    bool IsUploading() const { return audioUploading; }

    MediaSettings& Settings() { return settings; }  // window thread, between connects

private:
    bool Guarded() const;  // false while a connect or disconnect worker runs

    CVidornaCtrl& owner;
    MediaSettings settings;
    bool decoderEnabled = true, decodeIOnly = false, mute = false, stretch = true;
    int volumeLeft = 0, volumeRight = 0;
    int renderX = 0, renderY = 0, renderWidth = 0, renderHeight = 0;
    int attemptCount = 0;
    std::atomic<bool> autoReconnect{false}, reconnectAllowed{true};
    std::atomic<int> reconnectInterval{5};

    mutable std::recursive_mutex playerLock;  // guards player and every call on it
    void* player = nullptr;
    mutable std::mutex uploadLock;  // guards uploadPlayer and audioUploading
    void* uploadPlayer = nullptr;
    std::atomic<bool> audioUploading{false};
};

}  // namespace viewer
