// The adapter of a camera reached by the vendor TCP 2.0 protocol (media
// types 1, 4, 5 with any version but 1): a control link with its own thread
// and a stream link of FrameHeader frames; settings go over the camera CGI.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/camera/CameraControl.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl_2_0.h"
#include "engine/QTCP20/VideoStreaming_2_0.h"
#include "engine/adapters/camera/VendorCameraADP.h"

namespace engine {

// Serial frame formats of the 2.0 cameras by code ("8N1", ...; "" unknown).
const char* Tcp20SerialFormatName(int code);

class CTCP20ADP : public CVendor20CameraADP {
public:
    CTCP20ADP();
    ~CTCP20ADP() override;

    void XGetVideoConfig(VideoConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XStop() override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetSessionID() override;

private:
    void MediaConfigChanged() override;
    int ReadInto(int* type, uint8_t* buffer, size_t size) override;
    int ReadInPlace(int* type, FrameHeader** frame, int* capacity) override;
    bool IsKeyFrameAt(const void* frame, int length) const override;

    std::unique_ptr<CVideoStreaming_2_0> stream;
    LinkConfig streamConfig{};
    uint32_t sessionId = 0;
};

// The XSendCommand codes both 2.0 adapters (TCP and multicast) share: CGI
// settings, control packets, URL commands. `sessionValue` goes into the
// variable frame-rate command.
bool SendTcp20Command(CommandRecord* command, const CameraCgiTarget& target, CVideoControl_2_0* control,
                      int sessionValue);

}  // namespace engine
