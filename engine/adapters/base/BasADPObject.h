// The adapter interface behind every X* handle: one virtual operation per
// exported function, in the order of the operation table, with the defaults
// an adapter inherits when it does not override an operation. Every source
// kind (files, HTTP, vendor TCP, camera control, ...) derives from it.
#pragma once

#include <cstdint>
#include <string>

#include "base/MediaRecords.h"
#include "engine/net/ControlCallback.h"

namespace engine {

using namespace media;

// (user, remote size, bytes of the local file, Time of the frame just written).
using DownloadProgressCallback = void (*)(void* user, int64_t remoteSize, int64_t localBytes, int64_t frameTime);

class CBasADPObject {
public:
    CBasADPObject() = default;
    CBasADPObject(const CBasADPObject&) = delete;
    CBasADPObject& operator=(const CBasADPObject&) = delete;

    // 1: XExit deletes through this.
    virtual ~CBasADPObject();
    // 2-10: configuration.
    virtual void XSetEngineConfig(const EngineConfigShort* config, int reserved);
    virtual void XSetEngineConfig2(const EngineConfig* config, int reserved);
    virtual void XSetMediaConfig4(const MediaConfig* config);
    virtual void XGetVideoConfig(VideoConfig* config);
    virtual void XReserved6(void* unused);  // no export calls it
    virtual void XGetVideoConfig3(void* summary28);
    virtual void XSetVideoConfig(const VideoConfig* config);
    virtual void XSetMotionInfo(const MotionInfo* info);
    virtual void XGetMotionInfo(MotionInfo* info);
    // 11-14: every adapter implements these.
    virtual bool XConnect() = 0;
    virtual void XDisconnect() = 0;
    virtual bool XStartStreaming() = 0;
    virtual void XStopStreaming() = 0;
    // 15-18
    virtual void XStop();
    virtual int XGetXSession();
    virtual void XStartTransferStreamingEngineData(unsigned int value);
    virtual bool XSendCommand(CommandRecord* command);
    // 19-26: frame fetches (result contract in XExports.cpp).
    virtual int XGetNextFrame(int* type, void* buffer, int size);
    virtual int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity);
    virtual int XGetNextIFrame(void* buffer, int size);
    virtual int XGetNextIFrame2(FrameHeader** frame, int* capacity);
    virtual int XGetPrevFrame(int* type, void* buffer, int size);
    virtual int XGetPrevFrame2(int* type, FrameHeader** frame, int* capacity);
    virtual int XGetPrevIFrame(void* buffer, int size);
    virtual int XGetPrevIFrame2(FrameHeader** frame, int* capacity);
    // 27-28
    virtual int XGetSessionID();
    virtual void XSetControlDataCallBack(void* user, ControlDataCallBack callback);
    // 29-36: times in seconds.
    virtual int XGetBeginTime();
    virtual int XGetBeginTimeUTC();
    virtual int XGetEndTime();
    virtual int XGetEndTimeUTC();
    virtual bool XSetCurrentTime(int seconds);
    virtual bool XSetCurrentTimeUTC(int seconds);
    virtual int XGetCurrentTime();
    virtual int XGetCurrentTimeUTC();
    // 37-42
    virtual int XGetRawFileInfo2(RawFileInfo* info);
    virtual int XGetRawFileInfo3(void* block64);
    virtual void XSetVideoTransformConfig(const int* sixValues);
    virtual void XLiveCheck();
    virtual bool XSendData(const void* data, int length);
    virtual void XSetDownloadProgressCallback(DownloadProgressCallback callback, void* user);
    // 43-47: status code and error text; no adapter overrides these.
    virtual void SetStatusCode(int code);
    virtual int XGetStatusCode();
    virtual void SetErrorText(const char* text);
    virtual const char* XGetErrMsg();
    // Null buffer: the text length. Length >= size: -1, nothing copied.
    // Otherwise copies the text with its terminator and returns its length.
    virtual int CopyErrorText(char* buffer, unsigned size);
    // 48-50
    virtual int64_t XGetCurrentPos();
    virtual void XSetDownloadLocalFileName(const char* path);
    virtual void XEnableDeleteFileAfterClose(int flag);

private:
    int statusCode_ = 0;
    std::string errorText_;
};

}  // namespace engine
