// The relay adapter (see SEADP.h).
#include "engine/adapters/relay/SEADP.h"

#include <cstring>
#include <new>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

namespace {
// Forwards the adapter calls to a stream link, a control link or both, as the relay traits of the
// current media type decide. Configurations are stored here, given to each link before its login
// and passed on to links that already exist, so they may be set before or after XConnect. XConnect
// logs the links in, XStartStreaming opens them, and frames are then read from the stream link.
// Commands, settings and motion data each have their own route in the traits, so one source may
// use different links for them.
const kinds::RelayTraits& RelayOf(const MediaConfig& config) { return kinds::KindOf(config.mediaType).relay; }
}  // namespace

CSEADP::CSEADP() = default;

// The links' destructors log out, close and wait for the control thread.
CSEADP::~CSEADP() = default;

// Worked out from the media type at each call, not remembered from XConnect. The group can
// therefore name a link that does not exist, which is why callers also test the pointers.
CSEADP::Group CSEADP::LinkGroup() const {
    switch (RelayOf(mediaConfig).links) {
    case kinds::RelayLinks::kStream: return Group::StreamOnly;
    case kinds::RelayLinks::kControlAndStream: return Group::ControlAndStream;
    case kinds::RelayLinks::kControl: return Group::ControlOnly;
    case kinds::RelayLinks::kNone: break;
    }
    return Group::Other;
}

bool CSEADP::IsFileType() const { return kinds::IsRelayFile(kinds::KindOf(mediaConfig.mediaType)); }

void CSEADP::XSetEngineConfig(const EngineConfigShort* config, int) {
    if (!config) return;
    ExpandEngineConfig(engineConfig, *config);
    if (control) control->SetEngineConfig(engineConfig);
    if (stream) stream->SetEngineConfig(engineConfig);
}

void CSEADP::XSetEngineConfig2(const EngineConfig* config, int) {
    if (!config) return;
    engineConfig = *config;
    if (control) control->SetEngineConfig(engineConfig);
    if (stream) stream->SetEngineConfig(engineConfig);
}

void CSEADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    mediaConfig = *config;
    if (control) control->SetMediaConfig(mediaConfig);
    if (stream) stream->SetMediaConfig(mediaConfig);
}

void CSEADP::XSetVideoTransformConfig(const int* sixValues) {
    // Clearing first makes a null argument drop the stored transform, so links made later are not
    // given one.
    std::memset(&transform, 0, sizeof transform);
    if (!sixValues) return;
    std::memcpy(transform.values, sixValues, sizeof transform.values);
    if (stream) stream->SetVideoTransformConfig(transform);
}

void CSEADP::XSetControlDataCallBack(void* user, ControlDataCallBack newCallback) {
    callbackUser = user;
    callback = newCallback;
    if (control) control->SetCallback(user, newCallback);
}

// Returns a configured link that is not logged in yet, or null when memory runs out. The caller
// logs it in and stores it in the member only on success.
std::unique_ptr<CSEVideoStream> CSEADP::NewStreamLink() {
    std::unique_ptr<CSEVideoStream> link(new (std::nothrow) CSEVideoStream);
    if (!link) return nullptr;
    link->SetEngineConfig(engineConfig);
    link->SetMediaConfig(mediaConfig);
    if (transform.IsSet()) link->SetVideoTransformConfig(transform);
    return link;
}

bool CSEADP::XConnect() {
    switch (LinkGroup()) {
    case Group::StreamOnly: {
        if (stream) return false;
        auto link = NewStreamLink();
        if (!link || !link->Login()) return false;  // the half-made link goes with `link`
        stream = std::move(link);
        return true;
    }
    case Group::ControlAndStream: {
        // Both links are built in locals and moved to the members only after both logins. A failed
        // connect thus leaves the members null, and XConnect can be tried again.
        if (control || stream) return false;
        std::unique_ptr<CSEVideoControl> controlLink(new (std::nothrow) CSEVideoControl);
        if (!controlLink) return false;
        controlLink->SetEngineConfig(engineConfig);
        controlLink->SetMediaConfig(mediaConfig);
        controlLink->SetCallback(callbackUser, callback);
        if (!controlLink->Login()) return false;
        auto link = NewStreamLink();
        if (!link || !link->Login()) {
            // The control link is already logged in here; it is closed because this group is never
            // kept with one link alone.
            controlLink->CloseLink();
            return false;
        }
        control = std::move(controlLink);
        stream = std::move(link);
        return true;
    }
    case Group::ControlOnly: {
        if (control) return false;
        std::unique_ptr<CSEVideoControl> controlLink(new (std::nothrow) CSEVideoControl);
        if (!controlLink) return false;
        controlLink->SetEngineConfig(engineConfig);
        controlLink->SetMediaConfig(mediaConfig);
        controlLink->SetCallback(callbackUser, callback);
        if (!controlLink->Login()) return false;
        control = std::move(controlLink);
        return true;
    }
    case Group::Other:
        break;
    }
    return false;
}

