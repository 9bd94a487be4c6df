// UDP and multicast RTSP adapter (see RTPADP.h).
#include "engine/adapters/rtsp/RTPADP.h"

namespace engine {

// Plays an RTSP source whose media sessions put what they receive into a shared frame bin.
// XConnect opens the session; XStartStreaming describes the source, sets up one video track and
// possibly one audio track, and plays. A keep-alive thread then uses the session until
// XDisconnect. XStopStreaming and XStop only signal and wake readers, and XDisconnect does the
// freeing.
CRTPADP::CRTPADP() = default;

CRTPADP::~CRTPADP() { XDisconnect(); }

bool CRTPADP::XConnect() {
    if (session) return false;
    OpenControlLink();
    session = std::make_unique<CRTSPSession>();
    if (!OpenSession(*session, mediaConfig.rtspPort)) {
        XDisconnect();
        return false;
    }
    return true;
}

void CRTPADP::XDisconnect() {
    CloseControlLink();
    // The thread holds a plain pointer to the session, so it must be joined before the session is
    // torn down and deleted.
    StopKeepAlive();
    streaming = false;
    if (session && session->Playing()) session->Teardown();
    for (auto& slot : media) {
        if (slot) slot->Stop();
        slot.reset();
    }
    if (session) {
        session->Close();
        session.reset();
    }
    tracks.clear();
    ReleaseHeld();
    frameBin.Clear();
}

bool CRTPADP::SetupTrack(int index) {
    if (index < 0 || index >= kTrackSlots || media[static_cast<size_t>(index)]) return false;
    SdpTrack& track = tracks[static_cast<size_t>(index)];
    if (track.setUp) return false;
    auto mediaSession = std::make_unique<CRTPMediaSession>(&frameBin);
    const std::string server = session->ConnectedAddress().host;
    const bool ipv6 = server.find(':') != std::string::npos;
    // The track is prepared before the Setup request and tied to the server only once that has
    // succeeded. On failure the slot stays empty.
    if (!mediaSession->Prepare(track, index, ipv6, mediaConfig.jpegLayout != 0) || !session->Setup(track) ||
        !mediaSession->TieToServer(track, server)) {
        mediaSession->Stop();
        return false;
    }
    media[static_cast<size_t>(index)] = std::move(mediaSession);
    return true;
}

bool CRTPADP::XStartStreaming() {
    if (!session) return false;
    // Started once per connection: the tracks in use stay until disconnect.
    for (const auto& slot : media)
        if (slot) return false;
    tracks.clear();
    SdpDescription description;
    if (!session->Describe(description)) return false;
    tracks = std::move(description.tracks);
    if (tracks.size() > kTrackSlots) tracks.resize(kTrackSlots);
    int video = -1, audio = -1;
    ChooseTracks(tracks, mediaConfig.videoTrack, mediaConfig.audioTrack, video, audio);
    const int count = static_cast<int>(tracks.size());
    if (video == audio || video >= kTrackSlots || audio >= kTrackSlots || video < 0 || video >= count ||
        tracks[static_cast<size_t>(video)].kind != kTrackVideo)
        return false;
    if (!SetupTrack(video)) return false;
    // Audio is optional: a missing track or unknown codec is skipped, but a usable track that
    // fails its setup fails the start.
    if (audio >= 0 && audio < count && tracks[static_cast<size_t>(audio)].kind == kTrackAudio &&
        IsAudioCodec(tracks[static_cast<size_t>(audio)].codec) && !SetupTrack(audio))
        return false;
    // Receiving starts before Play so that the first packets find a reader.
    for (auto& slot : media)
        if (slot) slot->Start();
    if (!session->Play(tracks)) return false;
    for (auto& slot : media) {
        if (!slot) continue;
        const SdpTrack& track = tracks[static_cast<size_t>(slot->TrackIndex())];
        // Sequence numbers have 16 bits, so the cast wraps: 65541 becomes 5.
        if (track.hasFirstSequence) slot->SetExpectedSequence(static_cast<uint16_t>(track.firstSequence));
    }
    streaming = true;
    StartKeepAlive();
    return true;
}

// Both may come from another thread while a fetch waits on the bin.
void CRTPADP::XStopStreaming() {
    streaming = false;
    frameBin.Wake();
}

void CRTPADP::XStop() {
    controlSession.SignalStop();
    for (auto& slot : media)
        if (slot) slot->SignalStop();
    frameBin.Wake();
}

void CRTPADP::StartKeepAlive() {
    // Assigning to a thread that is still joinable would end the program, so an earlier one is
    // joined first.
    StopKeepAlive();
    {
        std::lock_guard<std::mutex> guard(keepAliveLock);
        keepAliveStop = false;
    }
    CRTSPSession* control = session.get();
    keepAliveThread = std::thread([this, control] {
        std::unique_lock<std::mutex> lock(keepAliveLock);
        for (;;) {
            const auto interval = std::chrono::seconds(control->KeepAliveIntervalSeconds());
            if (keepAliveWake.wait_for(lock, interval, [this] { return keepAliveStop; })) return;
            // Unlocked while sending, so StopKeepAlive can set its flag meanwhile; its join still
            // waits for the send to finish.
            lock.unlock();
            control->SendKeepAlive(true);
            lock.lock();
        }
    });
}

void CRTPADP::StopKeepAlive() {
    {
        std::lock_guard<std::mutex> guard(keepAliveLock);
        // Set under the lock so the wake-up cannot fall between the thread's check and its wait.
        keepAliveStop = true;
    }
    keepAliveWake.notify_all();
    if (keepAliveThread.joinable()) keepAliveThread.join();
}

}  // namespace engine
