// The vendor TCP 1.0 adapter (see TCP10ADP.h).
#include "engine/TCP10ADP.h"

#include <cstring>
#include <string>
#include <string_view>

#include "engine/AUDIOCTRLADP.h"
#include "engine/HttpGet.h"
#include "platform/Registry.h"

namespace engine {

namespace {
constexpr size_t kFrameBufferSize = 1 << 20;
constexpr int kModelReplySize = 4096;
constexpr std::string_view kProductionId = "Production ID = ";
constexpr size_t kModelCodeLength = 7;

// Resolution names a 1.0 camera knows, by code.
constexpr const char* kTcp10Resolutions[] = {"N720x480", "N352x240", "N160x112", "P720x576", "P352x288", "P176x144"};
}  // namespace

bool IsListedCameraModel(const char* reply, size_t length) {
    std::string_view text(reply, strnlen(reply, length));
    size_t at = text.find(kProductionId);
    if (at == std::string_view::npos) return false;
    std::string_view model = text.substr(at + kProductionId.size(), kModelCodeLength);
    if (model.size() < kModelCodeLength) return false;
    std::string list = platform::Setting("Tcp10ModelCodes", "");
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string_view code = std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
        if (code.size() == kModelCodeLength && code == model) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

bool IsTcp10KeyFrame(const uint8_t* frame, int length) {
    static constexpr uint8_t kGov[4] = {0, 0, 1, 0xB3};
    constexpr size_t kGovAt = kFrameHeaderSize + kKeyFramePrefixSize;
    return frame && length > 80 && std::memcmp(frame + kGovAt, kGov, 4) == 0;
}

CTCP10ADP::CTCP10ADP() = default;

CTCP10ADP::~CTCP10ADP() {
    video.Close();
    control.SetClosing(true);
    control.Disconnect();
    login.Close();
}

void CTCP10ADP::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    mediaConfig = *config;
    login.SetMediaConfig(mediaConfig);
    control.SetMediaConfig(mediaConfig);
    video.SetMediaConfig(mediaConfig);
}

CameraCgiTarget Tcp10CgiTarget(const MediaConfig& mediaConfig) {
    CameraCgiTarget target;
    if (CameraHostIsValid(mediaConfig.host, sizeof mediaConfig.host)) target.base = CameraCgiBase(mediaConfig);
    target.user.assign(mediaConfig.user, strnlen(mediaConfig.user, sizeof mediaConfig.user));
    target.password.assign(mediaConfig.password, strnlen(mediaConfig.password, sizeof mediaConfig.password));
    target.channel = mediaConfig.channel;
    return target;
}

CameraCgiTarget CTCP10ADP::Target() const { return Tcp10CgiTarget(mediaConfig); }

bool CTCP10ADP::XConnect() {
    if (control.IsConnected() || video.IsConnected()) return false;  // a session is up: leave it alone
    bool ok = login.Connect() && login.Login();
    if (ok) {
        control.SetSessionKey(login.SessionKey());
        video.SetSessionKey(login.SessionKey());
        ok = control.Connect() && video.Connect() && control.Login() && video.Login();
    }
    VideoInfo10 info{};
    if (ok) ok = control.GetVideoInfo(&info);
    if (!ok) {
        control.SetClosing(true);
        control.Disconnect();
        login.Close();
        video.Close();
        return false;
    }
    video.SetVideoInfo(info);
    login.Close();
    CheckModel();
    return true;
}

void CTCP10ADP::CheckModel() {
    CameraCgiTarget target = Target();
    if (target.base.empty()) return;
    std::string request = target.base + "system?USER=" + EscapeCgiValue(target.user.c_str(), target.user.size()) +
                          "&PWD=" + EscapeCgiValue(target.password.c_str(), target.password.size()) + "&SYSTEM_INFO";
    auto reply = std::make_unique<char[]>(kModelReplySize);
    int length = 0;
    if (target.Get(request, reply.get(), kModelReplySize, &length) && IsListedCameraModel(reply.get(), size_t(length)))
        control.SetModelFlag(true);
}

void CTCP10ADP::XDisconnect() {
    login.Close();
    control.SetClosing(true);
    control.Disconnect();
    video.Close();
}

bool CTCP10ADP::XStartStreaming() {
    control.PrepareStream();
    if (!video.AwaitStart()) return false;
    control.StartVideo();
    return true;
}

void CTCP10ADP::XStopStreaming() { video.Close(); }

int CTCP10ADP::ReadInto(int* type, uint8_t* buffer, size_t size) {
    if (type) *type = 0;
    StatusBytes source = control.ReadStatus();
    {
        std::lock_guard<std::mutex> guard(copiedStatusLock);
        StatusBytes& copied = video.CopiedStatus();
        copied.digitalInput = source.digitalInput;
        copied.motion = source.motion;
        if (source.status == 0 || video.FirstFrameRead()) copied.status = source.status;
    }
    int result = video.ReadFrame(buffer, size);
    if (result > 0) {
        if (readCounter == 2) {
            control.ClearMotion();
            readCounter = 0;
        }
        if (type) *type = Tcp10OutType(buffer[4]);
    }
    ++readCounter;
    return result;
}

int CTCP10ADP::XGetNextFrame(int* type, void* buffer, int size) {
    return ReadInto(type, static_cast<uint8_t*>(buffer), size > 0 ? size_t(size) : 0);
}

int CTCP10ADP::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    if (!frameBuffer) frameBuffer.reset(new (std::nothrow) uint8_t[kFrameBufferSize]);
    if (!frameBuffer) return -1;
    int result = ReadInto(type, frameBuffer.get(), kFrameBufferSize);
    if (frame) *frame = reinterpret_cast<FrameHeader*>(frameBuffer.get());
    if (capacity) *capacity = int(kFrameBufferSize);
    return result;
}

