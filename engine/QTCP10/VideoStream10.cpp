// The vendor TCP 1.0 video link (see VideoStream10.h).
#include "engine/QTCP10/VideoStream10.h"

#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"

namespace engine {

namespace {
// Reads the video connection on the caller's thread and rebuilds each packet as a frame in the
// caller's buffer. Connect and Login come first, then ReadFrame is called again and again. Between
// calls, skipRemaining and headerHave remember the position in the byte stream, so that after a
// time-out or a dropped packet the next read still finds a packet header. The picture settings and
// status bytes put into the frames are supplied by the owner.
constexpr uint32_t kVideoTimeoutMs = 3000;
// The 12-byte packet header and 8 payload bytes.
constexpr size_t kJoinReplySize = 20;
constexpr size_t kStartPacketSize = 33;
constexpr int kStartWaitSeconds = 5;
}  // namespace

bool CVideoStream::Connect() {
    if (!link->Connect(mediaConfig.host, mediaConfig.streamPort, mediaConfig.connectTimeout)) {
        linkState = kClosed;
        statusCode = kConnectFailed;
        return false;
    }
    link->SetReceiveTimeout(kVideoTimeoutMs);
    linkState = kConnected;
    statusCode = 0;
    // Counts left from an earlier connection would swallow or misplace the first bytes of this
    // one.
    skipRemaining = 0;
    headerHave = 0;
    firstFrame = false;
    sequence = 0;
    return true;
}

// On a time-out the piece is given up, not resumed: with 40 of 100 bytes read, skipRemaining
// becomes 60.
int CVideoStream::ReadExact(uint8_t* into, size_t size) {
    size_t have = 0;
    while (have < size) {
        int got = link->Receive(into + have, int(size - have));
        if (got == kReceiveTimedOut) {
            // What is missing of this piece, all of it when nothing came yet,
            // is skipped by the next read so that it starts at a header.
            skipRemaining = size - have;
            return kReceiveTimedOut;
        }
        if (got <= 0) return -1;
        have += size_t(got);
    }
    return 1;
}

bool CVideoStream::Login() {
    if (linkState != kConnected) {
        // A link already past connecting reports the wrong state, a closed one a missing
        // connection.
        statusCode = linkState.load() > kClosed ? kLoginWrongState : kLoginNoConnection;
        return false;
    }
    CTCP10Packet join;
    uint8_t key[4];
    base::WriteLe32(key, sessionKey);
    join.Build(kTcp10JoinSession, key, sizeof key);
    uint8_t reply[kJoinReplySize];
    // Byte 12 is the first payload byte of the reply; zero is a refusal. A failed send or an
    // incomplete reply ends the same way.
    if (link->Send(join.Data(), join.Size()) && ReadExact(reply, sizeof reply) == 1 && reply[12] != 0) {
        linkState = kLoggedIn;
        statusCode = 0;
        return true;
    }
    // A time-out in ReadExact may have left a count, which means nothing once the link is closed.
    skipRemaining = 0;
    linkState = kRefused;
    statusCode = kLoginRefused;
    link->Close();
    linkState = kClosed;
    return false;
}

bool CVideoStream::AwaitStart() {
    // One deadline covers all pieces, so each wait gets only the time left and slow single bytes
    // cannot stretch the 5 seconds. The packet's content is not examined.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSeconds);
    uint8_t start[kStartPacketSize];
    size_t have = 0;
    while (have < sizeof start) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int got = link->ReceiveFor(start + have, int(sizeof start - have), uint32_t(left.count()));
        if (got == kReceiveTimedOut) continue;
        if (got <= 0) return false;
        have += size_t(got);
    }
    return true;
}

void CVideoStream::Close() {
    link->Shutdown();  // a read waiting in another thread returns at once
    link->Close();
    linkState = kClosed;
    skipRemaining = 0;
    headerHave = 0;
}

// Touches only the link and the atomic state; the position counts belong to the reading thread,
// which resets them through Fail.
void CVideoStream::Stop() {
    link->Close();
    linkState = kClosed;
}

int CVideoStream::Fail() {
    Close();
    return -1;
}

bool CVideoStream::Drain() {
    uint8_t scrap[4096];
    while (skipRemaining > 0) {
        int got = link->Receive(scrap, int(skipRemaining < sizeof scrap ? skipRemaining : sizeof scrap));
        if (got <= 0) return false;
        // Counted down piece by piece, so a time-out midway lets the next call go on from there.
        skipRemaining -= uint64_t(got);
    }
    return true;
}

