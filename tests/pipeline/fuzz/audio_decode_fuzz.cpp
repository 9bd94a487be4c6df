// Sound payloads as a server may send them: any bytes through the G.726
// decoder at every code size and through both G.711 expansions, with the
// player's output buffer sized as the player sizes it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/audio/G711.h"
#include "pipeline/audio/G726.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int bitCount = 2 + data[0] % 4;
    const auto output = static_cast<pipeline::audio::G726Output>((data[0] >> 2) % 3);
    const uint8_t* payload = data + 1;
    const int payloadBytes = static_cast<int>(size - 1);
    pipeline::audio::G726State state;
    if (!pipeline::audio::G726Init(state, output, bitCount)) return 0;
    std::vector<int16_t> samples(static_cast<size_t>(payloadBytes) * 8 / bitCount + 1);
    pipeline::audio::G726Decode(state, samples.data(), payload, payloadBytes * 8);
    std::vector<int16_t> expanded(static_cast<size_t>(payloadBytes) + 1);
    pipeline::audio::G711ExpandALaw(payload, expanded.data(), payloadBytes);
    pipeline::audio::G711ExpandMuLaw(payload, expanded.data(), payloadBytes);
    return 0;
}
