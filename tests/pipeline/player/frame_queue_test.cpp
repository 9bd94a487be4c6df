// The player's frame queue: where items go in the ring at its end, what is
// refused, how the pop buffer grows, the stamps beside frames, and frames
// crossing between two threads intact and in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "pipeline/player/FrameQueue.h"

namespace {

using pipeline::CPtrQueueEx;
constexpr int kRing = CPtrQueueEx::kRingBytes;

std::vector<uint8_t> Pattern(int length, int seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + seed);
    return bytes;
}

bool PushPattern(CPtrQueueEx& queue, int length, int seed) {
    const auto bytes = Pattern(length, seed);
    return queue.Push(length, seed, bytes.data());
}

// Pops one item and checks that it is the pattern pushed with `seed`.
void ExpectPop(CPtrQueueEx& queue, std::vector<uint8_t>& buffer, int length, int seed) {
    int type = -1, got = -1;
    ASSERT_TRUE(queue.Pop(type, got, buffer, 0));
    EXPECT_EQ(type, seed);
    ASSERT_EQ(got, length);
    const auto expected = Pattern(length, seed);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << "item " << seed << " changed";
}

TEST(FrameQueue, EmptyRingTakesAllButOneByteInOnePiece) {
    CPtrQueueEx queue;
    EXPECT_FALSE(PushPattern(queue, kRing, 1));
    EXPECT_TRUE(PushPattern(queue, kRing - 1, 2));
    EXPECT_EQ(queue.Capacity(), kRing);
    std::vector<uint8_t> buffer;
    ExpectPop(queue, buffer, kRing - 1, 2);
    EXPECT_EQ(queue.UsedBytes(), 0);
}

TEST(FrameQueue, ItemEndingAtTheRingsEndIsSplitOnlyWhenTheStartIsFree) {
    std::vector<uint8_t> buffer;
    {
        // Oldest item at 0: the item would leave no gap before it.
        CPtrQueueEx queue;
        ASSERT_TRUE(PushPattern(queue, 1000, 1));
        EXPECT_FALSE(PushPattern(queue, kRing - 1000, 2));
    }
    {
        // Oldest item further on: all but one byte at the end, one at offset 0.
        CPtrQueueEx queue;
        ASSERT_TRUE(PushPattern(queue, 1000, 1));
        ASSERT_TRUE(PushPattern(queue, 500, 2));
        ExpectPop(queue, buffer, 1000, 1);
        ASSERT_TRUE(PushPattern(queue, kRing - 1500, 3));
        ExpectPop(queue, buffer, 500, 2);
        ExpectPop(queue, buffer, kRing - 1500, 3);
        // The ring goes on from just after the split's second piece.
        ASSERT_TRUE(PushPattern(queue, 4000, 4));
        ExpectPop(queue, buffer, 4000, 4);
    }
}

TEST(FrameQueue, FullRingAfterASplitRefusesEvenOneByte) {
    // A split may end exactly on the oldest item; nothing more may go in
    // then, or it would land on that item.
    CPtrQueueEx queue;
    std::vector<uint8_t> buffer;
    ASSERT_TRUE(PushPattern(queue, 2000, 1));
    ASSERT_TRUE(PushPattern(queue, 100, 2));
    ExpectPop(queue, buffer, 2000, 1);  // oldest now at 2000, writing at 2100
    ASSERT_TRUE(PushPattern(queue, kRing - 2100 - 1 + 2000, 3));  // the split's rest ends at 2000
    EXPECT_FALSE(PushPattern(queue, 1, 4));
    ExpectPop(queue, buffer, 100, 2);
    ExpectPop(queue, buffer, kRing - 101, 3);
}

TEST(FrameQueue, RefusesWhatDoesNotFitAndBadArguments) {
    CPtrQueueEx queue;
    EXPECT_FALSE(queue.Push(-1, 1, "x"));
    EXPECT_FALSE(queue.Push(10, 1, nullptr));
    ASSERT_TRUE(PushPattern(queue, kRing / 2, 1));
    ASSERT_TRUE(PushPattern(queue, kRing / 4, 2));
    EXPECT_FALSE(PushPattern(queue, kRing / 2, 3));  // more than is free: lost, not overwritten
    std::vector<uint8_t> buffer;
    ExpectPop(queue, buffer, kRing / 2, 1);
    ExpectPop(queue, buffer, kRing / 4, 2);
}

TEST(FrameQueue, LimitBelowTheRingRefusesEveryPush) {
    CPtrQueueEx queue(kRing - 1);
    EXPECT_FALSE(PushPattern(queue, 10, 1));
    EXPECT_EQ(queue.Capacity(), 0);
}

