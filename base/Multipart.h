// Multipart bodies (multipart/x-mixed-replace streams, multipart/form-data
// uploads): the boundary parameter of a Content-Type, the search for a part
// delimiter and the fields of a part's head. No allocation.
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

// The fields of a part's header lines that a reader frames the part by.
struct MultipartPartHead {
    bool hasType = false;
    std::string_view type;  // the Content-Type value
    bool hasLength = false;
    std::string_view lengthText;     // the Content-Length value as sent
    std::optional<uint64_t> length;  // that value, when a decimal within the reader's bound
};

// Reads Content-Type and Content-Length (names in any case) from a part's
// header lines; a length above `maxLength`, or not a plain decimal, leaves
// `length` empty with `hasLength` set, so the reader can refuse it before
// it sizes anything.
MultipartPartHead ReadMultipartPartHead(std::string_view headerLines, uint64_t maxLength);

}  // namespace base
