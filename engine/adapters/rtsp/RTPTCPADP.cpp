// Interleaved and tunnelled RTSP adapters (see RTPTCPADP.h).
#include "engine/adapters/rtsp/RTPTCPADP.h"

#include "engine/rtsp/HTTPRTSPMediaSession.h"

namespace engine {

CRtspInterleavedAdapter::~CRtspInterleavedAdapter() = default;

bool CRtspInterleavedAdapter::XConnect() {
    if (session) return false;
    OpenControlLink();
    session = MakeSession();
    if (!session || !OpenSession(*session, Port())) {
        XDisconnect();
        return false;
    }
    return true;
}

void CRtspInterleavedAdapter::XDisconnect() {
    CloseControlLink();
    if (session) {
        session->StopReceiving();
        if (session->Playing()) session->Teardown();
        session->Close();
        session.reset();
    }
    ReleaseHeld();
    frameBin.Clear();
}

bool CRtspInterleavedAdapter::XStartStreaming() {
    // Once per connection: a second start would talk on the connection the
    // receive thread owns, and the tracks in use stay until disconnect.
    if (!session || session->Playing() || session->Receiving() || !session->ReceiveList().empty()) return false;
    if (!session->DescribeTracks()) return false;
    const std::vector<SdpTrack>& tracks = session->Tracks();
    const int count = static_cast<int>(tracks.size() < 10 ? tracks.size() : 10);
    int video = -1, audio = -1;
    ChooseTracks(tracks, mediaConfig.videoTrack, mediaConfig.audioTrack, video, audio);
    // A video number that names no video track falls back to the first one.
    if (video < 0 || video >= count || tracks[static_cast<size_t>(video)].kind != kTrackVideo) {
        video = 0;
        for (int i = 0; i < count; ++i)
            if (tracks[static_cast<size_t>(i)].kind == kTrackVideo) {
                video = i;
                break;
            }
    }
    if (video == audio || video >= 10 || audio >= 10 || video >= count ||
        tracks[static_cast<size_t>(video)].kind != kTrackVideo)
        return false;
    if (!session->SetupTrack(video)) return false;
    if (audio >= 0 && audio < count && tracks[static_cast<size_t>(audio)].kind == kTrackAudio &&
        IsAudioCodec(tracks[static_cast<size_t>(audio)].codec) && !session->SetupTrack(audio))
        return false;
    return session->PlayAndReceive();
}

// Both may come from another thread while a fetch waits on the bin.
void CRtspInterleavedAdapter::XStopStreaming() {
    if (session) session->StopReceiving();
    frameBin.Wake();
    controlSession.SignalStop();
}

void CRtspInterleavedAdapter::XStop() {
    controlSession.SignalStop();
    if (session) session->SignalStop();
    frameBin.Wake();
}

std::unique_ptr<CRTSPMediaSession> CRTPTCPADP::MakeSession() {
    return std::make_unique<CRTSPMediaSession>(&frameBin, mediaConfig.jpegLayout != 0);
}

std::unique_ptr<CRTSPMediaSession> CRTPHTTPADP::MakeSession() {
    return std::make_unique<CHTTPRTSPMediaSession>(&frameBin, mediaConfig.jpegLayout != 0);
}

}  // namespace engine
