// The adapter of a camera reached by the vendor TCP 2.0 protocol (media
// types 1, 4, 5 with any version but 1): a control link with its own thread
// and a stream link of FrameHeader frames; settings go over the camera CGI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/BasADPObject.h"
#include "engine/CameraControl.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl_2_0.h"
#include "engine/QTCP20/VideoStreaming_2_0.h"

namespace engine {

// Serial frame formats of the 2.0 cameras by code ("8N1", ...; "" unknown).
const char* Tcp20SerialFormatName(int code);

class CTCP20ADP : public CBasADPObject {
public:
    CTCP20ADP();
    ~CTCP20ADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetMotionInfo(const MotionInfo* info) override;
    void XGetMotionInfo(MotionInfo* info) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XStop() override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;
    int XGetSessionID() override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;

private:
    CameraCgiTarget Target() const;

    std::unique_ptr<CVideoControl_2_0> control;
    std::unique_ptr<CVideoStreaming_2_0> stream;
    LinkConfig streamConfig{};
    LinkConfig controlConfig{};
    uint32_t sessionId = 0;
    MediaConfig mediaConfig{};
    VideoConfig videoCache{};
    std::string cgiBase;
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;
};

// The XSendCommand codes both 2.0 adapters (TCP and multicast) share: CGI
// settings, control packets, URL commands. `sessionValue` goes into the
// variable frame-rate command.
bool SendTcp20Command(CommandRecord* command, const CameraCgiTarget& target, CVideoControl_2_0* control,
                      int sessionValue);

}  // namespace engine
