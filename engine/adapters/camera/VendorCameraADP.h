// What the vendor camera adapters (TCP and multicast, 1.0 and 2.0) have in
// common: the stored media configuration, the control-data callback, the
// camera CGI target and the frame fetches over one read hook. The 1.0 and
// 2.0 families add their control link and the way they reach the camera's
// settings; each adapter keeps its own links, connect sequence and commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/camera/CameraControl.h"
#include "engine/QTCP10/LoginSession10.h"
#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/QTCP10/VideoControl10.h"
#include "engine/QTCP20/Tcp20Protocol.h"
#include "engine/QTCP20/VideoControl_2_0.h"

namespace engine {

// The camera CGI as a media configuration names it: no base for a host that
// is missing or not a plain host name.
CameraCgiTarget VendorCgiTarget(const MediaConfig& mediaConfig);

class CVendorCameraADP : public CBasADPObject {
public:
    // Where XGetNextFrame2 leaves a frame: in the adapter's own buffer, which
    // every fetch hands out (the 1.0 adapters), or in the link's buffer,
    // handed out only with a frame (the 2.0 adapters).
    enum class FrameStore { Adapter, Link };

    void XSetMediaConfig4(const MediaConfig* config) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;

protected:
    explicit CVendorCameraADP(FrameStore store) : frameStore(store) {}

    // After a new media configuration is stored: hand it to the links.
    virtual void MediaConfigChanged() = 0;
    // Hands the control-data callback to the control link.
    virtual void HandOnCallback(void* user, ControlDataCallBack callback) = 0;
    // One frame copied into `buffer`; the result as XGetNextFrame gives it.
    virtual int ReadInto(int* type, uint8_t* buffer, size_t size) = 0;
    // FrameStore::Link: one frame left in the link's buffer.
    virtual int ReadInPlace(int* type, FrameHeader** frame, int* capacity);
    virtual bool IsKeyFrameAt(const void* frame, int length) const = 0;

    CameraCgiTarget Target() const { return VendorCgiTarget(mediaConfig); }

    MediaConfig mediaConfig{};
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;

private:
    const FrameStore frameStore;
    std::unique_ptr<uint8_t[]> frameBuffer;  // FrameStore::Adapter, made on first use
};

// The 1.0 cameras: a login and a control link beside the video, settings
// over the control link and the CGI, the control link's status bytes copied
// onto each frame read.
class CVendor10CameraADP : public CVendorCameraADP {
public:
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetMotionInfo(const MotionInfo* info) override;
    void XGetMotionInfo(MotionInfo* info) override;
    bool XSendCommand(CommandRecord* command) override;

    CVideoControl10& Control() { return control; }

protected:
    CVendor10CameraADP() : CVendorCameraADP(FrameStore::Adapter) {}

    void MediaConfigChanged() override;
    void HandOnCallback(void* user, ControlDataCallBack callback) override;
    int ReadInto(int* type, uint8_t* buffer, size_t size) override;
    bool IsKeyFrameAt(const void* frame, int length) const override;

    // The video side of a 1.0 camera.
    virtual void VideoConfigChanged(const VideoInfo10& info) = 0;
    virtual void CopyStatus(const StatusBytes& source) = 0;  // called under copiedStatusLock
    virtual int ReadVideoFrame(uint8_t* buffer, size_t size) = 0;
    virtual int OutType(uint8_t frameType) const = 0;

    LinkLostFlag linkLost{false};
    CLoginSession10 login{linkLost};
    CVideoControl10 control{linkLost};

private:
    int readCounter = 0;
    std::mutex copiedStatusLock;  // guards the video link's copied status bytes
    VideoConfig lastVideoConfig{};
};

// The 2.0 cameras: a control link with its own thread; settings over the CGI.
class CVendor20CameraADP : public CVendorCameraADP {
public:
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetMotionInfo(const MotionInfo* info) override;
    void XGetMotionInfo(MotionInfo* info) override;

protected:
    CVendor20CameraADP();

    void MediaConfigChanged() override;
    void HandOnCallback(void* user, ControlDataCallBack callback) override;

    std::unique_ptr<CVideoControl_2_0> control;
    LinkConfig controlConfig{};
    VideoConfig videoCache{};
};

}  // namespace engine
