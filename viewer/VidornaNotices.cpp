// The player's notices: plain state stored on the player's threads, posted to become events.
#include "viewer/VidornaCtrl.h"

#include <cstdio>

#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;

// Turns notices from the player into control state and window messages, so that page events are
// raised later on the window's side and not on the player's threads. Most handlers first check
// networkStatus or the shape of the data, then store plain fields, then post a message carrying
// the control's id word. Loss and recovery notices share DecidingBit, which picks the channel this
// control shows. Text built from the time code is guarded by titleTextLock.
void CVidornaCtrl::PostToWindow(uint32_t message, uint32_t word) { window->Post(message, word, 0); }

// A success on the first attempt posts kConnectResult with bit 16 set, so an id word of 5 becomes
// 0x10005; a success on a later attempt posts kConnectionRecovery instead. Server playback starts
// in playState 3, the value Pause also sets, and live viewing in 2.
void CVidornaCtrl::ConnectResult(bool success, int attemptCount, bool serverPlayback) {
    if (success) {
        networkStatus = kConnected;
        playState = serverPlayback ? 3 : 2;
        if (!pictureRunning) pictureRunning = streamIconOn = true;
        if (attemptCount <= 1)
            PostToWindow(message::kConnectResult, IdWord() | 0x10000);
        else
            PostToWindow(message::kConnectionRecovery, IdWord());
        return;
    }
    // Just the first failure is reported. Later attempts fail silently, so a page is not flooded
    // while the player keeps retrying.
    if (attemptCount == 1) PostToWindow(message::kConnectResult, IdWord());
    networkStatus = autoReconnect ? kConnecting : kConnectFailed;
}

void CVidornaCtrl::DigitalInputChanged(int input1, int input2) {
    if (networkStatus == kDisconnecting) return;
    diState[0] = input1;
    diState[1] = input2;
    diState[2] = diState[3] = 0;
    // Any non-zero input counts as active, and the posted word packs the two as bits: inputs 0 and
    // 5 post 2, inputs 1 and 1 post 3.
    const bool any = input1 != 0 || input2 != 0;
    diActive = any;
    // Pages see every change, whatever the digital-input switch says.
    PostToWindow(message::kDigitalInput, uint32_t(input1 != 0) + 2 * uint32_t(input2 != 0));
}

// The bit of a loss or recovery notice that concerns this control's channel;
// -1 when the notice is ignored.
int CVidornaCtrl::DecidingBit(uint32_t bits, bool* ignore) const {
    *ignore = false;
    // On a quad server in mode 1 the channel picks the bit, unless the device type is 1, which
    // looks at bit 0. With channel 3 and bits 0x04, bit 2 is read and the result is 1. Callers
    // must test ignore before the result, since an ignored notice also returns 0.
    if (IsQuadServer() && quadDeviceMode == 1) {
        if (deviceType == 1) return bits & 1;
        int bit = 0;
        switch (mediaChannel) {
            case 0: case 1: bit = 0; break;
            case 2: bit = 1; break;
            case 3: bit = 2; break;
            case 4: bit = 3; break;
            default: *ignore = true; return 0;
        }
        return (bits >> bit) & 1;
    }
    if (IsQuadServer()) {
        *ignore = true;
        return 0;
    }
    return bits & 1;
}

void CVidornaCtrl::VideoLost(uint32_t lostBits) {
    if (networkStatus == kDisconnecting) return;
    // In quad mode 0 the control shows four channels, so losses are marked per channel and a
    // notice without any of the low four bits posts nothing.
    if (IsQuadServer() && quadDeviceMode == 0) {
        for (int i = 0; i < 4; ++i)
            if (lostBits & (1u << i)) channelLost[i] = true;
        videoLost = true;
        if ((lostBits & 0x0F) == 0) return;
    } else {
        bool ignore = false;
        const int bit = DecidingBit(lostBits, &ignore);
        if (ignore) return;
        if (!(IsQuadServer() && deviceType == 2)) videoLost = bit != 0;
        // A clear bit has already updated videoLost above, but it is not a loss to report.
        if (!bit) return;
    }
    videoLossShown = true;
    PostToWindow(message::kVideoLoss, IdWord());
}

