// A segment the process made for itself is marked for removal and still
// serves, while one found by key or made by another process is left alone.
#include "platform/system/OwnSegments.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace {

struct SegmentState {
    bool exists = false;
    bool marked = false;
};

SegmentState StateOf(int id) {
    shmid_ds state{};
    if (shmctl(id, IPC_STAT, &state) != 0) return {};
    return {true, (state.shm_perm.mode & SHM_DEST) != 0};
}

TEST(OwnSegments, AnOwnPrivateSegmentIsMarkedAndStillServes) {
    const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_NE(id, -1);
    void* at = shmat(id, nullptr, 0);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    EXPECT_TRUE(platform::MarkOwnSegmentForRemoval(id));
    EXPECT_TRUE(StateOf(id).marked);
    // A peer still attaches it by its id, and sees what this process wrote.
    std::memcpy(at, "picture", 8);
    void* again = shmat(id, nullptr, SHM_RDONLY);
    ASSERT_NE(again, reinterpret_cast<void*>(-1));
    EXPECT_STREQ(static_cast<const char*>(again), "picture");
    EXPECT_TRUE(platform::MarkOwnSegmentForRemoval(id));  // already marked
    shmdt(again);
    shmdt(at);
    // It went with its last user.
    EXPECT_FALSE(StateOf(id).exists);
    EXPECT_FALSE(platform::MarkOwnSegmentForRemoval(id));
}

TEST(OwnSegments, OthersSegmentsAreLeftAlone) {
    // One made under a key that another program finds it by.
    std::random_device random;
    int keyed = -1;
    for (int i = 0; i < 16 && keyed == -1; ++i) {
        const key_t key = static_cast<key_t>(0x44000000u | (random() & 0xffffffu));
        keyed = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    }
    ASSERT_NE(keyed, -1);
    // One made by another process (a child that ends at once).
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        _exit(write(ids[1], &id, sizeof id) == sizeof id ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    int other = -1;
    ASSERT_EQ(read(ids[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
    close(ids[0]);
    close(ids[1]);
    ASSERT_NE(other, -1);

    for (const int id : {keyed, other}) {
        void* at = shmat(id, nullptr, 0);
        ASSERT_NE(at, reinterpret_cast<void*>(-1));
        EXPECT_FALSE(platform::MarkOwnSegmentForRemoval(id));
        shmdt(at);
        EXPECT_TRUE(StateOf(id).exists);
        EXPECT_FALSE(StateOf(id).marked);
        shmctl(id, IPC_RMID, nullptr);
    }
    // No segment at all.
    EXPECT_FALSE(platform::MarkOwnSegmentForRemoval(-1));
}

}  // namespace
