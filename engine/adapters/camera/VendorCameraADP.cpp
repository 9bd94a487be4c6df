// The vendor camera adapters' common part (see VendorCameraADP.h).
#include "engine/adapters/camera/VendorCameraADP.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/ByteOrder.h"
#include "engine/adapters/camera/AUDIOCTRLADP.h"

namespace engine {

namespace {
// Holds what the camera adapters have in common: they store the configuration, fetch frames
// through hooks and search for key frames by repeated fetches. A frame lies either in a buffer
// owned by the adapter or in the link's memory, and the frame store chosen at construction decides
// which. The 1.0 part splits settings between control packets and CGI requests and needs a
// connected control link for its commands. The 2.0 part passes its settings to CGI helpers and
// keeps its own link configuration up to date.
constexpr size_t kFrameBufferSize = 1 << 20;

// Resolution names a 1.0 camera knows, by code.
constexpr const char* kTcp10Resolutions[] = {"N720x480", "N352x240", "N160x112", "P720x576", "P352x288", "P176x144"};
}  // namespace

CameraCgiTarget VendorCgiTarget(const MediaConfig& mediaConfig) {
    CameraCgiTarget target;
    // A host that fails the check leaves the base empty, while the user, password and channel are
    // still filled in.
    if (CameraHostIsValid(mediaConfig.host, sizeof mediaConfig.host)) target.base = CameraCgiBase(mediaConfig);
    target.user.assign(mediaConfig.user, strnlen(mediaConfig.user, sizeof mediaConfig.user));
    target.password.assign(mediaConfig.password, strnlen(mediaConfig.password, sizeof mediaConfig.password));
    target.channel = mediaConfig.channel;
    return target;
}

// ---- every vendor camera -----------------------------------------------------

void CVendorCameraADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    mediaConfig = *config;
    // The hook runs after the record is stored, because its overrides read the member and get no
    // argument.
    MediaConfigChanged();
}

void CVendorCameraADP::XSetControlDataCallBack(void* user, ControlDataCallBack newCallback) {
    // The pair is stored as well as handed on, so that an adapter can give it to its control link
    // again when it connects.
    callbackUser = user;
    callback = newCallback;
    HandOnCallback(user, newCallback);
}

int CVendorCameraADP::ReadInPlace(int* type, FrameHeader**, int*) {
    // This is the answer of an adapter that has no in-place reading: a type of 0 and a failure.
    if (type) *type = 0;
    return -1;
}

int CVendorCameraADP::XGetNextFrame(int* type, void* buffer, int size) {
    // A negative size becomes 0; converted directly to size_t it would turn into a huge capacity.
    return ReadInto(type, static_cast<uint8_t*>(buffer), size > 0 ? size_t(size) : 0);
}

int CVendorCameraADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    if (frameStore == FrameStore::Link) return ReadInPlace(type, frame, capacity);
    // The buffer of 1048576 bytes is allocated at the first fetch and then reused, so each fetch
    // overwrites the frame handed out before it. If the allocation fails, the next call tries
    // again.
    if (!frameBuffer) frameBuffer.reset(new (std::nothrow) uint8_t[kFrameBufferSize]);
    if (!frameBuffer) return -1;
    int result = ReadInto(type, frameBuffer.get(), kFrameBufferSize);
    // The buffer and its capacity are reported even when the read failed, so the caller must go by
    // the result and not by the pointer.
    if (frame) *frame = reinterpret_cast<FrameHeader*>(frameBuffer.get());
    if (capacity) *capacity = int(kFrameBufferSize);
    return result;
}

int CVendorCameraADP::XGetNextIFrame(void* buffer, int size) {
    for (;;) {
        int result = XGetNextFrame(nullptr, buffer, size);
        // Frames that are not key frames are dropped and the next one is read. The loop has no
        // limit of its own: it ends with a key frame or with a result of 0 or less, which is
        // tested first so that the key frame test gets a positive length.
        if (result <= 0 || IsKeyFrameAt(buffer, result)) return result;
    }
}

