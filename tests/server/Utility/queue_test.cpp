// Queues and pooled buffers: limits, ownership of what is pushed, and the
// one-wake-up-in-flight protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/FakeIo.h"
#include "server/Utility/PtrMsg.h"
#include "server/Utility/PtrQueue.h"

using namespace wall;

namespace {

// Exercises the buffer, the pool that counts live buffers, and the frame, command and message
// queues built on top. A pushed buffer passes to the queue, which either stores it or destroys it,
// and the pool's count shows whether any is left over. The wake-up tests give a queue a FakeIo
// target and read what it posted: a queue posts once when armed and then stays quiet until Rearm.
std::unique_ptr<CPtrBuffer> MakeBuffer(const char* text) {
    auto b = std::make_unique<CPtrBuffer>();
    b->Assign(static_cast<uint32_t>(std::strlen(text)), text);
    return b;
}

TEST(PtrBuffer, AppendRespectsCapacity) {
    CPtrBuffer b;
    // 3 + 5 bytes fill the 8 exactly, so one more is refused and the contents stay as they were.
    // The zero at index 8 lies behind the reserved bytes, so the text can also be read as a C
    // string.
    ASSERT_TRUE(b.Reserve(8));
    EXPECT_TRUE(b.Assign(3, "abc"));
    EXPECT_TRUE(b.Append(5, "defgh"));
    EXPECT_FALSE(b.Append(1, "x"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.Data()), b.Used()), "abcdefgh");
    EXPECT_EQ(b.Data()[8], 0);
}

TEST(PtrBufferBin, SecondRegistrationFailsAndCountsRelease) {
    CPtrBufferBin pool;
    auto* b = new CPtrBuffer();
    ASSERT_TRUE(pool.Register(b));
    EXPECT_FALSE(pool.Register(b));
    {
        CPtrBufferOpt one(0, pool, b);
        CPtrBufferOpt two(one);
        // The pool counts buffers and not references, so two references to one buffer still give
        // 1.
        EXPECT_EQ(pool.Count(), 1u);
    }
    EXPECT_EQ(pool.Count(), 0u);  // the last reference freed it
}

TEST(FrameQueue, StoresTakesOwnershipAndReportsDrops) {
    CPtrBufferBin pool;
    {
        // The pool is declared outside this block because it has to outlive the queue and the
        // popped buffer, both of which give their buffers back on destruction.
        CFrameQueue q(1, pool);
        EXPECT_EQ(q.PushBuffer(5, MakeBuffer("a")), PushResult::Stored);
        EXPECT_EQ(q.PushBuffer(5, MakeBuffer("b")), PushResult::Stored);
        // count 2 > limit 1: refused, and the queue destroyed the buffer
        EXPECT_EQ(q.PushBuffer(5, MakeBuffer("c")), PushResult::Dropped);
        EXPECT_EQ(q.Count(), 2);
        EXPECT_EQ(pool.Count(), 2u);
        auto first = q.Pop();
        ASSERT_TRUE(first);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(first->Data()), first->Length()), "a");
        EXPECT_EQ(first->Type(), 5);
    }
    EXPECT_EQ(pool.Count(), 0u);
}

// With limit 0 the first push still passes, as the test is whether the count is already above the
// limit. After that the outcome depends on the data: the two arrays differ only at index 4, and
// type 31 is stored with the very bytes that type 1 was refused for.
TEST(FrameQueue, OverLimitPushDataRules) {
    CPtrBufferBin pool;
    CFrameQueue q(0, pool);
    uint8_t video[8] = {0, 0, 1, 0xB2, 5, 0, 0, 0};
    uint8_t event[8] = {0, 0, 1, 0xB2, 0, 0, 0, 0};
    EXPECT_EQ(q.PushData(1, video, 8), PushResult::Stored);
    // over the limit now (count 1 > 0)
    EXPECT_EQ(q.PushData(1, video, 8), PushResult::Dropped);
    EXPECT_EQ(q.PushData(1, event, 8), PushResult::Stored);
    EXPECT_EQ(q.PushData(31, video, 8), PushResult::Stored);
    EXPECT_EQ(q.Count(), 3);
}

