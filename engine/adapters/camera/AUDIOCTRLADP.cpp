// The camera control adapter with audio (see AUDIOCTRLADP.h).
#include "engine/adapters/camera/AUDIOCTRLADP.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/camera/CameraControl.h"
#include "engine/http/HttpGet.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

// Carries audio to a camera over one control link, which is configured, connected, logged in and
// then fed with packets. The link object exists only between a successful XConnect and
// XDisconnect, and the methods that send test for it first. A URL command bypasses the link and
// goes out as a plain HTTP request. The port presets and the CGI base address built here also
// serve the other camera adapters.
void PresetCameraPorts(MediaConfig& config) {
    std::memset(&config, 0, sizeof config);
    config.httpPort = 80;
    config.controlPort = 6001;
    config.streamPort = 6002;
}

std::string CameraCgiBase(const MediaConfig& config) {
    // The length is bounded by the field size, so a host that fills the field without a terminator
    // is not read past its end.
    std::string host(config.host, strnlen(config.host, sizeof config.host));
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(config.httpPort) + "/cgi-bin/";
}

CAUDIOCTRLADP::CAUDIOCTRLADP() { PresetCameraPorts(mediaConfig); }

CAUDIOCTRLADP::~CAUDIOCTRLADP() { XDisconnect(); }

void CAUDIOCTRLADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    // The whole record is replaced, ports included, so the presets survive only until the first
    // configuration. An open link is not changed.
    mediaConfig = *config;
    FillLinkConfig(linkConfig, mediaConfig, mediaConfig.controlPort, mediaConfig.streamNumber);
    cgiBase = CameraCgiBase(mediaConfig);
}

bool CAUDIOCTRLADP::XConnect() {
    if (kinds::KindOf(mediaConfig.mediaType).adapter != kinds::Adapter::kCameraAudioControl || controlLink)
        return false;
    auto link = std::unique_ptr<CAudioVideoControl20>(new (std::nothrow) CAudioVideoControl20);
    if (!link) return false;
    link->SetLinkConfig(linkConfig);
    if (!link->ConnectLink()) return false;
    // The link is kept only once it is connected. On an earlier return the local pointer frees it
    // and the adapter stays ready for another XConnect.
    controlLink = std::move(link);
    return true;
}

void CAUDIOCTRLADP::XDisconnect() {
    if (!controlLink) return;
    controlLink->Disconnect();
    controlLink.reset();
}

bool CAUDIOCTRLADP::XStartStreaming() { return controlLink && controlLink->Login(); }

// The link stays connected; only XDisconnect or the destructor closes it.
void CAUDIOCTRLADP::XStopStreaming() { sessionValue = 0; }

int CAUDIOCTRLADP::XGetSessionID() { return sessionValue; }

void CAUDIOCTRLADP::XLiveCheck() {
    // The 12-byte keep-alive on the link's socket; the send's result is ignored.
    if (controlLink) controlLink->Send(kCmdKeepAlive, nullptr, 0);
}

bool CAUDIOCTRLADP::XSendData(const void* data, int length) {
    if (!controlLink || length < 0 || (length > 0 && !data)) return false;
    // Audio longer than one packet goes in packets of at most 4096 bytes.
    const auto* bytes = static_cast<const uint8_t*>(data);
    int sent = 0;
    // The body runs at least once, so a length of 0 still sends one empty packet. A length of
    // 10000 goes as 4096, 4096 and 1808 bytes.
    do {
        int piece = std::min<int>(length - sent, static_cast<int>(kControlPayloadLimit));
        // A failed piece ends the transfer, but the pieces before it have already been sent.
        if (!controlLink->Send(kCmdAudioToDevice, bytes ? bytes + sent : nullptr, piece)) return false;
        sent += piece;
    } while (sent < length);
    return true;
}

bool CAUDIOCTRLADP::XSendCommand(CommandRecord* command) {
    if (!command) return false;
    if (command->code == kCmdAudioData) {
        command->answerSize = 0;
        // Unlike XSendData, this command is one packet and is not split; longer data is refused.
        if (!controlLink || command->dataLength > kControlPayloadLimit) return false;
        return controlLink->Send(kCmdAudioToDevice, command->data, static_cast<int>(command->dataLength));
    }
    if (command->code == kCmdGetUrl) {
        char* answer = static_cast<char*>(command->answer);
        // The size is capped at the largest int so that the conversion cannot turn negative.
        // Without an answer buffer it is 0.
        int answerSize = answer ? static_cast<int>(std::min<uint32_t>(command->answerSize, 0x7FFFFFFF)) : 0;
        int length = 0;
        bool ok = HttpGetURL(CommandText(command->data, command->dataLength).c_str(), answer, &length, answerSize);
        // The field carries the buffer's capacity in and the answer's length out, with 0 after a
        // failure.
        command->answerSize = ok ? static_cast<uint32_t>(length) : 0;
        return ok;
    }
    return false;
}

}  // namespace engine
