// The depacketizer table (see RtpDepacketizer.h).
#include "engine/rtsp/RtpDepacketizer.h"

#include "engine/rtsp/H264Depacketizer.h"
#include "engine/rtsp/JpegDepacketizer.h"
#include "engine/rtsp/Mpeg4Depacketizer.h"

namespace engine {

namespace {

// Maps each codec in the table to a function that makes its depacketizer; the rows are constants,
// so a found row stays valid without being owned or freed.
template <class Depacketizer>
std::unique_ptr<RtpDepacketizer> Make() {
    return std::make_unique<Depacketizer>();
}

constexpr DepacketizerRow kRows[] = {
    {kCodecMpeg4, "MP4V-ES", &Make<Mpeg4Depacketizer>},
    {kCodecJpeg, "JPEG", &Make<JpegDepacketizer>},
    {kCodecH264, "H264", &Make<H264Depacketizer>},
};

}  // namespace

std::span<const DepacketizerRow> DepacketizerRows() { return kRows; }

const DepacketizerRow* FindDepacketizer(int codec) {
    // The first matching row wins, so a codec needs a single row.
    for (const DepacketizerRow& row : kRows)
        if (row.codec == codec) return &row;
    return nullptr;
}

}  // namespace engine
