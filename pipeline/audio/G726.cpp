// The G.726 decoder in the shape of the standard's functional blocks, in the
// integer widths the standard gives them, so that it stays bit-exact with
// other decoders of the recommendation.
#include "pipeline/audio/G726.h"

#include <cstdlib>

#include "pipeline/audio/G711.h"

namespace pipeline::audio {
namespace {

// Per rate: log magnitude of the inverse quantiser (DQLN), the scale factor
// multiplier (W, in 1/512) and the speed-control function (F), indexed by the
// whole code word; then the quantiser decision levels for the synchronous
// coding adjustment of the law outputs.
struct RateTables {
    const int16_t* dqln;
    const int32_t* w;
    const int16_t* f;
    const int16_t* decision;
    int decisionCount;
};

// Each table reads the same from both ends, because a code word and its complement stand for the
// same step with opposite signs.
constexpr int16_t kDqln16[4] = {116, 365, 365, 116};
constexpr int32_t kW16[4] = {-704, 14048, 14048, -704};
constexpr int16_t kF16[4] = {0, 0xE00, 0xE00, 0};
constexpr int16_t kDecision16[1] = {261};

// An entry of -2048 stands for a difference of zero: y >> 2 adds at most 1280, so the sum stays
// negative and the antilog is skipped.
constexpr int16_t kDqln24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int32_t kW24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t kF24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};
constexpr int16_t kDecision24[3] = {8, 218, 331};

constexpr int16_t kDqln32[16] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int32_t kW32[16] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                              35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int16_t kF32[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                              0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};
constexpr int16_t kDecision32[7] = {-124, 80, 178, 246, 300, 349, 400};

constexpr int16_t kDqln40[32] = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                                 566, 539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
constexpr int32_t kW40[32] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008,
                              8960, 11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960, 7008,
                              5728, 4512, 3200, 1856, 1312, 1280, 1248, 768, 448, 448};
constexpr int16_t kF40[32] = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                              0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                              0x200, 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0};
constexpr int16_t kDecision40[15] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};

const RateTables* TablesFor(int bitCount) {
    static constexpr RateTables kTables[4] = {
        {kDqln16, kW16, kF16, kDecision16, 1},
        {kDqln24, kW24, kF24, kDecision24, 3},
        {kDqln32, kW32, kF32, kDecision32, 7},
        {kDqln40, kW40, kF40, kDecision40, 15},
    };
    // The null result doubles as the validity check of G726Init and G726Decode; sizes 2 to 5 map
    // to entries 0 to 3.
    if (bitCount < 2 || bitCount > 5) return nullptr;
    return &kTables[bitCount - 2];
}

// Number of significant bits of a non-negative value.
int BitLength(int value) {
    int n = 0;
    while (value > 0) {
        ++n;
        value >>= 1;
    }
    return n;
}

// The standard's floating form: sign in bit 10, 4-bit exponent, 6-bit
// mantissa; zero keeps a mantissa of 32.
int ToFloat(int magnitude, bool negative) {
    int value;
    if (magnitude == 0) {
        value = 32;
    } else {
        // The shift leaves the mantissa in 32..63. A magnitude of 5 has exponent 3 and mantissa
        // 320 >> 3 = 40, giving 3 * 64 + 40 = 232.
        const int exponent = BitLength(magnitude);
        value = (exponent << 6) + ((magnitude << 6) >> exponent);
    }
    return negative ? value | 0x400 : value;
}

// FMULT: a coefficient (16-bit two's complement) times a floating value.
int FloatMultiply(int coefficient, int floating) {
    const bool coefficientNegative = coefficient < 0;
    const int scaled = coefficient >> 2;
    const int magnitude = coefficientNegative ? (-scaled) & 0x1FFF : scaled;
    const int exponent = BitLength(magnitude);
    const int mantissa = magnitude == 0 ? 32 : (magnitude << 6) >> exponent;
    // Exponents add and mantissas multiply, with 48 added for rounding. The result is about
    // coefficient * value / 8192: 4096 times the float of 64 gives 33, which is why the caller
    // halves its sums.
    const int productExponent = exponent + ((floating >> 6) & 0x0F);
    const int productMantissa = (mantissa * (floating & 0x3F) + 48) >> 4;
    const int product = productExponent <= 26 ? (productMantissa << 7) >> (26 - productExponent)
                                              : ((productMantissa << 7) << (productExponent - 26)) & 0x7FFF;
    const bool floatingNegative = (floating & 0x400) != 0;
    return (coefficientNegative != floatingNegative) ? -product : product;
}

