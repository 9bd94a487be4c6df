// MPEG-4 depacketizer (see Mpeg4Depacketizer.h).
#include "engine/rtsp/Mpeg4Depacketizer.h"

#include <cstring>

#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

namespace {

// Offset of the first 00 00 01 xx with xx == code at or after `from`; -1 when none.
long FindStartCode(const uint8_t* data, size_t length, size_t from, uint8_t code) {
    // The sum i + 3 is compared with length because length is unsigned: length - 3 would wrap
    // round to a huge bound for a buffer of one or two bytes.
    for (size_t i = from; i + 3 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == code) return static_cast<long>(i);
    return -1;
}

}  // namespace

void Mpeg4Depacketizer::Configure(std::string_view bytes) {
    StoreConfig(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void Mpeg4Depacketizer::Configure(const SdpTrack& track, bool, bool) { Configure(DecodeHexConfig(track.config)); }

void Mpeg4Depacketizer::StoreConfig(const uint8_t* data, size_t length) {
    int headerLength = 0;
    const int vol = FindMpeg4VolHeader(data, length, &headerLength);
    // Data without a VOL header leaves the stored configuration and the probe values as they were.
    if (vol < 0) return;
    // From the visual object sequence when it comes first, up to the first VOP or GOV.
    long start = FindStartCode(data, static_cast<size_t>(vol), 0, 0xB0);
    // The search above stops at the VOL, so only a sequence header lying wholly before it counts;
    // without one the copy begins at the VOL itself.
    if (start < 0) start = vol;
    long end = FindStartCode(data, length, static_cast<size_t>(vol), 0xB6);
    long gov = FindStartCode(data, length, static_cast<size_t>(vol), 0xB3);
    // The earlier of the two ends the configuration: with a GOV at 40 and a VOP at 47, end becomes
    // 40.
    if (gov >= 0 && (end < 0 || gov < end)) end = gov;
    if (end < 0) end = static_cast<long>(length);
    const size_t size = static_cast<size_t>(end - start);
    // An oversized configuration is dropped whole, not cut, and the previous one stays in use.
    if (size == 0 || size > kMaxConfig) return;
    config.assign(reinterpret_cast<const char*>(data + start), size);
    VideoProbeResult probe;
    if (ParseMpeg4VolSize(data + vol, length - static_cast<size_t>(vol), probe)) {
        uint8_t code = 0;
        ResolutionCodeFromSize(probe.width, probe.height, code);
        resolutionCode = code;
        frameRate = probe.frameRate;
    }
}

int Mpeg4Depacketizer::Take(const RtpPacket& packet) {
    // A failed append gives up the whole picture collected so far, so the next packet starts on an
    // empty buffer.
    if (!current.Append(packet.payload, packet.payloadLength)) {
        current.Clear();
        return kDepacketBroken;
    }
    if (!packet.marker) return kDepacketTaken;
    const uint8_t* data = current.Data();
    const size_t length = current.Size();
    int headerLength = 0;
    const bool hasConfig = FindMpeg4VolHeader(data, length, &headerLength) >= 0;
    if (hasConfig) StoreConfig(data, length);
    ready.Clear();
    if (!hasConfig && GetMpeg4VopType(data, length) == 0) {
        if (config.empty()) {
            current.Clear();
            return kDepacketBroken;
        }
        ready.Append(config.data(), config.size());
    }
    ready.Append(data, length);
    current.Clear();
    return kDepacketPicture;
}

}  // namespace engine
