// CControlSession: the camera command channel that the RTSP and HTTP
// adapters own. It sends the camera CGI command set to the source's host and
// HTTP port, and for the media types that want one keeps a vendor TCP 2.0
// control link with its receive thread and the owner's control-data callback.
#pragma once

#include <memory>
#include <string>

#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl_2_0.h"
#include "engine/camera/CameraControl.h"
#include "engine/net/ControlCallback.h"

namespace engine {

class CControlSession {
public:
    CControlSession();
    virtual ~CControlSession();
    CControlSession(const CControlSession&) = delete;
    CControlSession& operator=(const CControlSession&) = delete;

    // Copies the record and fills the link parameters (stream number: the
    // video track minus 1, 0 for track 0).
    void ConfigureControlSession(const MediaConfig& config);
    // The CGI path, "/cgi-bin/" for the RTSP adapters.
    void SetCgiPath(const char* path);
    void SetControlDataCallBack(void* user, ControlDataCallBack callback);

    // Types 3, 5, 11, 13, 15, 18 open the link (true whether or not it came
    // up); 1, 10, 14, 16, 17, 23 want none (true); any other type, or a link
    // already open: false.
    bool OpenControlLink();
    bool SendCameraCommand(CommandRecord* command);
    // Stops the link's thread, ends its session and deletes it.
    void CloseControlLink();
    // Asks the link's thread to end, without waiting for it.
    void SignalStop();

    CVideoControl_2_0* ControlLink() { return controlLink.get(); }

private:
    CameraCgiTarget Target() const;

    MediaConfig mediaConfig{};
    std::string cgiPath;
    LinkConfig linkConfig{};
    std::unique_ptr<CVideoControl_2_0> controlLink;
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;
};

}  // namespace engine
