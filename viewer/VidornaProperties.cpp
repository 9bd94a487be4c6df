// The viewer control object: properties, window procedure, player notices
// and the events they become.
#include "viewer/VidornaCtrl.h"

#include "viewer/ConnectionAdapters.h"
#include "viewer/ControlHooks.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "platform/Monitors.h"
#include "platform/Socket.h"
#include "viewer/ControlHelpers.h"
#include "viewer/VidornaModule.h"

namespace viewer {

using namespace platform::com;


namespace {

// A text property that reaches a request: refused whole when it could break
// the request's lines.
template <HRESULT (CVidornaCtrl::*Setter)(const std::string&)>
HRESULT PutRequestText(CVidornaCtrl& control, std::span<const Variant> arguments, Variant*) {
    if (arguments.size() != 1) return DISP_E_BADPARAMCOUNT;
    std::string text;
    if (HRESULT converted = arguments[0].ToText(text); Failed(converted)) return converted;
    return (control.*Setter)(text);
}

template <HRESULT (CVidornaCtrl::*Method)(std::span<const Variant>)>
HRESULT CallRaw(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    const HRESULT outcome = (control.*Method)(arguments);
    if (result) *result = Variant();
    return outcome;
}

HRESULT CallSetCMSConfig(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    if (arguments.size() != 5) return DISP_E_BADPARAMCOUNT;
    int32_t channel = 0, port = 0;
    std::string source, user, password;
    for (HRESULT step : {arguments[0].ToLong(channel), arguments[1].ToText(source), arguments[2].ToText(user),
                         arguments[3].ToText(password), arguments[4].ToLong(port)})
        if (Failed(step)) return step;
    if (result) *result = Variant();
    return control.SetCMSConfig(channel, source, user, password, port);
}

HRESULT CallDigitalOutput(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    return control.SetDigitalOutput(arguments, result);
}

HRESULT RefuseSet(CVidornaCtrl&, std::span<const Variant>, Variant*) { return CTL_E_SETNOTSUPPORTED; }

using Row = DispatchMember<CVidornaCtrl>;
using C = CVidornaCtrl;

constexpr Row Text(DISPID id, std::string_view name, Row::Invoker get, Row::Invoker put) {
    return {id, name, {}, get, put, nullptr};
}
constexpr Row RawMethod(DISPID id, std::string_view name, Row::Invoker call) { return {id, name, {}, nullptr, nullptr, call}; }

// The control's members by DISPID. Rows of members that need a player are
// added with the connection.
constexpr Row kMembers[] = {
    Property<&C::GetID, &C::SetID>(1, "ID"),
    Text(2, "MediaSource", &InvokeMember<&C::GetMediaSource>, &PutRequestText<&C::SetMediaSource>),
    Text(3, "MediaUsername", &InvokeMember<&C::GetMediaUsername>, &PutRequestText<&C::SetMediaUsername>),
    Text(4, "MediaPassword", &InvokeMember<&C::GetMediaPassword>, &PutRequestText<&C::SetMediaPassword>),
    Property<&C::GetHttpPort, &C::SetHttpPort>(5, "HttpPort"),
    Property<&C::GetResolution, &C::IgnoreLong>(6, "Resolution"),
    Property<&C::GetVolumeNow, &C::SetVolume>(7, "Volume"),
    Property<&C::GetStretchToFit, &C::SetStretchToFit>(8, "StretchToFit"),
    Property<&C::GetAutoReconnect, &C::SetAutoReconnect>(9, "AutoReconnect"),
    Property<&C::GetMute, &C::SetMute>(10, "Mute"),
    Property<&C::GetMediaChannel, &C::SetMediaChannel>(11, "MediaChannel"),
    Property<&C::GetMediaType, &C::SetMediaType>(12, "MediaType"),
    Property<&C::GetVideoStreamID, &C::SetVideoStreamID>(13, "VideoStreamID"),
    Property<&C::GetRTPVideoTrackNumber, &C::SetRTPVideoTrackNumber>(14, "RTPVideoTrackNumber"),
    Property<&C::GetRTPAudioTrackNumber, &C::SetRTPAudioTrackNumber>(15, "RTPAudioTrackNumber"),
    Text(16, "URI", &InvokeMember<&C::GetURI>, &PutRequestText<&C::SetURI>),
    Property<&C::GetRTSPPort, &C::SetRTSPPort>(17, "RTSPPort"),
    MethodRow<&C::Connect>(18, "Connect"),
    MethodRow<&C::Disconnect>(19, "Disconnect"),
    RawMethod(20, "SetDigitalOutput", &CallDigitalOutput),
    MethodRow<&C::EnableDigitalInput>(21, "EnableDigitalInput"),
    MethodRow<&C::DisableDigitalInput>(22, "DisableDigitalInput"),
    Property<&C::GetTitleBarText, &C::SetTitleBarText>(23, "TitleBarText"),
    MethodRow<&C::EnablePIRMotionDetection>(30, "EnablePIRMotionDetection"),
    MethodRow<&C::DisablePIRMotionDetection>(31, "DisablePIRMotionDetection"),
    MethodRow<&C::StartAudioTransfer>(32, "StartAudioTransfer"),
    MethodRow<&C::StopAudioTransfer>(33, "StopAudioTransfer"),
    MethodRow<&C::SetControlActive>(34, "SetControlActive"),
    Property<&C::GetVersion, &C::IgnoreText>(36, "Version"),
    Property<&C::GetNetworkStatus, &C::IgnoreLong>(48, "NetworkStatus"),
    MethodRow<&C::DisplayTitleBar>(49, "DisplayTitleBar"),
    MethodRow<&C::EnableDecoder>(50, "EnableDecoder"),
    MethodRow<&C::AsyncDisconnect>(47, "AsyncDisconnect"),
    MethodRow<&C::EnableFullScreen>(51, "EnableFullScreen"),
    MethodRow<&C::GetFullScreenStatus>(52, "GetFullScreenStatus"),
    MethodRow<&C::EnableTitleEvent>(53, "EnableTitleEvent"),
    MethodRow<&C::DisableTitleEvent>(54, "DisableTitleEvent"),
    Property<&C::GetAutoReconnectInterval, &C::SetAutoReconnectInterval>(56, "AutoReconnectInterval"),
    MethodRow<&C::SetDecodeI>(57, "SetDecodeI"),
    Property<&C::GetRecordStatus, &C::SetRecordStatus>(58, "RecordStatus"),
    Text(59, "SessionKey", &InvokeMember<&C::GetSessionKey>, &PutRequestText<&C::SetSessionKey>),
    Property<&C::GetAudioTokenStatus, &C::IgnoreLong>(60, "AudioTokenStatus"),
    Property<&C::GetEnableBorder, &C::SetEnableBorder>(64, "EnableBorder"),
    Property<&C::GetCameraName, &C::SetCameraName>(65, "CameraName"),
    Property<&C::GetDeviceType, &C::SetDeviceType>(67, "DeviceType"),
    Property<&C::GetQuadDeviceMode, &C::SetQuadDeviceMode>(68, "QuadDeviceMode"),
    RawMethod(69, "SetTextOutToRegion", &CallRaw<&C::SetTextOutToRegion>),
    Property<&C::GetConnectTimeOut, &C::SetConnectTimeOut>(70, "ConnectTimeOut"),
    MethodRow<&C::Pause>(71, "Pause"),
    MethodRow<&C::ShowLocalTime>(72, "ShowLocalTime"),
    MethodRow<&C::Play>(73, "Play"),
    MethodRow<&C::EnableDaylightSaving>(76, "EnableDaylightSaving"),
    Property<&C::GetProductName, &C::SetProductName>(77, "ProductName"),
    MethodRow<&C::SetCurrentTime>(78, "SetCurrentTime"),
    MethodRow<&C::SetPlayMode>(79, "SetPlayMode"),
    MethodRow<&C::StepPrevious>(80, "StepPrevious"),
    MethodRow<&C::StepNext>(81, "StepNext"),
    MethodRow<&C::SyncCurrentTime>(82, "SyncCurrentTime"),
    RawMethod(83, "SetCMSConfig", &CallSetCMSConfig),
    MethodRow<&C::DisplayTimeCode>(84, "DisplayTimeCode"),
    MethodRow<&C::SetCodecFmt>(86, "SetCodecFmt"),
    MethodRow<&C::SetCodecOption>(87, "SetCodecOption"),
    Property<&C::GetSourceID, &C::SetSourceID>(88, "SourceID"),
    Property<&C::GetSourceName, &C::SetSourceName>(89, "SourceName"),
    Property<&C::GetSourceDeviceID, &C::SetSourceDeviceID>(90, "SourceDeviceID"),
    MethodRow<&C::EnableTimeCodeEvent>(91, "EnableTimeCodeEvent"),
    MethodRow<&C::SendPauseCmd>(92, "SendPauseCmd"),
    ReadOnlyProperty<&C::GetVideoWidth>(119, "VideoWidth", &RefuseSet),
    ReadOnlyProperty<&C::GetVideoHeight>(120, "VideoHeight", &RefuseSet),
    // Motion regions.
    MethodRow<&C::StartMDSetup>(24, "StartMDSetup"),
    MethodRow<&C::StopMDSetup>(25, "StopMDSetup"),
    MethodRow<&C::EnableMotionDetection>(26, "EnableMotionDetection"),
    MethodRow<&C::DisableMotionDetection>(27, "DisableMotionDetection"),
    MethodRow<&C::EnableMotionSetting>(28, "EnableMotionSetting"),
    MethodRow<&C::SetMotionSetting>(29, "SetMotionSetting"),
    MethodRow<&C::SetMotionRegionEnable>(55, "SetMotionRegionEnable"),
    MethodRow<&C::GetMotionSetting>(85, "GetMotionSetting"),
    // Snapshots.
    MethodRow<&C::SnapShot>(35, "SnapShot"),
    MethodRow<&C::SnapshotWithTitleBar>(37, "SnapshotWithTitleBar"),
    // Camera and digital PTZ.
    MethodRow<&C::PTZMove>(38, "PTZMove"),
    MethodRow<&C::PTZZoom>(39, "PTZZoom"),
    MethodRow<&C::PTZFocus>(40, "PTZFocus"),
    MethodRow<&C::PTZIris>(41, "PTZIris"),
    MethodRow<&C::PTZPreset>(42, "PTZPreset"),
    MethodRow<&C::EnableMouseDigitalPTZ>(43, "EnableMouseDigitalPTZ"),
    MethodRow<&C::DisableMouseDigitalPTZ>(44, "DisableMouseDigitalPTZ"),
    MethodRow<&C::EnableMousePTZ>(45, "EnableMousePTZ"),
    MethodRow<&C::DisableMousePTZ>(46, "DisableMousePTZ"),
    MethodRow<&C::EnableAbsPosition>(61, "EnableAbsPosition"),
    MethodRow<&C::DisableAbsPosition>(62, "DisableAbsPosition"),
    MethodRow<&C::SetPIPSetting>(63, "SetPIPSetting"),
    MethodRow<&C::SetPTZActive>(74, "SetPTZActive"),
    MethodRow<&C::DigitalZoom>(75, "DigitalZoom"),
    MethodRow<&C::DigitalPTZMove>(102, "DigitalPTZMove"),
    MethodRow<&C::DigitalPTZZoom>(103, "DigitalPTZZoom"),
    MethodRow<&C::SetPTZSpeed>(111, "SetPTZSpeed"),
    // Fisheye.
    Property<&C::GetFisheyeMode, &C::SetFisheyeMode>(94, "FisheyeMode"),
    Property<&C::GetFisheyeModule, &C::SetFisheyeModule>(95, "FisheyeModule"),
    MethodRow<&C::SetFisheyeRotationAngle>(96, "SetFisheyeRotationAngle"),
    MethodRow<&C::FisheyeMove>(97, "FisheyeMove"),
    MethodRow<&C::FisheyeZoom>(98, "FisheyeZoom"),
    MethodRow<&C::SetFisheyeFocus>(99, "SetFisheyeFocus"),
    MethodRow<&C::ClearFisheyeAllFocus>(100, "ClearFisheyeAllFocus"),
    Property<&C::GetEnableFisheye, &C::SetEnableFisheye>(101, "EnableFisheye"),
    MethodRow<&C::EnableMouseFisheyePTZ>(104, "EnableMouseFisheyePTZ"),
    MethodRow<&C::DisableMouseFisheyePTZ>(105, "DisableMouseFisheyePTZ"),
    MethodRow<&C::GetFisheyeRotationAngle>(107, "GetFisheyeRotationAngle"),
    MethodRow<&C::GetFisheyeSetting>(109, "GetFisheyeSetting"),
    MethodRow<&C::SetFisheyeSetting>(110, "SetFisheyeSetting"),
    MethodRow<&C::SetFisheyeXML>(112, "SetFisheyeXML"),
    MethodRow<&C::GetFisheyeJSON>(113, "GetFisheyeJSON"),
    MethodRow<&C::SetFisheyeCircle>(114, "SetFisheyeCircle"),
    MethodRow<&C::GetFisheyeCircleJSON>(115, "GetFisheyeCircleJSON"),
    MethodRow<&C::EnableFisheyeCircle>(116, "EnableFisheyeCircle"),
    MethodRow<&C::DisableFisheyeCircle>(117, "DisableFisheyeCircle"),
    MethodRow<&C::ClearFisheyeCircle>(118, "ClearFisheyeCircle"),
    MethodRow<&C::ResetFisheyeCircle>(121, "ResetFisheyeCircle"),
    // Regions of interest; hosts that read the type library know 125 as "ROIType".
    MethodRow<&C::SetROIXML>(122, "SetROIXML"),
    MethodRow<&C::GetROIXML>(123, "GetROIXML"),
    Property<&C::GetROIStyle, &C::SetROIStyle>(125, "ROIStyle", "ROIType"),
    MethodRow<&C::EnableROIDisplay>(127, "EnableROIDisplay"),
    MethodRow<&C::DisableROIDisplay>(128, "DisableROIDisplay"),
    MethodRow<&C::EnableROIEditMode>(129, "EnableROIEditMode"),
    MethodRow<&C::DisableROIEditMode>(130, "DisableROIEditMode"),
    MethodRow<&C::AddROI>(131, "AddROI"),
    MethodRow<&C::RemoveROI>(132, "RemoveROI"),
    MethodRow<&C::ClearAllROI>(133, "ClearAllROI"),
    MethodRow<&C::ROIBringForward>(134, "ROIBringForward"),
    MethodRow<&C::ROISendBackward>(135, "ROISendBackward"),
    MethodRow<&C::SetROIAttribute>(136, "SetROIAttribute"),
    MethodRow<&C::GetROIAttribute>(137, "GetROIAttribute"),
    MethodRow<&C::EnableROIAddMode>(138, "EnableROIAddMode"),
    MethodRow<&C::DisableROIAddMode>(139, "DisableROIAddMode"),
    MethodRow<&C::SetROIEvent>(140, "SetROIEvent"),
};
static_assert(MembersAreDistinct(kMembers));

}  // namespace

// The event interface handed to hosts; its lifetime is the control's.
class CVidornaCtrl::EventPoint final : public platform::com::IConnectionPoint {
public:
    explicit EventPoint(CVidornaCtrl& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IConnectionPoint || iid == IID_IUnknown) {
            AddRef();
            *object = static_cast<IConnectionPoint*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    HRESULT Advise(IDispatch* sink, uint32_t* cookie) override { return control.sinks.Advise(sink, cookie); }
    HRESULT Unadvise(uint32_t cookie) override { return control.sinks.Unadvise(cookie); }

private:
    CVidornaCtrl& control;
};

// Pages create and drive the control without a prompt: it is always safe
// for untrusted callers and data, and says so whatever is asked.
class CVidornaCtrl::Safety final : public IObjectSafety {
public:
    explicit Safety(CVidornaCtrl& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    HRESULT GetInterfaceSafetyOptions(const Guid& iid, uint32_t* supported, uint32_t* enabled) override {
        if (!supported || !enabled) return E_POINTER;
        void* asked = nullptr;
        const HRESULT found = control.QueryInterface(iid, &asked);
        if (Succeeded(found)) static_cast<IUnknown*>(asked)->Release();
        *supported = *enabled = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return found;
    }
    HRESULT SetInterfaceSafetyOptions(const Guid& iid, uint32_t mask, uint32_t enabled) override {
        void* asked = nullptr;
        if (Failed(control.QueryInterface(iid, &asked))) return E_NOINTERFACE;
        static_cast<IUnknown*>(asked)->Release();
        if (mask & ~(INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA)) return E_FAIL;
        return (mask & enabled) == mask ? S_OK : E_FAIL;
    }

private:
    CVidornaCtrl& control;
};

// Counts the pictures the window presents, for hosts that copy them.
class CVidornaCtrl::PictureCounter final : public platform::WindowPresenter {
public:
    void SurfaceChanged() override { ++pictures; }
    void GeometryChanged() override {}
    void WindowGone() override {}
    std::atomic<uint64_t> pictures{0};
};

class CVidornaCtrl::WindowSite final : public IControlWindow {
public:
    explicit WindowSite(CVidornaCtrl& control) : control(control) {}
    HRESULT QueryInterface(const Guid& iid, void** object) override { return control.QueryInterface(iid, object); }
    uint32_t AddRef() override { return control.AddRef(); }
    uint32_t Release() override { return control.Release(); }
    int ServeMessages() override { return platform::PumpMessages(); }
    void SetClientSize(int width, int height) override { control.window->SetSize(width, height); }
    uint64_t PictureCount() override { return control.pictureCounter->pictures; }
    bool CopyPicture(uint8_t* pixels, int stride, int width, int height) override {
        return Copy(*control.window, pixels, stride, width, height);
    }
    void InjectButton(int button, bool down, int x, int y, bool doubleClick) override {
        Inject(*control.window, button, down, x, y, doubleClick);
    }
    void InjectKey(int keyCode, bool down) override { control.window->InjectKey(keyCode, down); }
    void InjectMouseMove(int x, int y) override { control.window->InjectMouseMove(x, y); }
    void InjectWheel(int delta, int x, int y) override { control.window->InjectWheel(delta, x, y); }
    void InjectMouseLeave() override { control.window->InjectMouseLeave(); }
    int CursorSlot() override { return control.ShownCursor(); }
    bool GetFullScreenSize(int& width, int& height) override {
        platform::Window* shown = control.FullScreenWindow();
        if (!shown || !control.fullScreenOn) return false;
        width = shown->Width();
        height = shown->Height();
        return true;
    }
    bool CopyFullScreenPicture(uint8_t* pixels, int stride, int width, int height) override {
        platform::Window* shown = control.FullScreenWindow();
        return shown && Copy(*shown, pixels, stride, width, height);
    }
    void InjectFullScreenButton(int button, bool down, int x, int y, bool doubleClick) override {
        if (platform::Window* shown = control.FullScreenWindow()) Inject(*shown, button, down, x, y, doubleClick);
    }
    void InjectFullScreenKey(int keyCode, bool down) override {
        if (platform::Window* shown = control.FullScreenWindow()) shown->InjectKey(keyCode, down);
    }
    bool GetOverlayRect(int& x, int& y, int& width, int& height) override {
        const CAlphaWindowImpl* band = control.digitalPtz.OverlayObject();
        const platform::Window* shown = band ? band->Overlay() : nullptr;
        if (!shown || !shown->IsVisible()) return false;
        const platform::Rect rect = shown->ScreenRect();
        const platform::Point at = control.window->ScreenToClient({rect.x, rect.y});
        x = at.x, y = at.y, width = rect.width, height = rect.height;
        return true;
    }

private:
    static bool Copy(platform::Window& w, uint8_t* pixels, int stride, int width, int height) {
        platform::SurfaceAccess access = w.LockSurface();
        if (!access.Surface() || !pixels || access.Width() != width || access.Height() != height) return false;
        cairo_surface_flush(access.Surface());
        for (int y = 0; y < height; ++y)
            std::memcpy(pixels + size_t(y) * stride, access.Data() + size_t(y) * access.Stride(), size_t(width) * 4);
        return true;
    }
    static void Inject(platform::Window& w, int button, bool down, int x, int y, bool doubleClick) {
        using B = platform::Window::Button;
        const B which = button == 1 ? B::Middle : button == 2 ? B::Right : B::Left;
        w.InjectButton(which, down, x, y, doubleClick);
    }

