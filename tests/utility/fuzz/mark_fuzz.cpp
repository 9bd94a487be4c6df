// The integrity mark's judgement over any bytes, and the promise that every
// marked input is judged intact.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "utility/export/Watermarking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvane::CJpegMark mark;
    const std::span<const uint8_t> input(data, size);
    mark.Judge(input);
    std::vector<uint8_t> marked(size + korvane::kMarkSegmentBytes);
    if (!mark.Embed(input, marked.data(), marked.size())) std::abort();
    if (!mark.Judge(marked)) std::abort();
    // One byte short of room: refused.
    if (mark.Embed(input, marked.data(), marked.size() - 1)) std::abort();
    return 0;
}
