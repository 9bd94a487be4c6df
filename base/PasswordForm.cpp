// The stored password form: the keyed pair scrambler and its Base64 text.
#include "base/PasswordForm.h"

#include <vector>

#include "base/Codec.h"

namespace base {

namespace {

// Scrambles bytes two at a time with a 16-byte key in steps that can be undone, and carries the
// result as Base64 text. EncodePassword passes the text through ScrambleBuffer and ScramblePair
// before encoding it; DecodePassword goes the opposite way through UnscrambleBuffer and
// UnscramblePair. The key set by the constructor is the only state, and the scrambling methods
// only read it.
uint8_t SwapNibbles(uint8_t v) { return static_cast<uint8_t>((v << 4) | (v >> 4)); }

}  // namespace

PairScrambler::PairScrambler(std::string_view text) {
    if (!IsValidKey(text)) text = kDefaultKey;
    for (size_t i = 0; i < kKeyLength; ++i) key[i] = static_cast<uint8_t>(text[i]);
}

void PairScrambler::ScramblePair(uint8_t x0, uint8_t x1, uint8_t& y0, uint8_t& y1) const {
    uint8_t left = x0, right = x1;
    // Each round changes one half by a value made from the other half and one key byte.
    // UnscramblePair can therefore rebuild the same value and XOR it away, provided it takes the
    // key bytes in the opposite order.
    for (int i = static_cast<int>(kKeyLength) - 1; i >= 0; --i) {
        if (i & 1)
            left ^= SwapNibbles(right ^ key[i]);
        else
            right ^= SwapNibbles(left ^ key[i]);
    }
    // The halves leave crossed over, which is why UnscramblePair has its two branches exchanged.
    y0 = right;
    y1 = left;
}

void PairScrambler::UnscramblePair(uint8_t y0, uint8_t y1, uint8_t& x0, uint8_t& x1) const {
    uint8_t left = y0, right = y1;
    for (size_t i = 0; i < kKeyLength; ++i) {
        if (i & 1)
            right ^= SwapNibbles(left ^ key[i]);
        else
            left ^= SwapNibbles(right ^ key[i]);
    }
    x0 = right;
    x1 = left;
}

size_t PairScrambler::ScrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const {
    size_t i = 0;
    for (; i + 1 < length; i += 2) ScramblePair(source[i], source[i + 1], destination[i], destination[i + 1]);
    // A length of 3 leaves i at 2: the last byte is paired with 0 and the method returns 4.
    if (i < length) {
        ScramblePair(source[i], 0, destination[i], destination[i + 1]);
        i += 2;
    }
    return i;
}

size_t PairScrambler::UnscrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const {
    size_t i = 0;
    for (; i + 1 < length; i += 2) UnscramblePair(source[i], source[i + 1], destination[i], destination[i + 1]);
    if (i < length) {
        UnscramblePair(source[i], 0, destination[i], destination[i + 1]);
        i += 2;
    }
    return i;
}

std::string EncodePassword(const PairScrambler& scrambler, std::string_view text) {
    // One spare byte makes room for the zero that completes an odd length.
    std::vector<uint8_t> scrambled(text.size() + 1);
    const size_t count =
        scrambler.ScrambleBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), scrambled.data());
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(scrambled.data()), count));
}

std::string DecodePassword(const PairScrambler& scrambler, std::string_view stored) {
    const std::string decoded = Base64DecodeLenient(stored);
    std::vector<uint8_t> clear(decoded.size() + 1);
    const size_t count =
        scrambler.UnscrambleBuffer(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), clear.data());
    // The zero that completed an odd length is dropped here, so "abc" comes back without it.
    size_t end = 0;
    while (end < count && clear[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(clear.data()), end);
}

}  // namespace base
