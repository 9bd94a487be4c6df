// G.711 codes are expanded through two 256-entry tables built once from the
// segment/mantissa rule, so a block costs one lookup per sample.
#include "pipeline/audio/G711.h"

#include <array>

namespace pipeline::audio {
namespace {

constexpr int16_t ExpandALaw(uint8_t code) {
    const int a = code ^ 0x55;  // even bits are inverted on the line
    const int segment = (a >> 4) & 7;
    int magnitude = ((a & 0x0F) << 4) + 8;
    if (segment > 0) magnitude = (magnitude + 0x100) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

constexpr int16_t ExpandMuLaw(uint8_t code) {
    const int u = static_cast<uint8_t>(~code);
    const int magnitude = ((((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7)) - 0x84;
    return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> MakeTable() {
    std::array<int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = Expand(static_cast<uint8_t>(i));
    return table;
}

constexpr auto kALawTable = MakeTable<ExpandALaw>();
constexpr auto kMuLawTable = MakeTable<ExpandMuLaw>();

int SegmentOf(int magnitude, int firstLimit) {
    int segment = 0;
    for (int limit = firstLimit; segment < 8 && magnitude > limit; limit = (limit << 1) | 1) ++segment;
    return segment;
}

}  // namespace

int16_t G711ALawToLinear(uint8_t code) { return kALawTable[code]; }
int16_t G711MuLawToLinear(uint8_t code) { return kMuLawTable[code]; }

int G711ExpandALaw(const uint8_t* source, int16_t* target, int count) {
    for (int i = 0; i < count; ++i) target[i] = kALawTable[source[i]];
    return count * 2;
}

int G711ExpandMuLaw(const uint8_t* source, int16_t* target, int count) {
    for (int i = 0; i < count; ++i) target[i] = kMuLawTable[source[i]];
    return count * 2;
}

uint8_t LinearToG711ALaw(int sample) {
    // 13-bit magnitude; bit 7 set marks a positive sample.
    int sign = 0x80;
    int value = sample >> 3;
    if (value < 0) {
        sign = 0;
        value = -value - 1;
    }
    const int segment = SegmentOf(value, 0x1F);
    int code;
    if (segment >= 8) {
        code = 0x7F;
    } else {
        code = segment << 4;
        code |= (segment < 2) ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    }
    return static_cast<uint8_t>((code | sign) ^ 0x55);
}

uint8_t LinearToG711MuLaw(int sample) {
    // 14-bit magnitude with the bias of 33 that puts segments on powers of two.
    int value = sample >> 2;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159) value = 8159;
    value += 33;
    const int segment = SegmentOf(value, 0x3F);
    if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    const int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

}  // namespace pipeline::audio
