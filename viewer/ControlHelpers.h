// Small services of the viewer control: rounding, folder creation, texts
// that page scripts set for display, and texts that reach requests.
#pragma once

#include <string>
#include <string_view>

namespace viewer {

// Nearest integer, halves away from zero, for either sign.
int RoundToInt(double x);

// Creates every level of a folder path (a drive path is mapped under the
// drive root, any other relative path lies under the drive root too).
// 1 only when the whole path ends up a folder, else 0; 0 for an empty path.
int MakeDirectories(std::string_view path);

// A display text from a page: URL-decoded (a plus sign is a blank), read as
// UTF-8 (a byte that is not becomes U+FFFD) and kept to at most
// `maxCharacters` characters.
std::string DecodeDisplayText(std::string_view text, size_t maxCharacters = 255);

// CR, LF or NUL in a text bound for an HTTP or RTSP request would let a page
// add headers or lines of its own.
bool BreaksRequestLine(std::string_view text);

}  // namespace viewer
