// The RAW recording file adapter (media type 7): plays a file from the local
// disk through the adapter interface, forwards and backwards, by frame and
// key frame, with seeking by time and the file summary.
#pragma once

#include "engine/BasADPObject.h"
#include "engine/file/RawFileReader.h"

namespace engine {

// The seek command of XSendCommand; its data is a 32-bit local time.
constexpr uint32_t kCommandSeekTime = 0xBAC00002u;

class CRAWADP : public CBasADPObject {
public:
    CRAWADP() = default;
    ~CRAWADP() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XGetVideoConfig(VideoConfig* config) override;
    void XGetVideoConfig3(void* summary28) override;
    bool XSendCommand(CommandRecord* command) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;
    int XGetPrevFrame(int* type, void* buffer, int size) override;
    int XGetPrevFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetPrevIFrame(void* buffer, int size) override;
    int XGetPrevIFrame2(FrameHeader** frame, int* capacity) override;
    int XGetBeginTime() override;
    int XGetBeginTimeUTC() override;
    int XGetEndTime() override;
    int XGetEndTimeUTC() override;
    bool XSetCurrentTime(int seconds) override;
    bool XSetCurrentTimeUTC(int seconds) override;
    int XGetCurrentTime() override;
    int XGetCurrentTimeUTC() override;
    int XGetRawFileInfo2(RawFileInfo* info) override;
    int XGetRawFileInfo3(void* block64) override;

    CRawFileReader& Reader() { return reader_; }

private:
    CRawFileReader reader_;
};

}  // namespace engine
