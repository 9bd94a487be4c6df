// The viewer control: one object per camera view that a host drives by name
// through its dispatch table. It owns its window (events fire on the
// window's thread), lays out the video area, draws the title bar and the
// text regions, and turns the player's notices into posted messages and
// events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/kinds/SourceKinds.h"
#include "platform/window/Window.h"
#include "platform/com/Com.h"
#include "platform/com/Control.h"
#include "platform/com/Dispatch.h"
#include "viewer/ControlEvents.h"
#include "viewer/ControlWindow.h"
#include "platform/thread/WorkerThread.h"
#include "viewer/PlayerConnection.h"
#include "viewer/PlayerNotices.h"
#include "viewer/Overlays.h"
#include "viewer/VideoLayout.h"
#include "viewer/VidornaIds.h"
#include "viewer/interaction/CtrlVideoWindow.h"
#include "viewer/interaction/DigitalPtz.h"
#include "viewer/interaction/FisheyeImpl.h"
#include "viewer/interaction/MotionRegions.h"
#include "viewer/interaction/PtzControl.h"
#include "viewer/interaction/ROISet.h"
#include "viewer/interaction/SnapshotPaths.h"

namespace viewer {

using platform::com::DISPID;
using platform::com::Guid;
using platform::com::HRESULT;
using platform::com::Variant;


enum NetworkStatus : int32_t { kIdle = 0, kConnectFailed = 1, kConnected = 2, kConnecting = 3, kDisconnecting = 4 };

// The connection point, object safety and the host's view of the control
// are the control base's; the control adds its window's interface.
class CVidornaCtrl final : public platform::com::ControlBase, public PlayerNotices {
public:
    // A new control with one reference, its window created on the calling
    // thread (which then serves its messages).
    static CVidornaCtrl* Create();

    // What the control base hands out, and the control's window interface.
    HRESULT QueryInterface(const Guid& iid, void** object) override;
    // IDispatch
    HRESULT GetIDOfName(std::string_view name, DISPID* id) override;
    HRESULT Invoke(DISPID id, uint32_t kind, std::span<const Variant> arguments, Variant* result) override;

    platform::Window& GetWindow() { return *window; }

protected:
    bool MethodReturnsNothing(DISPID id) const override;

public:
    const VideoLayout& Layout() const { return layout; }
    bool IsModified() const { return modified; }

    // PlayerNotices: from the connection and the player, on any thread; they
    // store plain state and post to the window, the events follow there.
    void ConnectResult(bool success, int attemptCount, bool serverPlayback = false) override;
    void DigitalInputChanged(int input1, int input2) override;
    void VideoLost(uint32_t lostBits) override;
    void VideoRecovered(uint32_t presentBits) override;
    void RawFrame(int type, const uint8_t* header, int length) override;
    void TimeCode(int64_t seconds, int milliseconds, int zoneMinutes, int daylightMinutes) override;
    void NetworkLost() override;
    void ResolutionChanged(int code, int width, int height) override;
    void FisheyeResolutionChanged(int width, int height) override { fisheyeWidth = width; fisheyeHeight = height; }
    void Motion(uint32_t regionBits, int pir) override;
    // Draws the overlays over the picture just drawn (the decode thread).
    void DrawOverlays(cairo_t* cr) override;
    bool WorkerRuns() const override { return ConnectWorkerRuns() || DisconnectWorkerRuns(); }
    void SetNoDisconnectInProgress(bool value) override { noDisconnectInProgress = value; }
    bool ConnectWorkerRuns() const { return connectWorker.IsRunning(); }
    bool DisconnectWorkerRuns() const { return disconnectWorker.IsRunning(); }
    const MediaSettings& ConnectionSettings() const { return conn->Settings(); }

