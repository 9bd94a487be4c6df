// UTF-8 to UTF-16.
#include "base/Utf16.h"

#include "base/Text.h"

namespace base {

// Decodes UTF-8 one sequence at a time, relying on Utf8SequenceLength to vouch for the bytes it
// then combines.
std::vector<uint16_t> Utf16FromUtf8(std::string_view text) {
    std::vector<uint16_t> out;
    // No sequence yields more units than it has bytes, so this also covers the terminator.
    out.reserve(text.size() + 1);
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = Utf8SequenceLength(text, i);
        const uint8_t lead = static_cast<uint8_t>(text[i]);
        if (n == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead's payload: for n = 3 it is 0x0F, so E2 gives 2.
        uint32_t c = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600, split into D83D and DE00.
            c -= 0x10000;
            out.push_back(static_cast<uint16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(c));
        }
        i += n;
    }
    out.push_back(0);
    return out;
}

}  // namespace base
