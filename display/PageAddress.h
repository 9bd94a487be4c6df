// The address the program shows its page at, and how it knows its page again:
// the page is the program's own while its document's address, without the
// fragment, is that address. Only that page gets the settings fields, the
// commands, the control host and the window's buttons.
#pragma once

#include <string>
#include <string_view>

namespace display {

// The page's address from the file URI of its folder: a '*' (a wildcard to
// the view's address patterns) is written percent-encoded, so that the
// address is also the one pattern that matches it alone.
std::string ProgramPageAddress(std::string_view folderUri);

// Whether a document at `shown` is the program's page at `page`: the same
// address once the fragment is set aside.
bool IsProgramPage(std::string_view shown, std::string_view page);

// Whether `shown` is an address the program's page may give itself in place
// (pushState on a local page changes no more than the query and fragment).
bool IsProgramPageInPlace(std::string_view shown, std::string_view page);

}  // namespace display
