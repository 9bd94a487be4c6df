// The display program's own shmat, linked into that program alone (not into
// the platform library) and exported from it, so that every library in the
// process binds its shmat here. Cairo, drawing the program's windows, makes
// System V segments and marks them for removal only after a round trip to
// the X server (or never, if the process dies first): a kill in between left
// the segment for good. Here each segment the process made for itself is
// marked the moment it is attached, so a crash or a kill leaves nothing.
#include <dlfcn.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/OwnSegments.h"

namespace {

using ShmatFunction = void* (*)(int, const void*, int);

// The next shmat after this program's: the sanitizer runtime's, where the
// program has one, which itself calls the C library's.
ShmatFunction NextShmat() {
    static const ShmatFunction next = reinterpret_cast<ShmatFunction>(dlsym(RTLD_NEXT, "shmat"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* shmat(int id, const void* address, int flags) noexcept {
    const ShmatFunction next = NextShmat();
    void* const at = next != nullptr && next != &shmat
                         ? next(id, address, flags)
                         : reinterpret_cast<void*>(syscall(SYS_shmat, id, address, flags));
    if (at != reinterpret_cast<void*>(-1)) {
        const int saved = errno;
        platform::MarkOwnSegmentForRemoval(id);
        errno = saved;
    }
    return at;
}
