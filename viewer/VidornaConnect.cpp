// Connect and disconnect: what a connect hands the player, the workers, what a stream's end resets.
#include "viewer/VidornaCtrl.h"

#include "platform/net/Socket.h"
#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;

int32_t CVidornaCtrl::Connect(int32_t asyncConnection) {
    disconnectWorker.Wait();
    FinishWindowReset();  // the ended stream's, before the new one lays anything out
    if (connectWorker.IsRunning()) return 0;
    if (networkStatus == kConnecting) return 0;
    if (asyncConnection == 0) {
        networkStatus = kConnecting;
        std::lock_guard guard(connectLock);
        const int result = ConnectByMediaType(false);
        if (autoReconnect && result != kStreaming) connectWorker.Start([this] { ConnectWorkerRoutine(); });
        return result == kStreaming ? 1 : 0;
    }
    if (asyncConnection == 1) return connectWorker.Start([this] { ConnectWorkerRoutine(); }) ? 1 : 0;
    titleTextOn = false;
    return 0;
}

void CVidornaCtrl::ConnectWorkerRoutine() {
    networkStatus = kConnecting;
    std::lock_guard guard(connectLock);
    ConnectByMediaType(true);
}

bool CVidornaCtrl::ResolveHost(const std::string& host, std::string& resolved) const {
    if (host != "localhost") {
        resolved = host;
        return true;
    }
    resolved = platform::ResolveIPv4Text(host);
    return !resolved.empty() && resolved != "0.0.0.0" && resolved != "255.255.255.255";
}

int CVidornaCtrl::ConnectByMediaType(bool withRetry) {
    gmtOffsetShown = false;
    titleTextOn = true;
    {
        std::lock_guard guard(titleTextLock);
        timePieces.Reset();
    }
    MediaSettings& s = conn->Settings();
    const engine::kinds::ViewerKind& kind = engine::kinds::ViewerKindOf(mediaType);
    const int mode = kind.playerMode;
    if (mode != engine::kinds::kModeNone) {
        if (!ResolveHost(mediaSource, resolvedHost)) return kNoPlayer;
        s.host = resolvedHost;
        s.user = mediaUsername;
        s.password = mediaPassword;
        s.playerMode = playerMode = mode;
        s.httpPort = httpPort;
        s.connectTimeout = static_cast<uint16_t>(connectTimeOut & 0xFFFF);
        s.channel = mediaChannel;
        if (kind.streamId) s.streamId = static_cast<uint8_t>(videoStreamId);
        if (kind.rtspPort) s.rtspPort = rtspPort;
        if (kind.path) s.path = uri;
    }
    if (productName == "CMS") {
        s.deviceId = cmsChannel;
        s.commandHost = cmsSource;
        s.commandUser = cmsUsername;
        s.commandPassword = cmsPassword;
        s.commandPort = cmsHttpPort;
    } else {
        s.deviceId = mediaChannel;
        s.commandHost = resolvedHost;
        s.commandUser = mediaUsername;
        s.commandPassword = mediaPassword;
        s.commandPort = httpPort;
    }
    ChangeLayout([&] { layout.ResetWholePicture(); });
    videoLossShown = videoLost = false;
    digitalPtz.SetZoom({0, 0, 10, 10});
    if (deviceType == 2) {
        quadDeviceMode = 0;
        modified = true;
        SetDeviceType(deviceType);
    }
    conn->EnableDecoder(decoderEnabled);
    conn->SetDecodeIOnly(decodeIOnly);
    conn->SetMute(mute >= 1);
    // The player draws its first pictures before the window thread learns
    // their size and lays them out: they must already be stretched or
    // letterboxed as the page asked, else a stretched picture fills the bands
    // until the next one comes, for good when no other comes.
    conn->SetStretch(layout.stretchToFit);
    const Rect& r = layout.renderRect;
    conn->SetRenderRect(r.left, r.top, r.Width(), r.Height());
    return conn->ConnectLoop(withRetry);
}

