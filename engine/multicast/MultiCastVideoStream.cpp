// Multicast receivers (see MultiCastVideoStream.h).
#include "engine/multicast/MultiCastVideoStream.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "base/ByteOrder.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

namespace {
// Two receivers turn multicast datagrams into whole frames. The 1.0 one joins and probes in Open;
// its ReadFrame then gathers pieces in a buffer of its own until a datagram marked last, and
// BuildFrame puts a FrameHeader in front. The 2.0 one hands each datagram to Take, which follows
// the datagram numbers and writes straight into the destination buffer. What the probe learns is
// kept, because BuildFrame needs it for the header and the key frame prefix.
constexpr size_t kProbeDatagramLimit = 65535;
constexpr size_t kFrameStep = 262144;
constexpr int kLinkWaitMs = 33;

// The multicast kind that also keeps the vendor control link.
bool WithControlLink(const MediaConfig& config) {
    const kinds::SourceKind& kind = kinds::KindOf(config.mediaType);
    return kind.adapter == kinds::Adapter::kMulticast && kind.control;
}
}  // namespace

// The config fields are fixed-size arrays that may be filled to the last byte without a
// terminator, so strnlen bounds each copy.
MulticastTarget MulticastTargetOf(const MediaConfig& config) {
    MulticastTarget target;
    target.group.assign(config.multicastGroup, strnlen(config.multicastGroup, sizeof config.multicastGroup));
    target.port = uint16_t(config.multicastPort);
    target.sender.assign(config.host, strnlen(config.host, sizeof config.host));
    target.connectTimeout = config.connectTimeout;
    return target;
}

// ---- 1.0 -------------------------------------------------------------------

CMultiCastVideoStream10::CMultiCastVideoStream10(LinkLostFlag& linkLost)
    : linkLost(linkLost),
      frame(new uint8_t[kMulticastDatagramLimit]),
      datagram(new uint8_t[kMulticastDatagramLimit]) {}

CMultiCastVideoStream10::~CMultiCastVideoStream10() { Close(); }

bool CMultiCastVideoStream10::Open() {
    MulticastTarget target = MulticastTargetOf(mediaConfig);
    if (!connection.Join(target.group, target.port, target.sender) || !Probe(target.connectTimeout)) {
        connection.Close();
        linkState = kClosed;
        statusCode = kJoinFailed;
        return false;
    }
    linkState = kJoined;
    statusCode = 0;
    return true;
}

bool CMultiCastVideoStream10::Probe(int connectTimeout) {
    // The probe is limited by datagrams, not by time: a connectTimeout of 0 counts as 1 and allows
    // (1 + 1) * 30 = 60 of them, 5 allows 180.
    const int limit = ((connectTimeout == 0 ? 1 : connectTimeout) + 1) * 30;
    for (int n = 0; n < limit; ++n) {
        int got = connection.Receive(datagram.get(), kProbeDatagramLimit);
        // A time-out ends the probe as a failure too, and Open then closes the connection.
        if (got <= 0) return false;
        if (size_t(got) < kMulticastHeaderSize) continue;
        MulticastDatagram d = ParseMulticastDatagram(datagram.get());
        if (d.last) {
            probedResolution = d.byte6 & 0x0F;
            probedHigh = d.byte6 >> 4;
            probedFrameRate = d.frameRate;
            return true;
        }
    }
    return true;  // a stream without frame ends: the earlier results stay
}

bool CMultiCastVideoStream10::Start() {
    if (linkState != kJoined) {
        // A second Start finds kReceiving and reports the wrong state; a closed receiver reports
        // the missing connection.
        statusCode = linkState > kClosed ? kStartWrongState : kStartNoConnection;
        return false;
    }
    linkState = kReceiving;
    statusCode = 0;
    return true;
}

void CMultiCastVideoStream10::Close() {
    connection.Close();
    linkState = kClosed;
}

