// RTP header reading and picture buffers (see RtpPacket.h).
#include "engine/rtsp/RtpPacket.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace engine {

// Reads an RTP header in place and collects picture bytes up to a fixed limit. The parsed pointers
// lead into the caller's data, so they last no longer than it does.
bool ParseRtpPacket(const uint8_t* data, size_t length, RtpPacket& out) {
    if (length < 12 || (data[0] >> 6) != 2) return false;
    const size_t csrcCount = data[0] & 0x0F;
    size_t offset = 12 + 4 * csrcCount;
    if (offset > length) return false;
    out.marker = (data[1] & 0x80) != 0;
    out.payloadType = data[1] & 0x7F;
    out.sequence = base::ReadBe16(data + 2);
    out.timestamp = base::ReadBe32(data + 4);
    out.ssrc = base::ReadBe32(data + 8);
    out.extension = nullptr;
    out.extensionLength = 0;
    if (data[0] & 0x10) {
        if (offset + 4 > length) return false;
        // The length counts 32-bit words after the 4-byte head: 2 words move offset from 12 to 24.
        const size_t words = base::ReadBe16(data + offset + 2);
        if (offset + 4 + 4 * words > length) return false;
        out.extension = data + offset + 4;
        out.extensionLength = 4 * words;
        offset += 4 + 4 * words;
    }
    size_t end = length;
    if (data[0] & 0x20) {
        const size_t padding = data[length - 1];
        // The last byte counts itself, so 0 is invalid; padding equal to the rest leaves an empty
        // payload.
        if (padding == 0 || padding > end - offset) return false;
        end -= padding;
    }
    out.payload = data + offset;
    out.payloadLength = end - offset;
    return true;
}

bool PictureBuffer::Append(const void* data, size_t length) {
    if (bytes.size() + length > kMaxPicture) return false;
    // Returns before memcpy, which must not get a null pointer even for zero bytes.
    if (length == 0) return true;
    const size_t old = bytes.size();
    bytes.resize(old + length);
    std::memcpy(bytes.data() + old, data, length);
    return true;
}

}  // namespace engine