int CVendorCameraADP::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    for (;;) {
        // The frame goes through a local, so that with link storage the caller's pointer is set
        // only for a key frame. The capacity is passed straight through and may be written for
        // skipped frames too.
        FrameHeader* got = nullptr;
        int result = XGetNextFrame2(nullptr, &got, capacity);
        // The adapter's own buffer is handed out with every fetch, a failed one too.
        if (frameStore == FrameStore::Adapter && got && frame) *frame = got;
        if (result <= 0) return result;
        if (IsKeyFrameAt(got, result)) {
            if (frame) *frame = got;
            return result;
        }
    }
}

// ---- 1.0 ---------------------------------------------------------------------

void CVendor10CameraADP::MediaConfigChanged() {
    // The login and the control link are given the configuration separately, and both must get it
    // or they would work from different settings.
    login.SetMediaConfig(mediaConfig);
    control.SetMediaConfig(mediaConfig);
}

void CVendor10CameraADP::HandOnCallback(void* user, ControlDataCallBack newCallback) {
    control.SetCallback(user, newCallback);
}

int CVendor10CameraADP::ReadInto(int* type, uint8_t* buffer, size_t size) {
    if (type) *type = 0;
    StatusBytes source = control.ReadStatus();
    {
        // The lock covers only the copying of the status. The inner braces release it before the
        // video read, so a slow read does not hold up others who need the copy.
        std::lock_guard<std::mutex> guard(copiedStatusLock);
        CopyStatus(source);
    }
    int result = ReadVideoFrame(buffer, size);
    if (result > 0) {
        if (readCounter == 2) {
            control.ClearMotion(source.motion);
            readCounter = 0;
        }
        if (type) *type = OutType(buffer[4]);
    }
    ++readCounter;
    return result;
}

bool CVendor10CameraADP::IsKeyFrameAt(const void* frame, int length) const {
    return IsTcp10KeyFrame(static_cast<const uint8_t*>(frame), length);
}

void CVendor10CameraADP::XGetVideoConfig(VideoConfig* config) {
    VideoInfo10 info{};
    // If the camera gives no information, the caller's record stays untouched and
    // VideoConfigChanged is not called.
    if (!control.GetVideoInfo(&info)) return;
    // A null record is allowed: the values are still fetched and passed to VideoConfigChanged
    // below.
    if (config) {
        config->standard = int32_t(info.standard);
        config->resolution = int32_t(info.resolution);
        config->bitRate = int32_t(info.bitRate);
        config->brightness = int32_t(info.brightness);
        config->contrast = int32_t(info.contrast);
        config->saturation = int32_t(info.saturation);
        config->hue = int32_t(info.hue);
        config->frameRate = info.frameRate;
    }
    VideoConfigChanged(info);
}

void CVendor10CameraADP::XSetVideoConfig(const VideoConfig* config) {
    if (!config) return;
    // The request is remembered before anything is sent, so it is kept even if the camera takes
    // none of it.
    lastVideoConfig = *config;
    // These four picture values go as control packets; the remaining three are sent as CGI
    // requests further down.
    const std::pair<uint32_t, int32_t> controlValues[] = {{kTcp10Brightness, config->brightness},
                                                          {kTcp10Contrast, config->contrast},
                                                          {kTcp10Saturation, config->saturation},
                                                          {kTcp10Hue, config->hue}};
    for (auto [code, value] : controlValues) {
        uint8_t payload[4];  // the camera reads its values little-endian
        // The byte order is fixed whatever the host uses: 300 becomes 2C 01 00 00.
        base::WriteLe32(payload, static_cast<uint32_t>(value));
        // The result is not looked at, so one failed value does not keep the others from being
        // sent.
        control.SendCommand(code, payload, sizeof payload);
    }
    const std::pair<uint32_t, int32_t> cgiValues[] = {
        {kCmdBitRate, config->bitRate}, {kCmdResolution, config->resolution}, {kCmdFrameRate, config->frameRate}};
    for (auto [code, value] : cgiValues) {
        // The value travels as its four bytes in host order, which is how XSendCommand copies it
        // back out. There is no answer buffer.
        CommandRecord command{code, &value, 4, nullptr, 0};
        // The qualified name bypasses virtual dispatch, so an override in a derived adapter does
        // not see these commands. A value out of range is refused there without stopping the loop.
        CVendor10CameraADP::XSendCommand(&command);
    }
    VideoInfo10 info{};
    // The settings are read back, so VideoConfigChanged receives what the camera reports and not
    // what was asked for.
    if (control.GetVideoInfo(&info)) VideoConfigChanged(info);
}