// Returns the frame length, 0 for a picture that ReadFrame should skip, -1 when no picture type is
// found and -3 when buffer is null or too small.
int CMultiCastVideoStream10::BuildFrame(const uint8_t* picture, size_t size, uint8_t* buffer, size_t capacity) {
    if (size < kTcp10SubHeaderSize) return 0;  // no sub-header: nothing to show
    char kind = FindVopType(picture, size);
    if (kind == 0) return -1;
    const bool key = kind == 'I';
    // In a key frame the prefix takes the place of the sub-header, so one size is added and the
    // other taken off. The size test above keeps this subtraction from wrapping.
    const size_t length = key ? size + kFrameHeaderSize + kKeyFramePrefixSize - kTcp10SubHeaderSize
                              : size + kFrameHeaderSize;
    if (!buffer || length > capacity) return -3;
    // Only key frames update the stored time and zone; the frames after one repeat its values.
    // This comes after the capacity test, so a rejected key frame leaves them unchanged.
    if (key) {
        keyTime[0] = picture[5];
        keyTime[1] = picture[7];
        keyTime[2] = picture[9];
        keyTime[3] = picture[11];
        keyZone = picture[13];
    }
    auto* header = reinterpret_cast<FrameHeader*>(buffer);
    std::memset(header, 0, sizeof *header);
    std::memcpy(header->startCode, kFrameStartCode, 4);
    header->Type = kFrameMpeg4;
    header->length = uint32_t(length - kFrameHeadSize);
    header->Time = base::ReadLe32(keyTime);
    header->zone = keyZone;
    header->source17 = status.status;
    header->source18 = status.motion;
    header->source19 = status.digitalInput;
    header->Resolution = uint8_t(probedResolution);
    uint8_t* out = buffer + kFrameHeaderSize;
    if (key) {
        std::memcpy(out, KeyFramePrefix(probedResolution, probedFrameRate), kKeyFramePrefixSize);
        std::memcpy(out + kKeyFramePrefixSize, picture + kTcp10SubHeaderSize, size - kTcp10SubHeaderSize);
    } else {
        std::memcpy(out, picture, size);
    }
    return int(length);
}

// The inner loop gathers one frame, the outer one starts over when BuildFrame returns 0. Nothing
// is kept between calls, so a frame half gathered when an error returns is lost.
int CMultiCastVideoStream10::ReadFrame(uint8_t* buffer, size_t capacity) {
    for (;;) {
        size_t size = 0;
        bool overflow = false;
        for (;;) {
            if (!connection.IsOpen()) return -1;
            int got = connection.Receive(datagram.get(), kMulticastDatagramLimit);
            if (got == 0) {
                connection.Close();
                return -1;
            }
            if (got < 0) {
                // With a control link the link, not the video, says whether the source lives.
                if (got == CMulticastConnection::kTimedOut && WithControlLink(mediaConfig) && !linkLost.load()) {
                    // linkLost is read again after every time-out, so this waiting ends with
                    // kTimedOut once the control link is reported lost.
                    std::this_thread::sleep_for(std::chrono::milliseconds(kLinkWaitMs));
                    continue;
                }
                return got;
            }
            if (size_t(got) < kMulticastHeaderSize) continue;
            MulticastDatagram d = ParseMulticastDatagram(datagram.get());
            const size_t piece = size_t(got) - kMulticastHeaderSize;
            if (!overflow && size + piece <= kMulticastDatagramLimit) {
                std::memcpy(frame.get() + size, datagram.get() + kMulticastHeaderSize, piece);
                size += piece;
            } else {
                overflow = true;  // larger than the reassembly buffer: dropped whole
            }
            if (d.last) {
                // Datagram numbers are not looked at here; the byte count alone shows a loss.
                // Pieces of 1000, 1000 and 500 bytes match a total of 2500, while without the
                // second one 1500 bytes remain and the frame is dropped.
                if (!overflow && size == d.total) break;
                size = 0;
                overflow = false;
            }
        }
        int result = BuildFrame(frame.get(), size, buffer, capacity);
        if (result != 0) return result;
    }
}

// ---- 2.0 -------------------------------------------------------------------

CMultiCastVideoStream20::CMultiCastVideoStream20() : datagram(new uint8_t[kMulticastDatagramLimit]) {}

CMultiCastVideoStream20::~CMultiCastVideoStream20() { Close(); }

// Counting starts at 1 again so that no part of a frame from an earlier join is continued.
bool CMultiCastVideoStream20::Join() {
    expected = 1;
    have = 0;
    dropping = false;
    linkState = connection.Join(target.group, target.port, target.sender) ? 1 : 0;
    return linkState == 1;
}

