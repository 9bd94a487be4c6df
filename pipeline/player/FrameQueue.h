// The player's frame queue: the receive thread copies each frame into one
// fixed byte ring, the decode thread copies the oldest out into a buffer it
// owns; what the source stamped beside a frame (its picture's size) rides in
// the frame's item record. Nothing is allocated per frame once the ring and
// the pop buffer exist.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/bitstream/FrameHelpers.h"
#include "platform/sync/Event.h"
#include "platform/sync/ScopeLock.h"

namespace pipeline {

class CPtrQueueEx {
public:
    static constexpr int kRingBytes = 0x300000;      // 3 MiB
    static constexpr int kPopBufferStep = 0x40000;   // pop buffers grow in 256 KiB steps
    static constexpr uint32_t kPopWaitMs = 300;

    // `limit` is the capacity the ring must be allowed: a smaller one refuses
    // every push. The utility's export queue passes a larger ring.
    explicit CPtrQueueEx(int limit = kRingBytes, int ringBytes = kRingBytes);
    virtual ~CPtrQueueEx();
    CPtrQueueEx(const CPtrQueueEx&) = delete;
    CPtrQueueEx& operator=(const CPtrQueueEx&) = delete;

    // Copies `length` bytes in, with the stamp that came beside them if any;
    // false when they do not fit (the frame is lost).
    bool Push(int length, int type, const void* data, const engine::PictureStamp* stamp = nullptr);

    // Copies the oldest item into `buffer`, growing it to the next 256 KiB step
    // above the item when it is not larger already, and its stamp into
    // `stamp` (0 x 0 when it came without); false when nothing came within
    // `timeoutMs`.
    bool Pop(int& type, int& length, std::vector<uint8_t>& buffer, uint32_t timeoutMs = kPopWaitMs,
             engine::PictureStamp* stamp = nullptr);

    // Empties the queue; the ring stays.
    void Clear();

    // Wakes a waiting pop at once (the player does this when it stops).
    void Wake();

    int UsedBytes() const;
    int Capacity() const;
    int ItemCount() const;

private:
    struct Item {
        int type;
        int startOffset;
        int firstLength;
        int secondLength;
        engine::PictureStamp stamp;
    };

    bool InitialiseLocked();
    void AppendItemLocked(const Item& item);

    mutable platform::CriticalSection queueLock;  // guards every field below
    platform::Event dataEvent{true, false};
    int usedBytes = 0;
    int capacity = 0;
    std::vector<uint8_t> ring;
    int readPos = 0;
    int writePos = 0;
    // Item records as a circular list that only grows, so a push allocates
    // nothing once the list has seen its deepest queue.
    std::vector<Item> items;
    size_t itemHead = 0;
    size_t itemCount = 0;
    const int limit;
    const int ringBytes;
};

}  // namespace pipeline
