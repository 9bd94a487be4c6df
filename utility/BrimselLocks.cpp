// The utility library's object and lock count (see BrimselLocks.h).
#include "utility/BrimselLocks.h"

namespace korvane {

platform::com::ModuleLocks& KorvaneLocks() {
    static platform::com::ModuleLocks locks;
    return locks;
}

}  // namespace korvane