int CTCP10ADP::XGetNextIFrame(void* buffer, int size) {
    for (;;) {
        int type = 0;
        int result = XGetNextFrame(&type, buffer, size);
        if (result <= 0) return result;
        if (IsTcp10KeyFrame(static_cast<const uint8_t*>(buffer), result)) return result;
    }
}

int CTCP10ADP::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    for (;;) {
        int type = 0;
        int result = XGetNextFrame2(&type, frame, capacity);
        if (result <= 0) return result;
        if (IsTcp10KeyFrame(frameBuffer.get(), result)) return result;
    }
}

bool ReadTcp10VideoConfig(CVideoControl10& control, VideoInfo10& info, VideoConfig* config) {
    if (!control.GetVideoInfo(&info)) return false;
    if (!config) return true;
    config->standard = int32_t(info.standard);
    config->resolution = int32_t(info.resolution);
    config->bitRate = int32_t(info.bitRate);
    config->brightness = int32_t(info.brightness);
    config->contrast = int32_t(info.contrast);
    config->saturation = int32_t(info.saturation);
    config->hue = int32_t(info.hue);
    config->frameRate = info.frameRate;
    return true;
}

bool WriteTcp10VideoConfig(CVideoControl10& control, const MediaConfig& mediaConfig, const VideoConfig& config,
                           VideoInfo10& refreshed) {
    const std::pair<uint32_t, int32_t> controlValues[] = {{kTcp10Brightness, config.brightness},
                                                          {kTcp10Contrast, config.contrast},
                                                          {kTcp10Saturation, config.saturation},
                                                          {kTcp10Hue, config.hue}};
    for (auto [code, value] : controlValues) control.SendCommand(code, &value, 4);
    const std::pair<uint32_t, int32_t> cgiValues[] = {
        {kCmdBitRate, config.bitRate}, {kCmdResolution, config.resolution}, {kCmdFrameRate, config.frameRate}};
    for (auto [code, value] : cgiValues) {
        CommandRecord command{code, &value, 4, nullptr, 0};
        SendTcp10Command(&command, control, mediaConfig);
    }
    return control.GetVideoInfo(&refreshed);
}

void CTCP10ADP::XGetVideoConfig(VideoConfig* config) {
    VideoInfo10 info{};
    if (ReadTcp10VideoConfig(control, info, config)) video.SetVideoInfo(info);
}

void CTCP10ADP::XSetVideoConfig(const VideoConfig* config) {
    if (!config) return;
    lastVideoConfig = *config;
    VideoInfo10 info{};
    if (WriteTcp10VideoConfig(control, mediaConfig, *config, info)) video.SetVideoInfo(info);
}

void CTCP10ADP::XSetMotionInfo(const MotionInfo* info) {
    if (info && control.IsConnected()) control.SetMotion(*info);
}

void CTCP10ADP::XGetMotionInfo(MotionInfo* info) {
    if (info && control.IsConnected()) control.GetMotion(info);
}

bool CTCP10ADP::XSendCommand(CommandRecord* command) { return SendTcp10Command(command, control, mediaConfig); }

bool SendTcp10Command(CommandRecord* command, CVideoControl10& control, const MediaConfig& mediaConfig) {
    if (!command || !control.IsConnected()) return false;
    const CameraCgiTarget target = Tcp10CgiTarget(mediaConfig);
    int32_t value = 0;
    const bool hasValue = command->data && command->dataLength >= 4;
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
    if (command->dataLength > kTcp10PayloadLimit || (command->dataLength > 0 && !command->data)) return false;
    // The digital-output shift is made on a copy: the caller's data stays as given.
    uint8_t payload[kTcp10PayloadLimit];
    if (command->dataLength > 0) std::memcpy(payload, command->data, command->dataLength);
    return control.SendCommand(command->code, payload, command->dataLength);
}

void CTCP10ADP::XSetControlDataCallBack(void* user, ControlDataCallBack newCallback) {
    callbackUser = user;
    callback = newCallback;
    control.SetCallback(user, newCallback);
}

}  // namespace engine
