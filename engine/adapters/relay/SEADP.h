// The relay adapter: reaches any source through a relay server, over a
// stream link, a control link or both, by the source's media type.
#pragma once

#include <memory>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/relay/RelayProtocol.h"
#include "engine/relay/SEVideoControl.h"
#include "engine/relay/SEVideoStream.h"

namespace engine {

// Owns up to two links and answers the adapter interface through them. Frames come from the stream
// link alone, so with only a control link the frame reads return -1. Each link exists from a
// successful XConnect until XDisconnect; XStopStreaming closes it but keeps the object. The stored
// configurations outlive the links and are used again for the next connect.
class CSEADP : public CBasADPObject {
public:
    CSEADP();
    ~CSEADP() override;

    void XSetEngineConfig(const EngineConfigShort* config, int reserved) override;
    void XSetEngineConfig2(const EngineConfig* config, int reserved) override;
    void XSetMediaConfig4(const MediaConfig* config) override;
    void XGetVideoConfig(VideoConfig* config) override;
    void XSetVideoConfig(const VideoConfig* config) override;
    void XSetMotionInfo(const MotionInfo* info) override;
    void XGetMotionInfo(MotionInfo* info) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XStartTransferStreamingEngineData(unsigned int value) override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;
    int XGetBeginTime() override;
    int XGetEndTime() override;
    bool XSetCurrentTime(int seconds) override;
    int XGetCurrentTime() override;
    int XGetRawFileInfo2(RawFileInfo* info) override;
    int XGetRawFileInfo3(void* block64) override;
    void XSetVideoTransformConfig(const int* sixValues) override;

    // Null before XConnect and for sources without this link. The adapter keeps ownership, so the
    // pointer must not be used after XDisconnect.
    CSEVideoStream* StreamLink() { return stream.get(); }
    CSEVideoControl* ControlLink() { return control.get(); }

private:
    // Other covers media types without relay links, for which connecting and starting fail.
    enum class Group { StreamOnly, ControlAndStream, ControlOnly, Other };
    Group LinkGroup() const;
    bool IsFileType() const;
    std::unique_ptr<CSEVideoStream> NewStreamLink();
    int MapFrame(int result, const uint8_t* frame, int* type) const;

    MediaConfig mediaConfig{};
    EngineConfig engineConfig{};
    std::unique_ptr<CSEVideoControl> control;
    // Declared after control, so it is destroyed before it.
    std::unique_ptr<CSEVideoStream> stream;
    bool streamingFlag = false;
    // Handed to a new stream link only when IsSet says so.
    VideoTransformConfig transform{};
    ControlDataCallBack callback = nullptr;
    void* callbackUser = nullptr;
};

}  // namespace engine
