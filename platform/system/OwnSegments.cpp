/*
 * Reads the kernel's record of a segment and marks it only when its key and creator's process id
 * both match.
 */
#include "platform/system/OwnSegments.h"

#include <sys/shm.h>
#include <unistd.h>

namespace platform {

bool MarkOwnSegmentForRemoval(int id) {
    shmid_ds state{};
    if (shmctl(id, IPC_STAT, &state) != 0) return false;
    if (state.shm_perm.__key != IPC_PRIVATE || state.shm_cpid != getpid()) return false;
    if (state.shm_perm.mode & SHM_DEST) return true;
    return shmctl(id, IPC_RMID, nullptr) == 0;
}

}  // namespace platform