    CVidornaCtrl& control;
};

CVidornaCtrl* CVidornaCtrl::Create() { return new (std::nothrow) CVidornaCtrl(); }

CVidornaCtrl::CVidornaCtrl()
    : eventPoint(std::make_unique<EventPoint>(*this)),
      safety(std::make_unique<Safety>(*this)),
      windowSite(std::make_unique<WindowSite>(*this)),
      pictureCounter(std::make_shared<PictureCounter>()),
      conn(std::make_unique<CPlayerConnection>(*this)),
      hooks(std::make_unique<Hooks>(*this)),
      ptzSender(std::make_unique<ConnectionPtzSender>(*conn)),
      fisheyeConn(std::make_unique<ConnectionFisheye>(
          *conn, [this] { return connectWorker.IsRunning() || disconnectWorker.IsRunning(); })),
      roiSet(hooks.get()),
      digitalPtz(*hooks, digitalLayout),
      ptz(*ptzSender),
      fisheye(*fisheyeConn) {
    conn->SetFisheyeViews(&fisheye);
    for (auto& value : textDiagnostics) value = -1;
    // Each control keeps the library loaded while it lives.
    VidornaLocks().ObjectCreated();
    platform::WindowOptions options;
    options.visible = false;
    options.title = "Vidornex Control";
    window = std::make_unique<platform::Window>(options);
    window->SetProcedure([this](platform::Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return Procedure(w, message, wParam, lParam);
    });
    window->SetPresenter(pictureCounter);
}

CVidornaCtrl::~CVidornaCtrl() {
    // Workers and the player end before the window, which they post to.
    conn->SetReconnect(false, false, autoReconnectInterval);
    connectWorker.Wait();
    disconnectWorker.Wait();
    ptz.StopMouseWorker();
    fisheye.StopWorker();
    conn->SetFisheyeViews(nullptr);
    digitalPtz.StopDigitalPtz();
    conn->Stop();
    videoWindow.reset();
    window.reset();
    VidornaLocks().ObjectDestroyed();
}

HRESULT CVidornaCtrl::QueryInterface(const Guid& iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_DVidorna)
        *object = static_cast<IDispatch*>(this);
    else if (iid == IID_IConnectionPoint)
        *object = static_cast<IConnectionPoint*>(eventPoint.get());
    else if (iid == IID_IObjectSafety)
        *object = static_cast<IObjectSafety*>(safety.get());
    else if (iid == IID_IControlWindow)
        *object = static_cast<IControlWindow*>(windowSite.get());
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

uint32_t CVidornaCtrl::AddRef() { return references.AddReference(); }

uint32_t CVidornaCtrl::Release() {
    if (!references.DropReference()) return references.References();
    delete this;
    return 0;
}

HRESULT CVidornaCtrl::GetIDOfName(std::string_view name, DISPID* dispid) {
    return FindMemberId<CVidornaCtrl>(kMembers, name, dispid);
}

HRESULT CVidornaCtrl::Invoke(DISPID dispid, uint32_t kind, std::span<const Variant> arguments, Variant* result) {
    try {
        return InvokeMemberOf<CVidornaCtrl>(kMembers, *this, dispid, kind, arguments, result);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return DISP_E_EXCEPTION;
    }
}

// ---- properties ----

void CVidornaCtrl::SetID(int32_t value) { id = value; modified = true; }
void CVidornaCtrl::SetHttpPort(int32_t value) { httpPort = value; modified = true; }
void CVidornaCtrl::IgnoreLong(int32_t) { modified = true; }
void CVidornaCtrl::IgnoreText(std::string) { modified = true; }

void CVidornaCtrl::SetVolume(int32_t value) {
    volume = value;
    // Mute is only recorded here: it must be set itself to reach the player.
    if (value <= 0) mute = 1;
    modified = true;
    conn->SetVolume(value, value);
}

void CVidornaCtrl::SetStretchToFit(int32_t value) {
    ChangeLayout([&] { layout.stretchToFit = value != 0; });
    modified = true;
    if (!layout.laidOut) return;
    conn->SetStretch(layout.stretchToFit);
    ChangeLayout([&] { layout.PlacePicture(); });
    UpdateInteractionLayout();
    PaintIdle(true);
}

void CVidornaCtrl::SetAutoReconnect(int32_t value) {
    autoReconnect = value > 0;
    modified = true;
    conn->SetReconnect(autoReconnect, noDisconnectInProgress, autoReconnectInterval);
}

void CVidornaCtrl::SetMute(int32_t value) {
    mute = value;
    modified = true;
    if (conn->IsOpen()) conn->SetMute(value > 0);
}
void CVidornaCtrl::SetMediaChannel(int32_t value) { mediaChannel = value; modified = true; }
void CVidornaCtrl::SetMediaType(int32_t value) { mediaType = value; modified = true; }

void CVidornaCtrl::SetVideoStreamID(uint32_t value) {
    videoStreamId = (value >= 1 && value <= 64) ? value - 1 : 0;
    modified = true;
}

void CVidornaCtrl::SetRTPVideoTrackNumber(uint32_t value) { rtpVideoTrack = value; modified = true; }
void CVidornaCtrl::SetRTPAudioTrackNumber(uint32_t value) { rtpAudioTrack = value; modified = true; }
void CVidornaCtrl::SetRTSPPort(int32_t value) { rtspPort = value; modified = true; }

std::string CVidornaCtrl::GetTitleBarText() const {
    std::lock_guard guard(titleTextLock);
    return titleBarText;
}

void CVidornaCtrl::SetTitleBarText(std::string value) {
    std::string decoded = DecodeDisplayText(value);
    {
        std::lock_guard guard(titleTextLock);
        titleBarText = std::move(decoded);
        if (titleBarText.size() < 128) modified = true;
    }
    if (layout.laidOut && !pictureRunning) PaintIdle(false);
}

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

void CVidornaCtrl::SetEnableBorder(int32_t value) {
    borderOn = static_cast<int16_t>(value & 0xFFFF) != 0;
    modified = true;
    if (layout.laidOut && !pictureRunning) PaintIdle(true);
}

void CVidornaCtrl::SetCameraName(std::string value) { cameraName = DecodeDisplayText(value); modified = true; }
void CVidornaCtrl::SetSourceName(std::string value) { sourceName = DecodeDisplayText(value); modified = true; }

void CVidornaCtrl::SetDeviceType(int32_t value) {
    deviceType = value;
    if (value == 2) quadDeviceMode = 0;
    motion.SetDevice(deviceType, quadDeviceMode);
    modified = true;
}

void CVidornaCtrl::SetQuadDeviceMode(int32_t value) {
    quadDeviceMode = deviceType == 2 ? 0 : value;
    motion.SetDevice(deviceType, quadDeviceMode);
    modified = true;
}

void CVidornaCtrl::SetConnectTimeOut(int32_t value) { connectTimeOut = value; modified = true; }
void CVidornaCtrl::SetProductName(std::string value) { productName = std::move(value); modified = true; }
void CVidornaCtrl::SetSourceID(int32_t value) { sourceId = value; modified = true; }
void CVidornaCtrl::SetSourceDeviceID(int32_t value) { sourceDeviceId = value; modified = true; }

int32_t CVidornaCtrl::GetVideoWidth() const { return layout.pictureWidth > 10 ? layout.pictureWidth : 0; }
int32_t CVidornaCtrl::GetVideoHeight() const { return layout.pictureHeight > 10 ? layout.pictureHeight : 0; }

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
    decoderEnabled = enable != 0;
    if (conn->IsOpen()) conn->EnableDecoder(decoderEnabled);
    return 0;
}

void CVidornaCtrl::SetDecodeI(int16_t value) {
    decodeIOnly = value == 1;
    if (conn->IsOpen()) conn->SetDecodeIOnly(decodeIOnly);
}

// Neither is stored: they reach a running player only.
void CVidornaCtrl::SetCodecFmt(uint32_t format) { conn->SetCodecFmt(static_cast<int>(format)); }
void CVidornaCtrl::SetCodecOption(uint32_t option) { conn->SetCodecOption(static_cast<int>(option)); }

void CVidornaCtrl::DisplayTitleBar(int32_t display) {
    ChangeLayout([&] { layout.ShowTitleBar(display > 0); });
    if (!layout.laidOut) return;
    LayVideoArea();
    PaintIdle(true);
}

void CVidornaCtrl::DisplayTimeCode(int32_t display) { timeShown = display > 0; }
void CVidornaCtrl::ShowLocalTime(int32_t enable) { showLocalTime = enable != 0; }
void CVidornaCtrl::EnableDaylightSaving(int32_t enable) { daylightSaving = enable != 0; }

HRESULT CVidornaCtrl::SetTextOutToRegion(std::span<const Variant> a) {
    if (a.size() != 15) return DISP_E_BADPARAMCOUNT;
    int32_t index = 0, place = 0, bold = 0, italic = 0, underline = 0, size = 0, r = 0, g = 0, b = 0, mode = 0,
            br = 0, bg = 0, bb = 0;
    std::string text, font;
    for (HRESULT step : {a[0].ToLong(index), a[1].ToLong(place), a[2].ToText(text), a[3].ToLong(bold),
                         a[4].ToLong(italic), a[5].ToLong(underline), a[6].ToText(font), a[7].ToLong(size),
                         a[8].ToLong(r), a[9].ToLong(g), a[10].ToLong(b), a[11].ToLong(mode), a[12].ToLong(br),
                         a[13].ToLong(bg), a[14].ToLong(bb)})
        if (Failed(step)) return step;
    if (index < 0 || index >= kTextRegionCount) return S_OK;
    auto rgb = [](int32_t red, int32_t green, int32_t blue) {
        return (uint32_t(red & 0xFF) << 16) | (uint32_t(green & 0xFF) << 8) | uint32_t(blue & 0xFF);
    };
    std::lock_guard guard(textRegionLock);
    TextRegion& region = textRegions[index];
    if (text.empty()) {
        region.text.clear();
        region.position = region.x = region.y = 0;
        region.backMode = 1;
        return S_OK;
    }
    region.backMode = (mode >= 1 && mode <= 3) ? mode : 1;
    region.fontSize = std::clamp(size, 0, kTextRegionMaxFontSize);
    region.bold = bold != 0;
    region.italic = italic != 0;
    region.underline = underline != 0;
    region.fontName = DecodeDisplayText(font, 31);
    textRegionsUsed |= 1u << index;
    region.text = DecodeDisplayText(text, kTextRegionCharacters);
    region.position = place;
    region.x = region.y = -1;
    region.textColour = rgb(r, g, b);
    region.backColour = rgb(br, bg, bb);
    return S_OK;
}

void CVidornaCtrl::SetControlActive(int32_t active) {
    controlSelected = active != 0;
    if (controlSelected && fisheye.IsEnabled()) UpdateInteractionLayout();
    if (layout.laidOut) PaintIdle(false);
}

int32_t CVidornaCtrl::EnableDigitalInput() {
    diSwitch = true;
    return 1;
}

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

int32_t CVidornaCtrl::GetVolumeNow() {
    if (conn->IsOpen()) {
        const int now = conn->GetVolume();
        if (now >= 0) volume = now;
    }
    return volume;
}

void CVidornaCtrl::Pause() {
    if (!ServerPlayback()) return;
    playState = 3;
    window->Invalidate();
}

void CVidornaCtrl::Play() {
    if (!ServerPlayback()) return;
    playState = 2;
    if (productName == "CMS" && conn->IsOpen()) conn->Play(sessionKey);
}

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
    const bool done = conn->IsOpen() && conn->SetDigitalOutput(index, command) != 0;
    if (result) *result = Variant::FromBool(done);
    return S_OK;
}

bool CVidornaCtrl::StartAudioTransfer() {
    if (conn->IsUploading()) return false;
    if (networkStatus != kConnected) {
        StopAudioTransfer();
        return false;
    }
    if (!ResolveHost(mediaSource, resolvedHost)) return false;
    MediaSettings upload;
    upload.channel = mediaChannel & 0xFF;
    upload.playerMode = playerMode = 3;
    upload.host = resolvedHost;
    upload.path = "/Media/AudioTransfer?deviceid=" + std::to_string(mediaChannel);
    upload.user = mediaUsername;
    upload.password = mediaPassword;
    upload.httpPort = httpPort;
    upload.connectTimeout = static_cast<uint16_t>(connectTimeOut & 0xFFFF);
    return conn->StartUpload(upload);
}

void CVidornaCtrl::StopAudioTransfer() {
    if (conn->IsUploading()) conn->StopUpload();
}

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
    int mode = 0;
    switch (mediaType) {
        case 2: mode = 5; break;
        case 3: mode = 1; break;
        case 7: case 12: mode = 4; break;
        case 8: mode = 2; break;
        default: break;
    }
    if (mode != 0) {
        if (!ResolveHost(mediaSource, resolvedHost)) return kNoPlayer;
        s.host = resolvedHost;
        s.user = mediaUsername;
        s.password = mediaPassword;
        s.playerMode = playerMode = mode;
        s.httpPort = httpPort;
        s.connectTimeout = static_cast<uint16_t>(connectTimeOut & 0xFFFF);
        s.channel = mediaChannel;
        if (mode != 5) s.streamId = static_cast<uint8_t>(videoStreamId);
        if (mode == 4) s.rtspPort = rtspPort;
        if (mode != 1) s.path = uri;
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

// ---- player notices ----

void CVidornaCtrl::PostToWindow(uint32_t message, uint32_t word) { window->Post(message, word, 0); }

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
    if (attemptCount == 1) PostToWindow(message::kConnectResult, IdWord());
    networkStatus = autoReconnect ? kConnecting : kConnectFailed;
}

void CVidornaCtrl::DigitalInputChanged(int input1, int input2) {
    if (networkStatus == kDisconnecting) return;
    diState[0] = input1;
    diState[1] = input2;
    diState[2] = diState[3] = 0;
    const bool any = input1 != 0 || input2 != 0;
    diActive = any;
    // Pages see every change, whatever the digital-input switch says.
    PostToWindow(message::kDigitalInput, uint32_t(input1 != 0) + 2 * uint32_t(input2 != 0));
}

// The bit of a loss or recovery notice that concerns this control's channel;
// -1 when the notice is ignored.
int CVidornaCtrl::DecidingBit(uint32_t bits, bool* ignore) const {
    *ignore = false;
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

void CVidornaCtrl::RawFrame(int type, const uint8_t* header, int length) {
    if (type != 1 && type != 4 && type != 5) return;
    if (!header || length < 25) return;
    resolution = header[24];
    emptyPicture = length == 44 && (header[43] & 0x02) == 0;
}

void CVidornaCtrl::TimeCode(int64_t seconds, int milliseconds, int zoneMinutes, int /*daylightMinutes*/) {
    if (seconds == 0 || networkStatus != kConnected) return;
    if (!pictureRunning && playState != 3) return;
    {
        std::lock_guard guard(titleTextLock);
        if (mediaType == 2) {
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
    roiSet.SetCurrentTime(seconds * 1000 + milliseconds);
    if (timeCodeEventsOn) PostToWindow(message::kTimeCode, IdWord());
}

void CVidornaCtrl::NetworkLost() {
    if (networkStatus == kDisconnecting) return;
    PostToWindow(message::kNetworkLoss, IdWord());
}

void CVidornaCtrl::ResolutionChanged(int code, int width, int height) {
    if (width <= 0 || height <= 0) return;
    resolution = code;
    // Laid out on the window thread: the layout is the window's, and the
    // overlays read it while drawing.
    window->Post(message::kPictureSize, static_cast<uintptr_t>(width), height);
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

// ---- window ----

void CVidornaCtrl::Fire(DISPID event, std::initializer_list<Variant> arguments) {
    try {
        sinks.Fire(event, std::span<const Variant>(arguments.begin(), arguments.size()));
    } catch (...) {
        // A host's failure while handling an event is its own.
    }
}

intptr_t CVidornaCtrl::Procedure(platform::Window& w, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    // The word carries the ID in its low half and the event's value (success,
    // disconnect flag, region bits, movement start) in its high half.
    const Variant low = Variant::FromLong(static_cast<int32_t>(wParam & 0xFFFF));
    const Variant high = Variant::FromLong(static_cast<int32_t>((wParam >> 16) & 0xFFFF));
    if (InteractionMessage(msg, wParam, lParam)) return 0;
    switch (msg) {
        case platform::msg::kSize: {
            const platform::Point size = platform::PointFromParam(lParam);
            OnSize(size.x, size.y);
            return 0;
        }
        case message::kConnectResult: Fire(kOnConnect, {low, high}); return 0;
        case message::kConnectionRecovery: Fire(kOnConnectionRecovery, {low}); return 0;
        case message::kTimeCode: {
            if (networkStatus != kConnected) return 0;
            std::string text;
            {
                std::lock_guard guard(titleTextLock);
                text = timeText.substr(0, 127);
            }
            Fire(kOnTimeCode, {low, Variant::FromULong(lastTimeSeconds), Variant::FromText(text),
                               Variant::FromLong(lastTimeMilliseconds)});
            return 0;
        }
        case message::kMotionStart: Fire(kOnMDEventStart, {low, high}); return 0;
        case message::kMotionEnd: Fire(kOnMDEventEnd, {low}); return 0;
        case message::kNetworkLoss: OnNetworkLossMessage(); return 0;
        case message::kVideoLoss: Fire(kOnVideoLoss, {low}); return 0;
        case message::kVideoRecovery: Fire(kOnVideoRecovery, {low}); return 0;
        case message::kDisconnected: Fire(kOnDisconnect, {low, high}); return 0;
        case message::kPirStart: Fire(kOnPIREventStart, {low}); return 0;
        case message::kPirEnd: Fire(kOnPIREventEnd, {low}); return 0;
        case message::kDigitalInput: Fire(kOnDIEventEx, {low}); return 0;
        case message::kPtzMove: Fire(kOnPTZMove, {low, high}); return 0;
        case platform::msg::kPaint:
            // A paused stream shows its last picture again; without a picture
            // the control paints its own title bar.
            if (!layout.laidOut) return 0;
            if (playState == 3 && networkStatus == kConnected && !connectWorker.IsRunning() &&
                !disconnectWorker.IsRunning())
                conn->ShowLastFrame(true);
            if (!pictureRunning || playState == 3) PaintIdle(!pictureRunning);
            return 0;
        case message::kFillColour: return 0;  // black
        case message::kStreamEnded: FinishWindowReset(); return 0;
        case message::kPaintIdle:
            // An asynchronous disconnect ended; a new connect may have begun since.
            if (networkStatus == kIdle && layout.laidOut && !pictureRunning) PaintIdle(true);
            return 0;
        case message::kFullScreenClosed:
            // A window replaced by a newer one also says it closed; only a
            // close of the shown one (the flag cleared) ends full screen.
            if (fullScreenOn == 0) LeaveFullScreen();
            return 0;
        case message::kPictureSize:
            ChangeLayout([&] { layout.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam)); });
            roiSet.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            motion.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            digitalPtz.SetPictureSize(static_cast<int>(wParam), static_cast<int>(lParam));
            // Laid out here on the window thread, so the player can take the
            // new area at once, also in a full-screen window opened before
            // the first picture.
            if (videoWindow)
                LayFullScreen(true);
            else
                LayVideoArea();
            return 0;
        case platform::msg::kKeyDown:
            // The keyboard state decides, not the message's key: any key
            // pressed while Ctrl and a digit are held toggles.
            if (platform::Window::IsKeyDown(platform::key::kControl)) {
                if (platform::Window::IsKeyDown('1')) ptzDiagnosticsShown = !ptzDiagnosticsShown;
                if (platform::Window::IsKeyDown('2')) textDiagnosticsShown = !textDiagnosticsShown;
            }
            break;
        case platform::msg::kLButtonDblClk: case platform::msg::kMButtonDblClk: case platform::msg::kRButtonDblClk:
        case platform::msg::kLButtonDown: case platform::msg::kMButtonDown: case platform::msg::kRButtonDown:
        case platform::msg::kLButtonUp: case platform::msg::kMButtonUp: case platform::msg::kRButtonUp:
            OnMouseButton(msg, wParam, platform::PointFromParam(lParam));
            return 0;
        default: break;
    }
    return platform::Window::DefaultProcedure(w, msg, wParam, lParam);
}

void CVidornaCtrl::OnMouseButton(uint32_t msg, uintptr_t flags, platform::Point p) {
    namespace m = platform::msg;
    const Variant idArgument = Variant::FromLong(IdWord());
    const Variant x = Variant::FromLong(p.x), y = Variant::FromLong(p.y);
    auto button = [&](uint32_t left, uint32_t middle) { return msg == left ? 1 : msg == middle ? 2 : 3; };
    switch (msg) {
        case m::kLButtonDblClk: case m::kMButtonDblClk: case m::kRButtonDblClk:
            Fire(kOnMouseKeyDoubleClick, {idArgument, Variant::FromLong(button(m::kLButtonDblClk, m::kMButtonDblClk)), x, y});
            return;
        case m::kLButtonDown: case m::kMButtonDown: case m::kRButtonDown: {
            int which = button(m::kLButtonDown, m::kMButtonDown);
            // A left press with Ctrl held is reported apart, as button 4.
            if (which == 1 && (flags & platform::mk::kControl)) which = 4;
            Fire(kOnMouseKeyDown, {idArgument, Variant::FromLong(which), x, y});
            return;
        }
        default:
            Fire(kOnMouseKeyUp, {idArgument, Variant::FromLong(button(m::kLButtonUp, m::kMButtonUp)), x, y});
            return;
    }
}

void CVidornaCtrl::OnNetworkLossMessage() {
    Fire(kOnNetworkLoss, {Variant::FromLong(IdWord())});
    if (!conn->IsOpen()) return;
    conn->StopUpload();
    pictureRunning = streamIconOn = false;
    pictureDrawn = false;
    titleTextOn = true;
    if (layout.laidOut) PaintIdle(true);
    // The connect worker ends first: the loss may come while it still reports.
    while (connectWorker.IsRunning()) {
        noDisconnectInProgress = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ResetAlarmState();
    if (disconnectWorker.IsRunning() || networkStatus == kDisconnecting) return;
    if (autoReconnect)
        Connect(1);
    else
        AsyncDisconnect(0);
}

void CVidornaCtrl::EnableFullScreen(int32_t useSecondMonitor) {
    // A window shown before is replaced; its closing notice finds the flag
    // set again and leaves the new one alone.
    std::unique_ptr<CCtrlVideoWindow> previous = std::move(videoWindow);
    videoWindow = std::make_unique<CCtrlVideoWindow>(window.get(), &fullScreenOn, useSecondMonitor == 1,
                                                     platform::CMonitors(), [this] { RedrawLastFrame(); });
    videoWindow->Window()->SetPresenter(pictureCounter);
    videoWindow->playState = static_cast<uint32_t>(playState.load());
    LayFullScreen(true);
    RetargetPlayer();
    previous.reset();  // clears the flag as it closes
    fullScreenOn = 1;
    UpdateInteractionLayout();
}

void CVidornaCtrl::RetargetPlayer() {
    if (!conn->IsOpen()) return;
    const Box& a = videoWindow ? layout.fullScreenArea : layout.videoArea;
    conn->SetRenderRect(a.x, a.y, a.width, a.height);
}

void CVidornaCtrl::LayFullScreen(bool apply) {
    if (!videoWindow) return;
    platform::Window& shown = *videoWindow->Window();
    bool laid = false;
    ChangeLayout([&] {
        laid = layout.LayFullScreen(0, 0, shown.Width(), shown.Height(), networkStatus == kDisconnecting);
    });
    if (!laid) return;
    if (apply && conn->IsOpen()) {
        const Box& a = layout.fullScreenArea;
        conn->SetRenderRect(a.x, a.y, a.width, a.height);
        conn->SetStretch(layout.stretchToFit);
        const Rect& pip = layout.pipRect;
        conn->DigitalPTZPIPSize(pip.left, pip.top, pip.Width(), pip.Height());
    }
}

void CVidornaCtrl::LeaveFullScreen() {
    if (!videoWindow) return;
    fullScreenOn = 0;
    // The player leaves the window before it goes.
    std::unique_ptr<CCtrlVideoWindow> closing = std::move(videoWindow);
    RetargetPlayer();
    closing.reset();
    ChangeLayout([&] { layout.RestoreFromFullScreen(); });
    // The player goes back to drawing into the control's own window.
    LayVideoArea();
    if (layout.laidOut && !pictureRunning) PaintIdle(true);
}

void CVidornaCtrl::OnSize(int width, int height) {
    bool resized = false;
    ChangeLayout([&] { resized = layout.Resize(width, height); });
    if (!resized) return;
    LayVideoArea();
    if (!pictureDrawn) PaintIdle(true);
    ChangeLayout([&] { layout.laidOut = true; });
    UpdateInteractionLayout();
}

void CVidornaCtrl::LayVideoArea() {
    bool laid = false;
    ChangeLayout([&] {
        laid = layout.Lay(0, layout.TitleHeight(), layout.clientWidth, layout.clientHeight - layout.TitleHeight(),
                          networkStatus == kDisconnecting);
    });
    if (!laid) return;
    if (conn->IsOpen() && networkStatus != kConnecting) {
        const Box& a = layout.videoArea;
        conn->SetRenderRect(a.x, a.y, a.width, a.height);
        conn->SetStretch(layout.stretchToFit);
        const Rect& pip = layout.pipRect;
        conn->DigitalPTZPIPSize(pip.left, pip.top, pip.Width(), pip.Height());
    }
    UpdateInteractionLayout();
}

bool CVidornaCtrl::TitleShowsAlarm() const {
    if (networkStatus != kConnected || !titleEventOn || mediaType == 2) return false;
    bool channelGone = false;
    for (const auto& lost : channelLost) channelGone = channelGone || lost;
    return pirActive || diActive || channelGone || videoLossShown || motion.AnyRegionActive();
}

TitleBarLook CVidornaCtrl::CurrentTitleLook() {
    TitleBarLook look;
    look.colours = TitleShowsAlarm() ? TitleColours::Alert
                                     : (controlSelected ? TitleColours::Active : TitleColours::Inactive);
    {
        std::lock_guard guard(titleTextLock);
        if (networkStatus != kDisconnecting) {
            look.line = titleBarText + "   ";
            if (!timeText.empty() && timeShown) {
                look.line += timeText;
                if (mediaType == 2 && gmtOffsetShown) look.line += zoneText;
            }
        }
    }
    {
        std::lock_guard guard(titleLineLock);
        titleLine = look.line;
    }
    if (networkStatus != kConnected)
        look.stateIcon = IconPicture::NotConnected;
    else if (!streamIconOn || videoLost)
        look.stateIcon = IconPicture::NoPicture;
    else
        look.stateIcon = IconPicture::Streaming;
    look.secondIcon = recordStatus ? IconPicture::Recording : IconPicture::NotConnected;
    if (snapshotIconOn) {
        // The first drawing after five seconds takes the icon down.
        if (SteadyMs() - snapshotTick >= kSnapshotIconMs)
            snapshotIconOn = false;
        else
            look.secondIcon = IconPicture::SnapshotTaken;
    }
    return look;
}

void CVidornaCtrl::PaintIdle(bool fillVideoArea) {
    platform::SurfaceAccess access = window->LockSurface();
    if (!access.Surface()) return;
    cairo_t* cr = cairo_create(access.Surface());
    if (fillVideoArea && !layout.renderRect.IsEmpty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, layout.renderRect.left, layout.renderRect.top, layout.renderRect.Width(),
                        layout.renderRect.Height());
        cairo_fill(cr);
    }
    DrawTitleBar(cr, layout, CurrentTitleLook());
    if (borderOn) DrawBorder(cr, layout.renderRect, borderWidth, borderColour);
    cairo_destroy(cr);
    access = platform::SurfaceAccess({}, nullptr);
    window->Present();
}

void CVidornaCtrl::DrawOverlays(cairo_t* cr) {
    std::lock_guard layoutGuard(layoutLock);
    if (borderOn) DrawBorder(cr, layout.renderRect, borderWidth, borderColour);
    bool regionsDrawn = false;
    cairo_save(cr);
    DrawInteraction(cr, regionsDrawn);
    cairo_restore(cr);
    if (networkStatus == kConnected && !motion.RegionEditing()) DrawRegionTexts(cr);
    if (!fullScreenOn) DrawTitleBar(cr, layout, CurrentTitleLook());
    if (ptzDiagnosticsShown || textDiagnosticsShown) {
        const std::vector<std::string> lines = DiagnosticsLines();
        DrawDiagnostics(cr, lines);
    }
    pictureDrawn = true;
}

void CVidornaCtrl::DrawRegionTexts(cairo_t* cr) {
    if (textRegionsUsed == 0) return;
    TimePieces time;
    {
        std::lock_guard guard(titleTextLock);
        time = timePieces;
    }
    std::lock_guard guard(textRegionLock);
    // In full screen the regions lie over the full-screen picture, in
    // that window's own pixels (no title bar above it).
    const bool full = fullScreenOn != 0;
    const Box& area = full ? layout.fullScreenArea : layout.videoArea;
    double scaleX = layout.scaleX, scaleY = layout.scaleY;
    int right = layout.clientWidth, bottom = layout.clientHeight;
    if (full) {
        if (layout.pictureWidth > 0 && layout.pictureHeight > 0) {
            scaleX = double(area.width) / layout.pictureWidth;
            scaleY = double(area.height) / layout.pictureHeight;
        }
        cairo_surface_t* target = cairo_get_target(cr);
        right = cairo_image_surface_get_width(target);
        bottom = cairo_image_surface_get_height(target);
        if (right <= 0 || bottom <= 0) right = area.x + area.width, bottom = area.y + area.height;
    }
    for (const TextRegion& region : textRegions)
        if (!region.text.empty()) {
            textDiagnostics[0] = area.width;
            textDiagnostics[1] = area.height;
            textDiagnostics[2] = area.height < 240 ? region.fontSize * area.height / 240 : region.fontSize;
        }
    DrawTextRegions(cr, textRegions, area, layout.pictureWidth, layout.pictureHeight, scaleX, scaleY, right,
                    bottom, time);
}

std::vector<std::string> CVidornaCtrl::DiagnosticsLines() {
    std::vector<std::string> lines;
    char text[160];
    if (ptzDiagnosticsShown) {
        std::snprintf(text, sizeof text, "DigitalZoom (L: %d, T: %d, W: %d, H: %d)", lastDigitalZoom[0],
                      lastDigitalZoom[1], lastDigitalZoom[2], lastDigitalZoom[3]);
        lines.emplace_back(text);
        std::snprintf(text, sizeof text, "Speed (Pan: %d, Tilt: %d, Zoom: %d)", ptzSpeedPan, ptzSpeedTilt,
                      ptzSpeedZoom);
        lines.emplace_back(text);
        std::snprintf(text, sizeof text, "Mouse Speed (Pan: %d, Tilt: %d, Move: %d)", mouseSpeedPan,
                      mouseSpeedTilt, mouseSpeedMove);
        lines.emplace_back(text);
        for (int view = 1; view <= 4; ++view) {
            float x = 0, y = 0;
            int zoom = 0;
            fisheye.GetViewPosition(view - 1, x, y, zoom, 0);
            std::snprintf(text, sizeof text, "Fisheye %d Position (Pan: %f, Tilt: %f, Zoom: %d)", view, double(x),
                          double(y), zoom);
            lines.emplace_back(text);
        }
    }
    if (textDiagnosticsShown) {
        const int values[] = {textDiagnostics[0], textDiagnostics[1], textDiagnostics[2], fisheyeWidth, fisheyeHeight};
        static constexpr const char* kFormats[] = {"Width = %d", "Height = %d", "OSD Size = %d",
                                                   "Fisheye Video Width = %d", "Fisheye Video Height = %d"};
        for (size_t i = 0; i < std::size(values); ++i) {
            std::snprintf(text, sizeof text, kFormats[i], values[i]);
            lines.emplace_back(text);
        }
    }
    return lines;
}

std::string CVidornaCtrl::TitleLine() const {
    std::lock_guard guard(titleLineLock);
    return titleLine;
}

std::string CVidornaCtrl::TimeText() const {
    std::lock_guard guard(titleTextLock);
    return timeText;
}

}  // namespace viewer
