// UTF-8 to UTF-16, for the few interfaces whose texts are UTF-16 (the export
// writers' wide paths and on-screen text). The other direction is in Text.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace base {

// The text as UTF-16 code units with a terminating 0; a byte that does not
// start a valid sequence becomes U+FFFD.
std::vector<uint16_t> Utf16FromUtf8(std::string_view text);

}  // namespace base