// The quantiser index of a difference signal, for the synchronous coding
// adjustment: the code word the encoder would have sent for it.
int Quantize(int difference, int y, const RateTables& tables, int bitCount) {
    const int magnitude = std::abs(difference);
    // Takes log2 of the magnitude in 1/128 steps and subtracts the scale factor. For 100 the
    // exponent is 6 and the mantissa 72, so 840; with y = 544 that leaves 840 - 136 = 704.
    const int exponent = BitLength(magnitude >> 1);
    const int mantissa = ((magnitude << 7) >> exponent) & 0x7F;
    const int normalised = (exponent << 7) + mantissa - (y >> 2);
    int index = 0;
    while (index < tables.decisionCount && normalised >= tables.decision[index]) ++index;
    const int top = (1 << bitCount) - 1;
    // Negative differences take the complement of the index, which sets the sign bit: at 4 bits,
    // index 7 becomes 15 - 7 = 8.
    if (difference < 0) return top - index;
    return index == 0 ? top : index;  // the smallest positive level is sent as "minus zero"
}

// Synchronous coding adjustment: when the law code nearest the reconstructed
// signal would not re-encode to the received word, move it one level toward
// the word, so that tandem codings do not drift.
uint8_t TandemLawCode(bool aLaw, int sr, int se, int y, int word, const RateTables& tables, int bitCount) {
    const int sign = 1 << (bitCount - 1);
    uint8_t sp;
    int expanded;
    if (aLaw) {
        if (sr <= -32768) sr = -1;
        sp = LinearToG711ALaw((sr >> 1) << 3);
        expanded = G711ALawToLinear(sp);
    } else {
        if (sr <= -32768) sr = 0;
        sp = LinearToG711MuLaw(sr << 2);
        expanded = G711MuLawToLinear(sp);
    }
    // The expanded law sample is brought back to the scale of sr by >> 2, so that subtracting se
    // gives the difference an encoder would see.
    const int requantised = Quantize((expanded >> 2) - se, y, tables, bitCount);
    if (requantised == word) return sp;
    // Flipping the sign bit puts the code words in ascending signal order: at 4 bits, 8 (most
    // negative) becomes 0 and 7 (most positive) becomes 15.
    const bool lower = (requantised ^ sign) > (word ^ sign);
    if (aLaw) {
        // With the line inversion undone, the low seven bits grow with magnitude, so one level is
        // a step of 1. The special cases cross zero between 0xD5 and 0x55 and hold at the extremes
        // 0x2A and 0xAA.
        const int bits = sp ^ 0x55;
        if (lower) {
            if (sp & 0x80) return sp == 0xD5 ? 0x55 : static_cast<uint8_t>((bits - 1) ^ 0x55);
            return sp == 0x2A ? 0x2A : static_cast<uint8_t>((bits + 1) ^ 0x55);
        }
        if (sp & 0x80) return sp == 0xAA ? 0xAA : static_cast<uint8_t>((bits + 1) ^ 0x55);
        return sp == 0x55 ? 0xD5 : static_cast<uint8_t>((bits - 1) ^ 0x55);
    }
    // Mu-law codes are stored inverted, so adding 1 to a positive code lowers its level. 0xFF and
    // 0x7F both expand to 0, so crossing zero skips the other zero and lands on 0x7E or 0xFE.
    if (lower) {
        if (sp & 0x80) return sp == 0xFF ? 0x7E : sp + 1;
        return sp == 0 ? 0 : sp - 1;
    }
    if (sp & 0x80) return sp == 0x80 ? 0x80 : sp - 1;
    return sp == 0x7F ? 0xFE : sp + 1;
}

}  // namespace

bool G726Init(G726State& state, G726Output output, int bitCount) {
    if (!TablesFor(bitCount)) return false;
    state = G726State{};
    state.output = static_cast<int32_t>(output);
    state.bitCount = bitCount;
    // Both scale factors start at the lower bound, since yl carries 6 more fraction bits: 544 * 64
    // = 34816.
    state.yl = 34816;
    state.yu = 544;
    // 32 is what ToFloat returns for a positive zero; a plain 0 would lack the mantissa.
    for (auto& v : state.dq) v = 32;
    for (auto& v : state.sr) v = 32;
    return true;
}