int CVideoStream::ReadFrame(uint8_t* buffer, size_t capacity) {
    for (;;) {
        // A time-out while skipping leaves the link usable and is reported as -2; only a dropped
        // connection closes it.
        if (skipRemaining > 0 && !Drain()) return link->IsConnected() ? -2 : Fail();
        // A header cut by a time-out is kept and completed by the next read.
        while (headerHave < kTcp10HeaderSize) {
            int part = link->Receive(lead + headerHave, int(kTcp10HeaderSize - headerHave));
            if (part == kReceiveTimedOut) return -2;
            if (part <= 0) return Fail();
            headerHave += size_t(part);
        }
        headerHave = 0;
        int got = 1;
        uint32_t code = 0, payloadLength = 0;
        if (!ParseTcp10Header(lead, code, payloadLength)) return -1;
        if (payloadLength > kMaxFrameSize) return Fail();  // no reading this packet in step
        if (payloadLength < kTcp10SubHeaderSize) {
            skipRemaining = payloadLength;  // no sub-header: nothing to show
            continue;
        }
        // At most 156 - 12 = 144 payload bytes are read ahead, enough to find the picture type: a
        // payload of 1000 splits into 144 and 856.
        const size_t leadPayload = payloadLength < kTcp10VideoLead - kTcp10HeaderSize
                                       ? payloadLength
                                       : kTcp10VideoLead - kTcp10HeaderSize;
        got = ReadExact(lead + kTcp10HeaderSize, leadPayload);
        if (got != 1) {
            if (got != kReceiveTimedOut) return Fail();
            // ReadExact noted only the missing part of the lead, so the rest is added: with 44 of
            // 144 bytes read and 1000 in all, 100 + 856 = 956 are skipped.
            skipRemaining += payloadLength - leadPayload;
            return -2;
        }
        const size_t leadSize = kTcp10HeaderSize + leadPayload;
        const size_t rest = payloadLength - leadPayload;
        char kind = FindVopType(lead, leadSize);
        if (kind == 0) {
            skipRemaining = rest;  // the next header follows this packet
            return -1;
        }
        const bool key = kind == 'I';
        // In a key frame the 31-byte prefix replaces the 16-byte sub-header, so it grows by 15: a
        // payload of 1000 takes 1015 bytes after the frame header.
        const size_t frameLength = kFrameHeaderSize + payloadLength + (key ? kKeyFramePrefixSize - kTcp10SubHeaderSize : 0);
        // Checked before anything is written, as all copies below rely on this length.
        if (!buffer || frameLength > capacity) {
            skipRemaining = rest;
            return -3;
        }
        const uint8_t* sub = lead + kTcp10HeaderSize;
        auto* header = reinterpret_cast<FrameHeader*>(buffer);
        std::memset(header, 0, sizeof *header);
        std::memcpy(header->startCode, kFrameStartCode, 4);
        header->Type = kFrameMpeg4;
        header->length = uint32_t(frameLength - kFrameHeadSize);
        // The time's four bytes lie at every other place, lowest first.
        const uint8_t timeBytes[4] = {sub[5], sub[7], sub[9], sub[11]};
        header->Time = base::ReadLe32(timeBytes);
        header->zone = sub[13];
        header->source17 = status.status;
        header->source18 = status.motion;
        header->source19 = status.digitalInput;
        // The number is used up even if the rest of the packet then times out, so a dropped frame
        // of that kind leaves a gap.
        header->sequence = sequence++;
        header->Resolution = uint8_t(videoInfo.resolution);
        header->streamSetting = uint8_t(videoInfo.bitRate);
        header->rateMode = uint8_t(videoInfo.fixedRate);
        // A fixed rate overrides the camera's frame rate with 30.
        header->FpsNum = videoInfo.fixedRate != 0 ? 30 : uint8_t(videoInfo.frameRate);
        uint8_t* out = buffer + kFrameHeaderSize;
        if (key) {
            std::memcpy(out, KeyFramePrefix(int(videoInfo.resolution), header->FpsNum), kKeyFramePrefixSize);
            out += kKeyFramePrefixSize;
            std::memcpy(out, sub + kTcp10SubHeaderSize, leadPayload - kTcp10SubHeaderSize);
            out += leadPayload - kTcp10SubHeaderSize;
        } else {
            // Other pictures keep their sub-header in front of the data.
            std::memcpy(out, sub, leadPayload);
            out += leadPayload;
        }
        if (rest > 0) {
            got = ReadExact(out, rest);
            // After a time-out the buffer holds a partial frame that must not be used; ReadExact
            // has already noted the bytes to skip.
            if (got != 1) return got == kReceiveTimedOut ? -2 : Fail();
        }
        if (!firstFrame) {
            firstFrame = true;
            // The status starts at 0 and becomes 1 after the first whole frame, until the owner
            // copies in new bytes.
            status.status = 1;
        }
        return int(frameLength);
    }
}

}  // namespace engine
