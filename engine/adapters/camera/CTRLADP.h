// The camera control adapter (media type 101): a polled vendor TCP 2.0
// control link to the camera for its packets and keep-alives, and the camera
// CGI command set for settings.
#pragma once

#include <memory>
#include <string>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/camera/CameraControl.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl20.h"

namespace engine {

class CCTRLADP : public CBasADPObject {
public:
    CCTRLADP();
    ~CCTRLADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetSessionID() override;
    void XLiveCheck() override;

private:
    CameraCgiTarget Target() const;

    MediaConfig mediaConfig{};
    LinkConfig linkConfig{};
    std::string cgiBase;
    int sessionValue = 0;
    std::unique_ptr<CVideoControl20> controlLink;
};

}  // namespace engine