int G726DecodeWord(G726State& s, int code) {
    // The state must have come through G726Init, which guarantees a table for its bitCount.
    const RateTables& tables = *TablesFor(s.bitCount);
    const int bitCount = s.bitCount;
    code &= (1 << bitCount) - 1;

    // Predictor: zeros, then the two poles.
    int zeros = 0;
    // The estimate is built only from earlier words; the history and coefficients change further
    // down, after everything that needs the old values.
    for (int i = 0; i < 6; ++i) zeros += FloatMultiply(s.b[i], s.dq[i]);
    const int all = zeros + FloatMultiply(s.a[0], s.sr[0]) + FloatMultiply(s.a[1], s.sr[1]);
    const int sez = zeros >> 1;
    const int se = all >> 1;

    // Scale factor, mixing the locked and unlocked ones by the speed control.
    const int al = s.ap >= 256 ? 64 : s.ap >> 2;
    // al runs from 0 (only the locked factor) to 64 (only the unlocked one). With yu = 1000, yl >>
    // 6 = 544 and al = 32, y is 544 + 228 = 772. Negative differences are scaled by magnitude so
    // that they round toward zero.
    const int difference = s.yu - (s.yl >> 6);
    const int product = difference >= 0 ? (difference * al) >> 6 : -((-difference * al) >> 6);
    const int y = (s.yl >> 6) + product;

    // Inverse quantiser: log domain plus the scale factor, then antilog.
    const bool negative = (code & (1 << (bitCount - 1))) != 0;
    // At 4 bits, code 7 with y = 544 gives 425 + 136 = 561: exponent 4, fraction 49, magnitude
    // (177 << 7) >> 10 = 22.
    const int dql = tables.dqln[code] + (y >> 2);
    int magnitude = 0;
    if (dql >= 0) {
        const int exponent = (dql >> 7) & 0x0F;
        magnitude = ((128 + (dql & 0x7F)) << 7) >> (14 - exponent);
    }
    const int dq = negative ? -magnitude : magnitude;
    const int sr = se + dq;
    const int dqsez = sez + dq;

    // Transition detector.
    const int ylInteger = s.yl >> 15;
    const int ylFraction = (s.yl >> 10) & 0x1F;
    // The threshold is the antilog of the locked scale factor, and three quarters of it is
    // compared. The initial yl of 34816 gives 34 << 1 = 68, hence 51.
    const int threshold = ylInteger > 9 ? 31 << 10 : (32 + ylFraction) << ylInteger;
    const int dqThreshold = (threshold + (threshold >> 1)) >> 1;
    const bool transition = s.td == 1 && magnitude > dqThreshold;

    // Quantiser scale factor adaptation.
    s.yu = y + ((tables.w[code] - y) >> 5);
    // These bounds also keep the antilog shift valid: the largest dql is 566 + (5120 >> 2) = 1846,
    // exponent 14, so 14 - exponent never goes negative.
    if (s.yu < 544) s.yu = 544;
    if (s.yu > 5120) s.yu = 5120;
    // Moves yl by about 1/64 of its distance to 64 * yu, so it follows slowly.
    s.yl += s.yu + ((-s.yl) >> 6);

    const int pk0 = dqsez < 0 ? 1 : 0;
    int a2p = 0;
    // A transition clears the predictor and leaves a2p at 0, which also makes the tone detector
    // below report no tone.
    if (transition) {
        s.a[0] = s.a[1] = 0;
        for (auto& b : s.b) b = 0;
    } else {
        const int pks1 = pk0 ^ s.pk[0];
        a2p = s.a[1] - (s.a[1] >> 7);
        if (dqsez != 0) {
            // The second pole is adapted first because this step needs the old a[0]. Its
            // contribution is held to -256..255.
            const int fa1 = pks1 ? s.a[0] : -s.a[0];
            if (fa1 < -8191)
                a2p -= 0x100;
            else if (fa1 > 8191)
                a2p += 0xFF;
            else
                a2p += fa1 >> 5;
            // The sign two words back decides a step of 128 down or up; the comparisons stop a2p
            // at 12288 either way.
            if (pk0 ^ s.pk[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p -= 0x80;
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p += 0x80;
            }
        }
        s.a[1] = a2p;

        s.a[0] -= s.a[0] >> 8;
        if (dqsez != 0) s.a[0] += pks1 == 0 ? 192 : -192;
        // The limit depends on the new a2p and keeps the two-pole filter stable: a2p = 12288
        // allows a[0] only up to 3072.
        const int a1Limit = 15360 - a2p;
        if (s.a[0] < -a1Limit) s.a[0] = -a1Limit;
        if (s.a[0] > a1Limit) s.a[0] = a1Limit;

        // Zero coefficients leak 1/512 a word at 5 bits and 1/256 otherwise.
        const int leak = bitCount == 5 ? 9 : 8;
        for (int i = 0; i < 6; ++i) {
            s.b[i] -= s.b[i] >> leak;
            // Each coefficient moves by the sign agreement of the new difference with its history
            // entry; a zero difference only leaks. This must precede the history shift below.
            if (magnitude != 0) {
                const bool historyNegative = (s.dq[i] & 0x400) != 0;
                s.b[i] += (negative == historyNegative) ? 128 : -128;
            }
        }
    }

    for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
    s.dq[0] = ToFloat(magnitude, negative);
    s.sr[1] = s.sr[0];
    // A magnitude of 32768 would need exponent 16, which does not fit the 4-bit field, so it is
    // stored as a negative zero.
    s.sr[0] = sr <= -32768 ? ToFloat(0, true) : ToFloat(sr < 0 ? -sr : sr, sr < 0);
    s.pk[1] = s.pk[0];
    s.pk[0] = pk0;

    // Tone detector and adaptation speed control.
    s.td = (!transition && a2p < -11776) ? 1 : 0;
    const int f = tables.f[code];
    // dml is kept at four times the scale of dms, hence the shift when they are compared. Averages
    // that differ by an eighth or more push ap toward 0x200; otherwise it decays to 0.
    s.dms += (f - s.dms) >> 5;
    s.dml += ((f << 2) - s.dml) >> 7;
    if (transition)
        s.ap = 256;
    else if (y < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3))
        s.ap += (0x200 - s.ap) >> 4;
    else
        s.ap += (-s.ap) >> 4;

    switch (static_cast<G726Output>(s.output)) {
    case G726Output::ALaw:
    case G726Output::MuLaw: {
        const bool aLaw = static_cast<G726Output>(s.output) == G726Output::ALaw;
        return TandemLawCode(aLaw, sr, se, y, code, tables, bitCount);
    }
    default:
        break;
    }
    // Clipping to 14 bits makes the product fit 16: the range is -32768 to 32764.
    const int clipped = sr < -8192 ? -8192 : (sr > 8191 ? 8191 : sr);
    return clipped * 4;
}

