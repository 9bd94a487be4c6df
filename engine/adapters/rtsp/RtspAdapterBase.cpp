// Shared part of the RTSP adapters (see RtspAdapterBase.h).
#include "engine/adapters/rtsp/RtspAdapterBase.h"

#include <chrono>
#include <cstring>

#include "base/Codec.h"
#include "engine/adapters/http/HTTPADP.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

std::string BuildRtspUrl(const MediaConfig& config, int port) {
    std::string host = config.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = "rtsp://";
    if (config.user[0] != '\0' || config.password[0] != '\0')
        url += base::PercentEncode(config.user) + ":" + base::PercentEncode(config.password) + "@";
    url += host + ":" + std::to_string(port);
    const std::string path = config.path;
    if (!path.empty()) {
        if (path.front() != '/') url += "/";
        url += path;
    }
    return url;
}

CRtspAdapterBase::CRtspAdapterBase() {
    // Type 34, length 0: the end-of-range marker.
    const uint8_t head[kEndOfRangeLength] = {0, 0, 1, 0xB2, kEndOfRangeType, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(marker, head, sizeof head);
}

CRtspAdapterBase::~CRtspAdapterBase() {
    ReleaseHeld();
    frameBin.Clear();
}

void CRtspAdapterBase::XSetMediaConfig4(const MediaConfig* config) {
    if (!config) return;
    CopyMediaConfig(mediaConfig, *config);
    controlSession.ConfigureControlSession(mediaConfig);
    controlSession.SetCgiPath("/cgi-bin/");
}

bool CRtspAdapterBase::XSendCommand(CommandRecord* command) { return controlSession.SendCameraCommand(command); }

void CRtspAdapterBase::XSetControlDataCallBack(void* user, ControlDataCallBack callback) {
    controlSession.SetControlDataCallBack(user, callback);
}

void CRtspAdapterBase::OpenControlLink() {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kinds::IsRtsp(kind) && kind.commandLink == kinds::CommandLink::kOpened)
        controlOpen = controlSession.OpenControlLink();
}

void CRtspAdapterBase::CloseControlLink() {
    if (controlOpen) controlSession.CloseControlLink();
    controlOpen = false;
}

bool CRtspAdapterBase::OpenSession(CRTSPSession& session, int port) {
    const std::string url = BuildRtspUrl(mediaConfig, port > 0 ? port : kDefaultRtspPort);
    if (!session.SetUrl(url.c_str())) return false;
    session.SetVersion(1, 0);
    session.SetUserAgent(kUserAgent);
    if (!session.ConnectControl(mediaConfig.connectTimeout)) return false;
    if (!session.Options(&publicMethods)) return false;
    constexpr int kNeeded = kRtspDescribe | kRtspSetup | kRtspPlay;
    return (publicMethods & kNeeded) == kNeeded;
}

void CRtspAdapterBase::ChooseTracks(const std::vector<SdpTrack>& tracks, int videoNumber, int audioNumber, int& video,
                                    int& audio) {
    const int count = static_cast<int>(tracks.size() < 10 ? tracks.size() : 10);
    auto first = [&](int kind) {
        for (int i = 0; i < count; ++i)
            if (tracks[static_cast<size_t>(i)].kind == kind) return i;
        return -1;
    };
    video = videoNumber != 0 ? videoNumber - 1 : first(kTrackVideo);
    audio = audioNumber != 0 ? audioNumber - 1 : first(kTrackAudio);
}

void CRtspAdapterBase::ReleaseHeld() {
    if (frameBin.heldItem) {
        frameBin.FreeItem(frameBin.heldItem);
        frameBin.heldItem = nullptr;
    }
}

bool CRtspAdapterBase::EndOfRangeDue() {
    CRTSPSession* session = SessionBase();
    if (!session || session->RangeDuration() <= 0) return false;
    if (NowSeconds() - session->PlayStartTime() < session->RangeDuration() - 5) return false;
    session->ClearRangeDuration();  // the marker comes once
    return true;
}

int CRtspAdapterBase::XGetNextFrame(int* type, void* buffer, int size) {
    if (!MayFetch()) return 0;
    if (EndOfRangeDue()) {
        if (!buffer || size < kEndOfRangeLength) return 0;
        std::memcpy(buffer, marker, kEndOfRangeLength);
        if (type) *type = kEndOfRangeType;
        return kEndOfRangeLength;
    }
    FrameBinItem* item = frameBin.Pop(kFrameWaitMs);
    if (!item) return 0;
    const int length = item->length;
    // One byte more than the frame is asked of the caller, as hosts expect.
    if (length <= 0 || !buffer || size < length + 1) {
        frameBin.FreeItem(item);
        return 0;
    }
    std::memcpy(buffer, item->data, static_cast<size_t>(length));
    if (type) *type = item->type;
    frameBin.FreeItem(item);
    return length;
}

int CRtspAdapterBase::XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) {
    if (!MayFetch()) return 0;
    ReleaseHeld();
    if (EndOfRangeDue()) {
        if (type) *type = kEndOfRangeType;
        return 0;
    }
    if (const int lost = LostLinkResult(); lost != 0) return lost;
    FrameBinItem* item = frameBin.Pop(kFrameWaitMs);
    if (!item) return 0;
    if (item->length <= 0) {
        frameBin.FreeItem(item);
        return LostLinkResult() != 0 ? -1 : 0;
    }
    frameBin.heldItem = item;
    if (type) *type = item->type;
    if (frame) *frame = reinterpret_cast<FrameHeader*>(item->data);
    if (capacity) *capacity = item->capacity;
    return item->length;
}

int CRtspAdapterBase::XGetNextIFrame(void* buffer, int size) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        FrameBinItem* item = frameBin.Pop(1000);
        if (!item) continue;
        const bool key = item->length > 0 && IsKeyFrame(item->data, static_cast<size_t>(item->length));
        // A key frame larger than the caller's buffer is passed over.
        if (key && buffer && item->length <= size) {
            const int length = item->length;
            std::memcpy(buffer, item->data, static_cast<size_t>(length));
            frameBin.FreeItem(item);
            return length;
        }
        frameBin.FreeItem(item);
    }
    return -1;
}

int CRtspAdapterBase::XGetNextIFrame2(FrameHeader** frame, int* capacity) {
    ReleaseHeld();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        FrameBinItem* item = frameBin.Pop(1000);
        if (!item) continue;
        if (item->length > 0 && HasFrameStartCode(item->data, static_cast<size_t>(item->length)) &&
            IsKeyFrame(item->data, static_cast<size_t>(item->length))) {
            frameBin.heldItem = item;
            if (frame) *frame = reinterpret_cast<FrameHeader*>(item->data);
            if (capacity) *capacity = item->capacity;
            return item->length;
        }
        frameBin.FreeItem(item);
    }
    return 0;
}

}  // namespace engine
