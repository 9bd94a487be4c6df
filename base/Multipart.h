// Multipart bodies (multipart/x-mixed-replace streams, multipart/form-data
// uploads): the boundary parameter of a Content-Type and the search for a
// part delimiter. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

inline constexpr size_t kMaxBoundary = 255;

// The boundary parameter of a Content-Type value ("multipart/x-mixed-replace;
// boundary=myboundary"), as a token or a quoted-string (quotes removed,
// quoted-pairs left as they are); the parameter name is matched ignoring
// case and only as a whole parameter, so "xboundary=" is not taken. nullopt
// when absent, empty, unterminated or longer than kMaxBoundary.
std::optional<std::string_view> MultipartBoundary(std::string_view contentType);

// Length of the part delimiter at the start of `data`: "--" + boundary, or
// the boundary alone when it carries its own leading "--" (some cameras
// announce the boundary with the dashes). 0 when none.
size_t MultipartDelimiterAt(std::string_view data, std::string_view boundary);

// Offset of the first CR LF that is followed by a delimiter (as above), at
// or after `from`; npos when none (yet).
size_t FindMultipartDelimiter(std::string_view data, std::string_view boundary, size_t from = 0);

}  // namespace base