int G726Decode(G726State& state, void* target, const uint8_t* source, int bitCount) {
    // Here bitCount is the length of the input in bits, unlike state.bitCount, the word size.
    if (!TablesFor(state.bitCount) || !target || !source || bitCount <= 0) return 0;
    const int wordBits = state.bitCount;
    const int mask = (1 << wordBits) - 1;
    const bool linear = static_cast<G726Output>(state.output) == G726Output::Linear;
    auto* samples = static_cast<int16_t*>(target);
    auto* codes = static_cast<uint8_t*>(target);
    int written = 0;
    int byte = 0;
    int offset = 0;
    const int byteCount = (bitCount + 7) / 8;
    // Bits left over that do not fill a word are dropped, not carried to the next call: 16 bits at
    // 3 a word give 5 samples.
    for (int remaining = bitCount; remaining >= wordBits; remaining -= wordBits) {
        int bits = source[byte] >> offset;
        // A word may straddle two bytes: 3 bits at offset 6 take two from this byte and their top
        // bit from the next.
        if (offset + wordBits > 8 && byte + 1 < byteCount) bits |= source[byte + 1] << (8 - offset);
        const int value = G726DecodeWord(state, bits & mask);
        if (linear) {
            samples[written++] = static_cast<int16_t>(value);
        } else {
            codes[written++] = static_cast<uint8_t>(value);
        }
        offset += wordBits;
        if (offset >= 8) {
            offset -= 8;
            ++byte;
        }
    }
    return linear ? written * 2 : written;
}

}  // namespace pipeline::audio