bool CSEADP::XStartStreaming() {
    bool ok = false;
    switch (LinkGroup()) {
    case Group::StreamOnly:
        ok = stream && (RelayOf(mediaConfig).openLong ? stream->OpenLong(nullptr, 0) : stream->Open());
        break;
    case Group::ControlAndStream:
        // Control opens first. If the stream then fails to open, control is stopped again, so a
        // failed start leaves neither running.
        if (control && stream && control->Open()) {
            ok = stream->Open();
            if (!ok) control->Stop();
        }
        break;
    case Group::ControlOnly:
        ok = control && control->Open();
        break;
    case Group::Other:
        break;
    }
    // XDisconnect reads this to decide whether a stop is due; a failed start clears it.
    streamingFlag = ok;
    return ok;
}

void CSEADP::XStopStreaming() {
    // Closes the link but keeps the object. XConnect refuses while the object exists, so
    // XDisconnect has to come before a new connect.
    auto stopStream = [this] {
        if (stream) {
            stream->Stop();
            stream->CloseLink();
        }
    };
    auto stopControl = [this] {
        if (control) {
            control->Stop();
            control->CloseLink();
        }
    };
    switch (LinkGroup()) {
    case Group::StreamOnly: stopStream(); break;
    case Group::ControlAndStream: stopControl(); stopStream(); break;
    case Group::ControlOnly: stopControl(); break;
    case Group::Other: break;
    }
    streamingFlag = false;
}

void CSEADP::XDisconnect() {
    // Every link goes, started or not, so that XConnect works again.
    if (streamingFlag) XStopStreaming();
    // After a stop this closes the same link a second time, so CloseLink must tolerate a link that
    // is already closed.
    if (control) {
        control->CloseLink();
        control.reset();
    }
    if (stream) {
        stream->CloseLink();
        stream.reset();
    }
}

int CSEADP::MapFrame(int result, const uint8_t* frame, int* type) const {
    // Zero passes through as no frame. Negative results, frames shorter than the head and frames
    // without a start code all become -1, so callers cannot tell these apart. The size test comes
    // first so that a missing or short frame is never looked into, and type is written only for an
    // accepted frame.
    if (result == 0) return 0;
    if (result < int(kFrameHeadSize) || !HasFrameStartCode(frame, size_t(result))) return -1;
    if (type) *type = frame[4];
    return result;
}

int CSEADP::XGetNextFrame(int* type, void* buffer, int size) {
    if (!stream) return -1;
    return MapFrame(stream->ReadFrame(buffer, size), static_cast<const uint8_t*>(buffer), type);
}

int CSEADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    if (!stream) return -1;
    uint8_t* got = nullptr;
    int result = stream->ReadFrameInPlace(&got, capacity);
    // Set before MapFrame has judged the frame, so the pointer may change although -1 is returned;
    // callers must go by the result.
    if (result > 0 && frame) *frame = reinterpret_cast<FrameHeader*>(got);
    return MapFrame(result, got, type);
}

int CSEADP::XGetNextIFrame(void* buffer, int size) {
    // Only sources with a control link, and recordings, take the key-frame
    // command; a live stream-only source is searched as it comes.
    if (LinkGroup() == Group::ControlAndStream || IsFileType()) {
        CommandRecord command{kRelayKeyFrameCommand, nullptr, 0, nullptr, 0};
        // A refused command is reported as 0, the same as finding no key frame.
        if (!XSendCommand(&command)) return 0;
    }
    // Takes one frame per call and does not loop: a frame that is no key frame is used up and
    // answered with 0, and the caller asks again.
    int result = XGetNextFrame(nullptr, buffer, size);
    if (result < 0) return result;
    if (result < 12) return 0;
    // Exactly 12 bytes are passed on without a search. A frame of 4000 bytes returns 4000 only if
    // IsKeyFrame accepts it, otherwise 0.
    if (result == 12) return 12;
    return IsKeyFrame(buffer, size_t(result)) ? result : 0;
}

int CSEADP::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    if (LinkGroup() == Group::ControlAndStream || IsFileType()) {
        CommandRecord command{kRelayKeyFrameCommand, nullptr, 0, nullptr, 0};
        if (!XSendCommand(&command)) return 0;
    }
    FrameHeader* got = nullptr;
    int result = XGetNextFrame2(nullptr, &got, capacity);
    if (result < 0) return result;
    if (result < 12) return 0;
    // The pointer is given out before the key-frame test, so it can refer to a frame for which the
    // result is 0.
    if (frame) *frame = got;
    if (result == 12) return 12;
    return IsKeyFrame(got, size_t(result)) ? result : 0;
}

