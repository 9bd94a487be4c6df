// MPEG-4 Visual (ISO/IEC 14496-2 6.2.3), JPEG SOF and H.264 SPS probes and the
// key-frame test.
#include "engine/bitstream/BitstreamProbes.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/MediaRecords.h"
#include "engine/bitstream/H264Bitstream.h"
#include "engine/bitstream/ResolutionTable.h"
#include "engine/net/HelperVariant.h"

namespace engine {

using namespace media;

namespace {

// Shared VOL walk; `sizeRule` selects ParseMpeg4VolSize's frame-rate rule.
int ReadVol(BitReader& r, VideoProbeResult& result, bool sizeRule) {
    for (;;) {
        r.ByteAlign();
        if (r.BytePos() >= r.length) return -1;
        const uint32_t code = r.ShowBits(32);
        if (code >= 0x100 && code <= 0x11F) {
            r.SkipBits(32);
        } else if (code >= 0x120 && code <= 0x12F) {
            break;
        } else {
            r.SkipBits(8);
        }
    }
    r.SkipBits(32);
    r.SkipBits(1 + 8);  // random_accessible_vol, video_object_type_indication
    int verid = 1;
    if (r.ReadFlag()) {
        verid = static_cast<int>(r.ReadBits(4));
        r.SkipBits(3);
    }
    if (r.ReadBits(4) == 15) r.SkipBits(16);
    if (r.ReadFlag()) {
        r.SkipBits(3);
        if (r.ReadFlag()) r.SkipBits(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);
    }
    const uint32_t shape = r.ReadBits(2);
    if (shape == 3 && verid != 1) r.SkipBits(4);
    r.SkipBits(1);
    const uint32_t resolution = r.ReadBits(16);
    r.SkipBits(1);
    const bool fixedRate = r.ReadFlag();
    int incrementBits = 1;
    while (resolution > 1 && (uint32_t{1} << incrementBits) < resolution && incrementBits < 16) ++incrementBits;
    result.timeIncrementBits = incrementBits;
    uint32_t increment = fixedRate ? r.ReadBits(incrementBits) : 0;
    if (sizeRule) {
        result.frameRate = fixedRate && increment ? static_cast<int>((resolution + increment - 1) / increment) : 0;
    } else {
        result.frameRate = static_cast<int>(resolution / (increment > 1 ? increment : 1));
    }
    r.SkipBits(1);
    result.width = static_cast<int>(r.ReadBits(13));
    r.SkipBits(1);
    result.height = static_cast<int>(r.ReadBits(13));
    // A layer cut before its size is no header.
    return r.overrun ? -1 : 0;
}

}  // namespace

int ParseMpeg4Vol(BitReader& reader, VideoProbeResult& result) { return ReadVol(reader, result, false); }
int ParseMpeg4VolSize(BitReader& reader, VideoProbeResult& result) { return ReadVol(reader, result, true); }

bool ParseMpeg4Vol(const uint8_t* data, size_t length, VideoProbeResult& result) {
    BitReader r;
    BitReaderInit(r, data, length);
    return ParseMpeg4Vol(r, result) == 0;
}

bool ParseMpeg4VolSize(const uint8_t* data, size_t length, VideoProbeResult& result) {
    BitReader r;
    VolBitReaderInit(r, data, length);
    return ParseMpeg4VolSize(r, result) == 0;
}

VideoProbeResult* ParseJpegSof(const uint8_t* data, size_t length, VideoProbeResult* result) {
    if (!data || !result) return nullptr;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (data[i] != 0xFF || data[i + 1] < 0xC0 || data[i + 1] == 0xFF) continue;
        const uint8_t marker = data[i + 1];
        if (marker != 0xC0 && marker != 0xC3 && marker != 0xF7) {
            ++i;  // continue after the marker
            continue;
        }
        // length (2), precision (1), height (2), width (2)
        if (i + 2 + 7 > length) return nullptr;
        const uint8_t* p = data + i + 2;
        const uint8_t precision = p[2];
        if ((marker == 0xC0 && precision != 8) || (marker == 0xF7 && precision > 8)) return nullptr;
        result->height = base::ReadBe16(p + 3);
        result->width = base::ReadBe16(p + 5);
        return result;
    }
    return nullptr;
}

int GetMpeg4VopType(const uint8_t* data, size_t length) {
    if (!data || length < 5) return -1;
    for (size_t i = 0; i + 4 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) return data[i + 4] >> 6;
    return -1;
}

