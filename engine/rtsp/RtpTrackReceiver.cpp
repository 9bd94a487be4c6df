// Track receiver (see RtpTrackReceiver.h).
#include "engine/rtsp/RtpTrackReceiver.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "engine/bitstream/BitstreamProbes.h"

namespace engine {

namespace {

// Items are asked for in steps, so that given-back items fit later frames.
int RoundedCapacity(size_t bytes) {
    constexpr size_t kStep = 64 * 1024;
    return static_cast<int>((bytes + kStep - 1) / kStep * kStep);
}

}  // namespace

RtpTrackReceiver::RtpTrackReceiver(CPtrFrameBinEx* frameBin) : bin(frameBin) {}

void RtpTrackReceiver::Configure(const SdpTrack& track, bool jpegLayout, bool overTcp) {
    // A track configured again for the same codec keeps its depacketizer and
    // what it learnt, as the description's parameter sets are the same.
    if (!depacketizer || track.codec != codec) {
        const DepacketizerRow* row = FindDepacketizer(track.codec);
        depacketizer = row ? row->make() : nullptr;
    }
    kind = track.kind;
    codec = track.codec;
    if (depacketizer) depacketizer->Configure(track, jpegLayout, overTcp);
}

void RtpTrackReceiver::SetExpectedSequence(uint16_t sequence) {
    std::lock_guard<std::mutex> guard(seedLock);
    if (ssrcKnown) return;
    expected = sequence;
    seeded = true;
}

void RtpTrackReceiver::OnRtp(const uint8_t* data, size_t length) {
    RtpPacket packet;
    if (!ParseRtpPacket(data, length, packet)) {
        ++counts.droppedPackets;
        return;
    }
    if (!ssrcKnown) {
        std::lock_guard<std::mutex> guard(seedLock);
        sourceSsrc = packet.ssrc;
        ssrcKnown = true;
        if (!seeded) {
            expected = packet.sequence;
            seeded = true;
        }
    } else if (packet.ssrc != sourceSsrc) {
        ++counts.droppedPackets;  // another sender's packet on our port
        return;
    }
    ++counts.packets;
    if (kind == kTrackVideo) OnVideo(packet);
    else if (kind == kTrackAudio) OnAudio(packet);
}

void RtpTrackReceiver::ResetPicture() {
    if (depacketizer) depacketizer->Reset();
}

void RtpTrackReceiver::OnVideo(const RtpPacket& packet) {
    if (waitForMarker) {
        if (packet.marker) {
            expected = static_cast<uint16_t>(packet.sequence + 1);
            waitForMarker = false;
        }
        return;
    }
    const uint16_t want = static_cast<uint16_t>(expected.load());
    if (packet.sequence != want) {
        // Before the first packet, a gap is a stale RTP-Info number, not a loss.
        if (inSequence) counts.lostPackets += static_cast<uint16_t>(packet.sequence - want);
        expected = static_cast<uint16_t>(packet.sequence + 1);
        if (!packet.marker) waitForMarker = true;
        needKeyFrame = true;
        ResetPicture();
        return;
    }
    expected = static_cast<uint16_t>(want + 1);
    inSequence = true;
    if (!depacketizer) return;
    const int result = depacketizer->Take(packet);
    if (result == kDepacketBroken) {
        depacketizer->OnBroken();
        waitForMarker = !packet.marker;
        needKeyFrame = true;
        ++counts.droppedFrames;
        return;
    }
    if (result == kDepacketPicture) EmitPicture();
}

void RtpTrackReceiver::EmitPicture() {
    const PictureBuffer& picture = depacketizer->Ready();
    size_t size = picture.Size();
    if (size == 0 || !bin) return;
    const uint8_t* data = picture.Data();
    const int frameType = codec;
    // A camera may append its own 44-byte FrameHeader to the picture; it then
    // leads the frame instead of one built here.
    const bool cameraHeader = size > sizeof(FrameHeader) && HasFrameStartCode(data + size - sizeof(FrameHeader), sizeof(FrameHeader));
    FrameBinItem* item = bin->NewItem(RoundedCapacity(size + sizeof(FrameHeader) + kPictureStampBytes));
    if (!item) {
        needKeyFrame = true;
        ++counts.droppedFrames;
        return;
    }
    auto* header = reinterpret_cast<FrameHeader*>(item->data);
    const StreamPictureProbe probe = depacketizer->Probe();
    if (cameraHeader) {
        size -= sizeof(FrameHeader);
        std::memcpy(item->data, data + size, sizeof(FrameHeader));
        if (codec != kCodecMpeg4) header->length = static_cast<uint32_t>(size + 32);
    } else {
        headerBuilder.Video(*header, static_cast<uint8_t>(frameType), static_cast<uint32_t>(size));
        header->Resolution = static_cast<uint8_t>(probe.resolutionCode);
        header->FpsNum = static_cast<uint8_t>(probe.frameRate);
    }
    std::memcpy(item->data + sizeof(FrameHeader), data, size);
    item->length = static_cast<int>(size + sizeof(FrameHeader));
    item->type = header->Type;
    // What the stream's description told travels beside a frame built here;
    // a camera's own header may describe another picture, so its frame
    // carries none (and a reused buffer keeps no earlier frame's).
    const PictureStamp stamp{probe.width, probe.height, probe.resolutionCode, probe.frameRate};
    const bool stamped = !cameraHeader && probe.width > 0 && probe.height > 0;
    PutPictureStamp(item->data, static_cast<size_t>(item->length), static_cast<size_t>(item->capacity),
                    stamped ? &stamp : nullptr);
    if (needKeyFrame && !IsKeyFrame(item->data, static_cast<size_t>(item->length))) {
        bin->FreeItem(item);
        ++counts.droppedFrames;
        return;
    }
    if (!bin->Push(item)) {
        bin->FreeItem(item);
        needKeyFrame = true;
        ++counts.droppedFrames;
        return;
    }
    needKeyFrame = false;
    ++counts.frames;
}

void RtpTrackReceiver::OnAudio(const RtpPacket& packet) {
    const uint16_t want = static_cast<uint16_t>(expected.load());
    expected = static_cast<uint16_t>(packet.sequence + 1);
    if (packet.sequence != want) {
        if (inSequence) counts.lostPackets += static_cast<uint16_t>(packet.sequence - want);
        return;
    }
    inSequence = true;
    if (!IsAudioCodec(codec) || !bin) return;
    const size_t size = packet.payloadLength;
    FrameBinItem* item = bin->NewItem(RoundedCapacity(size + sizeof(AudioFrameHeader)));
    if (!item) return;
    auto* header = reinterpret_cast<AudioFrameHeader*>(item->data);
    headerBuilder.Audio(*header, static_cast<uint8_t>(codec), static_cast<uint32_t>(size));
    uint8_t* out = item->data + sizeof(AudioFrameHeader);
    if (codec == kCodecPcm16) {
        // Network byte order on the wire, little-endian samples for the player.
        for (size_t i = 0; i + 1 < size; i += 2) base::WriteLe16(out + i, base::ReadBe16(packet.payload + i));
        if (size & 1) out[size - 1] = packet.payload[size - 1];
    } else {
        std::memcpy(out, packet.payload, size);
    }
    item->length = static_cast<int>(size + sizeof(AudioFrameHeader));
    item->type = codec;
    if (!bin->Push(item)) {
        bin->FreeItem(item);
        ++counts.droppedFrames;
        return;
    }
    ++counts.frames;
}

}  // namespace engine
