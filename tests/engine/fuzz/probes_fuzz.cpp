// Fuzzes the bitstream probes: every probe must stay inside its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/bitstream/BitReader.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/bitstream/FrameHelpers.h"
#include "engine/bitstream/H264Bitstream.h"
#include "base/MediaRecords.h"
#include "engine/file/RawFile.h"

using namespace engine;

// Runs each probe over the same bytes whatever format they hold, then walks them as H.264 NAL
// units and finally as a plain bit stream. Results are not checked; a run fails by crashing or by
// a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy so that any read past the end is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.data();

    VideoProbeResult result;
    ParseMpeg4Vol(p, size, result);
    ParseMpeg4VolSize(p, size, result);
    ParseJpegSof(p, size, &result);
    GetMpeg4VopType(p, size);
    // The caller supplies the bit count, so a spread of widths is tried, zero included.
    for (int bits = 0; bits <= 17; ++bits) GetMpeg4VopCoded(p, size, bits);
    FindMpeg4GovStartCode(p, size);
    int headerLength = 0;
    FindMpeg4VolHeader(p, size, &headerLength);
    H264SpsResult sps;
    ParseH264SPS(size, p, sps);
    for (int type = 0; type <= 9; ++type) {
        int w, h;
        ProbeFrameSize(p, size, type, &w, &h);
    }
    IsKeyFrame(p, size);
    IsRawKeyFrame(p, size);

    CH264Bitstream bitstream;
    H264SliceHeader previous, current;
    bool havePrevious = false;
    // Treat the input as a stream of NAL units split at start codes.
    size_t start = 0;
    // Writing the bound as i + 3 <= size avoids the unsigned wrap that size - 3 would give on
    // inputs under three bytes. A four-byte start code is matched one position later, at its last
    // two zeros.
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        start = i + 3;
        if (start >= size) break;
        // The body passed on below starts after this byte, so the NAL type that slice parsing
        // depends on has to be recorded first.
        bitstream.ParseNalHeader(p[start]);
        const uint8_t* body = p + start + 1;
        // The body runs to the end of the input, not to the next start code, and is empty when the
        // header byte comes last.
        const size_t length = size - start - 1;
        switch (p[start] & 0x1F) {
            case 7: bitstream.ParseSPS(body, length); break;
            case 8: bitstream.ParsePPS(body, length); break;
            case 1:
            case 5:
                if (bitstream.ParseSliceHeader(body, length, current)) {
                    // Only slices that parsed are kept, so the comparison never sees a half-filled
                    // header.
                    if (havePrevious) bitstream.IsSamePicture(previous, current);
                    previous = current;
                    havePrevious = true;
                }
                break;
            default: break;
        }
    }

    BitReader reader;
    BitReaderInit(reader, p, size);
    // An Exp-Golomb code takes at least one bit, so the loop advances even when the five bits
    // shown are zero and nothing more is read. Otherwise their value, up to 31, is the next read's
    // width.
    while (!reader.AtEnd() && !reader.overrun) {
        ReadExpGolombUE(reader);
        reader.ReadBits(static_cast<int>(reader.ShowBits(5)));
    }
    return 0;
}