int GetMpeg4VopCoded(const uint8_t* data, size_t length, int timeIncrementBits) {
    if (!data || length < 5 || timeIncrementBits < 1 || timeIncrementBits > 16) return -1;
    for (size_t i = 0; i + 4 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB6) continue;
        BitReader r;
        BitReaderInit(r, data + i + 4, length - i - 4);
        r.SkipBits(2);  // vop_coding_type
        // modulo_time_base: a 1 for each whole second, then a 0.
        while (r.ReadFlag() && !r.overrun) continue;
        r.SkipBits(1 + static_cast<size_t>(timeIncrementBits) + 1);  // vop_time_increment between its markers
        const bool coded = r.ReadFlag();
        return r.overrun ? -1 : coded ? 1 : 0;
    }
    return -1;
}

int FindMpeg4GovStartCode(const uint8_t* data, size_t length) {
    if (!data || length < 4) return -1;
    for (size_t i = 0; i + 3 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB3) return static_cast<int>(i);
    return -1;
}

bool IsKeyFrame(const void* frame, size_t length) {
    if (!frame || length < kFrameHeaderSize) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    const uint8_t* payload = bytes + kFrameHeaderSize;
    const size_t payloadLength = length - kFrameHeaderSize;
    switch (bytes[4]) {
        case kFrameMpeg4:
            return GetMpeg4VopType(payload, payloadLength) == 0;
        case kFrameJpeg:
            return true;
        case kFrameH264:
            // The NAL header behind a four-byte start code; a three-byte start
            // code is accepted too, since encoders may use either.
            if (payloadLength >= 5 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1)
                return (payload[4] & 0x1F) == 7;
            if (payloadLength >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1)
                return (payload[3] & 0x1F) == 7;
            return false;
        default:
            return false;
    }
}

int H264FirstSliceType(const uint8_t* data, size_t length) {
    if (!data || length < 4) return 0;
    // The 01 of each start code, found with memchr: the slice follows a few
    // short units at most, and its own bytes are never scanned.
    for (size_t i = 2; i + 1 < length;) {
        const void* hit = std::memchr(data + i, 0x01, length - 1 - i);
        if (!hit) return 0;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) {
            const int type = data[i + 1] & 0x1F;
            if (type >= 1 && type <= 5) return type;
        }
        ++i;
    }
    return 0;
}

bool HoldsPicture(const void* frame, size_t length) {
    if (!frame || length <= kFrameHeaderSize) return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    const uint8_t* payload = bytes + kFrameHeaderSize;
    const size_t payloadLength = length - kFrameHeaderSize;
    switch (bytes[4]) {
        case kFrameMpeg4:
            return GetMpeg4VopType(payload, payloadLength) >= 0;
        case kFrameJpeg:
            return true;
        case kFrameH264:
            return H264FirstSliceType(payload, payloadLength) != 0;
        default:
            return false;
    }
}

uint8_t H264ResolutionCode(int width, int height) {
    uint8_t code = 0;
    ResolutionCodeFromSize(width, height, code);
    return code;
}

long FindH264Nal(const uint8_t* data, size_t length, size_t from, int type) {
    if (!data || length < 5) return -1;
    size_t i = from + 3;  // position of the 01 byte
    while (i + 1 < length) {
        const void* hit = std::memchr(data + i, 0x01, length - 1 - i);
        if (!hit) return -1;
        i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (i >= from + 3 && data[i - 1] == 0 && data[i - 2] == 0 && data[i - 3] == 0 && (data[i + 1] & 0x1F) == type)
            return static_cast<long>(i - 3);
        ++i;
    }
    return -1;
}

int ParseH264SPS(size_t length, const uint8_t* data, H264SpsResult& result) {
    if (!data) return 0;
    const long at = FindH264Nal(data, length, 0, 7);
    if (at >= 0) {
        const size_t i = static_cast<size_t>(at);
        uint8_t copy[kMaxParameterSetBytes];
        const size_t n = UnescapeNal(data + i + 5, length - i - 5, copy, sizeof copy);
        BitReader r;
        BitReaderInit(r, copy, n);
        H264Sps sps;
        if (!ReadH264Sps(r, sps)) return 0;
        result.width = sps.width;
        result.height = sps.height;
        result.resolutionCode = H264ResolutionCode(sps.width, sps.height);
        if (!sps.vuiPresent)
            result.frameRate = CurrentHelperVariant().spsRateWithoutVui;
        else
            result.frameRate = sps.frameRate;
        return result.frameRate;
    }
    return 0;
}

}  // namespace engine
