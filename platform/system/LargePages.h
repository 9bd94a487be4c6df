// Memory in 2 MB pages, for buffers of megabytes that are filled whole at
// once: a few page faults for them instead of one per 4 kB.
#pragma once

#include <cstddef>

namespace platform {

constexpr size_t kLargePageBytes = size_t{2} << 20;

// At least `bytes`, aligned to a large page and asked of the kernel in large
// pages (a hint: where it has none the memory is plain). Freed with
// std::free; null when there is no memory.
void* AllocateLargePages(size_t bytes);

}  // namespace platform
