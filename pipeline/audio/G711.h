// G.711 expansion: the 8-bit A-law and mu-law codes that cameras and
// recording servers send, turned into 16-bit linear samples for playback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pipeline::audio {

int16_t G711ALawToLinear(uint8_t code);
int16_t G711MuLawToLinear(uint8_t code);

// Expand `count` codes into `count` samples; return the bytes written
// (count * 2).
int G711ExpandALaw(const uint8_t* source, int16_t* target, int count);
int G711ExpandMuLaw(const uint8_t* source, int16_t* target, int count);

// Compression, used by the G.726 decoder's law outputs.
uint8_t LinearToG711ALaw(int sample);
uint8_t LinearToG711MuLaw(int sample);

}  // namespace pipeline::audio