    // ---- the dispatch interface's members ----
    int32_t GetID() const { return id; }
    void SetID(int32_t value);
    std::string GetMediaSource() const { return mediaSource; }
    std::string GetMediaUsername() const { return mediaUsername; }
    std::string GetMediaPassword() const { return {}; }
    int32_t GetHttpPort() const { return httpPort; }
    void SetHttpPort(int32_t value);
    int32_t GetResolution() const { return resolution; }
    void IgnoreLong(int32_t);
    int32_t GetVolume() const { return volume; }
    void SetVolume(int32_t value);
    int32_t GetStretchToFit() const { return layout.stretchToFit ? 1 : 0; }
    void SetStretchToFit(int32_t value);
    int32_t GetAutoReconnect() const { return autoReconnect ? 1 : 0; }
    void SetAutoReconnect(int32_t value);
    int32_t GetMute() const { return mute; }
    void SetMute(int32_t value);
    int32_t GetMediaChannel() const { return mediaChannel; }
    void SetMediaChannel(int32_t value);
    int32_t GetMediaType() const { return mediaType; }
    void SetMediaType(int32_t value);
    uint32_t GetVideoStreamID() const { return videoStreamId; }
    void SetVideoStreamID(uint32_t value);
    uint32_t GetRTPVideoTrackNumber() const { return rtpVideoTrack; }
    void SetRTPVideoTrackNumber(uint32_t value);
    uint32_t GetRTPAudioTrackNumber() const { return rtpAudioTrack; }
    void SetRTPAudioTrackNumber(uint32_t value);
    std::string GetURI() const { return uri; }
    int32_t GetRTSPPort() const { return rtspPort; }
    void SetRTSPPort(int32_t value);
    std::string GetTitleBarText() const;
    void SetTitleBarText(std::string value);
    std::string GetVersion() const { return "1.0.0.57: 15, May."; }
    void IgnoreText(std::string);
    int32_t GetNetworkStatus() const { return networkStatus; }
    int32_t GetAutoReconnectInterval() const { return autoReconnectInterval; }
    void SetAutoReconnectInterval(int32_t value);
    int32_t GetRecordStatus() const { return recordStatus; }
    void SetRecordStatus(int32_t value);
    std::string GetSessionKey() const { return sessionKey; }
    int32_t GetAudioTokenStatus() const { return conn->IsUploading() ? 1 : 0; }
    int32_t GetVolumeNow();
    bool GetEnableBorder() const { return borderOn; }
    void SetEnableBorder(int32_t value);
    std::string GetCameraName() const { return cameraName; }
    void SetCameraName(std::string value);
    int32_t GetDeviceType() const { return deviceType; }
    void SetDeviceType(int32_t value);
    int32_t GetQuadDeviceMode() const { return quadDeviceMode; }
    void SetQuadDeviceMode(int32_t value);
    int32_t GetConnectTimeOut() const { return connectTimeOut; }
    void SetConnectTimeOut(int32_t value);
    std::string GetProductName() const { return productName; }
    void SetProductName(std::string value);
    int32_t GetSourceID() const { return sourceId; }
    void SetSourceID(int32_t value);
    std::string GetSourceName() const { return sourceName; }
    void SetSourceName(std::string value);
    int32_t GetSourceDeviceID() const { return sourceDeviceId; }
    void SetSourceDeviceID(int32_t value);
    int32_t GetVideoWidth() const;
    int32_t GetVideoHeight() const;

    // Texts bound for requests: refused (E_INVALIDARG, nothing stored) when
    // they hold CR, LF or NUL.
    HRESULT SetMediaSource(const std::string& value);
    HRESULT SetMediaUsername(const std::string& value);
    HRESULT SetMediaPassword(const std::string& value);
    HRESULT SetURI(const std::string& value);
    HRESULT SetSessionKey(const std::string& value);
    HRESULT SetCMSConfig(int32_t channel, const std::string& source, const std::string& user,
                         const std::string& password, int32_t port);

    int32_t Connect(int32_t asyncConnection);
    void Disconnect(int32_t active);
    int32_t AsyncDisconnect(int32_t active);
    int32_t EnableDecoder(int32_t enable);
    void SetDecodeI(int16_t decodeIOnly);
    void SetCodecFmt(uint32_t format);
    void SetCodecOption(uint32_t option);
    void DisplayTitleBar(int32_t display);
    void DisplayTimeCode(int32_t display);
    void ShowLocalTime(int32_t enable);
    void EnableDaylightSaving(int32_t enable);
    HRESULT SetTextOutToRegion(std::span<const Variant> arguments);
    int32_t GetFullScreenStatus() const { return fullScreenOn ? 1 : 0; }
    void EnableFullScreen(int32_t useSecondMonitor);
    // Where the player draws: the full-screen window while it is shown.
    platform::Window& RenderWindow() override { return videoWindow ? *videoWindow->Window() : *window; }
    platform::Window* FullScreenWindow() { return videoWindow ? videoWindow->Window() : nullptr; }
    void SetControlActive(int32_t active);
    int32_t EnableDigitalInput();
    void DisableDigitalInput();
    int32_t EnableTitleEvent();
    void DisableTitleEvent();
    void EnableTimeCodeEvent(int32_t enable);
    void EnablePIRMotionDetection();
    void DisablePIRMotionDetection();
    void Pause();
    void Play();
    void SendPauseCmd();
    void SetCurrentTime(uint32_t seconds, int32_t milliseconds);
    void SyncCurrentTime(uint32_t seconds, int32_t milliseconds);
    void SetPlayMode(bool forward, float rate);
    void StepPrevious();
    void StepNext();
    HRESULT SetDigitalOutput(std::span<const Variant> arguments, Variant* result);
    bool StartAudioTransfer();
    void StopAudioTransfer();

