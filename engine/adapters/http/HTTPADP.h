// The HTTP multipart adapter (media types 12, 17, 18, 23): video and audio
// received as an endless multipart answer from a camera or a recording
// server, read frame by frame on the caller's thread; type 18 also keeps the
// camera's vendor TCP 2.0 control link.
#pragma once

#include <memory>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/camera/CameraControlSession.h"
#include "engine/bitstream/FrameBin.h"
#include "engine/http/MIMEDataReceiver.h"

namespace engine {

// Copies a MediaConfig and terminates its text fields, so that a caller's
// unterminated text is never read past its field.
void CopyMediaConfig(MediaConfig& target, const MediaConfig& source);
// The frame reads the HTTP adapters share; -1 without a receiver.
int ReadFrameCopy(CMIMEDataReceiver* receiver, int* type, void* buffer, int size);
int ReadFrameInPlace(CMIMEDataReceiver* receiver, int* type, FrameHeader** frame, int* capacity);

class CHTTPADP : public CBasADPObject {
public:
    static constexpr int kFrameWaitMs = 3000;

    CHTTPADP();
    ~CHTTPADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    // Knows only 0xA0000001: an HTTP GET of the URL in the command's data.
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;

private:
    CPtrFrameBinEx frameBin;
    std::unique_ptr<CMIMEDataReceiver> receiver;
    CControlSession controlSession;
    bool controlOpen = false;
    MediaConfig mediaConfig{};
};

}  // namespace engine