bool CSEADP::XSendCommand(CommandRecord* command) {
    if (!command) return false;
    switch (RelayOf(mediaConfig).commands) {
    case kinds::RelayRoute::kByCode: {
        const uint32_t code = command->code;
        // On this route these three codes go to the stream link and all others to the control
        // link. There is no fallback: if the chosen link is missing, the command fails.
        if (code == 0xA0000051u || code == kRelayPlay || code == kRelayPause)
            return stream && stream->SendCommand(command);
        return control && control->SendCommand(command);
    }
    case kinds::RelayRoute::kStream: return stream && stream->SendCommand(command);
    case kinds::RelayRoute::kControl: return control && control->SendCommand(command);
    case kinds::RelayRoute::kNone: break;
    }
    return false;
}

void CSEADP::XGetVideoConfig(VideoConfig* config) {
    if (!config) return;
    const kinds::RelayRoute route = RelayOf(mediaConfig).settings;
    if (route == kinds::RelayRoute::kStream) {
        if (stream) stream->GetVideoConfig(config);
    } else if (route == kinds::RelayRoute::kControl) {
        if (control) control->GetVideoConfig(config);
    } else {
        // Only a source without a settings route gets zeros. If the route exists but its link does
        // not, the caller's structure stays untouched.
        std::memset(config, 0, sizeof *config);
    }
}

void CSEADP::XSetVideoConfig(const VideoConfig* config) {
    if (!config) return;
    const kinds::RelayRoute route = RelayOf(mediaConfig).settings;
    if (route == kinds::RelayRoute::kStream) {
        if (stream) stream->SetVideoConfig(*config);
    } else if (route == kinds::RelayRoute::kControl) {
        if (control) control->SetVideoConfig(*config);
    }
}

void CSEADP::XSetMotionInfo(const MotionInfo* info) {
    if (!info) return;
    const kinds::RelayRoute route = RelayOf(mediaConfig).motion;
    if (route == kinds::RelayRoute::kStream) {
        if (stream) stream->SetMotionInfo(*info);
    } else if (route == kinds::RelayRoute::kControl) {
        if (control) control->SetMotionInfo(*info);
    }
}

void CSEADP::XGetMotionInfo(MotionInfo* info) {
    if (!info) return;
    // Zeroed before the route is looked at, so a missing link or route reads as all zeros.
    std::memset(info, 0, sizeof *info);
    const kinds::RelayRoute route = RelayOf(mediaConfig).motion;
    if (route == kinds::RelayRoute::kStream) {
        if (stream) stream->GetMotionInfo(info);
    } else if (route == kinds::RelayRoute::kControl) {
        if (control) control->GetMotionInfo(info);
    }
}

void CSEADP::XStartTransferStreamingEngineData(unsigned int value) {
    // Only the low byte survives: 0x101 becomes 1, and 0x100 becomes 0.
    const uint8_t flag = uint8_t(value);
    switch (LinkGroup()) {
    case Group::ControlAndStream:
        if (control) control->SetTransferFlag(flag);
        if (stream) stream->SetTransferFlag(flag);
        break;
    case Group::ControlOnly:
        if (control) control->SetTransferFlag(flag);
        break;
    case Group::StreamOnly:
        if (stream) stream->SetTransferFlag(flag);
        break;
    case Group::Other:
        break;
    }
}

// Begin and end times exist for recordings only; 0 also stands for having no stream link.
int CSEADP::XGetBeginTime() { return IsFileType() && stream ? stream->GetBeginTime() : 0; }

int CSEADP::XGetEndTime() { return IsFileType() && stream ? stream->GetEndTime() : 0; }

int CSEADP::XGetCurrentTime() { return stream ? stream->GetCurrentTime() : 0; }

bool CSEADP::XSetCurrentTime(int seconds) {
    if (!stream) return false;
    // The record points at this local, so the data is valid only until SendCommand returns. The
    // seek goes straight to the stream link, past the routing in XSendCommand.
    int32_t value = seconds;
    CommandRecord command{kRelaySeek, &value, 4, nullptr, 0};
    return stream->SendCommand(&command);
}

int CSEADP::XGetRawFileInfo2(RawFileInfo* info) {
    return IsFileType() && stream && stream->GetRawFileInfo(info) ? 1 : 0;
}

int CSEADP::XGetRawFileInfo3(void* block64) { return IsFileType() && stream && stream->GetFileInfo(block64) ? 1 : 0; }

}  // namespace engine
