// System V shared memory that this process makes for itself.
#pragma once

namespace platform {

// Marks segment `id` for removal when this process made it without a key
// (IPC_PRIVATE): it then goes with its last user, even when the process is
// killed, and Linux still lets this process's peers (the X server) attach it
// by its id. A segment another program made, or one made under a key that
// others find it by, is left as it is. True when `id` is now marked.
bool MarkOwnSegmentForRemoval(int id);

}  // namespace platform
