// The camera command channel of the RTSP and HTTP adapters (see CameraControlSession.h).
#include "engine/camera/CameraControlSession.h"

#include <cstring>
#include <new>

#include "engine/kinds/SourceKinds.h"

namespace engine {

// Sends commands to a camera by one of two routes: CGI requests over HTTP, or packets on a control
// link that some media types open. ConfigureControlSession and SetControlDataCallBack have to run
// before OpenControlLink, because the link takes its parameters and callback while it is being
// opened. SendCameraCommand then picks the route from the command code. CloseControlLink, also run
// by the destructor, ends the link.
CControlSession::CControlSession() = default;

CControlSession::~CControlSession() { CloseControlLink(); }

void CControlSession::ConfigureControlSession(const MediaConfig& config) {
    mediaConfig = config;
    int stream = config.videoTrack > 0 ? config.videoTrack - 1 : 0;
    FillLinkConfig(linkConfig, mediaConfig, mediaConfig.controlPort, stream);
}

void CControlSession::SetCgiPath(const char* path) { cgiPath = path ? std::string(path, strnlen(path, 255)) : ""; }

void CControlSession::SetControlDataCallBack(void* user, ControlDataCallBack newCallback) {
    callbackUser = user;
    callback = newCallback;
}

bool CControlSession::OpenControlLink() {
    if (controlLink) return false;
    switch (kinds::KindOf(mediaConfig.mediaType).commandLink) {
    case kinds::CommandLink::kOpened: {
        auto link = std::unique_ptr<CVideoControl_2_0>(new (std::nothrow) CVideoControl_2_0);
        if (!link) return true;
        link->SetLinkConfig(linkConfig);
        // The callback is registered before LoginAndStart, so it is in place when the link starts.
        if (link->ConnectLink()) {
            link->SetCallback(callbackUser, callback);
            link->LoginAndStart();
        }
        // The link is kept even when it did not connect, so a second OpenControlLink returns false
        // until CloseControlLink has run, and SendCameraCommand has to ask IsConnected.
        controlLink = std::move(link);
        return true;  // a missing control link never fails the owner's connect
    }
    case kinds::CommandLink::kWithout:
        return true;
    case kinds::CommandLink::kRefused:
        break;
    }
    return false;
}

void CControlSession::CloseControlLink() {
    if (!controlLink) return;
    // The thread is stopped before the session ends and the object is deleted, since it works on
    // that object.
    controlLink->StopThread();
    controlLink->Disconnect();
    controlLink.reset();
}

void CControlSession::SignalStop() {
    if (controlLink) controlLink->SignalStop();
}

CameraCgiTarget CControlSession::Target() const {
    CameraCgiTarget target;
    target.base = cgiPath;
    // A text field that fills its whole array has no terminating zero, so the array size bounds
    // each copy.
    target.host.assign(mediaConfig.host, strnlen(mediaConfig.host, sizeof mediaConfig.host));
    target.httpPort = mediaConfig.httpPort;
    target.user.assign(mediaConfig.user, strnlen(mediaConfig.user, sizeof mediaConfig.user));
    target.password.assign(mediaConfig.password, strnlen(mediaConfig.password, sizeof mediaConfig.password));
    target.channel = mediaConfig.channel;
    return target;
}

bool CControlSession::SendCameraCommand(CommandRecord* command) {
    if (!command) return false;
    CgiCommandAnswer reply(command);
    const CameraCgiTarget target = Target();
    auto get = [&](const std::string& request) { return reply.Get(target, request); };
    bool linkUp = controlLink && controlLink->IsConnected();
    auto sendPacket = [&](uint32_t type) {
        // The size is checked before it is narrowed to int for Send.
        if (!linkUp || command->dataLength > kControlPayloadLimit) return false;
        return controlLink->Send(type, command->data, static_cast<int>(command->dataLength));
    };
    switch (command->code) {
    case kCmdControl54:
        return sendPacket(kCmdAdapter11);
    case kCmdDigitalOut:
        return sendPacket(kCmdDigitalOutput);  // no CGI form on this channel
    case kCmdSaveReboot:
        return get(target.SaveRebootRequest());
    case kCmdGetUrl:
        return get(CommandText(command->data, command->dataLength));
    case kCmdVariableFps:
        return false;
    default:
        break;
    }
    // A code with a CGI form goes over HTTP even when the link is up; the rest become packets
    // whose type is the code itself.
    if (HasCameraCgiParameter(command->code)) {
        auto parameter = CameraCgiParameter(command->code, command->data, command->dataLength, 0);
        return parameter && get(target.Mpeg4Prefix() + "&" + *parameter);  // none: data too short
    }
    return sendPacket(command->code);
}

}  // namespace engine
