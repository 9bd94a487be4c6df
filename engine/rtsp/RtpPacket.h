// The fixed RTP header (RFC 3550) of one received packet, and the picture
// buffer that the video depacketizers fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

struct RtpPacket {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;
    bool marker = false;
    const uint8_t* extension = nullptr;  // header extension content (after its 4-byte head)
    size_t extensionLength = 0;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
};

// False for a packet shorter than its header, CSRC list and extension say,
// a version other than 2, or padding longer than the payload.
bool ParseRtpPacket(const uint8_t* data, size_t length, RtpPacket& out);

// Depacketizer results.
constexpr int kDepacketBroken = -1;  // the picture in progress is lost
constexpr int kDepacketTaken = 0;    // taken or ignored; no picture complete
constexpr int kDepacketPicture = 1;  // a whole picture is ready

// Bytes of one picture. Kept across pictures so that a running stream
// reuses its storage instead of allocating per picture.
class PictureBuffer {
public:
    static constexpr size_t kMaxPicture = 16u << 20;

    void Clear() { bytes.clear(); }
    bool Empty() const { return bytes.empty(); }
    size_t Size() const { return bytes.size(); }
    const uint8_t* Data() const { return bytes.data(); }
    // False (nothing appended) when the picture would exceed kMaxPicture.
    bool Append(const void* data, size_t length);
    void Swap(PictureBuffer& other) { bytes.swap(other.bytes); }
    void Truncate(size_t size) {
        if (size < bytes.size()) bytes.resize(size);
    }

private:
    std::vector<uint8_t> bytes;
};

}  // namespace engine
