// The dispatch interface's properties and plain methods: settings, switches, commands, snapshots.
#include "viewer/VidornaCtrl.h"

#include <algorithm>

#include "viewer/ControlHelpers.h"
#include "viewer/ControlHooks.h"

namespace viewer {

using namespace platform::com;

// ---- properties ----

void CVidornaCtrl::SetID(int32_t value) { id = value; modified = true; }
void CVidornaCtrl::SetHttpPort(int32_t value) { httpPort = value; modified = true; }
// Accepts a property for compatibility of the interface: the value is dropped, yet the control
// still counts as modified.
void CVidornaCtrl::IgnoreLong(int32_t) { modified = true; }
void CVidornaCtrl::IgnoreText(std::string) { modified = true; }

// The value is stored and passed on without a range check. Raising the volume again does not clear
// a mute recorded by an earlier value of 0 or less.
void CVidornaCtrl::SetVolume(int32_t value) {
    volume = value;
    // Mute is only recorded here: it must be set itself to reach the player.
    if (value <= 0) mute = 1;
    modified = true;
    conn->SetVolume(value, value);
}

// The switch is stored even before the window is laid out, so the first layout can use it. After
// that the player is told first, then the picture is placed anew, and only then are the
// interaction areas and the idle picture brought up to date, since both follow the new placement.
void CVidornaCtrl::SetStretchToFit(int32_t value) {
    ChangeLayout([&] { layout.stretchToFit = value != 0; });
    modified = true;
    if (!layout.laidOut) return;
    conn->SetStretch(layout.stretchToFit);
    ChangeLayout([&] { layout.PlacePicture(); });
    UpdateInteractionLayout();
    PaintIdle(true);
}

// Only values above 0 switch reconnecting on, so -1 switches it off. The player receives the
// switch together with the current interval, as SetAutoReconnectInterval does the other way round.
void CVidornaCtrl::SetAutoReconnect(int32_t value) {
    autoReconnect = value > 0;
    modified = true;
    conn->SetReconnect(autoReconnect, noDisconnectInProgress, autoReconnectInterval);
}

// The raw value is kept for reading back, while the player gets a plain on or off and only while
// the connection is open.
void CVidornaCtrl::SetMute(int32_t value) {
    mute = value;
    modified = true;
    if (conn->IsOpen()) conn->SetMute(value > 0);
}
void CVidornaCtrl::SetMediaChannel(int32_t value) { mediaChannel = value; modified = true; }
void CVidornaCtrl::SetMediaType(int32_t value) { mediaType = value; modified = true; }

// Pages count streams from 1 and the control from 0: 1 is stored as 0 and 64 as 63. Values outside
// 1 to 64, such as 0 or 65, fall back to the first stream.
void CVidornaCtrl::SetVideoStreamID(uint32_t value) {
    videoStreamId = (value >= 1 && value <= 64) ? value - 1 : 0;
    modified = true;
}

void CVidornaCtrl::SetRTPVideoTrackNumber(uint32_t value) { rtpVideoTrack = value; modified = true; }
void CVidornaCtrl::SetRTPAudioTrackNumber(uint32_t value) { rtpAudioTrack = value; modified = true; }
void CVidornaCtrl::SetRTSPPort(int32_t value) { rtspPort = value; modified = true; }

// Returns a copy made under the lock, so the caller never holds a reference to text that another
// thread may replace.
std::string CVidornaCtrl::GetTitleBarText() const {
    std::lock_guard guard(titleTextLock);
    return titleBarText;
}

// Decoding is done before the lock is taken, which keeps the locked part down to a move.
void CVidornaCtrl::SetTitleBarText(std::string value) {
    std::string decoded = DecodeDisplayText(value);
    {
        std::lock_guard guard(titleTextLock);
        titleBarText = std::move(decoded);
        // Text of 128 bytes or more is still stored and shown, but does not mark the control as
        // modified.
        if (titleBarText.size() < 128) modified = true;
    }
    // The inner block has released the lock by now, so painting does not run under it. A running
    // picture is not interrupted by an idle repaint.
    if (layout.laidOut && !pictureRunning) PaintIdle(false);
}

// The interval is at least 1: both 0 and -5 are stored as 1. The new value goes to the player at
// once, along with the current reconnect switch.
void CVidornaCtrl::SetAutoReconnectInterval(int32_t value) {
    autoReconnectInterval = value <= 0 ? 1 : value;
    modified = true;
    conn->SetReconnect(autoReconnect, noDisconnectInProgress, autoReconnectInterval);
}

void CVidornaCtrl::SetRecordStatus(int32_t value) {
    recordStatus = value;
    modified = true;
    if (layout.laidOut && !pictureRunning) PaintIdle(false);
}

// Only the low 16 bits decide, so 0x10000 means off while 1 and -1 mean on.
void CVidornaCtrl::SetEnableBorder(int32_t value) {
    borderOn = static_cast<int16_t>(value & 0xFFFF) != 0;
    modified = true;
    if (layout.laidOut && !pictureRunning) PaintIdle(true);
}

void CVidornaCtrl::SetCameraName(std::string value) { cameraName = DecodeDisplayText(value); modified = true; }
void CVidornaCtrl::SetSourceName(std::string value) { sourceName = DecodeDisplayText(value); modified = true; }

// Device type 2 allows quad mode 0 and nothing else. The mode is corrected before motion is told,
// so motion never sees the forbidden pair from here.
void CVidornaCtrl::SetDeviceType(int32_t value) {
    deviceType = value;
    if (value == 2) quadDeviceMode = 0;
    motion.SetDevice(deviceType, quadDeviceMode);
    modified = true;
}

// Keeps the same rule as SetDeviceType from the other side: with device type 2 a request for mode
// 1 is stored as 0, so the order in which a page sets the two does not matter.
void CVidornaCtrl::SetQuadDeviceMode(int32_t value) {
    quadDeviceMode = deviceType == 2 ? 0 : value;
    motion.SetDevice(deviceType, quadDeviceMode);
    modified = true;
}

void CVidornaCtrl::SetConnectTimeOut(int32_t value) { connectTimeOut = value; modified = true; }
void CVidornaCtrl::SetProductName(std::string value) { productName = std::move(value); modified = true; }
void CVidornaCtrl::SetSourceID(int32_t value) { sourceId = value; modified = true; }
void CVidornaCtrl::SetSourceDeviceID(int32_t value) { sourceDeviceId = value; modified = true; }

// A picture of 10 pixels or less is reported as 0, meaning that there is no real size yet: 10
// gives 0, 11 gives 11.
int32_t CVidornaCtrl::GetVideoWidth() const { return layout.pictureWidth > 10 ? layout.pictureWidth : 0; }
int32_t CVidornaCtrl::GetVideoHeight() const { return layout.pictureHeight > 10 ? layout.pictureHeight : 0; }

// The text is checked before anything is stored, so a refused value leaves both the old one and
// the modified flag as they were. The text setters for user name, password, URI and session key
// below keep the same order.
HRESULT CVidornaCtrl::SetMediaSource(const std::string& value) {
    if (BreaksRequestLine(value)) return E_INVALIDARG;
    mediaSource = value;
    modified = true;
    return S_OK;
}

HRESULT CVidornaCtrl::SetMediaUsername(const std::string& value) {
    if (BreaksRequestLine(value)) return E_INVALIDARG;
    mediaUsername = value;
    modified = true;
    return S_OK;
}

HRESULT CVidornaCtrl::SetMediaPassword(const std::string& value) {
    if (BreaksRequestLine(value)) return E_INVALIDARG;
    mediaPassword = value;
    modified = true;
    return S_OK;
}

HRESULT CVidornaCtrl::SetURI(const std::string& value) {
    if (BreaksRequestLine(value)) return E_INVALIDARG;
    uri = value;
    modified = true;
    return S_OK;
}

HRESULT CVidornaCtrl::SetSessionKey(const std::string& value) {
    if (BreaksRequestLine(value)) return E_INVALIDARG;
    sessionKey = value;
    modified = true;
    return S_OK;
}

HRESULT CVidornaCtrl::SetCMSConfig(int32_t channel, const std::string& source, const std::string& user,
                                   const std::string& password, int32_t port) {
    // All three texts are checked before the first field is written, so a refused call cannot
    // leave a mix of old and new settings. Channel and port are taken as they come.
    if (BreaksRequestLine(source) || BreaksRequestLine(user) || BreaksRequestLine(password)) return E_INVALIDARG;
    cmsChannel = channel;
    cmsSource = source;
    cmsUsername = user;
    cmsPassword = password;
    cmsHttpPort = port;
    return S_OK;
}

// ---- methods ----

int32_t CVidornaCtrl::EnableDecoder(int32_t enable) {
    // The switch is remembered while the connection is closed and sent straight away when it is
    // open. The result is 0 in both cases.
    decoderEnabled = enable != 0;
    if (conn->IsOpen()) conn->EnableDecoder(decoderEnabled);
    return 0;
}

// Exactly 1 switches this on; other values, including 2 and -1, switch it off.
void CVidornaCtrl::SetDecodeI(int16_t value) {
    decodeIOnly = value == 1;
    if (conn->IsOpen()) conn->SetDecodeIOnly(decodeIOnly);
}

// Neither is stored: they reach a running player only.
void CVidornaCtrl::SetCodecFmt(uint32_t format) { conn->SetCodecFmt(static_cast<int>(format)); }
void CVidornaCtrl::SetCodecOption(uint32_t option) { conn->SetCodecOption(static_cast<int>(option)); }

// The title bar takes its space from the layout, so the layout changes first, the video area is
// laid out around it next, and painting comes last. Before the first layout only the switch is
// stored.
void CVidornaCtrl::DisplayTitleBar(int32_t display) {
    ChangeLayout([&] { layout.ShowTitleBar(display > 0); });
    if (!layout.laidOut) return;
    LayVideoArea();
    PaintIdle(true);
}

void CVidornaCtrl::DisplayTimeCode(int32_t display) { timeShown = display > 0; }
// Unlike DisplayTimeCode, which wants a value above 0, this and the daylight switch take any
// non-zero value as on, so -1 differs between them.
void CVidornaCtrl::ShowLocalTime(int32_t enable) { showLocalTime = enable != 0; }
void CVidornaCtrl::EnableDaylightSaving(int32_t enable) { daylightSaving = enable != 0; }

HRESULT CVidornaCtrl::SetTextOutToRegion(std::span<const Variant> a) {
    if (a.size() != 15) return DISP_E_BADPARAMCOUNT;
    int32_t index = 0, place = 0, bold = 0, italic = 0, underline = 0, size = 0, r = 0, g = 0, b = 0, mode = 0,
            br = 0, bg = 0, bb = 0;
    std::string text, font;
    // Every argument is converted before the region is touched, and the first failure in argument
    // order is returned. A call with one bad argument therefore changes nothing.
    for (HRESULT step : {a[0].ToLong(index), a[1].ToLong(place), a[2].ToText(text), a[3].ToLong(bold),
                         a[4].ToLong(italic), a[5].ToLong(underline), a[6].ToText(font), a[7].ToLong(size),
                         a[8].ToLong(r), a[9].ToLong(g), a[10].ToLong(b), a[11].ToLong(mode), a[12].ToLong(br),
                         a[13].ToLong(bg), a[14].ToLong(bb)})
        if (Failed(step)) return step;
    // An index outside the table is ignored and still reported as success, so a page gets no error
    // for it.
    if (index < 0 || index >= kTextRegionCount) return S_OK;
    // Each colour part is cut to its low 8 bits and packed as 0xRRGGBB: 255, 128, 0 gives
    // 0xFF8000, and 256 counts as 0.
    auto rgb = [](int32_t red, int32_t green, int32_t blue) {
        return (uint32_t(red & 0xFF) << 16) | (uint32_t(green & 0xFF) << 8) | uint32_t(blue & 0xFF);
    };
    // Held from here to the end, so a thread that takes the same lock cannot read a half-written
    // region.
    std::lock_guard guard(textRegionLock);
    TextRegion& region = textRegions[index];
    // Empty text clears the region but keeps its font and colours, and its bit in textRegionsUsed
    // stays set. A reader must look at the text as well as the bit.
    if (text.empty()) {
        region.text.clear();
        region.position = region.x = region.y = 0;
        region.backMode = 1;
        return S_OK;
    }
    // A background mode outside 1 to 3 becomes 1, the same value a cleared region has.
    region.backMode = (mode >= 1 && mode <= 3) ? mode : 1;
    region.fontSize = std::clamp(size, 0, kTextRegionMaxFontSize);
    region.bold = bold != 0;
    region.italic = italic != 0;
    region.underline = underline != 0;
    region.fontName = DecodeDisplayText(font, 31);
    // One bit per region, so index 2 sets 0x4. This limits the table to the number of bits in the
    // mask.
    textRegionsUsed |= 1u << index;
    region.text = DecodeDisplayText(text, kTextRegionCharacters);
    region.position = place;
    region.x = region.y = -1;
    region.textColour = rgb(r, g, b);
    region.backColour = rgb(br, bg, bb);
    return S_OK;
}

// The flag is set before the calls below so that they already work with the new selection. The
// interaction areas are refreshed only when the control becomes selected with fisheye on.
void CVidornaCtrl::SetControlActive(int32_t active) {
    controlSelected = active != 0;
    if (controlSelected && fisheye.IsEnabled()) UpdateInteractionLayout();
    if (layout.laidOut) PaintIdle(false);
}

int32_t CVidornaCtrl::EnableDigitalInput() {
    diSwitch = true;
    return 1;
}

// Clears the active mark too, so an input that was on does not stay marked after the switch goes
// off. The values in diState are kept.
void CVidornaCtrl::DisableDigitalInput() {
    diSwitch = false;
    diActive = false;
}

int32_t CVidornaCtrl::EnableTitleEvent() {
    titleEventOn = true;
    return 1;
}
void CVidornaCtrl::DisableTitleEvent() { titleEventOn = false; }
void CVidornaCtrl::EnableTimeCodeEvent(int32_t enable) { timeCodeEventsOn = enable > 0; }
void CVidornaCtrl::EnablePIRMotionDetection() { pirEventsOn = true; }
void CVidornaCtrl::DisablePIRMotionDetection() { pirEventsOn = false; }

// Asks the player when the connection is open. A negative answer, like a closed connection, leaves
// the last known volume in place and returns that.
int32_t CVidornaCtrl::GetVolumeNow() {
    if (conn->IsOpen()) {
        const int now = conn->GetVolume();
        if (now >= 0) volume = now;
    }
    return volume;
}

// Changes the control's own state and asks for a repaint; nothing is sent to the server. The
// request itself is sent by SendPauseCmd, so a page that wants both must call both.
void CVidornaCtrl::Pause() {
    if (!ServerPlayback()) return;
    playState = 3;
    window->Invalidate();
}

// The state changes in server playback even when no request can be sent; the request needs the CMS
// product and an open connection.
void CVidornaCtrl::Play() {
    if (!ServerPlayback()) return;
    playState = 2;
    if (productName == "CMS" && conn->IsOpen()) conn->Play(sessionKey);
}

// Sent only in server playback, for the CMS product and over an open connection. The time, play
// mode and step commands below have the same three conditions and do nothing when one of them
// fails. All of them name the session by sessionKey, which must be set beforehand.
void CVidornaCtrl::SendPauseCmd() {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->Pause(sessionKey);
}

void CVidornaCtrl::SetCurrentTime(uint32_t seconds, int32_t milliseconds) {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->SetCurrentTime(sessionKey, seconds, milliseconds);
}

void CVidornaCtrl::SyncCurrentTime(uint32_t seconds, int32_t milliseconds) {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->SyncCurrentTime(sessionKey, seconds, milliseconds);
}

void CVidornaCtrl::SetPlayMode(bool forward, float rate) {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->SetPlayMode(sessionKey, forward, rate);
}

void CVidornaCtrl::StepPrevious() {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->StepPrevious(sessionKey);
}

void CVidornaCtrl::StepNext() {
    if (ServerPlayback() && productName == "CMS" && conn->IsOpen()) conn->StepNext(sessionKey);
}

HRESULT CVidornaCtrl::SetDigitalOutput(std::span<const Variant> arguments, Variant* result) {
    if (arguments.size() != 2) return DISP_E_BADPARAMCOUNT;
    int32_t index = 0;
    std::string command;
    if (HRESULT step = arguments[0].ToLong(index); Failed(step)) return step;
    if (HRESULT step = arguments[1].ToText(command); Failed(step)) return step;
    // The command goes into a request to the device.
    if (BreaksRequestLine(command)) return E_INVALIDARG;
    // With a closed connection the right side is not evaluated, so nothing is sent and done is
    // false. The call still returns S_OK: the outcome is told by the result value, not by the
    // HRESULT.
    const bool done = conn->IsOpen() && conn->SetDigitalOutput(index, command) != 0;
    // A caller may pass no result when it does not want the answer.
    if (result) *result = Variant::FromBool(done);
    return S_OK;
}

// Needs a connected control and no upload in progress. A second start returns false and leaves the
// running upload alone.
bool CVidornaCtrl::StartAudioTransfer() {
    if (conn->IsUploading()) return false;
    if (networkStatus != kConnected) {
        StopAudioTransfer();
        return false;
    }
    // Fills resolvedHost, which the upload settings below use, so it has to succeed first.
    if (!ResolveHost(mediaSource, resolvedHost)) return false;
    MediaSettings upload;
    upload.channel = mediaChannel & 0xFF;
    // The chained assignment also changes the control's own playerMode, not just the settings of
    // this upload.
    upload.playerMode = playerMode = engine::kinds::kModeAudioUpload;
    upload.host = resolvedHost;
    upload.path = "/Media/AudioTransfer?deviceid=" + std::to_string(mediaChannel);
    upload.user = mediaUsername;
    upload.password = mediaPassword;
    upload.httpPort = httpPort;
    // The timeout travels in 16 bits: 30 stays 30, while 65546 would become 10.
    upload.connectTimeout = static_cast<uint16_t>(connectTimeOut & 0xFFFF);
    return conn->StartUpload(upload);
}

void CVidornaCtrl::StopAudioTransfer() {
    if (conn->IsUploading()) conn->StopUpload();
}

// ---- snapshots ----

void CVidornaCtrl::SnapShot(int32_t format, const std::string& folder, const std::string& osdText,
                            int32_t osdDateTime, int32_t all) {
    // The values are copied at the time of the call. They are matched to the fields of
    // SnapshotIdentity by position, so a field added or moved there must be followed here.
    const SnapshotIdentity who{id, productName, sourceId, sourceDeviceId, showLocalTime, daylightSaving};
    TakeSnapshot(format, folder, osdText, osdDateTime, all, who, PicturesFolder(), *hooks, snapshotState);
}

}  // namespace viewer
