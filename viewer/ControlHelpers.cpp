// Small services of the viewer control.
#include "viewer/ControlHelpers.h"

#include "base/Codec.h"
#include "platform/Paths.h"

namespace viewer {

int RoundToInt(double x) {
    // Symmetric for every sign: a threshold other than zero would move
    // small positive values toward zero.
    return x >= 0 ? static_cast<int>(x + 0.5) : static_cast<int>(x - 0.5);
}

int MakeDirectories(std::string_view path) {
    if (path.empty()) return 0;
    return platform::CreateFolderTree(platform::ResolveFolder(path, platform::DriveRoot())) ? 1 : 0;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when the byte there starts none
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short).
size_t ValidSequence(std::string_view t, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (i + length > t.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string DecodeDisplayText(std::string_view text, size_t maxCharacters) {
    const std::string decoded = base::UrlDecode(text, true);
    std::string out;
    out.reserve(decoded.size());
    size_t characters = 0;
    for (size_t i = 0; i < decoded.size() && characters < maxCharacters; ++characters) {
        const size_t length = ValidSequence(decoded, i);
        if (length == 0) {
            // A byte that is not UTF-8 shows as the replacement character.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(decoded, i, length);
            i += length;
        }
    }
    return out;
}

bool BreaksRequestLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace viewer
