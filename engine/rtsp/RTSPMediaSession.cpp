// Interleaved RTSP session (see RTSPMediaSession.h).
#include "engine/rtsp/RTSPMediaSession.h"

#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Text.h"
#include "engine/rtsp/Rtcp.h"

namespace engine {

namespace {

// Receives RTP and RTCP frames that share the RTSP control connection and hands them to the track
// receivers. After ConnectControl and DescribeTracks, SetupTrack adds a receiver with its channel
// pair for each wanted track, and PlayAndReceive starts the thread. ReceiveLoop then takes frames
// from ReadFrame and passes them to Dispatch, which picks the receiver by channel. The stream
// buffer, readPos and the receive list are used without a lock, so they must be left alone while
// the thread runs. A failure sets linkLost and ends the loop.
int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CRTSPMediaSession::CRTSPMediaSession(CPtrFrameBinEx* frameBin, bool layout) : bin(frameBin), jpegLayout(layout) {
    answerTimeoutMs = 3000;
}

// A derived class that overrides what the thread calls has to stop it in its own destructor,
// because its part of the object is already gone here.
CRTSPMediaSession::~CRTSPMediaSession() { StopReceiving(); }

bool CRTSPMediaSession::ConnectControl(int timeoutSeconds) {
    // Cleared before connecting, so a loss on an earlier connection does not show up on the new
    // one.
    linkLost = false;
    return CRTSPSession::ConnectControl(timeoutSeconds);
}

bool CRTSPMediaSession::SetupTrack(int index) {
    if (index < 0 || static_cast<size_t>(index) >= description.tracks.size()) return false;
    SdpTrack& track = description.tracks[static_cast<size_t>(index)];
    if (track.mediaTransport != 1) return false;
    track.transportMode = kModeInterleaved;
    // In interleaved mode the port pair carries channel numbers: 0 and 1, or 2 and 3 for audio.
    const int base = track.kind == kTrackAudio ? 2 : 0;
    track.ownPort[0] = base;
    track.ownPort[1] = base + 1;
    if (!Setup(track)) return false;
    ReceiveEntry entry;
    entry.trackIndex = index;
    // The channels the server chose; ours when it named none.
    const bool named = track.clientPort[0] != 0 || track.clientPort[1] != 0;
    entry.rtpChannel = named ? track.clientPort[0] : base;
    entry.rtcpChannel = named ? track.clientPort[1] : base + 1;
    entry.receiver = std::make_unique<RtpTrackReceiver>(bin);
    entry.receiver->Configure(track, jpegLayout, true);
    receiveList.push_back(std::move(entry));
    return true;
}

bool CRTSPMediaSession::PlayAndReceive() {
    if (!Play(description.tracks)) return false;
    for (ReceiveEntry& entry : receiveList) {
        const SdpTrack& track = description.tracks[static_cast<size_t>(entry.trackIndex)];
        // Done before the thread starts, so the receiver is never touched from two threads.
        if (track.hasFirstSequence) entry.receiver->SetExpectedSequence(static_cast<uint16_t>(track.firstSequence));
    }
    if (!StartReceiving()) {
        StopReceiving();
        return false;
    }
    return true;
}

bool CRTSPMediaSession::StartReceiving() {
    // A loop that ended by itself leaves the thread joinable, so StopReceiving has to run before
    // another start.
    if (receiveThread.joinable() || running) return false;
    running = true;
    readPos = 0;  // the bytes behind the PLAY answer are the first media
    receiveThread = std::thread([this] { ReceiveLoop(); });
    return true;
}

void CRTSPMediaSession::StopReceiving() {
    running = false;
    // The wait lasts at least until the current read slice ends, as nothing wakes the read early.
    if (receiveThread.joinable()) receiveThread.join();
    // What the thread left unread goes back to the front for the next answer.
    if (readPos > 0) {
        ConsumeStream(readPos);
        readPos = 0;
    }
}

void CRTSPMediaSession::Close() {
    // The thread goes first: it reads from the connection closed next and uses the receivers
    // cleared last.
    StopReceiving();
    CRTSPSession::Close();
    receiveList.clear();
}

// The returned data points into the stream buffer and is valid only until the next call, which may
// move or overwrite those bytes.
CRTSPMediaSession::ReadResult CRTSPMediaSession::ReadFrame(int& channel, const uint8_t*& data, size_t& length) {
    uint8_t* buffer = stream.get();
    for (;;) {
        const size_t have = streamFill - readPos;
        const uint8_t* p = buffer + readPos;
        if (have >= 1) {
            if (p[0] == '$') {
                if (have >= 4) {
                    const size_t size = base::ReadBe16(p + 2);
                    // The 4 header bytes are not part of the size: a size of 1400 needs 1404
                    // bytes, and readPos moves on by as many. An incomplete frame falls through to
                    // the read below.
                    if (have >= 4 + size) {
                        channel = p[1];
                        data = p + 4;
                        length = size;
                        readPos += 4 + size;
                        return ReadResult::Frame;
                    }
                }
            } else if (p[0] == 'R' || p[0] == 'r') {
                // An answer between frames (our keep-alive's): skipped whole.
                std::string_view buffered(reinterpret_cast<const char*>(p), have);
                // With fewer than 5 bytes the prefix cannot be judged yet, so more are read first;
                // a full prefix that differs means the framing is lost.
                if (have >= 5 && !base::StartsWithNoCase(buffered, "RTSP/")) return ReadResult::Failed;
                const long answer = have >= 5 ? AnswerLength(buffered, kMaxAnswer) : 0;
                if (answer < 0) return ReadResult::Failed;
                // Zero means the answer is not complete yet, so more bytes are read before it is
                // skipped.
                if (answer > 0) {
                    readPos += static_cast<size_t>(answer);
                    continue;
                }
            } else {
                return ReadResult::Failed;
            }
        }
        // Need more bytes: move the unread ones to the front first.
        if (readPos > 0) {
            // The two ranges can overlap, which memmove allows and memcpy does not.
            std::memmove(buffer, buffer + readPos, have);
            streamFill = have;
            readPos = 0;
        }
        // A full buffer that still holds no complete frame or answer can never finish one.
        if (streamFill >= kStreamCapacity) return ReadResult::Failed;
        const int got = ReceiveFor(buffer + streamFill, static_cast<int>(kStreamCapacity - streamFill), SliceMilliseconds());
        if (got == kReceiveTimedOut) return ReadResult::TimedOut;
        if (got <= 0) return ReadResult::Ended;
        streamFill += static_cast<size_t>(got);
    }
}

void CRTSPMediaSession::Dispatch(int channel, const uint8_t* data, size_t length) {
    // A frame on a channel that no entry holds is dropped without ending the stream.
    for (ReceiveEntry& entry : receiveList) {
        if (channel == entry.rtpChannel) {
            entry.receiver->OnRtp(data, length);
            return;
        }
        if (channel == entry.rtcpChannel) {
            // Sender reports change nothing here; the check keeps the rule in one place.
            (void)HasSenderReportFrom(data, length, entry.receiver->SourceSsrc());
            return;
        }
    }
}

void CRTSPMediaSession::ReceiveLoop() {
    int64_t lastFrame = SteadySeconds();
    int64_t nextKeepAlive = SteadySeconds() + KeepAliveIntervalSeconds();
    while (running) {
        // Requests go out from this thread, between frames. ReadFrame returns after a quiet slice,
        // so the timer is also checked when no media comes.
        if (SteadySeconds() >= nextKeepAlive) {
            SendKeepAlive(false);
            nextKeepAlive = SteadySeconds() + KeepAliveIntervalSeconds();
        }
        int channel = 0;
        const uint8_t* data = nullptr;
        size_t length = 0;
        const ReadResult result = ReadFrame(channel, data, length);
        if (result == ReadResult::TimedOut) {
            // Whole seconds are compared with "greater than": with the last frame at 100 and a
            // limit of 10, the link counts as lost from 111 on.
            if (!Tunnelled() && SteadySeconds() - lastFrame > kSilenceLimitSeconds) {
                linkLost = true;
                break;
            }
            continue;
        }
        if (result != ReadResult::Frame) {
            linkLost = true;
            break;
        }
        // An empty frame ends a direct connection, while the tunnel skips it without counting it
        // as a sign of life in lastFrame.
        if (length == 0) {
            if (Tunnelled()) continue;
            linkLost = true;
            break;
        }
        lastFrame = SteadySeconds();
        Dispatch(channel, data, length);
    }
    // Receiving() turns false even when the loop ended by itself; the thread still has to be
    // joined.
    running = false;
}

}  // namespace engine
