// The adapters of a camera that sends its video to a multicast group
// (media type 2: video only; 6: video and the vendor control link), for
// protocol version 1.0 (CMCST10ADP) and 2.0 (CMCST20ADP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/adapters/camera/VendorCameraADP.h"
#include "engine/multicast/MultiCastVideoStream.h"

namespace engine {

class CMCST10ADP : public CVendor10CameraADP {
public:
    CMCST10ADP();
    ~CMCST10ADP() override;

    void XGetVideoConfig(VideoConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;

    CMultiCastVideoStream10& Receiver() { return receiver; }

private:
    void MediaConfigChanged() override;
    void VideoConfigChanged(const VideoInfo10& info) override;
    void CopyStatus(const StatusBytes& source) override;
    int ReadVideoFrame(uint8_t* buffer, size_t size) override;
    int OutType(uint8_t frameType) const override;
    void CloseAll();

    CMultiCastVideoStream10 receiver{linkLost};
};

// Reads the video settings answer of a multicast 2.0 camera: the resolution
// names it knows are fewer, and any other name reads as code 3.
void ParseMulticastVideoConfigAnswer(const char* answer, size_t length, VideoConfig& config);

class CMCST20ADP : public CVendor20CameraADP {
public:
    CMCST20ADP();
    ~CMCST20ADP() override;

    void XGetVideoConfig(VideoConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    bool XSendCommand(CommandRecord* command) override;

private:
    void MediaConfigChanged() override;
    int ReadInto(int* type, uint8_t* buffer, size_t size) override;
    int ReadInPlace(int* type, FrameHeader** frame, int* capacity) override;
    bool IsKeyFrameAt(const void* frame, int length) const override;

    std::unique_ptr<CMultiCastVideoStream20> receiver;
    MulticastTarget receiverTarget;
};

}  // namespace engine
