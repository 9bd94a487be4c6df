// What the three RTSP adapters share: the media configuration and the
// camera command link, the rtsp:// URL built from the configuration, the
// frame bin their receivers fill, and the frame fetches with the
// end-of-range marker and the key-frame search.
#pragma once

#include <string>

#include "engine/adapters/base/BasADPObject.h"
#include "engine/camera/CameraControlSession.h"
#include "engine/bitstream/FrameBin.h"
#include "engine/rtsp/RtspSession.h"

namespace engine {

// "rtsp://user:password@host:port[/path]" from a configuration; an IPv6
// host is bracketed.
std::string BuildRtspUrl(const MediaConfig& config, int port);

// Type 34 frame: the announced time range is about to run out.
constexpr int kEndOfRangeType = 34;
constexpr int kEndOfRangeLength = 12;

class CRtspAdapterBase : public CBasADPObject {
public:
    static constexpr uint32_t kFrameWaitMs = 5000;
    static constexpr const char* kUserAgent = "USER TEST CLIENT";

    CRtspAdapterBase();
    ~CRtspAdapterBase() override;

    void XSetMediaConfig4(const MediaConfig* config) override;
    bool XSendCommand(CommandRecord* command) override;
    void XSetControlDataCallBack(void* user, ControlDataCallBack callback) override;
    int XGetNextFrame(int* type, void* buffer, int size) override;
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override;
    int XGetNextIFrame(void* buffer, int size) override;
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override;

    // For tests and the benchmark.
    CRTSPSession* Session() const { return SessionBase(); }
    CPtrFrameBinEx& FrameBin() { return frameBin; }
    CControlSession& Control() { return controlSession; }

protected:
    virtual CRTSPSession* SessionBase() const = 0;
    // False while frames must not be handed out (the UDP adapter's streaming flag).
    virtual bool MayFetch() const { return true; }
    // -1 when the link is known lost (interleaved), else 0.
    virtual int LostLinkResult() const { return 0; }
    bool EndOfRangeDue();
    void ReleaseHeld();
    // Opens the command link for the media types that want one; failure of
    // the link does not fail the connect.
    void OpenControlLink();
    void CloseControlLink();
    // The session's common opening: URL, version, agent, connect, OPTIONS.
    bool OpenSession(CRTSPSession& session, int port);
    // Chosen video and audio track indexes (-1 none) among the first ten.
    static void ChooseTracks(const std::vector<SdpTrack>& tracks, int videoNumber, int audioNumber, int& video,
                             int& audio);

    MediaConfig mediaConfig{};
    CControlSession controlSession;
    bool controlOpen = false;
    CPtrFrameBinEx frameBin;
    int publicMethods = 0;
    uint8_t marker[kEndOfRangeLength + 4] = {};
};

}  // namespace engine
