// The adapter of a camera reached by the vendor TCP 1.0 protocol (media
// types 1, 4, 5 with version 1): a login, a control and a video link; the
// camera's settings go over the control link and the camera CGI.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/BasADPObject.h"
#include "engine/CameraControl.h"
#include "engine/QTCP10/LoginSession10.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/QTCP10/VideoControl10.h"
#include "engine/QTCP10/VideoStream10.h"

namespace engine {

// The seven-character production ids of cameras that report digital inputs
// in the direct scale: the comma-separated setting "Tcp10ModelCodes".
bool IsListedCameraModel(const char* reply, size_t length);

class CTCP10ADP : public CBasADPObject {
public:
    CTCP10ADP();
    ~CTCP10ADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetMotionInfo(const MotionInfo* info) override;
    void XGetMotionInfo(MotionInfo* info) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;

    CVideoControl10& Control() { return control; }

private:
    CameraCgiTarget Target() const;
    void CheckModel();
    int ReadInto(int* type, uint8_t* buffer, size_t size);

    LinkLostFlag linkLost{false};
    CLoginSession10 login{linkLost};
    CVideoControl10 control{linkLost};
    CVideoStream video;
    int readCounter = 0;
    std::mutex copiedStatusLock;  // guards the video link's copied status bytes
    MediaConfig mediaConfig{};
    VideoConfig lastVideoConfig{};
    std::unique_ptr<uint8_t[]> frameBuffer;
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;
};

// The settings of a 1.0 camera, shared by the TCP and multicast 1.0
// adapters: CGI target, video settings over the control link and the CGI,
// and the command mapping.
CameraCgiTarget Tcp10CgiTarget(const MediaConfig& mediaConfig);
bool ReadTcp10VideoConfig(CVideoControl10& control, VideoInfo10& info, VideoConfig* config);
bool WriteTcp10VideoConfig(CVideoControl10& control, const MediaConfig& mediaConfig, const VideoConfig& config,
                           VideoInfo10& refreshed);
bool SendTcp10Command(CommandRecord* command, CVideoControl10& control, const MediaConfig& mediaConfig);

// Frame types a 1.0 source hands out as the type out-argument.
inline int Tcp10OutType(uint8_t frameType) { return frameType == 1 ? 1 : (frameType == 2 || frameType == 3) ? 3 : 0; }
// The 1.0 key-frame test: the group-of-VOP start right after the header and
// the stream header in front of a key frame.
bool IsTcp10KeyFrame(const uint8_t* frame, int length);

}  // namespace engine
