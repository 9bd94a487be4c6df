// The program's page address.
#include "display/PageAddress.h"

namespace display {

// Builds the page's address and compares shown addresses with it as plain text, letter case and
// escapes included.
std::string ProgramPageAddress(std::string_view folderUri) {
    std::string out;
    out.reserve(folderUri.size());
    for (const char c : folderUri) {
        if (c == '*') out += "%2A";
        else out += c;
    }
    return out;
}

bool IsProgramPage(std::string_view shown, std::string_view page) {
    // Without this, a shown address of just "#x" would be cut to nothing and match an empty page.
    if (page.empty()) return false;
    return shown.substr(0, shown.find('#')) == page;
}

bool IsProgramPageInPlace(std::string_view shown, std::string_view page) {
    if (page.empty()) return false;
    return shown.substr(0, shown.find_first_of("?#")) == page;
}

}  // namespace display
