// The control's dispatch table: every member by DISPID and name, and the calls through it.
#include "viewer/VidornaCtrl.h"

#include "viewer/ControlHelpers.h"

namespace viewer {

using namespace platform::com;

namespace {

// A text property that reaches a request: refused whole when it could break
// the request's lines.
template <HRESULT (CVidornaCtrl::*Setter)(const std::string&)>
HRESULT PutRequestText(CVidornaCtrl& control, std::span<const Variant> arguments, Variant*) {
    // The count is checked before arguments[0] is touched, because indexing an empty span is
    // undefined. A put with zero or two values ends here and the setter is not called.
    if (arguments.size() != 1) return DISP_E_BADPARAMCOUNT;
    std::string text;
    // A value that will not convert ends the put with the converter's own code, so the property
    // keeps its old text.
    if (HRESULT converted = arguments[0].ToText(text); Failed(converted)) return converted;
    // The setter's HRESULT goes back unchanged, so a text the setter refuses shows up as a failed
    // put. The result slot is left unnamed because a put has nothing to hand back.
    return (control.*Setter)(text);
}

// Adapts a member that takes the whole argument span to the table's invoker signature. No count or
// type is checked here, so a method bound this way has to validate its own arguments.
template <HRESULT (CVidornaCtrl::*Method)(std::span<const Variant>)>
HRESULT CallRaw(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    // The member is a template argument, not a runtime one, so each bound method gets its own
    // plain function whose address can sit in a table row.
    const HRESULT outcome = (control.*Method)(arguments);
    // The caller may pass no result slot, hence the null test. When there is one it is reset to a
    // default Variant whether the call succeeded or failed, so no earlier value stays in it.
    if (result) *result = Variant();
    return outcome;
}

// Unpacks five positional arguments in the order channel, source, user, password, port. The
// control is called after all five have converted, so a bad argument cannot leave it with half of
// a new configuration.
HRESULT CallSetCMSConfig(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    // Must come before the conversions below, which index arguments[0] to arguments[4] directly.
    // All five are required; a call with four is refused, not filled in with defaults.
    if (arguments.size() != 5) return DISP_E_BADPARAMCOUNT;
    int32_t channel = 0, port = 0;
    std::string source, user, password;
    // The braced list is built before the loop body runs, so all five conversions take place even
    // when the first one fails. The loop then returns the first failure in argument order: if both
    // channel and port are bad, the caller gets the code for channel.
    for (HRESULT step : {arguments[0].ToLong(channel), arguments[1].ToText(source), arguments[2].ToText(user),
                         arguments[3].ToText(password), arguments[4].ToLong(port)})
        if (Failed(step)) return step;
    // Reached once the conversions have succeeded. On the earlier returns the result slot is left
    // as the caller passed it.
    if (result) *result = Variant();
    return control.SetCMSConfig(channel, source, user, password, port);
}

// Unlike CallRaw, this hands the result slot on to the member, so the member decides what the
// caller gets back and must itself cope with a slot that may be null.
HRESULT CallDigitalOutput(CVidornaCtrl& control, std::span<const Variant> arguments, Variant* result) {
    return control.SetDigitalOutput(arguments, result);
}

// Setter for rows that must report an error on assignment; VideoWidth and VideoHeight use it. Rows
// such as Resolution, Version and NetworkStatus name an IgnoreLong or IgnoreText member as their
// setter instead, so the choice between the two decides what a script that assigns to the property
// gets back.
HRESULT RefuseSet(CVidornaCtrl&, std::span<const Variant>, Variant*) { return CTL_E_SETNOTSUPPORTED; }

using Row = DispatchMember<CVidornaCtrl>;
using C = CVidornaCtrl;

// Builds a property row from two ready-made invokers, for texts whose put has to go through
// PutRequestText instead of the setter that Property would bind. A new text property that ends up
// in a request belongs here.
constexpr Row Text(DISPID id, std::string_view name, Row::Invoker get, Row::Invoker put) {
    // The order follows the fields of DispatchMember: the getter and setter slots are filled and
    // the last slot, the method call, stays null.
    return {id, name, {}, get, put, nullptr};
}
// Counterpart of Text for methods: both property slots are null and the call slot alone is set. It
// serves methods whose arguments need a hand-written invoker, such as CallSetCMSConfig, which
// checks and unpacks them itself.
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
// Runs at compile time, which is why the table and the functions that build its rows have to be
// constexpr. The rows are grouped by subject and not sorted, for example 47 follows 50 and 24
// follows 120, so a clash is hard to spot by eye when a row is added.
static_assert(MembersAreDistinct(kMembers));

}  // namespace

// Looks a name up in the same table that Invoke uses, so an id handed out here and the member
// called through it come from one row. Adding a member to kMembers is enough to make it reachable
// both ways.
HRESULT CVidornaCtrl::GetIDOfName(std::string_view name, DISPID* dispid) {
    return FindMemberId<CVidornaCtrl>(kMembers, name, dispid);
}

// Answered from the table row and not from a separate list, so it follows any change to a member's
// binding without further edits.
bool CVidornaCtrl::MethodReturnsNothing(DISPID id) const { return ReturnsNothing<CVidornaCtrl>(kMembers, id); }

// Single entry for property gets, property puts and method calls; kind tells the table helper
// which of them is wanted. The outcome is always an HRESULT, since both handlers below turn a C++
// exception into one.
HRESULT CVidornaCtrl::Invoke(DISPID dispid, uint32_t kind, std::span<const Variant> arguments, Variant* result) {
    // The try block covers argument conversion as well as the member itself, since the invokers
    // build strings from the arguments and those allocations can throw. An exception that escaped
    // from here would unwind into a caller that expects an error code.
    try {
        return InvokeMemberOf<CVidornaCtrl>(kMembers, *this, dispid, kind, arguments, result);
    } catch (const std::bad_alloc&) {
        // Handlers are tried in order, so this one has to stand before the catch-all, or running
        // out of memory would be reported as a general exception.
        return E_OUTOFMEMORY;
    } catch (...) {
        // Whatever was thrown, its text is dropped and the caller learns just that the call
        // failed. Work the member did before throwing is not undone here, so the control's state
        // may already have changed.
        return DISP_E_EXCEPTION;
    }
}

}  // namespace viewer
