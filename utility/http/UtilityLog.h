// The utility log: an opt-in diagnostic log that the video export writes.
// It exists only when the user has made the folder the platform maps
// "C:\CMS_UTILITY\" to, with "EXPORT" inside it; each writer has its own file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// The folder "C:\CMS_UTILITY\" maps to (no trailing '/').
std::string UtilityLogFolder();

// Appends one line to "<folder>/EXPORT/<writer as 8 hex digits>.log":
// "<level marks>\t#<source line>\t<local time> [<tick ms>] <message> \r\n",
// the marks being level times '!' (level 0 to 5). Writes nothing for a flag
// other than 0, a level outside 0..5 or a missing folder; the message is cut
// to 3071 characters; every failure is swallowed.
void UtilityLog(uint32_t writerId, int level, int sourceLine, int flag, std::string_view message);

}  // namespace korvane
