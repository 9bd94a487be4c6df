// The WAV reader over arbitrary bytes: the walk and the reads stay inside
// the input, and the samples it hands back are the data chunk's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/avi/Riff.h"
#include "platform/avi/WaveFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source = platform::avi::MemorySource({data, size});
    const auto wave = platform::avi::ReadWave(*source, 1 << 20);
    if (wave && wave->samples.size() > size) std::abort();
    return 0;
}
