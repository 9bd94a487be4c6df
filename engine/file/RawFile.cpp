// RAW recording file layout checks and the recorder's key-frame rule.
#include "engine/file/RawFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/LocalTime.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/ResolutionTable.h"

namespace engine {

// Builds the header and trailer of a recording for a writer and recognises them for a reader,
// keeping no state of its own. A header is made in two steps: InitRawFileHeader sets the fixed
// fields, then CompleteRawFileHeader adds picture data, time and zone from the first key frame.
// MakeRawFileTrailer copies the frame rate and derives the picture size from that header, so it
// belongs after both steps. IsRawKeyFrame decides from a frame's bytes whether it can start a
// picture sequence.
void InitRawFileHeader(RawFileHeader& header) {
    std::memset(&header, 0, sizeof header);
    header.startCode = kFrameStartCodeValue;
    std::memcpy(header.markers, kRawHeaderMarkers, sizeof header.markers);
    header.filler52 = 255;
    header.filler56 = 255;
}

void SetRawFileHeaderTime(RawFileHeader& header, uint32_t frameTime, bool h264) {
    int64_t seconds = frameTime;
    if (h264)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
    const base::ZoneState zone = base::LocalZoneAt(seconds);
    header.utcSeconds = static_cast<uint32_t>(seconds);
    // The file stores what must be added to local time to get UTC, so the sign turns: an offset of
    // 60 minutes is stored as -60.
    header.zoneBias = -zone.standardOffsetMinutes;
    header.daylightBias = -zone.daylightBiasMinutes;
}

void CompleteRawFileHeader(RawFileHeader& header, const uint8_t* frame, size_t size, size_t volBytes) {
    FrameHeader head;
    std::memcpy(&head, frame, sizeof head);
    if (head.Type == kFrameMpeg4) {
        const uint8_t* payload = frame + kFrameHeaderSize;
        // The difference is unsigned and would wrap for a size below the frame header, which is
        // why the caller must pass a whole FrameHeader.
        const size_t length = size - kFrameHeaderSize;
        const int at = FindMpeg4VolHeader(payload, length, nullptr);
        VideoProbeResult vol;
        // The smaller bound keeps the parser inside the payload: with 100 payload bytes, a VOL at
        // 60 and volBytes of 128, it may read 40.
        if (at >= 0 &&
            ParseMpeg4VolSize(payload + at, std::min(volBytes, length - static_cast<size_t>(at)), vol)) {
            uint8_t code = 0;
            ResolutionCodeFromSize(vol.width, vol.height, code);
            header.frameRate = static_cast<uint32_t>(vol.frameRate);
            header.resolution = code;
        }
    } else {
        header.frameRate = head.FpsNum;
        header.resolution = head.Resolution;
    }
    SetRawFileHeaderTime(header, head.Time, head.Type == kFrameH264);
}

bool RawKeepsWhileWaiting(int frameType) {
    return frameType == kFramePcm || frameType == kFramePcmLE || frameType == kFrameG711A ||
           frameType == kFrameG711U;
}

RawFileTrailer MakeRawFileTrailer(const RawFileHeader& header, const RawFileTotals& totals) {
    RawFileTrailer trailer{};
    trailer.startCode = kFrameStartCodeValue;
    trailer.tag = kRawTrailerTag;
    trailer.version = kRawTrailerVersion;
    trailer.firstKeyTime = totals.firstKeyTime;
    trailer.lastKeyTime = totals.lastKeyTime;
    // Raising 0 to 1 also protects the division below: 1000000 bytes give 200000 per key frame for
    // a count of 5, and 1000000 for a count of 0.
    trailer.keyFrameCount = totals.keyFrameCount ? totals.keyFrameCount : 1;
    trailer.bytesPerKeyFrame =
        totals.bytesWritten ? static_cast<uint32_t>(totals.bytesWritten / trailer.keyFrameCount) : 0;
    trailer.frameRate = header.frameRate;
    RawTrailerPictureSize(static_cast<uint8_t>(header.resolution), trailer.width, trailer.height);
    trailer.videoFrames = totals.videoFrames;
    trailer.zoneIndex = totals.zoneIndex;
    trailer.daylight = totals.daylight;
    return trailer;
}

bool IsRawFileHeader(const uint8_t* bytes, size_t length) {
    // A frame opens with the same start code, so the markers are what tells a file header from a
    // first frame.
    if (!bytes || length < kRawFileHeaderSize || base::ReadLe32(bytes) != kFrameStartCodeValue) return false;
    for (int i = 0; i < 6; ++i)
        if (base::ReadLe32(bytes + 4 + 4 * i) != kRawHeaderMarkers[i]) return false;
    return true;
}

bool IsRawFileTrailer(const uint8_t* bytes, size_t length) {
    return bytes && length >= kRawFileTrailerSize && base::ReadLe32(bytes) == kFrameStartCodeValue &&
           base::ReadLe32(bytes + 4) == kRawTrailerTag;
}

bool IsRawKeyFrame(const uint8_t* frame, size_t length) {
    if (!frame || length < kFrameHeaderSize) return false;
    switch (frame[4]) {
        case kFrameMpeg4: {
            if (length == kFrameHeaderSize) return true;
            // The bound keeps the byte behind the four-byte VOP start code inside the frame.
            for (size_t i = kFrameHeaderSize; i + 4 < length; ++i) {
                if (frame[i] != 0 || frame[i + 1] != 0 || frame[i + 2] != 1 || frame[i + 3] != 0xB6) continue;
                // The coding type is the top two bits: 0x10 gives 0, an intra picture, and 0x50
                // gives 1, a predicted one. Values 2 and 3 let the search go on.
                const int codingType = frame[i + 4] >> 6;
                if (codingType == 0) return true;
                if (codingType == 1) return false;
            }
            return false;
        }
        case kFrameJpeg:
            return true;
        case kFrameH264:
            // The payload starts at 44, so byte 47 ends a four-byte start code and byte 48 is the
            // NAL header: 0x67 & 0x1F is 7, an SPS. Behind a three-byte start code the SPS would
            // sit at 47 and not match.
            return length == kFrameHeaderSize || (length >= 50 && frame[47] == 1 && (frame[48] & 0x1F) == 7);
        default:
            return false;
    }
}

void RawTrailerPictureSize(uint8_t code, uint32_t& width, uint32_t& height) {
    struct Row {
        uint8_t code;
        uint16_t width, height;
    };
    static constexpr Row kRows[] = {
        {0, 720, 480},   {1, 352, 240},    {2, 160, 112},    {3, 720, 576},    {4, 352, 288},
        {5, 176, 144},   {6, 176, 120},    {64, 640, 480},   {192, 640, 480},  {65, 1280, 720},
        {66, 1280, 960}, {67, 1280, 1024}, {68, 1600, 1200}, {69, 1920, 1080}, {74, 1920, 1072},
    };
    width = height = 0;
    for (const auto& row : kRows)
        if (row.code == code) {
            width = row.width;
            height = row.height;
            return;
        }
}

}  // namespace engine
