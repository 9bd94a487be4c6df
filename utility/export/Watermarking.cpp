// The JPEG integrity mark's sums, folding and segment.
#include "utility/export/Watermarking.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace korvane {
namespace {

constexpr uint8_t kSegmentHead[4] = {0xFF, 0xFE, 0x00, 0x0C};

uint32_t SumRange(const uint8_t* from, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += from[i];
    return sum;
}

}  // namespace

MarkSums RawMarkSums(std::span<const uint8_t> bytes) {
    MarkSums sums;
    const uint8_t* data = bytes.data();
    const size_t length = bytes.size();
    // The length word must be inside the input for a pair to count.
    for (size_t i = 0; i + 3 < length;) {
        const void* next = std::memchr(data + i, 0xFF, length - 3 - i);
        if (!next) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(next) - data);
        uint32_t* target = nullptr;
        switch (data[i + 1]) {
        case 0xC4: target = &sums.huffman; break;
        case 0xDB: target = &sums.quantisation; break;
        case 0xDA: target = &sums.scan; break;
        default: break;
        }
        if (target) {
            const size_t n = base::ReadBe16(data + i + 2);
            const size_t from = i + 4;
            const size_t count = from >= length ? 0 : std::min(n, length - from);
            *target += SumRange(data + from, count);
        }
        ++i;
    }
    return sums;
}

MarkSums CJpegMark::Sums(std::span<const uint8_t> bytes) {
    const MarkSums raw = RawMarkSums(bytes);
    auto fold = [this](uint32_t s) { return s / divisor_ + s % divisor_; };
    sums_ = {fold(raw.huffman), fold(raw.quantisation), fold(raw.scan)};
    return sums_;
}

bool CJpegMark::Embed(std::span<const uint8_t> picture, uint8_t* out, size_t capacity) {
    if (!out || capacity < kMarkSegmentBytes || picture.size() > capacity - kMarkSegmentBytes) return false;
    const MarkSums sums = Sums(picture);
    if (out != picture.data()) std::memmove(out, picture.data(), picture.size());
    uint8_t* segment = out + picture.size();
    std::memcpy(segment, kSegmentHead, 4);
    base::WriteBe32(segment + 4, sums.huffman);
    base::WriteBe32(segment + 8, sums.quantisation);
    base::WriteBe32(segment + 12, sums.scan);
    return true;
}

bool CJpegMark::Judge(std::span<const uint8_t> data) {
    // The segment's own bytes are not summed: its sums may hold FF C4, FF DB
    // or FF DA, and the ranges of the picture's last markers would reach into it.
    if (data.size() < kMarkSegmentBytes) return false;
    const uint8_t* segment = data.data() + data.size() - kMarkSegmentBytes;
    if (std::memcmp(segment, kSegmentHead, 4) != 0) return false;
    const MarkSums sums = Sums(data.first(data.size() - kMarkSegmentBytes));
    uint8_t expected[12];
    base::WriteBe32(expected, sums.huffman);
    base::WriteBe32(expected + 4, sums.quantisation);
    base::WriteBe32(expected + 8, sums.scan);
    return std::memcmp(segment + 4, expected, 12) == 0;
}

}  // namespace korvane