    // Motion regions (DeviceType's region count, setup, events).
    int32_t StartMDSetup();
    void StopMDSetup();
    int32_t EnableMotionDetection();
    void DisableMotionDetection();
    uint32_t EnableMotionSetting(uint32_t enable);
    void SetMotionSetting(int32_t number, int32_t startX, int32_t startY, int32_t endX, int32_t endY,
                          int32_t sensitivity, int32_t time, int32_t enable);
    void SetMotionRegionEnable(int32_t number, uint32_t enable);
    void GetMotionSetting();
    // Snapshots.
    void SnapShot(int32_t format, const std::string& folder, const std::string& osdText, int32_t osdDateTime,
                  int32_t all);
    void SnapshotWithTitleBar(uint32_t enable) { snapshotWithTitleBar = enable != 0; }
    // Camera PTZ.
    void PTZMove(const std::string& command, int32_t speed, int32_t param2);
    void PTZZoom(const std::string& command, int32_t speed, int32_t param2);
    void PTZFocus(const std::string& command, int32_t, int32_t);
    void PTZIris(const std::string& command, int32_t, int32_t);
    bool PTZPreset(const std::string& command, int32_t presetIndex, int32_t);
    void SetPTZSpeed(int32_t pan, int32_t tilt, int32_t zoom);
    void SetPTZActive(int32_t active) { ptzKeysOn = active != 0; }
    int32_t EnableMousePTZ();
    void DisableMousePTZ() { mousePtzOn = false; }
    int32_t EnableAbsPosition();
    void DisableAbsPosition() { absPositionOn = false; }
    // Digital PTZ.
    void EnableMouseDigitalPTZ();
    void DisableMouseDigitalPTZ();
    int32_t DigitalPTZMove(const std::string& command, int32_t param1, int32_t param2);
    int32_t DigitalPTZZoom(const std::string& command, int32_t param1, int32_t param2);
    int32_t DigitalZoom(int32_t x, int32_t y, int32_t width, int32_t height);
    void SetPIPSetting(int32_t enable, int32_t showOriginImage);
    // Fisheye.
    int32_t GetFisheyeMode() const { return fisheye.GetMode(); }
    void SetFisheyeMode(int32_t mode);
    int32_t GetFisheyeModule() const { return fisheye.GetModule(); }
    void SetFisheyeModule(int32_t module);
    int32_t GetEnableFisheye() const { return fisheye.IsEnabled() ? 1 : 0; }
    void SetEnableFisheye(int32_t enable);
    void SetFisheyeRotationAngle(int32_t view, float x, float y);
    std::string GetFisheyeRotationAngle(int32_t view, int32_t json);
    int32_t FisheyeMove(const std::string& command, int32_t param1, int32_t param2);
    int32_t FisheyeZoom(const std::string& command, int32_t param1, int32_t param2);
    void SetFisheyeFocus(int32_t view, int32_t enable);
    void ClearFisheyeAllFocus();
    void EnableMouseFisheyePTZ();
    void DisableMouseFisheyePTZ();
    std::string GetFisheyeSetting(int32_t json) { return fisheye.SettingsText(json != 0); }
    int32_t SetFisheyeSetting(const std::string& text);
    int32_t SetFisheyeXML(const std::string& text);
    std::string GetFisheyeJSON() { return fisheye.DefaultPositionsJson(); }
    int32_t SetFisheyeCircle(int32_t cx, int32_t cy, int32_t radius, int32_t width, int32_t height);
    std::string GetFisheyeCircleJSON();
    void EnableFisheyeCircle();
    void DisableFisheyeCircle();
    int32_t ClearFisheyeCircle();
    int32_t ResetFisheyeCircle(int32_t cx, int32_t cy, int32_t radius, int32_t width, int32_t height);
    // Regions of interest.
    int32_t GetROIStyle() const { return static_cast<int32_t>(roiSet.GetStyle()); }
    void SetROIStyle(int32_t style);
    int32_t SetROIXML(const std::string& text);
    std::string GetROIXML() const { return roiSet.GetROIXML(); }
    int32_t EnableROIDisplay(int32_t type);
    int32_t DisableROIDisplay(int32_t type);
    int32_t EnableROIEditMode(int32_t type);
    int32_t DisableROIEditMode(int32_t type);
    int32_t EnableROIAddMode(int32_t type);
    int32_t DisableROIAddMode(int32_t type);
    int32_t AddROI(int32_t type);
    int32_t RemoveROI(int32_t type, int32_t index);
    int32_t ClearAllROI(int32_t type);
    int32_t ROIBringForward(int32_t type, int32_t index);
    int32_t ROISendBackward(int32_t type, int32_t index);
    int32_t SetROIAttribute(int32_t type, int32_t index, const std::string& name, const std::string& value);
    std::string GetROIAttribute(int32_t type, int32_t index, const std::string& name) const;
    int32_t SetROIEvent(const std::string& text);

