// Default behaviour of the adapter interface: no-ops, neutral results, and
// the status code and error text every adapter carries.
#include "engine/adapters/base/BasADPObject.h"

#include <cstring>

namespace engine {

// Supplies a harmless answer for each optional operation, so that an adapter overrides just what
// its source can do; connecting and streaming have no default here. The setters do nothing, the
// queries return 0 and the requests that can fail return false. The only state is a status code
// and an error text, which stay as last set until they are replaced.
CBasADPObject::~CBasADPObject() = default;

void CBasADPObject::XSetEngineConfig(const EngineConfigShort*, int) {}
void CBasADPObject::XSetEngineConfig2(const EngineConfig*, int) {}
void CBasADPObject::XSetMediaConfig4(const MediaConfig*) {}
// The caller's record is not written, so its fields keep whatever they held before the call.
void CBasADPObject::XGetVideoConfig(VideoConfig*) {}
void CBasADPObject::XReserved6(void*) {}
void CBasADPObject::XGetVideoConfig3(void*) {}
void CBasADPObject::XSetVideoConfig(const VideoConfig*) {}
void CBasADPObject::XSetMotionInfo(const MotionInfo*) {}
void CBasADPObject::XGetMotionInfo(MotionInfo*) {}
void CBasADPObject::XStop() {}
int CBasADPObject::XGetXSession() { return 0; }
void CBasADPObject::XStartTransferStreamingEngineData(unsigned int) {}
// False tells the caller that the command was not carried out; the answer fields of the record
// stay as given.
bool CBasADPObject::XSendCommand(CommandRecord*) { return false; }
// Zero means that no frame was delivered. Neither the type nor the buffer is written, here or in
// the other fetch defaults below.
int CBasADPObject::XGetNextFrame(int*, void*, int) { return 0; }
int CBasADPObject::XGetNextFrame2(int*, FrameHeader**, int*) { return 0; }
int CBasADPObject::XGetNextIFrame(void*, int) { return 0; }
int CBasADPObject::XGetNextIFrame2(FrameHeader**, int*) { return 0; }
int CBasADPObject::XGetPrevFrame(int*, void*, int) { return 0; }
int CBasADPObject::XGetPrevFrame2(int*, FrameHeader**, int*) { return 0; }
int CBasADPObject::XGetPrevIFrame(void*, int) { return 0; }
int CBasADPObject::XGetPrevIFrame2(FrameHeader**, int*) { return 0; }
int CBasADPObject::XGetSessionID() { return 0; }
void CBasADPObject::XSetControlDataCallBack(void*, ControlDataCallBack) {}
int CBasADPObject::XGetBeginTime() { return 0; }
int CBasADPObject::XGetBeginTimeUTC() { return 0; }
int CBasADPObject::XGetEndTime() { return 0; }
int CBasADPObject::XGetEndTimeUTC() { return 0; }
bool CBasADPObject::XSetCurrentTime(int) { return false; }
bool CBasADPObject::XSetCurrentTimeUTC(int) { return false; }
int CBasADPObject::XGetCurrentTime() { return 0; }
int CBasADPObject::XGetCurrentTimeUTC() { return 0; }
int CBasADPObject::XGetRawFileInfo2(RawFileInfo*) { return 0; }
int CBasADPObject::XGetRawFileInfo3(void*) { return 0; }
void CBasADPObject::XSetVideoTransformConfig(const int*) {}
void CBasADPObject::XLiveCheck() {}
bool CBasADPObject::XSendData(const void*, int) { return false; }
void CBasADPObject::XSetDownloadProgressCallback(DownloadProgressCallback, void*) {}

void CBasADPObject::SetStatusCode(int code) { statusCode_ = code; }
int CBasADPObject::XGetStatusCode() { return statusCode_; }

// A std::string must not be assigned a null pointer, so null is taken as the empty text.
void CBasADPObject::SetErrorText(const char* text) { errorText_ = text ? text : ""; }
// The pointer refers to the adapter's own string and is valid only until the next SetErrorText or
// the adapter's deletion.
const char* CBasADPObject::XGetErrMsg() { return errorText_.c_str(); }

int CBasADPObject::CopyErrorText(char* buffer, unsigned size) {
    const size_t length = errorText_.size();
    if (!buffer) return static_cast<int>(length);
    // The length leaves out the terminator, so equality is already too small: a text of 3
    // characters needs a size of 4, and a size of 3 gives -1.
    if (length >= size) return -1;
    // The extra byte is the terminator, so an empty text still writes one byte and needs a size of
    // at least 1.
    std::memcpy(buffer, errorText_.c_str(), length + 1);
    return static_cast<int>(length);
}

int64_t CBasADPObject::XGetCurrentPos() { return 0; }
void CBasADPObject::XSetDownloadLocalFileName(const char*) {}
void CBasADPObject::XEnableDeleteFileAfterClose(int) {}

}  // namespace engine