void CMultiCastVideoStream20::Close() {
    connection.Close();
    linkState = 0;
}

// out and outCapacity are references because growing replaces the buffer under the caller. With
// grow false they stay as given, and a frame that does not fit ends in -3.
int CMultiCastVideoStream20::Take(const uint8_t* data, size_t length, uint8_t*& out, size_t& outCapacity, bool grow) {
    if (length < kMulticastHeaderSize) return 0;
    MulticastDatagram d = ParseMulticastDatagram(data);
    if (d.number != expected) {
        // A lost datagram: the frame is gone. A frame start begins anew.
        expected = 1;
        have = 0;
        dropping = false;
        // If 4 follows 2, the bytes gathered so far are given up, and 4 and its successors are
        // ignored until a datagram numbered 1 arrives.
        if (d.number != 1) return 0;
    }
    // Every datagram carries the frame's total, and any of them may lie: each
    // is bounded before it can size the growing buffer.
    if (d.number == 1) dropping = false;
    if (d.total > kMaxFrameSize) dropping = true;
    const size_t piece = length - kMulticastHeaderSize;
    if (!dropping && grow && d.total > outCapacity) {
        // Rounds up to a whole step: a total of 300000 gives (1 + 1) * 262144 = 524288. An exact
        // multiple still gets one step more.
        size_t grown = (d.total / kFrameStep + 1) * kFrameStep;
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[grown]);
        if (!buffer) return -1;
        frameBuffer = std::move(buffer);
        frameCapacity = grown;
        out = frameBuffer.get();
        outCapacity = grown;
        if (have > 0) dropping = true;  // what came before is gone with the old buffer
    }
    int result = 0;
    // The space is tested against the bytes really received, since d.total may announce fewer than
    // arrive.
    if (!dropping && have + piece > outCapacity) {
        dropping = true;
        if (!grow) result = -3;
    }
    if (!dropping && piece > 0) {  // a frame announced empty has no buffer yet
        std::memcpy(out + have, data + kMulticastHeaderSize, piece);
        have += piece;
    }
    ++expected;
    if (d.last) {
        size_t total = have;
        // A complete but empty frame returns 0, which Read takes as a request for more datagrams.
        bool complete = !dropping && total == d.total;
        expected = 1;
        have = 0;
        dropping = false;
        if (complete) return int(total);
    }
    // After this reset the rest of the dropped frame no longer matches expected and is passed over
    // until the next frame start.
    if (result == -3) {
        expected = 1;
        have = 0;
        dropping = false;
    }
    return result;
}

// A null callerBuffer selects the receiver's own growing buffer. Each call starts with a clean
// state, so it first skips to the next datagram numbered 1.
int CMultiCastVideoStream20::Read(uint8_t* callerBuffer, size_t callerCapacity, uint8_t** own, int* ownCapacity) {
    expected = 1;
    have = 0;
    dropping = false;
    for (;;) {
        if (!connection.IsOpen()) return -1;
        int got = connection.Receive(datagram.get(), kMulticastDatagramLimit);
        if (got < 0) return got;
        // Chosen anew for each datagram, because the Take before may have replaced frameBuffer.
        uint8_t* out = callerBuffer ? callerBuffer : frameBuffer.get();
        size_t capacity = callerBuffer ? callerCapacity : frameCapacity;
        int result = Take(datagram.get(), size_t(got), out, capacity, callerBuffer == nullptr);
        if (result == 0) continue;
        // The buffer stays the receiver's property: a later read may overwrite it or free it by
        // growing, so the caller must be done with the frame by then.
        if (result > 0 && own) {
            *own = frameBuffer.get();
            if (ownCapacity) *ownCapacity = int(frameCapacity);
        }
        return result;
    }
}

int CMultiCastVideoStream20::ReadFrame(uint8_t* buffer, size_t capacity) {
    if (!buffer) return -3;
    return Read(buffer, capacity, nullptr, nullptr);
}

int CMultiCastVideoStream20::ReadFrame2(uint8_t** buffer, int* capacity) { return Read(nullptr, 0, buffer, capacity); }

}  // namespace engine
