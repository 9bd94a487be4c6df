// The camera control adapter (see CTRLADP.h).
#include "engine/adapters/camera/CTRLADP.h"

#include <cstring>
#include <new>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/http/HttpGet.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

// Keeps a control link that the caller polls: each fetch reads one packet from it, and XLiveCheck
// sends the keep-alive when called. Settings do not depend on that link, because they go as HTTP
// requests to an address built from the stored configuration. XConnect must succeed before
// XStartStreaming can log in, and the link then remains until XDisconnect or destruction. Commands
// without a CGI form need the link to be connected.
CCTRLADP::CCTRLADP() { PresetCameraPorts(mediaConfig); }

CCTRLADP::~CCTRLADP() { XDisconnect(); }

void CCTRLADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    mediaConfig = *config;
    // The link configuration and the CGI base are both derived from the record, so they are
    // rebuilt together whenever it changes.
    FillLinkConfig(linkConfig, mediaConfig, mediaConfig.controlPort, mediaConfig.streamNumber);
    cgiBase = CameraCgiBase(mediaConfig);
}

CameraCgiTarget CCTRLADP::Target() const {
    CameraCgiTarget target;
    // The base is empty until the first XSetMediaConfig4, since the constructor presets only the
    // ports.
    target.base = cgiBase;
    // The user and password fields may be filled to their last byte without a terminator, hence
    // the bounded length.
    target.user.assign(mediaConfig.user, strnlen(mediaConfig.user, sizeof mediaConfig.user));
    target.password.assign(mediaConfig.password, strnlen(mediaConfig.password, sizeof mediaConfig.password));
    target.channel = mediaConfig.channel;
    return target;
}

bool CCTRLADP::XConnect() {
    // An existing link blocks a second connect, even if its connection has since dropped;
    // XDisconnect has to remove it first.
    if (kinds::KindOf(mediaConfig.mediaType).adapter != kinds::Adapter::kCameraControl || controlLink) return false;
    auto link = std::unique_ptr<CVideoControl20>(new (std::nothrow) CVideoControl20);
    if (!link) return false;
    link->SetLinkConfig(linkConfig);
    if (!link->ConnectLink()) return false;  // no link kept: a later XConnect may try again
    controlLink = std::move(link);
    return true;
}

void CCTRLADP::XDisconnect() {
    // A repeated call does nothing, so the destructor can follow an explicit XDisconnect.
    if (!controlLink) return;
    controlLink->Disconnect();
    controlLink.reset();
}

bool CCTRLADP::XStartStreaming() { return controlLink && controlLink->Login(); }

void CCTRLADP::XStopStreaming() { sessionValue = 0; }

int CCTRLADP::XGetSessionID() { return sessionValue; }

void CCTRLADP::XLiveCheck() {
    if (controlLink) controlLink->KeepAlive();
}

int CCTRLADP::XGetNextFrame(int* type, void* buffer, int size) {
    if (type) *type = 0;
    // Without a link the result is 0, the same as the base class default, and not an error code.
    if (!controlLink) return 0;
    uint8_t* packet = nullptr;
    int capacity = 0;
    int result = controlLink->ReadPacket(&packet, &capacity);
    // Results of 0 or less are the link's own and are passed on before the buffer is looked at.
    if (result <= 0) return result;
    // The size is tested against the packet's real length before copying: a packet of 100 bytes
    // with a buffer of 64 gives -3, and the next call reads a new packet.
    if (!buffer || size < result) return -3;  // the packet is dropped
    std::memcpy(buffer, packet, static_cast<size_t>(result));
    return result;
}

int CCTRLADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    if (type) *type = 0;
    if (!controlLink) return 0;
    uint8_t* packet = nullptr;
    int packetCapacity = 0;
    // The packet is handed out where the link holds it, with no copy and so no size test. The type
    // stays 0 because nothing here reads one from the packet.
    int result = controlLink->ReadPacket(&packet, &packetCapacity);
    if (result > 0) {
        // A control packet, not a frame: callers of this adapter read it as such.
        if (frame) *frame = reinterpret_cast<FrameHeader*>(packet);
        if (capacity) *capacity = packetCapacity;
    }
    return result;
}

bool CCTRLADP::XSendCommand(CommandRecord* command) {
    if (!command) return false;
    CgiCommandAnswer reply(command);
    // The target is built anew for each command, so the latest configuration applies even while an
    // older link is still open.
    const CameraCgiTarget target = Target();
    auto get = [&](const std::string& request) { return reply.Get(target, request); };
    auto sendPacket = [&](uint32_t type) {
        if (!controlLink || !controlLink->IsConnected()) return false;
        // The limit is tested before the length is narrowed to int.
        if (command->dataLength > kControlPayloadLimit) return false;
        return controlLink->Send(type, command->data, static_cast<int>(command->dataLength));
    };

    switch (command->code) {
    case kCmdControl54:
        // The packet type differs from the command's own code here, while the default route at the
        // end sends the code unchanged.
        return sendPacket(kCmdAdapter11);
    case kCmdDigitalOut:
        // The packet is preferred while the link is up; otherwise the command goes on to the CGI
        // test below.
        if (controlLink && controlLink->IsConnected()) return sendPacket(kCmdDigitalOutput);
        break;  // the CGI form below
    case kCmdSaveReboot:
        return get(target.SaveRebootRequest());
    case kCmdGetUrl:
        return get(CommandText(command->data, command->dataLength));
    default:
        break;
    }
    // This test comes before the packet route, so a setting with a CGI form works without a
    // control link.
    if (HasCameraCgiParameter(command->code)) {
        auto parameter = CameraCgiParameter(command->code, command->data, command->dataLength, sessionValue);
        return parameter && get(target.Mpeg4Prefix() + "&" + *parameter);  // none: data too short
    }
    return sendPacket(command->code);
}

}  // namespace engine
