// The count of the utility library's live controls and server locks, which
// says whether a host may unload it. The control counts itself here; the
// class table and the entry points read it.
#pragma once

#include "platform/com/Com.h"

namespace korvane {

platform::com::ModuleLocks& KorvaneLocks();

}  // namespace korvane
