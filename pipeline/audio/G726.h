// G.726 ADPCM decoding (2 to 5 bits a sample) for the sound of cameras and
// recording servers. The state is the flat record of 26 integers that the
// player keeps per stream, so a host can hold and reset it as plain data.
#pragma once

#include <cstdint>

namespace pipeline::audio {

enum class G726Output : int32_t { MuLaw = 0, ALaw = 1, Linear = 2 };

struct G726State {
    int32_t output;    // G726Output
    int32_t bitCount;  // code word size, 2 to 5
    int32_t yl;        // locked quantiser scale factor
    int32_t yu;        // unlocked quantiser scale factor
    int32_t dms;       // short-term average of F(I)
    int32_t dml;       // long-term average of F(I)
    int32_t ap;        // speed control
    int32_t a[2];      // pole coefficients
    int32_t b[6];      // zero coefficients
    int32_t pk[2];     // signs of the last partial signal estimates
    int32_t dq[6];     // quantised differences, floating form
    int32_t sr[2];     // reconstructed signal, floating form
    int32_t td;        // tone detected
};
static_assert(sizeof(G726State) == 26 * 4);

// A fresh decoder state; false (state untouched) for a size outside 2..5.
bool G726Init(G726State& state, G726Output output, int bitCount);

// Decodes `bitCount` bits of code words packed least significant bit first
// from `source` into `target` (16-bit samples for linear output, 8-bit codes
// otherwise). Returns the bytes written. The caller sizes `target` for
// bitCount / state.bitCount samples.
int G726Decode(G726State& state, void* target, const uint8_t* source, int bitCount);

// One code word; the linear form is the reconstructed signal times four.
int G726DecodeWord(G726State& state, int code);

}  // namespace pipeline::audio
