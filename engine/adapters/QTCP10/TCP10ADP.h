// The adapter of a camera reached by the vendor TCP 1.0 protocol (media
// types 1, 4, 5 with version 1): a login, a control and a video link; the
// camera's settings go over the control link and the camera CGI.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/QTCP10/VideoStream10.h"
#include "engine/adapters/camera/VendorCameraADP.h"

namespace engine {

class CTCP10ADP : public CVendor10CameraADP {
public:
    CTCP10ADP();
    ~CTCP10ADP() override;

    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;

private:
    void MediaConfigChanged() override;
    void VideoConfigChanged(const VideoInfo10& info) override;
    void CopyStatus(const StatusBytes& source) override;
    int ReadVideoFrame(uint8_t* buffer, size_t size) override;
    int OutType(uint8_t frameType) const override;
    void CheckModel();

    CVideoStream video;
};

}  // namespace engine