void CVendor10CameraADP::XSetMotionInfo(const MotionInfo* info) {
    // Without a connected control link the call does nothing, and the caller is not told.
    if (info && control.IsConnected()) control.SetMotion(*info);
}

void CVendor10CameraADP::XGetMotionInfo(MotionInfo* info) {
    if (info && control.IsConnected()) control.GetMotion(info);
}

bool CVendor10CameraADP::XSendCommand(CommandRecord* command) {
    // The control link must be up even for the commands that end as CGI requests, which differs
    // from the 2.0 adapters.
    if (!command || !control.IsConnected()) return false;
    const CameraCgiTarget target = Target();
    int32_t value = 0;
    // A value needs four bytes of data. Missing data is an error only for the codes that use the
    // value, since other commands may be shorter.
    const bool hasValue = command->data && command->dataLength >= 4;
    // The copy avoids reading an int through a pointer that may not be aligned.
    if (hasValue) std::memcpy(&value, command->data, 4);
    switch (command->code) {
    case kCmdGetUrl: {
        CgiCommandAnswer reply(command);
        return reply.Get(target, CommandText(command->data, command->dataLength));
    }
    case kCmdFrameRate:
    case kCmdBitRate:
    case kCmdResolution: {
        if (!hasValue) return false;
        if (command->code == kCmdBitRate && (value < 0 || value > 12)) return false;
        // The value indexes the table of six resolution names, so only 0 to 5 may pass. A value of
        // 3 gives "VIDEO_RESOLUTION=P720x576".
        if (command->code == kCmdResolution && (value < 0 || value > 5)) return false;
        std::string parameter = command->code == kCmdFrameRate ? "VIDEO_FPS_NUM=" + std::to_string(value)
                                : command->code == kCmdBitRate  ? std::string("VIDEO_BITRATE=") + BitRateName(value)
                                                                : std::string("VIDEO_RESOLUTION=") + kTcp10Resolutions[value];
        CgiCommandAnswer reply(command);
        return reply.Get(target, target.Mpeg4Prefix() + "&" + parameter);
    }
    default:
        break;
    }
    // The local array below has exactly this limit as its size, so the test must come before the
    // copy.
    if (command->dataLength > kTcp10PayloadLimit || (command->dataLength > 0 && !command->data)) return false;
    // The digital-output shift is made on a copy: the caller's data stays as given.
    uint8_t payload[kTcp10PayloadLimit];
    // With a length of 0 the data may be null, so the copy is skipped.
    if (command->dataLength > 0) std::memcpy(payload, command->data, command->dataLength);
    return control.SendCommand(command->code, payload, command->dataLength);
}

// ---- 2.0 ---------------------------------------------------------------------

CVendor20CameraADP::CVendor20CameraADP() : CVendorCameraADP(FrameStore::Link), control(new CVideoControl_2_0) {
    // The presets hold only until XSetMediaConfig4 replaces the whole record; a port of 0 in the
    // caller's record is not filled in from them.
    PresetCameraPorts(mediaConfig);
}

void CVendor20CameraADP::MediaConfigChanged() {
    // The result is only stored. The link gets it when the adapter connects, so a change has no
    // effect on an open connection.
    FillLinkConfig(controlConfig, mediaConfig, mediaConfig.controlPort, mediaConfig.streamNumber);
}

void CVendor20CameraADP::HandOnCallback(void* user, ControlDataCallBack newCallback) {
    control->SetCallback(user, newCallback);
}

void CVendor20CameraADP::XSetVideoConfig(const VideoConfig* config) {
    // The request needs no connected link, and the caller does not learn whether it succeeded.
    if (config) WriteVideoConfig(Target(), *config);
}

void CVendor20CameraADP::XSetMotionInfo(const MotionInfo* info) {
    if (info) WriteMotionInfo(Target(), *info);
}

void CVendor20CameraADP::XGetMotionInfo(MotionInfo* info) { ReadMotionInfo(Target(), info); }

}  // namespace engine
