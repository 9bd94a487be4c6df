// Frame size probing across video types and the headers of built frames.
#include "engine/bitstream/FrameHelpers.h"

#include <chrono>
#include <cstring>

#include "base/LocalTime.h"

#include "engine/bitstream/BitReader.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/H264Bitstream.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

namespace {

bool IsStartCode3(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The current UTC time in whole milliseconds; headers carry milliseconds x 1000.
struct Now {
    int64_t seconds;
    int32_t microseconds;
};

Now CurrentTime() {
    using namespace std::chrono;
    const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return {ms / 1000, static_cast<int32_t>(ms % 1000) * 1000};
}

// The table row with the zone's exact minutes, so that half-hour zones keep
// their half hour; whole hours east of UTC for a zone the table lacks.
uint8_t LocalZoneIndex(int64_t utcSeconds) {
    const int minutesEast = base::LocalZoneAt(utcSeconds).offsetMinutes;
    const uint8_t row = ZoneIndexFromOffset(minutesEast);
    return row != kNoZoneIndex ? row : ZoneIndexFromMinutesWest(-minutesEast);
}

void StampVideo(FrameHeader& header, const Now& now, uint8_t zone, uint32_t sequence) {
    header.Time = static_cast<uint32_t>(now.seconds);
    header.TS.seconds = static_cast<int32_t>(now.seconds);
    header.TS.microseconds = now.microseconds;
    header.zone = zone;
    header.daylight = 0;
    header.sequence = sequence;
}

}  // namespace

int FindMpeg4VolHeader(const uint8_t* data, size_t length, int* headerLength) {
    if (!data || length < 8) return -1;
    for (size_t i = 0; i + 8 <= length; ++i) {
        if (!IsStartCode3(data + i) || data[i + 3] >= 0x20 || !IsStartCode3(data + i + 4) || !(data[i + 7] & 0x20))
            continue;
        if (headerLength) {
            for (size_t j = i + 8; j + 3 <= length; ++j)
                if (IsStartCode3(data + j)) {
                    *headerLength = static_cast<int>(j - i);
                    break;
                }
        }
        return static_cast<int>(i);
    }
    return -1;
}

int ProbeFrameSize(const uint8_t* data, size_t length, int type, int* width, int* height) {
    if (!data) return 0;
    // A frame given with its header is probed behind it, so that header
    // bytes can never pass for a marker of the bitstream.
    if (length >= kFrameHeaderSize && HasFrameStartCode(data, length)) {
        data += kFrameHeaderSize;
        length -= kFrameHeaderSize;
    }
    switch (type) {
        case kFrameMpeg4: {
            int headerLength = 0;
            const int at = FindMpeg4VolHeader(data, length, &headerLength);
            if (at < 0 || headerLength <= 0) return 0;
            VideoProbeResult vol;
            if (!ParseMpeg4VolSize(data + at, static_cast<size_t>(headerLength), vol)) return 0;
            if (width) *width = vol.width;
            if (height) *height = vol.height;
            return 1;
        }
        case kFrameJpeg: {
            VideoProbeResult sof;
            if (!ParseJpegSof(data, length, &sof)) return 0;
            if (width) *width = sof.width;
            if (height) *height = sof.height;
            return 1;
        }
        case kFrameH264: {
            // The size comes from the SPS alone; the PPS is read so that the
            // same parser state serves later slice tests.
            CH264Bitstream bitstream;
            const long sps = FindH264Nal(data, length, 0, 7);
            if (sps >= 0) bitstream.ParseSPS(data + sps + 5, length - static_cast<size_t>(sps) - 5);
            const long pps = FindH264Nal(data, length, 0, 8);
            if (pps >= 0) bitstream.ParsePPS(data + pps + 5, length - static_cast<size_t>(pps) - 5);
            if (width) *width = bitstream.Width();
            if (height) *height = bitstream.Height();
            return 1;
        }
        default:
            return 0;
    }
}

int64_t LocalTimeFromUtc(int64_t utcSeconds, int zoneIndex, int8_t daylight) {
    const int offset = HasTimeZoneIndex(zoneIndex) ? TimeZoneOffsetFromIndex(zoneIndex) : 0;
    return utcSeconds + (static_cast<int64_t>(offset) + daylight) * 60;
}

void FillFrameHeaderTime(FrameHeader& header, uint32_t sequence) {
    const Now now = CurrentTime();
    StampVideo(header, now, LocalZoneIndex(now.seconds), sequence);
}

void FrameHeaderBuilder::Video(FrameHeader& header, uint8_t type, uint32_t payloadLength) {
    const Now now = CurrentTime();
    if (now.seconds != zoneSecond) {
        zoneIndex = LocalZoneIndex(now.seconds);
        zoneSecond = now.seconds;
    }
    InitFrameHeader(header, type, payloadLength);
    StampVideo(header, now, zoneIndex, ++sequence);
}

void FrameHeaderBuilder::Audio(AudioFrameHeader& header, uint8_t type, uint32_t payloadLength) const {
    const Now now = CurrentTime();
    InitAudioFrameHeader(header, type, payloadLength);
    header.seconds = static_cast<uint32_t>(now.seconds);
    header.microseconds = now.microseconds;
}

namespace {

constexpr uint32_t kPictureStampTag = 0x53434950u;  // "PICS"

// The record as laid behind the frame; in-process only, so in the host's order.
struct StampRecord {
    uint32_t tag;
    uint32_t frameLength;
    uint32_t sequence;  // the frame's, with its type and length naming it
    uint32_t type;
    PictureStamp stamp;
};
static_assert(sizeof(StampRecord) == kPictureStampBytes);

bool NamesFrame(const StampRecord& record, const FrameHeader& header, size_t length) {
    return record.tag == kPictureStampTag && record.frameLength == length && record.sequence == header.sequence &&
           record.type == header.Type;
}

}  // namespace

bool PutPictureStamp(uint8_t* frame, size_t length, size_t capacity, const PictureStamp* stamp) {
    if (!frame || length < sizeof(FrameHeader) || capacity < length || capacity - length < kPictureStampBytes)
        return false;
    FrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    StampRecord record{};
    if (stamp) {
        record.tag = kPictureStampTag;
        record.frameLength = static_cast<uint32_t>(length);
        record.sequence = header.sequence;
        record.type = header.Type;
        record.stamp = *stamp;
    }
    std::memcpy(frame + length, &record, sizeof record);
    return true;
}

bool TakePictureStamp(const uint8_t* frame, size_t length, size_t capacity, PictureStamp& stamp) {
    if (!frame || length < sizeof(FrameHeader) || capacity < length || capacity - length < kPictureStampBytes)
        return false;
    FrameHeader header;
    std::memcpy(&header, frame, sizeof header);
    StampRecord record;
    std::memcpy(&record, frame + length, sizeof record);
    if (!NamesFrame(record, header, length)) return false;
    stamp = record.stamp;
    return true;
}

}  // namespace engine
