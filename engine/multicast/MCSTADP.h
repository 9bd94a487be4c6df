// The adapters of a camera that sends its video to a multicast group
// (media type 2: video only; 6: video and the vendor control link), for
// protocol version 1.0 (CMCST10ADP) and 2.0 (CMCST20ADP).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/BasADPObject.h"
#include "engine/CameraControl.h"
#include "engine/QTCP10/LoginSession10.h"
#include "engine/QTCP10/VideoControl10.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl_2_0.h"
#include "engine/multicast/MultiCastVideoStream.h"

namespace engine {

class CMCST10ADP : public CBasADPObject {
public:
    CMCST10ADP();
    ~CMCST10ADP() override;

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

    // The reference is to a member, so it must not be used after the adapter is gone.
    CMultiCastVideoStream10& Receiver() { return receiver; }

private:
    int ReadInto(int* type, uint8_t* buffer, size_t size);
    void CloseAll();

    // Must stay declared before login, control and receiver: members are built in declaration
    // order and each of these takes the flag in its initializer. Destruction runs in reverse, so
    // the flag also outlives all three.
    LinkLostFlag linkLost{false};
    CLoginSession10 login{linkLost};
    CVideoControl10 control{linkLost};
    CMultiCastVideoStream10 receiver{linkLost};
    int readCounter = 0;
    std::mutex copiedStatusLock;  // guards the receiver's copied status bytes
    MediaConfig mediaConfig{};
    VideoConfig lastVideoConfig{};
    // Owned by the adapter and freed with it; null until a buffer is allocated.
    std::unique_ptr<uint8_t[]> frameBuffer;
    ControlDataCallBack callback = nullptr;
    // A plain pointer that the adapter does not own, so its target has to live as long as the
    // callback can be called with it.
    void* callbackUser = nullptr;
};

// Reads the video settings answer of a multicast 2.0 camera: the resolution
// names it knows are fewer, and any other name reads as code 3.
void ParseMulticastVideoConfigAnswer(const char* answer, size_t length, VideoConfig& config);

class CMCST20ADP : public CBasADPObject {
public:
    CMCST20ADP();
    ~CMCST20ADP() override;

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

private:
    // Returns the target by value and is const, so asking for it leaves the adapter's members
    // unchanged.
    CameraCgiTarget Target() const;

    // Null in a new adapter until something is assigned, unlike the direct members of CMCST10ADP,
    // so test it before use; the same holds for receiver.
    std::unique_ptr<CVideoControl_2_0> control;
    std::unique_ptr<CMultiCastVideoStream20> receiver;
    MulticastTarget receiverTarget;
    LinkConfig controlConfig{};
    MediaConfig mediaConfig{};
    VideoConfig videoCache{};
    std::string cgiBase;
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;
};

}  // namespace engine