    // The components, for hosts and tests that look inside.
    CROISet& Regions() { return roiSet; }
    CMotionRegions& MotionRegions() { return motion; }
    CFisheyeImpl& Fisheye() { return fisheye; }
    CDigitalPtzImpl& DigitalPtz() { return digitalPtz; }
    CPtzControl& Ptz() { return ptz; }
    // The cursor slot the pointer shows (36 the arrow, 0-35 directions, 37-39
    // sizes, 40-47 the editor's), as the last mouse move chose it.
    int ShownCursor() const { return shownCursor; }
    // The snapshot icon in the title bar.
    bool SnapshotIconShown() const { return snapshotIconOn; }
    bool MousePtzOn() const { return mousePtzOn; }
    bool DigitalMouseOn() const { return digitalMouseOn; }
    bool PipFrameShown() const { return pipFrameShown; }

    // State a host or the overlays read.
    const std::array<TextRegion, kTextRegionCount>& TextRegions() const { return textRegions; }
    std::string TitleLine() const;
    bool PtzDiagnosticsShown() const { return ptzDiagnosticsShown; }
    bool TextDiagnosticsShown() const { return textDiagnosticsShown; }
    // The diagnostics overlays' lines as they would be drawn now.
    std::vector<std::string> DiagnosticsLines();
    std::string TimeText() const;

private:
    CVidornaCtrl();
    ~CVidornaCtrl() override;

    class WindowSite;
    class PictureCounter;
    class Hooks;

