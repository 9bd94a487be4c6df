// Splitting the display program's command line.
#include "display/CommandLine.h"

namespace display {

// Empty arguments at the front add no blank, and a line of nothing but blanks gives an empty list,
// not nullopt.
std::optional<std::vector<std::string>> SplitCommandLine(const std::vector<std::string_view>& arguments) {
    std::string line;
    for (std::string_view argument : arguments) {
        if (!line.empty()) line += ' ';
        line += argument;
        // The joining blanks count too: a line of 255 bytes passes, one of 256 is refused.
        if (line.size() > kCommandLineLimit) return std::nullopt;
    }
    std::vector<std::string> tokens;
    size_t position = 0;
    while (position < line.size()) {
        const size_t start = line.find_first_not_of(' ', position);
        if (start == std::string::npos) break;
        // For " 2 pipe" the first token runs from 1 to 2, and the search goes on at the blank.
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        tokens.emplace_back(line, start, end - start);
        position = end;
    }
    return tokens;
}

std::string MonitorDeviceName(std::string_view screenId) {
    return std::string("\\\\.\\DISPLAY").append(screenId);
}

}  // namespace display
