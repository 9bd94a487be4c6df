// The running kernel's name (see KernelName.h).
#include "platform/system/KernelName.h"

#include <sys/utsname.h>

namespace platform {

std::optional<KernelName> ReadKernelName() {
    struct utsname names {};
    if (uname(&names) != 0) return std::nullopt;
    return KernelName{names.sysname, names.release, names.machine};
}

}  // namespace platform
