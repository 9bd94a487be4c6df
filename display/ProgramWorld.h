// The program's own script world in the view: page script cannot reach it.
// Its script goes into the program's page alone (by address, in the top
// frame), marks that document as the program's page, and alone can post to
// the program; the page watch asks its questions there.
#pragma once

namespace display {

inline constexpr const char* kProgramWorld = "vantrel";

}  // namespace display
