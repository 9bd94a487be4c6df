// The HTTP multipart adapter (see HTTPADP.h).
#include "engine/adapters/http/HTTPADP.h"

#include <cstring>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/camera/CameraControl.h"
#include "engine/http/HttpGet.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

// Plays a multipart HTTP stream and supplies the config copy and frame reads shared with other
// HTTP adapters. XConnect checks the media type, opens the control link where the kind asks for
// one and builds the receiver; XStartStreaming then opens the stream through it. Frame calls pull
// from that receiver on the caller's thread and pass its zero or negative results through.
// XDisconnect takes down the receiver and the control link, and also runs from the destructor and
// after a failed open.
void CopyMediaConfig(MediaConfig& target, const MediaConfig& source) {
    std::memcpy(&target, &source, sizeof target);
    // A text that fills its whole field loses its last character to the terminator; shorter texts
    // are unchanged.
    target.host[sizeof target.host - 1] = '\0';
    target.multicastGroup[sizeof target.multicastGroup - 1] = '\0';
    target.path[sizeof target.path - 1] = '\0';
    target.user[sizeof target.user - 1] = '\0';
    target.password[sizeof target.password - 1] = '\0';
}

// The type is the byte at offset 4, read only when the start code is found; other data counts as
// type 0.
static int FrameTypeOf(const void* frame, int length) {
    return HasFrameStartCode(frame, static_cast<size_t>(length)) ? static_cast<const uint8_t*>(frame)[4] : 0;
}

int ReadFrameCopy(CMIMEDataReceiver* receiver, int* type, void* buffer, int size) {
    if (!receiver) return kPartFailed;
    int result = receiver->ReadFrameInto(buffer, size, CHTTPADP::kFrameWaitMs);
    if (type) *type = result > 0 ? FrameTypeOf(buffer, result) : 0;
    return result;
}

int ReadFrameInPlace(CMIMEDataReceiver* receiver, int* type, FrameHeader** frame, int* capacity) {
    if (!receiver) return kPartFailed;
    uint8_t* data = nullptr;
    int dataCapacity = 0;
    int result = receiver->ReadFrame(&data, &dataCapacity, CHTTPADP::kFrameWaitMs);
    if (result > 0) {
        if (type) *type = FrameTypeOf(data, result);
        if (frame) *frame = reinterpret_cast<FrameHeader*>(data);
        if (capacity) *capacity = dataCapacity;
    } else if (type) {
        *type = 0;
    }
    return result;
}

CHTTPADP::CHTTPADP() = default;

CHTTPADP::~CHTTPADP() { XDisconnect(); }

void CHTTPADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    CopyMediaConfig(mediaConfig, *config);
    controlSession.ConfigureControlSession(mediaConfig);
}

bool CHTTPADP::XConnect() {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kind.adapter != kinds::Adapter::kHttpMultipart) return false;
    // A second connect is refused while a receiver exists, so a running stream and its control
    // link are not replaced; XDisconnect has to come first.
    if (receiver) return false;
    // A kind with the camera's control link keeps it; its login failing does
    // not stop the stream. The others stream without one.
    if (kind.commandLink == kinds::CommandLink::kOpened) {
        if (!controlSession.OpenControlLink()) {
            XDisconnect();
            return false;
        }
        controlOpen = true;
    }
    receiver = std::make_unique<CMIMEDataReceiver>(&frameBin);
    // A camera's video stream is multipart whatever its answer calls it.
    receiver->AcceptUnlabelledMultipart(true);
    return true;
}

void CHTTPADP::XDisconnect() {
    // The receiver was given a pointer to frameBin, so it is destroyed before the bin is cleared.
    receiver.reset();
    if (controlOpen) {
        controlSession.CloseControlLink();
        controlOpen = false;
    }
    frameBin.Clear();
}

bool CHTTPADP::XStartStreaming() {
    if (!receiver) return true;
    int status = 0;
    char errorText[1024];
    if (receiver->Open(mediaConfig.host, mediaConfig.httpPort, kAuthBasic, mediaConfig.user, mediaConfig.password,
                       mediaConfig.path, mediaConfig.connectTimeout, mediaConfig.receiveTimeout, &status, errorText,
                       sizeof errorText))
        return true;
    // The status and text are stored before the teardown, which drops the receiver; another try
    // has to begin with XConnect.
    SetStatusCode(status);
    SetErrorText(errorText);
    XDisconnect();
    return false;
}

void CHTTPADP::XStopStreaming() {
    // The receiver object stays in place after the shutdown, and XDisconnect is what releases it.
    if (receiver) receiver->Shutdown();
}

bool CHTTPADP::XSendCommand(CommandRecord* command) {
    if (!command || command->code != kCmdGetUrl || !command->data) return false;
    std::string url = CommandText(command->data, command->dataLength);
    if (url.empty()) return false;
    int received = 0;
    // answerSize goes in as the capacity of the answer buffer and comes out as the bytes received,
    // or 0 on failure, so a caller reusing the record must set it again.
    bool ok = HttpGetURL(url.c_str(), static_cast<char*>(command->answer), &received,
                         command->answer ? static_cast<int>(command->answerSize) : 0);
    command->answerSize = ok ? static_cast<uint32_t>(received) : 0;
    return ok;
}

int CHTTPADP::XGetNextFrame(int* type, void* buffer, int size) {
    return ReadFrameCopy(receiver.get(), type, buffer, size);
}

int CHTTPADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    return ReadFrameInPlace(receiver.get(), type, frame, capacity);
}

// Frames that are not key frames are overwritten by the next read: with three of them ahead of a
// key frame, the fourth read returns. The wait limit applies to each read, so the whole call can
// take longer than kFrameWaitMs.
int CHTTPADP::XGetNextIFrame(void* buffer, int size) {
    for (;;) {
        int type = 0;
        int result = XGetNextFrame(&type, buffer, size);
        if (result <= 0) return result;
        if (HasFrameStartCode(buffer, static_cast<size_t>(result)) && IsKeyFrame(buffer, static_cast<size_t>(result)))
            return result;
    }
}

int CHTTPADP::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    for (;;) {
        int type = 0;
        // The caller's frame pointer is set only once a key frame is found, while capacity is
        // updated by each successful read, skipped frames included.
        FrameHeader* candidate = nullptr;
        int result = XGetNextFrame2(&type, &candidate, capacity);
        if (result <= 0) return result;
        if (!HasFrameStartCode(candidate, static_cast<size_t>(result))) return kPartFailed;
        if (IsKeyFrame(candidate, static_cast<size_t>(result))) {
            if (frame) *frame = candidate;
            return result;
        }
    }
}

}  // namespace engine
