// A server message longer than the receive buffer, cut so that it still
// reads as XML: it ends after the last whole markup or text that leaves
// room to close the elements still open, and those are closed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::events {

// The characters of one message the receive buffer holds (4,096 bytes with
// the terminating zero).
inline constexpr size_t kMessageLimit = 4095;

// `message` itself when it has at most `limit` characters. A longer one: its
// longest beginning that ends between two pieces of markup and, with an end
// tag for each element open there, fits `limit`; with nothing such, the
// first `limit` characters as they are (they then do not read as a message).
std::string CutMessage(std::string_view message, size_t limit = kMessageLimit);

}  // namespace korvane::events
