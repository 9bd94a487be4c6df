/*
 * Rounds a request up to whole large pages, so 3 MB takes 4 MB, then advises the kernel
 * accordingly.
 */
#include "platform/system/LargePages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace platform {

void* AllocateLargePages(size_t bytes) {
    const size_t rounded = (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
    void* buffer = std::aligned_alloc(kLargePageBytes, rounded);
    if (buffer) madvise(buffer, rounded, MADV_HUGEPAGE);
    return buffer;
}

}  // namespace platform
