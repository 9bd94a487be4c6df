// Bounded big-endian bit reading and Exp-Golomb codes.
#include "engine/bitstream/BitReader.h"

namespace engine {

void BitReaderInit(BitReader& reader, const uint8_t* buffer, size_t length) {
    reader.data = buffer;
    reader.length = buffer ? length : 0;
    reader.bitPos = 0;
    reader.overrun = false;
}

uint32_t BitReader::ShowBits(int n) const {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    uint64_t value = 0;
    size_t pos = bitPos;
    const size_t total = length * 8;
    // Whole bytes when aligned keeps the common case quick.
    for (int i = 0; i < n;) {
        if (pos >= total) {
            value <<= (n - i);
            break;
        }
        if ((pos & 7) == 0 && n - i >= 8) {
            value = (value << 8) | data[pos >> 3];
            pos += 8;
            i += 8;
        } else {
            value = (value << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
            ++pos;
            ++i;
        }
    }
    return static_cast<uint32_t>(value);
}

uint32_t BitReader::ReadBits(int n) {
    if (n <= 0) return 0;
    if (n > 32) n = 32;
    const size_t left = BitsLeft();
    if (static_cast<size_t>(n) > left) {
        const int have = static_cast<int>(left);
        // With nothing left the shift would be by the whole width.
        const uint32_t value = have ? ShowBits(n) >> (n - have) : 0;
        bitPos = length * 8;
        overrun = true;
        return value;
    }
    const uint32_t value = ShowBits(n);
    bitPos += static_cast<size_t>(n);
    return value;
}

void BitReader::SkipBits(size_t n) {
    if (n > BitsLeft()) {
        bitPos = length * 8;
        overrun = true;
        return;
    }
    bitPos += n;
}

uint32_t ReadExpGolombUE(BitReader& reader) {
    int zeros = 0;
    while (zeros < 32) {
        if (reader.AtEnd()) {
            reader.overrun = true;
            return 0;
        }
        if (reader.ReadBits(1)) break;
        ++zeros;
    }
    if (zeros >= 32) {
        // A code this long is no valid syntax element; treat it as malformed.
        reader.overrun = true;
        return 0xFFFFFFFFu;
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + reader.ReadBits(zeros));
}

int32_t ReadExpGolombSE(BitReader& reader) {
    const uint32_t code = ReadExpGolombUE(reader);
    const int64_t magnitude = (static_cast<int64_t>(code) + 1) / 2;
    return static_cast<int32_t>((code & 1) ? magnitude : -magnitude);
}

}  // namespace engine
