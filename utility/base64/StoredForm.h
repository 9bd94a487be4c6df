// EncodeBase64 and DecodeBase64: the page's way into and out of the stored
// password form the wall server and the display program also read, with the
// key setting they use (PasswordKey of the settings), not plain Base64.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::codec {

// The longest text taken, in bytes; a longer one has the empty stored form.
inline constexpr size_t kLongestText = 1024;
// The longest stored form read: that of the longest text. A longer one reads
// as the empty text.
inline constexpr size_t kLongestStoredForm = (kLongestText + 2) / 3 * 4;

// Both read their argument up to its first zero character; an empty argument
// leaves the page's output unset (nullopt).
std::optional<std::string> EncodeBase64(std::string_view text);
std::optional<std::string> DecodeBase64(std::string_view stored);

}  // namespace korvane::codec
