// The engine's big-endian bit reader over a byte buffer (most significant bit
// first). Every read is bounded: past the end it stops, returns the bits it
// gathered and marks the reader as overrun, so malformed headers can never
// make a probe read outside its input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

struct BitReader {
    const uint8_t* data = nullptr;
    size_t length = 0;     // bytes
    size_t bitPos = 0;     // bits consumed from data[0]
    bool overrun = false;  // a read wanted bits past the end

    size_t BitsLeft() const { return bitPos >= length * 8 ? 0 : length * 8 - bitPos; }
    size_t BytePos() const { return bitPos / 8; }
    bool AtEnd() const { return bitPos >= length * 8; }

    // Next n bits (0 to 32) without consuming them; missing bits read as 0.
    uint32_t ShowBits(int n) const;
    // Next n bits (0 to 32), consumed. Past the end: the bits gathered so far.
    uint32_t ReadBits(int n);
    bool ReadFlag() { return ReadBits(1) != 0; }
    void SkipBits(size_t n);
    void ByteAlign() { bitPos = (bitPos + 7) & ~size_t{7}; }
};

// Starts a reader over a byte buffer. One reader serves both the MPEG-4 header
// probes (which used word-aligned reads only for speed; the bit positions are
// the same) and the JPEG/H.264 readers, which need reads that stop at the end.
void BitReaderInit(BitReader& reader, const uint8_t* buffer, size_t length);
// The second MPEG-4 reader's name; the same reader.
inline void VolBitReaderInit(BitReader& reader, const uint8_t* buffer, size_t length) {
    BitReaderInit(reader, buffer, length);
}

// Unsigned Exp-Golomb code: at most 32 leading zero bits, stopping at the end.
uint32_t ReadExpGolombUE(BitReader& reader);
// Signed Exp-Golomb code.
int32_t ReadExpGolombSE(BitReader& reader);

}  // namespace engine
