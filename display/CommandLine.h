// The display program's command line: "<screen id> <pipe name>", as the wall
// server starts it (" %d \\.\Pipe\WallPipe%d").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace display {

// Longest command line taken, like the working buffer it was cut in; longer
// lines are refused rather than cut somewhere in a token.
constexpr size_t kCommandLineLimit = 255;

// The arguments joined with blanks and cut again at runs of blanks, so that a
// caller may pass the whole line as one argument or as separate words. An
// empty result for a line over kCommandLineLimit.
std::optional<std::vector<std::string>> SplitCommandLine(const std::vector<std::string_view>& arguments);

// "\\.\DISPLAY" followed by the screen id text unchanged ("02" stays "02").
std::string MonitorDeviceName(std::string_view screenId);

}  // namespace display