void CVidornaCtrl::VideoRecovered(uint32_t presentBits) {
    if (networkStatus == kDisconnecting) return;
    if (IsQuadServer() && quadDeviceMode == 0) {
        for (int i = 0; i < 4; ++i)
            if (presentBits & (1u << i)) channelLost[i] = false;
        if ((presentBits & 0x0F) == 0) return;
        videoLossShown = false;
        PostToWindow(message::kVideoRecovery, IdWord());
        // One notice must name all four channels to clear videoLost. With 0x07 three channelLost
        // flags are cleared and a recovery is posted, yet videoLost stays set.
        if ((presentBits & 0x0F) == 0x0F) videoLost = false;
        return;
    }
    bool ignore = false;
    const int bit = DecidingBit(presentBits, &ignore);
    if (ignore || !bit) return;
    videoLossShown = false;
    videoLost = false;
    PostToWindow(message::kVideoRecovery, IdWord());
}

// Byte 24 is read, hence the minimum length of 25. The empty-picture flag needs a header of
// exactly 44 bytes whose last byte has bit 1 clear; every other accepted length resets it to
// false.
void CVidornaCtrl::RawFrame(int type, const uint8_t* header, int length) {
    if (type != 1 && type != 4 && type != 5) return;
    if (!header || length < 25) return;
    resolution = header[24];
    emptyPicture = length == 44 && (header[43] & 0x02) == 0;
}

void CVidornaCtrl::TimeCode(int64_t seconds, int milliseconds, int zoneMinutes, int /*daylightMinutes*/) {
    if (seconds == 0 || networkStatus != kConnected) return;
    // A picture that is not running still accepts time codes in playState 3, so the shown time can
    // follow while playback is paused.
    if (!pictureRunning && playState != 3) return;
    {
        std::lock_guard guard(titleTextLock);
        if (engine::kinds::ViewerKindOf(mediaType).serverPlayback) {
            // The sign is kept apart and the rest is worked out on the absolute value: -330
            // minutes gives "-", "05" and "30".
            const int absolute = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
            timePieces.zoneSign = zoneMinutes >= 0 ? "+" : "-";
            char text[8];
            std::snprintf(text, sizeof text, "%02d", (absolute / 60) % 24);
            timePieces.zoneHours = text;
            std::snprintf(text, sizeof text, "%02d", absolute % 60);
            timePieces.zoneMinutes = text;
            gmtOffsetShown = true;
            zoneText = timePieces.ZoneText();
        }
        if (showLocalTime) timePieces.Rebuild(seconds, daylightSaving);
        timeText = timePieces.TimeText();
    }
    lastTimeSeconds = static_cast<uint32_t>(seconds);
    lastTimeMilliseconds = milliseconds;
    // The product is formed in 64 bits because seconds is an int64_t: 10 seconds and 250
    // milliseconds become 10250.
    roiSet.SetCurrentTime(seconds * 1000 + milliseconds);
    if (timeCodeEventsOn) PostToWindow(message::kTimeCode, IdWord());
}

// Only the event is posted; networkStatus is left as it is. A loss during a wanted disconnect is
// dropped.
void CVidornaCtrl::NetworkLost() {
    if (networkStatus == kDisconnecting) return;
    PostToWindow(message::kNetworkLoss, IdWord());
}

// A size that is not positive is refused before the code is stored, so resolution and the posted
// size come from the same accepted notice.
void CVidornaCtrl::ResolutionChanged(int code, int width, int height) {
    if (width <= 0 || height <= 0) return;
    resolution = code;
    // Laid out on the window thread: the layout is the window's, and the
    // overlays read it while drawing.
    window->Post(message::kPictureSize, static_cast<uintptr_t>(width), height);
}

}  // namespace viewer
