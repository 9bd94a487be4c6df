// The frame queue's ring. One pushing and one popping thread; every change
// happens under queueLock, the pop waits on dataEvent rather than polling.
#include "pipeline/player/FrameQueue.h"

#include <cstring>
#include <new>

namespace pipeline {

// Moves frames between two threads as byte ranges in a ring, with a circular list of records
// telling where each frame lies. Push copies the bytes in as one or two pieces, appends a record
// and sets dataEvent; Pop waits on that event, copies the oldest record's bytes out and moves
// readPos to the next record. Positions, counts and usedBytes must change together under
// queueLock, which the methods ending in Locked expect their caller to hold. The ring is allocated
// by the first push, not here.
CPtrQueueEx::CPtrQueueEx(int limit, int ringBytes) : limit(limit), ringBytes(ringBytes) {}

CPtrQueueEx::~CPtrQueueEx() {
    platform::CScopeLockEx guard(queueLock);
    dataEvent.Set();
    itemCount = 0;
    usedBytes = capacity = readPos = writePos = 0;
}

// On failure capacity stays 0, so the next push tries again.
bool CPtrQueueEx::InitialiseLocked() {
    if (limit < ringBytes || ringBytes <= 0) return false;
    usedBytes = readPos = writePos = 0;
    itemHead = itemCount = 0;
    try {
        ring.assign(static_cast<size_t>(ringBytes), 0);
    } catch (const std::bad_alloc&) {
        ring.clear();
        capacity = 0;
        return false;
    }
    capacity = ringBytes;
    return true;
}

void CPtrQueueEx::AppendItemLocked(const Item& item) {
    if (itemCount == items.size()) {
        // Unroll the circle into a larger list, oldest first.
        std::vector<Item> grown;
        grown.reserve(items.empty() ? 16 : items.size() * 2);
        for (size_t i = 0; i < itemCount; ++i) grown.push_back(items[(itemHead + i) % items.size()]);
        // The spare slots must be real elements, because items.size() is the modulus of the
        // circular index.
        grown.resize(grown.capacity());
        items.swap(grown);
        itemHead = 0;
    }
    items[(itemHead + itemCount) % items.size()] = item;
    ++itemCount;
}

bool CPtrQueueEx::Push(int length, int type, const void* data, const engine::PictureStamp* stamp) {
    if (length < 0 || (length > 0 && data == nullptr)) return false;
    platform::CScopeLockEx guard(queueLock);
    if (capacity == 0 || ring.empty()) {
        if (!InitialiseLocked()) return false;
    }
    // This compares totals only; the branches below still check that the free bytes can be reached
    // from writePos.
    if (capacity - usedBytes < length) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    Item item{type, writePos, length, 0, stamp ? *stamp : engine::PictureStamp{}};
    if (writePos < readPos) {
        // With readPos 100 and writePos 60, 39 bytes fit and 40 are refused, so this branch never
        // brings writePos up to readPos.
        if (writePos + length >= readPos) return false;
        if (length) std::memcpy(ring.data() + writePos, bytes, static_cast<size_t>(length));
        writePos += length;
    } else {
        // A split may leave the write position exactly on the oldest item;
        // the ring is then full, and writing on would overwrite that item.
        if (itemCount > 0 && writePos == readPos) return false;
        if (writePos + length < capacity) {
            if (length) std::memcpy(ring.data() + writePos, bytes, static_cast<size_t>(length));
            writePos += length;
        } else {
            // With capacity 1000, writePos 900 and readPos 300, a length of 200 splits into 99
            // bytes at the end and 101 at the start; 399 is the longest that fits. The rest is at
            // least 1 here.
            if (writePos + length > readPos + capacity - 1) return false;
            const int first = capacity - writePos - 1;  // the ring's last byte stays unused
            const int rest = length - first;
            if (first) std::memcpy(ring.data() + writePos, bytes, static_cast<size_t>(first));
            std::memcpy(ring.data(), bytes + first, static_cast<size_t>(rest));
            item.firstLength = first;
            item.secondLength = rest;
            writePos = rest;
        }
    }
    usedBytes += length;
    AppendItemLocked(item);
    dataEvent.Set();
    return true;
}

bool CPtrQueueEx::Pop(int& type, int& length, std::vector<uint8_t>& buffer, uint32_t timeoutMs,
                      engine::PictureStamp* stamp) {
    // The wait runs without queueLock, or Push could not get in to set the event.
    if (ItemCount() == 0 && !dataEvent.Wait(timeoutMs)) return false;
    platform::CScopeLockEx guard(queueLock);
    // Cleared even when more items remain: the next Pop finds those through ItemCount and does not
    // wait.
    dataEvent.Reset();
    // Wake sets the event without adding an item.
    if (itemCount == 0) return false;
    const Item item = items[itemHead];
    const size_t total = static_cast<size_t>(item.firstLength) + static_cast<size_t>(item.secondLength);
    // An item of exactly 256 KiB also grows the buffer, to 512 KiB, so the buffer ends up larger
    // than the item.
    if (total >= buffer.size()) {
        const size_t step = kPopBufferStep;
        std::vector<uint8_t>().swap(buffer);
        buffer.resize((total / step + 1) * step);
        length = 0;
    }
    if (item.firstLength) std::memcpy(buffer.data(), ring.data() + item.startOffset, static_cast<size_t>(item.firstLength));
    if (item.secondLength)
        std::memcpy(buffer.data() + item.firstLength, ring.data(), static_cast<size_t>(item.secondLength));
    length = static_cast<int>(total);
    type = item.type;
    if (stamp) *stamp = item.stamp;
    usedBytes -= static_cast<int>(total);
    itemHead = (itemHead + 1) % items.size();
    --itemCount;
    // Once empty, readPos equals writePos with itemCount 0, which Push tells apart from a full
    // ring by the count.
    readPos = itemCount ? items[itemHead].startOffset : writePos;
    return true;
}

void CPtrQueueEx::Clear() {
    platform::CScopeLockEx guard(queueLock);
    readPos = writePos = usedBytes = 0;
    itemHead = itemCount = 0;
}

void CPtrQueueEx::Wake() {
    platform::CScopeLockEx guard(queueLock);
    dataEvent.Set();
}

int CPtrQueueEx::UsedBytes() const {
    platform::CScopeLockEx guard(queueLock);
    return usedBytes;
}

int CPtrQueueEx::Capacity() const {
    platform::CScopeLockEx guard(queueLock);
    return capacity;
}

int CPtrQueueEx::ItemCount() const {
    platform::CScopeLockEx guard(queueLock);
    return static_cast<int>(itemCount);
}

}  // namespace pipeline