TEST(FrameQueue, PopBufferGrowsInSteps) {
    CPtrQueueEx queue;
    struct Row {
        size_t bufferBefore;
        int length;
        size_t bufferAfter;
    };
    // An item as large as the buffer grows it too.
    const Row rows[] = {
        {0, 10, 0x40000},
        {0x40000, 0x40000 - 1, 0x40000},
        {0x40000, 0x40000, 0x80000},
        {0x40000, 0x40000 + 1, 0x80000},
        {0x80000, 100, 0x80000},
    };
    int seed = 0;
    for (const Row& row : rows) {
        std::vector<uint8_t> buffer(row.bufferBefore);
        ASSERT_TRUE(PushPattern(queue, row.length, ++seed));
        ExpectPop(queue, buffer, row.length, seed);
        EXPECT_EQ(buffer.size(), row.bufferAfter) << "item of " << row.length;
    }
}

TEST(FrameQueue, ClearFreesTheWholeRingAndKeepsIt) {
    CPtrQueueEx queue;
    ASSERT_TRUE(PushPattern(queue, kRing / 2, 1));
    ASSERT_TRUE(PushPattern(queue, kRing / 3, 2));
    queue.Clear();
    EXPECT_EQ(queue.UsedBytes(), 0);
    EXPECT_EQ(queue.ItemCount(), 0);
    queue.Clear();
    EXPECT_EQ(queue.UsedBytes(), 0);
    EXPECT_EQ(queue.Capacity(), kRing);
    EXPECT_TRUE(PushPattern(queue, kRing - 1, 3));
    std::vector<uint8_t> buffer;
    ExpectPop(queue, buffer, kRing - 1, 3);
    int type, length;
    EXPECT_FALSE(queue.Pop(type, length, buffer, 10));
}

// A stamp goes out with its own frame, also once the ring has wrapped; a
// frame pushed without one comes out with none, not its predecessor's.
TEST(FrameQueue, StampsComeOutWithTheirOwnFrames) {
    CPtrQueueEx queue;
    std::vector<uint8_t> buffer;
    const int length = kRing / 3;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const engine::PictureStamp stamp{640 + round, 480, 3, 25};
        const auto bytes = Pattern(length, round);
        ASSERT_TRUE(queue.Push(length, round, bytes.data(), &stamp));
        ASSERT_TRUE(PushPattern(queue, length, 100 + round));
        engine::PictureStamp out{1, 1, 1, 1};
        int type = -1, got = -1;
        ASSERT_TRUE(queue.Pop(type, got, buffer, 0, &out));
        EXPECT_EQ(type, round);
        EXPECT_EQ(out.width, 640 + round);
        EXPECT_EQ(out.height, 480);
        EXPECT_EQ(out.resolutionCode, 3);
        EXPECT_EQ(out.frameRate, 25);
        ASSERT_TRUE(queue.Pop(type, got, buffer, 0, &out));
        EXPECT_EQ(type, 100 + round);
        EXPECT_EQ(out.width, 0);
        EXPECT_EQ(out.height, 0);
    }
}

TEST(FrameQueue, WakeEndsAWaitingPop) {
    CPtrQueueEx queue;
    bool popped = true;
    std::thread reader([&] {
        std::vector<uint8_t> buffer;
        int type, length;
        popped = queue.Pop(type, length, buffer, platform::kInfinite);
    });
    // The reader may or may not be waiting yet; either way it must return.
    queue.Wake();
    reader.join();
    EXPECT_FALSE(popped);
}

TEST(FrameQueue, FramesCrossThreadsIntactAndInOrder) {
    // Sizes that wrap the ring many times at shifting places.
    CPtrQueueEx queue;
    constexpr int kFrames = 3000;
    auto lengthOf = [](int i) { return 12 + (i * 7919) % 200000; };
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            const auto bytes = Pattern(lengthOf(i), i);
            while (!queue.Push(lengthOf(i), i, bytes.data())) std::this_thread::yield();
        }
    });
    std::vector<uint8_t> buffer;
    int failures = 0;
    for (int i = 0; i < kFrames && failures < 5; ++i) {
        int type = -1, length = -1;
        while (!queue.Pop(type, length, buffer)) {
        }
        if (type != i || length != lengthOf(i)) {
            ++failures;
            ADD_FAILURE() << "frame " << i << " came as " << type << " of " << length;
            continue;
        }
        const auto expected = Pattern(length, i);
        if (!std::equal(expected.begin(), expected.end(), buffer.begin())) {
            ++failures;
            ADD_FAILURE() << "frame " << i << " corrupted";
        }
    }
    writer.join();
    EXPECT_EQ(queue.UsedBytes(), 0);
}

}  // namespace
