// The RTSP adapter with RTP over UDP or multicast (media types 3, 13, 14):
// the player's RTSP mode. The control connection stays idle while playing
// except for the keep-alive requests of its own thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/adapters/rtsp/RtspAdapterBase.h"
#include "engine/rtsp/RTPMediaSession.h"

namespace engine {

class CRTPADP : public CRtspAdapterBase {
public:
    static constexpr int kTrackSlots = 10;

    CRTPADP();
    ~CRTPADP() override;

    bool XConnect() override;
    void XDisconnect() override;
    bool XStartStreaming() override;
    void XStopStreaming() override;
    void XStop() override;

    const CRTPMediaSession* MediaSession(int slot) const {
        return slot >= 0 && slot < kTrackSlots ? media[static_cast<size_t>(slot)].get() : nullptr;
    }

protected:
    CRTSPSession* SessionBase() const override { return session.get(); }
    bool MayFetch() const override { return streaming.load(); }

private:
    bool SetupTrack(int index);
    void StartKeepAlive();
    void StopKeepAlive();

    std::vector<SdpTrack> tracks;
    std::unique_ptr<CRTSPSession> session;
    std::array<std::unique_ptr<CRTPMediaSession>, kTrackSlots> media;
    std::atomic<bool> streaming{false};

    std::thread keepAliveThread;
    std::mutex keepAliveLock;  // guards keepAliveStop
    std::condition_variable keepAliveWake;
    bool keepAliveStop = false;
};

}  // namespace engine