    intptr_t Procedure(platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnSize(int width, int height);
    void Fire(DISPID event, std::initializer_list<Variant> arguments);
    void PostToWindow(uint32_t message, uint32_t word);
    uint32_t IdWord() const { return static_cast<uint16_t>(id); }
    void LayVideoArea();
    void OnMouseButton(uint32_t message, uintptr_t flags, platform::Point point);
    // The interaction's share of the window procedure; true when it took the message.
    bool InteractionMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);
    void OnLeftButtonDown(uintptr_t flags, int x, int y);
    void MouseUpProcedure(int x, int y);
    // Ends a held button's drag before a disconnect.
    void EndMouseDrags();
    void OnMouseMove(uintptr_t flags, int x, int y);
    void OnRightButtonUp(int x, int y);
    void OnWheel(int delta, int x, int y);
    void OnMouseLeave();
    bool OnKey(int keyCode, bool down);
    void ChooseCursor();
    bool RegionsTakeMouse() const;
    // The region editor's share of a mouse message; true when it took it.
    bool RegionsTook(uint32_t message, uintptr_t wParam, intptr_t lParam);
    bool MotionRegionPress(int x, int y);
    // Where channel n's motion region lies for the server kind: false when
    // the mode shows no region of it.
    bool QuadShift(int n, int& dx, int& dy) const;
    void FisheyePress(uintptr_t flags, int x, int y);
    void CameraPress(int x, int y);
    void DigitalPress(int x, int y);
    void SwitchFisheyeDigital(bool digital);
    void FireFisheyeToDigitalViews(int isDigital);
    // Applies a digital zoom rectangle (picture pixels) to the player.
    void ApplyDigitalZoom(int x, int y, int width, int height, int on);
    // Geometry handed to the components after every layout.
    void UpdateInteractionLayout();
    // What one overlay drawing reads, copied under the locks that guard it
    // so that the drawing itself holds none (it runs inside the player's
    // drawing call). Kept from picture to picture: the copies reuse its
    // strings, so a steady stream allocates nothing for them.
    struct OverlayCopy {
        VideoLayout layout;
        std::array<TextRegion, kTextRegionCount> regions;
        TimePieces time;
        TitleBarLook title;
        TitleBarCache titleBar;
        std::vector<std::string> diagnostics;
    };
    void DrawInteraction(cairo_t* cr, const VideoLayout& laid, bool& regionsDrawn);
    void DrawRegionTexts(cairo_t* cr, OverlayCopy& copy);
    void FillDiagnosticsLines(std::vector<std::string>& lines);
    void RedrawLastFrame();
    int32_t Redrawn(int32_t result);
    int32_t RegionSwitch(int (CROISet::*change)(int, bool), int32_t type, bool on);
    void EndInteraction();
    // The share of it that the layout and the drawing read (window thread).
    void EndWindowInteraction();
    // The picture size, whole picture and motion state a lost stream leaves (window thread).
    void ResetPictureState();
    // Runs the window thread's share of an asynchronous disconnect once.
    void FinishWindowReset();
    void OnTimer(uintptr_t timerId);
    void OnNetworkLossMessage();
    void LayFullScreen(bool apply);
    void LeaveFullScreen();
    // Hands the player the window it draws into now (before another is destroyed).
    void RetargetPlayer();
    int ConnectByMediaType(bool withRetry);
    void ConnectWorkerRoutine();
    void DisconnectProcedure();
    void FinishDisconnect(int32_t active);
    bool ResolveHost(const std::string& host, std::string& resolved) const;
    // Paints the title bar (and the idle video area when asked) on the window thread.
    void PaintIdle(bool fillVideoArea);
    TitleBarCache idleTitleBar;  // PaintIdle's, used under the window's surface lock
    // The title bar's look now; `look` keeps its line's storage between calls.
    void FillTitleLook(TitleBarLook& look);
    bool TitleShowsAlarm() const;
    void ResetAlarmState();
    // Playback commands reach a server's playback only, and only with the
    // management-server product named exactly.
    bool ServerPlayback() const {
        return engine::kinds::ViewerKindOf(mediaType).playbackMethods &&
               engine::kinds::PlayerModeOf(playerMode).playback;
    }
    bool IsOwnerThread() const { return window->IsOwnerThread(); }
    bool IsQuadServer() const { return deviceType == 1 || deviceType == 2; }
    int DecidingBit(uint32_t bits, bool* ignore) const;

    std::unique_ptr<WindowSite> windowSite;
    std::shared_ptr<PictureCounter> pictureCounter;
    std::unique_ptr<platform::Window> window;
    std::unique_ptr<CCtrlVideoWindow> videoWindow;
    std::atomic<int> fullScreenOn{0};
    bool modified = false;

    // Properties and switches, written on the window thread.
    int32_t id = 0;
    std::string mediaSource, mediaUsername, mediaPassword, uri, sessionKey, productName;
    std::string cameraName, sourceName;
    int32_t httpPort = 80, volume = 0, mute = 1, mediaChannel = 0, mediaType = 0, rtspPort = 7070;
    uint32_t videoStreamId = 0, rtpVideoTrack = 0, rtpAudioTrack = 0;
    std::atomic<bool> autoReconnect{false};  // the connect worker reads it
    int32_t autoReconnectInterval = 5, connectTimeOut = 5;
    bool borderOn = false;
    int borderWidth = 2;
    uint32_t borderColour = 0xFF0000;
    int32_t deviceType = 0, quadDeviceMode = 1, sourceId = 0, sourceDeviceId = 0;
    int32_t cmsChannel = 0, cmsHttpPort = 0;
    std::string cmsSource, cmsUsername, cmsPassword;
    bool decoderEnabled = true, decodeIOnly = false;
    std::atomic<bool> timeShown{true}, showLocalTime{true}, daylightSaving{true};
    std::atomic<bool> controlSelected{false}, titleEventOn{false}, timeCodeEventsOn{false};
    std::atomic<bool> diSwitch{true}, pirEventsOn{false};
    int32_t lastDisconnectFlag = 1;
    std::atomic<bool> ptzDiagnosticsShown{false}, textDiagnosticsShown{false};
    std::array<int, 4> lastDigitalZoom{-1, -1, -1, -1};
    std::array<std::atomic<int>, 3> textDiagnostics{};  // area width, height, font size; -1 until drawn
    int ptzSpeedPan = 3, ptzSpeedTilt = 3, ptzSpeedZoom = 3;
    int mouseSpeedPan = 1, mouseSpeedTilt = 1, mouseSpeedMove = 1;
    std::atomic<int> fisheyeWidth{0}, fisheyeHeight{0};

