// Helpers that work on whole frames: finding the MPEG-4 stream header, the
// picture size of a frame of any video type, local time from a frame's UTC
// time, the headers a source puts in front of the frames it builds, and the
// picture stamp it may put behind them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/MediaRecords.h"

namespace engine {

using namespace media;

// Position of 00 00 01 v 00 00 01 w (v < 0x20, w with bit 0x20); -1 when
// none. With `headerLength`, the distance to the next start code behind the
// eight bytes (left unwritten when none follows).
int FindMpeg4VolHeader(const uint8_t* data, size_t length, int* headerLength);

// Picture size of a frame's bitstream: `data` is a frame with its
// FrameHeader (probed behind it) or a bare bitstream; `type` its FrameType. 1 found, 0 not; for H.264, 1 even without an SPS,
// with a size of 0 x 0. Null outputs are not written.
int ProbeFrameSize(const uint8_t* data, size_t length, int type, int* width, int* height);

// UTC plus (zone offset of the index + daylight) minutes; an unknown index
// adds only the daylight minutes.
int64_t LocalTimeFromUtc(int64_t utcSeconds, int zoneIndex, int8_t daylight);

// Fills Time, TS, zone index and daylight from the current time and the local
// zone (zone index = 12 - minutes west / 60), and the sequence number.
void FillFrameHeaderTime(FrameHeader& header, uint32_t sequence);

// The picture size and rate a depacketizer read from the stream's own
// description, carried beside a frame it built so that the player need not
// parse that description again. The 44-byte header has no room for a size
// and its bytes are what files and peers keep, so the record rides in the
// frame's buffer right behind the frame's last byte: inside the buffer's
// capacity, outside the frame's length. Whoever copies or writes `length`
// bytes (files, peers, hosts) sees the frame unchanged; only an in-process
// reader that is handed the capacity too (XGetNextFrame2) can find it. It
// names the frame it belongs to, so stale bytes of a reused buffer are never
// taken for it.
struct PictureStamp {
    int32_t width = 0;
    int32_t height = 0;
    int32_t resolutionCode = 0;
    int32_t frameRate = 0;
};
// Bytes the record takes behind the frame.
constexpr size_t kPictureStampBytes = 32;

// Writes `stamp` behind the frame (which starts with its FrameHeader, of
// `length` bytes, in a buffer of `capacity`), or, with a null stamp, marks
// the frame as having none; false when the buffer has no room.
bool PutPictureStamp(uint8_t* frame, size_t length, size_t capacity, const PictureStamp* stamp);
// The stamp written behind exactly this frame; false when there is none.
bool TakePictureStamp(const uint8_t* frame, size_t length, size_t capacity, PictureStamp& stamp);

// Builds the headers one stream puts in front of the frames it makes (the
// multipart receiver, the RTSP depacketizers, the relay link): start code,
// type and length, the current time with the local zone's index, and the
// stream's own count of video frames. The zone is looked up once per second
// of UTC time, not per frame.
class FrameHeaderBuilder {
public:
    // The next video frame: sequence one up; resolution and frame rate stay 0
    // for the caller to fill when it knows them.
    void Video(FrameHeader& header, uint8_t type, uint32_t payloadLength);
    // An audio frame: UTC seconds and microseconds, no sequence.
    void Audio(AudioFrameHeader& header, uint8_t type, uint32_t payloadLength) const;
    // Sequence number of the last video header built (0 before any).
    uint32_t VideoSequence() const { return sequence; }

private:
    uint32_t sequence = 0;
    int64_t zoneSecond = -1;  // UTC second that zoneIndex was looked up for
    uint8_t zoneIndex = 0;
};

}  // namespace engine
