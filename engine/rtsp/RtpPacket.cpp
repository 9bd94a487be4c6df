// RTP header reading and picture buffers (see RtpPacket.h).
#include "engine/rtsp/RtpPacket.h"

#include <cstring>

namespace engine {

bool ParseRtpPacket(const uint8_t* data, size_t length, RtpPacket& out) {
    if (length < 12 || (data[0] >> 6) != 2) return false;
    const size_t csrcCount = data[0] & 0x0F;
    size_t offset = 12 + 4 * csrcCount;
    if (offset > length) return false;
    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7F;
    out.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    out.timestamp = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                    static_cast<uint32_t>(data[6]) << 8 | data[7];
    out.ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
               static_cast<uint32_t>(data[10]) << 8 | data[11];
    out.extension = nullptr;
    out.extensionLength = 0;
    if (data[0] & 0x10) {
        if (offset + 4 > length) return false;
        const size_t words = static_cast<size_t>(data[offset + 2] << 8 | data[offset + 3]);
        if (offset + 4 + 4 * words > length) return false;
        out.extension = data + offset + 4;
        out.extensionLength = 4 * words;
        offset += 4 + 4 * words;
    }
    size_t end = length;
    if (data[0] & 0x20) {
        const size_t padding = data[length - 1];
        if (padding == 0 || padding > end - offset) return false;
        end -= padding;
    }
    out.payload = data + offset;
    out.payloadLength = end - offset;
    return true;
}

bool PictureBuffer::Append(const void* data, size_t length) {
    if (bytes.size() + length > kMaxPicture) return false;
    if (length == 0) return true;
    const size_t old = bytes.size();
    bytes.resize(old + length);
    std::memcpy(bytes.data() + old, data, length);
    return true;
}

}  // namespace engine