    // State the player's threads write and the window thread reads.
    std::atomic<int32_t> networkStatus{kIdle};
    std::atomic<int32_t> resolution{-1};
    std::atomic<int32_t> recordStatus{0};
    std::atomic<int32_t> playState{0};
    std::atomic<bool> pictureRunning{false}, streamIconOn{false}, pictureDrawn{false}, emptyPicture{false};
    std::atomic<bool> videoLost{false}, videoLossShown{false}, diActive{false}, pirActive{false};
    std::atomic<bool> titleTextOn{false}, gmtOffsetShown{false};
    std::array<std::atomic<bool>, 4> channelLost{};
    std::array<std::atomic<int>, 4> diState{};
    std::atomic<uint32_t> lastTimeSeconds{0};
    std::atomic<int32_t> lastTimeMilliseconds{0};

    std::unique_ptr<CPlayerConnection> conn;
    platform::CWorkerThread connectWorker, disconnectWorker;
    std::recursive_mutex connectLock;  // held for the whole of every connect and disconnect
    std::atomic<bool> noDisconnectInProgress{true};
    std::atomic<bool> windowResetPending{false};  // the disconnect worker left the window's share
    int32_t playerMode = 0;
    std::string resolvedHost;

    // Written on the window thread only (the connect's whole-picture reset
    // aside), under layoutLock; the drawing thread copies it under the lock.
    VideoLayout layout;
    mutable std::mutex layoutLock;
    template <class F>
    void ChangeLayout(F change) {
        std::lock_guard guard(layoutLock);
        change();
    }
    std::mutex pendingZoomLock;  // guards pendingZoom
    std::array<int, 5> pendingZoom{};  // x, y, width, height, on: the newest from a worker

    mutable std::mutex titleTextLock;  // guards titleBarText, timePieces, timeText, zoneText
    std::string titleBarText;
    TimePieces timePieces;
    std::string timeText, zoneText;
    mutable std::mutex titleLineLock;  // guards titleLine
    std::string titleLine;
    mutable std::mutex textRegionLock;  // guards textRegions, textRegionsUsed
    std::array<TextRegion, kTextRegionCount> textRegions;
    // Written under textRegionLock; a disconnect clears it on its worker
    // while the drawing thread tests it.
    std::atomic<uint32_t> textRegionsUsed{0};
    OverlayCopy overlayCopy;  // the drawing thread's (one player draws at a time)

    // Interaction: switches and drag state (window thread unless said).
    std::atomic<bool> ptzKeysOn{false}, mousePtzOn{false}, absPositionOn{false}, digitalMouseOn{false};
    std::atomic<bool> fisheyeAsDigital{false}, pipSettingOn{false}, pipFrameShown{false}, zoomApplied{false};
    std::atomic<bool> snapshotIconOn{false}, snapshotWithTitleBar{false}, pipPlayerShown{true};
    std::atomic<bool> dragging{false}, leftButtonHeld{false}, rightButtonHeld{false}, mouseTracking{false};
    std::atomic<int> dragStartX{0}, dragStartY{0}, dragX{0}, dragY{0};
    int dragKind = 0;          // 3 moving, 5 resizing a motion region or the picture-in-picture
    int dragRegion = 0;        // the motion region being dragged
    int circleHandle = -1;     // the circle editor's grabbed handle (-1 none, 4 the centre)
    int cursorIndex = -1, shownCursor = 36;
    std::atomic<uint64_t> snapshotTick{0};  // the drawing thread reads it
    SnapshotState snapshotState;

    std::unique_ptr<Hooks> hooks;
    std::unique_ptr<PtzSender> ptzSender;
    std::unique_ptr<FisheyeConnection> fisheyeConn;
    CROISet roiSet;
    DigitalPtzLayout digitalLayout;
    CDigitalPtzImpl digitalPtz;
    CPtzControl ptz;
    CFisheyeImpl fisheye;
    MotionLayout motionLayout;
    CMotionRegions motion{motionLayout};
};

}  // namespace viewer