void CVidornaCtrl::DisconnectProcedure() {
    conn->StopUpload();
    ResetAlarmState();
    titleEventOn = false;
    pirEventsOn = false;
    EndInteraction();
    if (IsOwnerThread()) {
        LeaveFullScreen();
    } else if (fullScreenOn) {
        // The window belongs to the window thread, which closes it.
        fullScreenOn = 0;
        PostToWindow(message::kFullScreenClosed, 0);
    }
    if (!conn->Stop()) {
        pictureRunning = streamIconOn = false;
        recordStatus = 0;
    }
    // The layout, the motion regions and the mouse modes belong to the
    // window thread; with the player stopped no picture is drawn from them
    // any more, and the window thread resets them before anything it
    // dispatches after this.
    if (!IsOwnerThread()) {
        windowResetPending = true;
        PostToWindow(message::kStreamEnded, 0);
    }
    {
        std::lock_guard guard(titleTextLock);
        timeText.clear();
        zoneText.clear();
    }
    playState = 0;
    pictureDrawn = false;
    emptyPicture = false;
}

void CVidornaCtrl::FinishWindowReset() {
    if (!windowResetPending.exchange(false)) return;
    EndWindowInteraction();
    ResetPictureState();
}

void CVidornaCtrl::FinishDisconnect(int32_t active) {
    noDisconnectInProgress = true;
    // The next auto-reconnecting connect may loop again: without this the
    // loop would stop after its first attempt and leave the control
    // "connecting" for good.
    conn->SetReconnect(autoReconnect, true, autoReconnectInterval);
    PostToWindow(message::kDisconnected, (uint32_t(active) << 16) | IdWord());
}

void CVidornaCtrl::EndMouseDrags() {
    // A camera moved by a held button would go on moving once the stream
    // is gone: the release is handled as if it came now.
    if (leftButtonHeld) MouseUpProcedure(0, 0);
    if (rightButtonHeld) OnRightButtonUp(0, 0);
}

void CVidornaCtrl::Disconnect(int32_t active) {
    if (disconnectWorker.IsRunning() || networkStatus == kDisconnecting) return;
    EndMouseDrags();
    lastDisconnectFlag = active;
    networkStatus = kDisconnecting;
    noDisconnectInProgress = false;
    conn->SetReconnect(autoReconnect, false, autoReconnectInterval);
    {
        std::lock_guard guard(connectLock);
        DisconnectProcedure();
        networkStatus = kIdle;
        if (layout.laidOut) PaintIdle(true);
        FinishDisconnect(active);
    }
    platform::PumpOneMessage();
}

int32_t CVidornaCtrl::AsyncDisconnect(int32_t active) {
    if (disconnectWorker.IsRunning() || networkStatus == kDisconnecting) return 0;
    EndMouseDrags();
    lastDisconnectFlag = active;
    const bool started = disconnectWorker.Start([this, active] {
        networkStatus = kDisconnecting;
        noDisconnectInProgress = false;
        conn->SetReconnect(autoReconnect, false, autoReconnectInterval);
        {
            std::lock_guard guard(connectLock);
            DisconnectProcedure();
            FinishDisconnect(active);
        }
        networkStatus = kIdle;
        // The window thread paints: the title bar and the video area it
        // reads are its own.
        PostToWindow(message::kPaintIdle, 0);
    });
    if (!started) Disconnect(active);
    return 1;
}

void CVidornaCtrl::ResetAlarmState() {
    diActive = pirActive = false;
    for (auto& lost : channelLost) lost = false;
    for (auto& state : diState) state = 0;
    {
        std::lock_guard guard(textRegionLock);
        for (TextRegion& region : textRegions) region = TextRegion{};
        textRegionsUsed = 0;
    }
    recordStatus = 0;
    gmtOffsetShown = titleTextOn = pictureRunning = streamIconOn = false;
    lastTimeSeconds = 0;
    zoomApplied = false;
    if (IsOwnerThread()) ResetPictureState();
}

void CVidornaCtrl::ResetPictureState() {
    motion.ResetAlarmState();
    zoomApplied = false;
    ChangeLayout([&] {
        layout.SetPictureSize(10, 10);
        layout.ResetWholePicture();
    });
}

// Everything a person switched on ends with the stream (window thread or
// the disconnect worker).
void CVidornaCtrl::EndInteraction() {
    conn->UseFisheyePanTilt(1);
    mousePtzOn = false;
    ptz.StopMouseWorker();
    if (IsOwnerThread()) EndWindowInteraction();
}

void CVidornaCtrl::EndWindowInteraction() {
    if (!motion.Locked()) motion.DisableMotionDetection();
    if (digitalMouseOn) DisableMouseDigitalPTZ();
    if (fisheyeAsDigital) DisableMouseFisheyePTZ();
}

}  // namespace viewer
