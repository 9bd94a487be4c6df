// The multicast adapters (see MCSTADP.h).
#include "engine/adapters/multicast/MCSTADP.h"

#include <cstring>
#include <string_view>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/adapters/QTCP10/TCP10ADP.h"
#include "engine/adapters/QTCP20/TCP20ADP.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

namespace {
// Takes a camera's video from a multicast group for two protocol versions. In both classes
// XConnect already sets the receiver going, so XStartStreaming has little or nothing left to do.
// Source kinds with a control link also log in to the camera there; the others depend on the
// receiver alone. XStopStreaming closes just the receiver, while XDisconnect takes down the
// control link too. The read overrides pass frame requests straight to the receiver and reduce the
// frame type to the values callers may see.
constexpr size_t kAnswerSize = 1024;

struct NamedResolution {
    std::string_view name;
    int code;
    int standard;
};
// Names are matched whole, letter included, because the letter matters: N640x480 is code 64 with
// standard 0, P640x480 is code 192 with standard 1.
constexpr NamedResolution kMulticastResolutions[] = {
    {"N720x480", 0, 0},    {"N352x240", 1, 0},    {"N160x112", 2, 0},    {"P720x576", 3, 1},
    {"P352x288", 4, 1},    {"P176x144", 5, 1},    {"N176x120", 6, 0},    {"N640x480", 64, 0},
    {"P640x480", 192, 1},  {"N1280x720", 65, 0},  {"N1280x960", 66, 0},  {"N1280x1024", 67, 0},
    {"N1600x1200", 68, 0}, {"N1920x1080", 69, 0}, {"N2032x1944", 78, 0}, {"N2032x1936", 79, 0},
};
}  // namespace

// ---- 1.0 -------------------------------------------------------------------

CMCST10ADP::CMCST10ADP() = default;

CMCST10ADP::~CMCST10ADP() { CloseAll(); }

// Shared by the destructor, XDisconnect and a failed XConnect, so it has to work from any stage of
// a connect. The control link is marked as closing before it is cut.
void CMCST10ADP::CloseAll() {
    login.Close();
    control.SetClosing(true);
    control.Disconnect();
    receiver.Close();
}

void CMCST10ADP::MediaConfigChanged() {
    CVendor10CameraADP::MediaConfigChanged();
    receiver.SetMediaConfig(mediaConfig);
}

void CMCST10ADP::VideoConfigChanged(const VideoInfo10& info) { receiver.SetVideoInfo(info); }

bool CMCST10ADP::XConnect() {
    if (receiver.State() != CMultiCastVideoStream10::kClosed || control.IsConnected()) return false;
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kind.adapter != kinds::Adapter::kMulticast) return false;
    if (!kind.control) {
        linkLost = false;
        return receiver.Open() && receiver.Start();
    }
    bool ok = login.Connect() && login.Login();
    if (ok) {
        // The key comes out of the login link, so that login must succeed before the control link
        // can use it.
        control.SetSessionKey(login.SessionKey());
        // The chain fixes the order: the receiver is opened before the control login but started
        // only after it. The first failure skips the rest and ends in CloseAll.
        ok = control.Connect() && receiver.Open() && control.Login() && receiver.Start();
    }
    VideoInfo10 info{};
    if (ok) ok = control.GetVideoInfo(&info);
    if (!ok) {
        CloseAll();
        return false;
    }
    receiver.SetVideoInfo(info);
    login.Close();
    return true;
}

bool CMCST10ADP::XStartStreaming() {
    control.StartVideo();  // without a control link there is no socket: nothing goes out
    return true;
}

// The control link stays up, so a source that has one must go through XDisconnect before XConnect
// accepts it again.
void CMCST10ADP::XStopStreaming() { receiver.Close(); }

void CMCST10ADP::XDisconnect() { CloseAll(); }

void CMCST10ADP::XGetVideoConfig(VideoConfig* config) {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (!config || kind.adapter != kinds::Adapter::kMulticast) return;
    // Without a control link there is nothing to ask, so the two values the receiver probed are
    // given and every other field is zero.
    if (!kind.control) {
        std::memset(config, 0, sizeof *config);
        config->resolution = receiver.ProbedResolution();
        config->frameRate = receiver.ProbedFrameRate();
    } else {
        CVendor10CameraADP::XGetVideoConfig(config);
    }
}

void CMCST10ADP::CopyStatus(const StatusBytes& source) { receiver.CopiedStatus() = source; }

int CMCST10ADP::ReadVideoFrame(uint8_t* buffer, size_t size) { return receiver.ReadFrame(buffer, size); }

int CMCST10ADP::OutType(uint8_t frameType) const { return frameType == 1 ? 1 : frameType == 2 ? 2 : 0; }

