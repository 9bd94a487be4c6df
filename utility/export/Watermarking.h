// The JPEG integrity mark: a 16-byte comment segment appended behind a
// picture's end-of-image marker, carrying three folded sums over the bytes
// that follow every DHT, DQT and SOS marker. A checker recomputes the sums
// over the picture without the segment; a changed table or scan header no
// longer matches, while the entropy-coded data is left out of the sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

inline constexpr size_t kMarkSegmentBytes = 16;
// Every writer and checker folds with the same divisor (any non-zero value).
inline constexpr uint32_t kMarkDivisor = 0xFFF1;

struct MarkSums {
    uint32_t huffman = 0;
    uint32_t quantisation = 0;
    uint32_t scan = 0;
    bool operator==(const MarkSums&) const = default;
};

// Sums over `bytes`, unfolded: for each FF C4 / FF DB / FF DA pair, the n
// bytes from the fourth byte on, n being the big-endian word behind the pair.
// Ranges stop at the end of the input; every pair counts, also inside other
// segments.
MarkSums RawMarkSums(std::span<const uint8_t> bytes);

// One integrity state; the sums of its last call stay in it. A state is used
// by one thread at a time.
class CJpegMark {
public:
    explicit CJpegMark(uint32_t divisor = kMarkDivisor) : divisor_(divisor ? divisor : kMarkDivisor) {}

    // Folded sums of `bytes`.
    MarkSums Sums(std::span<const uint8_t> bytes);
    // Copies the picture to `out` and appends the segment; false (nothing
    // written) when `capacity` is below the picture's length + 16.
    bool Embed(std::span<const uint8_t> picture, uint8_t* out, size_t capacity);
    // True when the data ends in a segment whose sums are those of the bytes
    // before it.
    bool Judge(std::span<const uint8_t> data);

private:
    uint32_t divisor_;
    MarkSums sums_;
};

}  // namespace korvane
