// The camera control adapter with audio (media type 102): a send-only vendor
// TCP 2.0 audio control link that carries audio to the camera's speaker.
#pragma once

#include <memory>
#include <string>

#include "engine/QTCP20/AudioVideoControl20.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/adapters/base/BasADPObject.h"

namespace engine {

class CAUDIOCTRLADP : public CBasADPObject {
public:
    CAUDIOCTRLADP();
    ~CAUDIOCTRLADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetSessionID() override;
    void XLiveCheck() override;
    bool XSendData(const void* data, int length) override;

private:
    MediaConfig mediaConfig{};
    LinkConfig linkConfig{};
    std::string cgiBase;
    int sessionValue = 0;
    std::unique_ptr<CAudioVideoControl20> controlLink;
};

// Presets of a fresh camera control adapter's MediaConfig: HTTP 80, control
// 6001, stream 6002.
void PresetCameraPorts(MediaConfig& config);
// "http://host:port/cgi-bin/" (an IPv6 literal in brackets).
std::string CameraCgiBase(const MediaConfig& config);

}  // namespace engine