TEST(CommandQueue, Drops301stBufferAndType23DataOnly) {
    CPtrBufferBin pool;
    CCommandQueue q(256, pool);
    uint32_t word = 7;
    // Data pushes go past the 256 given to the constructor. At a count of 301 a buffer and type 23
    // data are dropped, while type 10 data is still taken, which makes 302.
    for (int i = 0; i < 301; ++i) ASSERT_EQ(q.PushCommandData(10, &word, 4), PushResult::Stored);
    EXPECT_EQ(q.PushCommandBuffer(10, MakeBuffer("x")), PushResult::Dropped);
    EXPECT_EQ(q.PushCommandData(23, &word, 4), PushResult::Dropped);
    EXPECT_EQ(q.PushCommandData(10, &word, 4), PushResult::Stored);
    EXPECT_EQ(q.Count(), 302);
}

TEST(FrameQueue, OneWakeUpInFlightUntilRearmed) {
    CPtrBufferBin pool;
    FakeIo io;
    CFrameQueue q(32, pool);
    q.SetTarget(&io, 41, 3);
    // not armed: items collect without posting
    q.PushData(30, "abcd", 4);
    EXPECT_TRUE(io.posted.empty());
    // Arming a queue that already holds an item posts at once, so nothing pushed earlier is left
    // waiting.
    q.Rearm();
    ASSERT_EQ(io.posted.size(), 1u);
    EXPECT_EQ(io.posted[0].objectId, 41u);
    EXPECT_EQ(io.posted[0].serviceId, 3u);
    EXPECT_EQ(io.posted[0].type, 1u);
    EXPECT_EQ(io.posted[0].value, 4u);  // the oldest item's length
    q.PushData(30, "xy", 2);
    EXPECT_EQ(io.posted.size(), 1u);  // one in flight
    // Pop alone posts nothing. The next wake-up comes from Rearm and carries 2, the length of the
    // "xy" still queued.
    q.Pop();
    q.Rearm();
    ASSERT_EQ(io.posted.size(), 2u);
    EXPECT_EQ(io.posted[1].value, 2u);
    q.Pop();
    q.Rearm();  // empty: armed, nothing posted
    EXPECT_EQ(io.posted.size(), 2u);
    q.PushData(30, "z", 1);
    EXPECT_EQ(io.posted.size(), 3u);
}

TEST(CommandQueue, WakesWithTypeFourAndStaysArmedWhenPostFails) {
    CPtrBufferBin pool;
    FakeIo io;
    CCommandQueue q(256, pool);
    q.SetTarget(&io, 9, 2);
    // The push below tries to post and fails. Had that used up the armed state, the item would
    // wait with no wake-up on its way.
    io.failPosts = true;
    q.Rearm();
    q.PushCommandData(10, "abc", 3);
    EXPECT_TRUE(io.posted.empty());
    io.failPosts = false;
    q.PushCommandData(10, "de", 2);  // still armed: this push posts
    ASSERT_EQ(io.posted.size(), 1u);
    EXPECT_EQ(io.posted[0].type, 4u);
    // The value is the length of "abc", the oldest item, not of the "de" whose push caused the
    // post.
    EXPECT_EQ(io.posted[0].value, 3u);
}

TEST(PtrMsgBin, HoldsAtMost65Items) {
    CPtrMsgBin list;
    // The loop index goes in as the value, so the 0 popped below shows that the oldest item comes
    // out first.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(list.Push(list.NewItem(1, 3, i, "x")));
    EXPECT_FALSE(list.Push(list.NewItem(1, 3, 99, "x")));
    EXPECT_FALSE(list.Push(nullptr));
    EXPECT_EQ(list.Count(), 65);
    auto first = list.Pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 0u);
    EXPECT_EQ(first->data[1], 0);
}

}  // namespace