// ---- 2.0 -------------------------------------------------------------------

void ParseMulticastVideoConfigAnswer(const char* answer, size_t length, VideoConfig& config) {
    ParseVideoConfigAnswer(answer, length, config);
    if (!answer) return;
    // Looks at no more than 1023 bytes and stops at a zero byte, so the answer need not be
    // terminated within its length.
    std::string_view text(answer, strnlen(answer, length < 1023 ? length : 1023));
    constexpr std::string_view kKey = "VIDEO_RESOLUTION=";
    size_t at = text.find(kKey);
    if (at == std::string_view::npos) return;
    std::string_view value = text.substr(at + kKey.size());
    // For VIDEO_RESOLUTION='N1280x720' the quote is dropped here and the cut at the closing quote
    // leaves N1280x720, which gives code 65 and standard 0.
    if (!value.empty()) value.remove_prefix(1);  // the opening quote
    value = value.substr(0, value.find('\''));
    // These stand when no row matches; they equal the P720x576 row.
    config.resolution = 3;
    config.standard = 1;
    for (const NamedResolution& row : kMulticastResolutions)
        if (row.name == value) {
            config.resolution = row.code;
            config.standard = row.standard;
            break;
        }
}

CMCST20ADP::CMCST20ADP() : receiver(new CMultiCastVideoStream20) {}

CMCST20ADP::~CMCST20ADP() {
    control.reset();  // disconnects
    receiver.reset();
}

void CMCST20ADP::MediaConfigChanged() {
    // The target is only stored here and reaches the receiver in XConnect, so a change made while
    // joined waits for the next connect.
    receiverTarget = MulticastTargetOf(mediaConfig);
    CVendor20CameraADP::MediaConfigChanged();
}

bool CMCST20ADP::XConnect() {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kind.adapter != kinds::Adapter::kMulticast) return false;
    if (receiver->State() != 0 || control->IsConnected()) return false;
    receiver->SetTarget(receiverTarget);
    if (kind.control) {
        control->SetLinkConfig(controlConfig);
        control->SetCallback(callbackUser, callback);
        if (!control->ConnectLink()) return false;
        control->LoginAndStart();  // a refused login leaves the video to come
    }
    return receiver->Join();
}

bool CMCST20ADP::XStartStreaming() { return true; }

void CMCST20ADP::XStopStreaming() { receiver->Close(); }

void CMCST20ADP::XDisconnect() {
    control->StopThread();
    control->Disconnect();
    receiver->Close();
}

void CMCST20ADP::XGetVideoConfig(VideoConfig* config) {
    char answer[kAnswerSize];
    int length = 0;
    const CameraCgiTarget target = Target();
    // When the query fails the cache is left alone, and the caller gets the settings read last.
    if (target.Get(VideoConfigQuery(target), answer, sizeof answer, &length))
        ParseMulticastVideoConfigAnswer(answer, size_t(length), videoCache);
    if (config) *config = videoCache;
}

bool CMCST20ADP::XSendCommand(CommandRecord* command) {
    if (!command || command->code == kCmdVariableFps) return false;
    if (command->code == kCmdStreamControl) {
        // Null data is accepted only with a length of zero.
        if (!control->IsConnected() || command->dataLength > kControlPayloadLimit ||
            (command->dataLength > 0 && !command->data))
            return false;
        return control->Send(kCmdStreamControl, command->data, int(command->dataLength));
    }
    return SendTcp20Command(command, Target(), control.get(), 0);
}

int CMCST20ADP::ReadInto(int* type, uint8_t* buffer, size_t size) {
    if (type) *type = 0;
    int result = receiver->ReadFrame(buffer, size);
    // Byte 4 holds the type, so a result of 4 or less has none. Types 1 to 9 pass; 12, for
    // example, is reported as 0.
    if (result > 4 && type) {
        uint8_t t = buffer[4];
        *type = t >= 1 && t <= 9 ? t : 0;
    }
    return result;
}

int CMCST20ADP::ReadInPlace(int* type, FrameHeader** frame, int* capacity) {
    if (type) *type = 0;
    uint8_t* got = nullptr;
    int result = receiver->ReadFrame2(&got, capacity);
    if (result > 0) {
        if (frame) *frame = reinterpret_cast<FrameHeader*>(got);
        if (type && result > 4) *type = got[4] >= 1 && got[4] <= 9 ? got[4] : 0;
    }
    return result;
}

// A multicast frame is only searched for a key picture when it starts as a frame should.
bool CMCST20ADP::IsKeyFrameAt(const void* frame, int length) const {
    return HasFrameStartCode(frame, size_t(length)) && IsKeyFrame(frame, size_t(length));
}

}  // namespace engine
