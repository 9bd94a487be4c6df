// One received track: the sequence rules in front of the track's
// depacketizer (picked from the table by codec) and the frames it gives, stamped with a FrameHeader (video) or an
// AudioFrameHeader (audio) and pushed into the adapter's frame bin. Lost or
// reordered packets cost the picture in progress, and video then waits for
// the next key frame, so a decoder is never fed a picture with holes.
// Shared by the UDP, interleaved and tunnelled receivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/bitstream/FrameBin.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/rtsp/RtpDepacketizer.h"
#include "engine/rtsp/Sdp.h"

namespace engine {

struct RtpReceiveCounts {
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> lostPackets{0};    // sequence numbers skipped
    std::atomic<uint64_t> droppedPackets{0}; // foreign, short or malformed
    std::atomic<uint64_t> frames{0};         // pushed into the bin
    std::atomic<uint64_t> droppedFrames{0};  // broken, waiting for a key frame, or refused by the bin
};

class RtpTrackReceiver {
public:
    explicit RtpTrackReceiver(CPtrFrameBinEx* frameBin);
    RtpTrackReceiver(const RtpTrackReceiver&) = delete;
    RtpTrackReceiver& operator=(const RtpTrackReceiver&) = delete;

    // Codec, configuration and picture size of the track; `jpegLayout` the
    // media configuration's flag; `overTcp` for the interleaved readers.
    void Configure(const SdpTrack& track, bool jpegLayout, bool overTcp);
    // The first sequence number the server announced (RTP-Info); too late
    // once a packet has come, which then knows better.
    void SetExpectedSequence(uint16_t sequence);
    // One RTP packet as it arrived.
    void OnRtp(const uint8_t* data, size_t length);

    int Kind() const { return kind; }
    int Codec() const { return codec; }
    bool SourceKnown() const { return ssrcKnown.load(); }
    uint32_t SourceSsrc() const { return sourceSsrc.load(); }
    uint16_t ExpectedSequence() const { return static_cast<uint16_t>(expected.load()); }
    const RtpReceiveCounts& Counts() const { return counts; }

private:
    void OnVideo(const RtpPacket& packet);
    void OnAudio(const RtpPacket& packet);
    void ResetPicture();
    void EmitPicture();

    CPtrFrameBinEx* bin;
    int kind = kTrackNone;
    int codec = kCodecNone;
    std::unique_ptr<RtpDepacketizer> depacketizer;  // null for audio and unknown codecs
    FrameHeaderBuilder headerBuilder;

    std::atomic<uint32_t> sourceSsrc{0};
    std::atomic<bool> ssrcKnown{false};
    std::atomic<uint32_t> expected{0};
    std::atomic<bool> seeded{false};
    // Orders the announced first number against the first packet: the
    // answer to PLAY can be read after the media it announced.
    std::mutex seedLock;
    bool inSequence = false;  // a packet in sequence has been taken
    bool waitForMarker = false;
    bool needKeyFrame = true;
    RtpReceiveCounts counts;
};

}  // namespace engine
