// The AVI reader over arbitrary bytes: opening, stream lookups and reading
// every sample must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/avi/AviFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::avi::AviReader reader;
    if (!reader.OpenMemory({data, size})) return 0;
    std::vector<uint8_t> buffer(4096);
    for (int s = 0; s < reader.StreamCount(); ++s) {
        (void)reader.Format(s);
        const int64_t start = reader.Start(s);
        const int64_t length = reader.Length(s);
        for (int64_t i = start; i < start + length && i < start + 64; ++i) {
            const int64_t n = reader.SampleSize(s, i);
            if (n < 0) continue;
            if (static_cast<size_t>(n) > buffer.size()) buffer.resize(static_cast<size_t>(n));
            reader.IsKeySample(s, i);
            reader.ReadSample(s, i, buffer);
        }
    }
    return 0;
}
