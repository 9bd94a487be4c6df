#include "pipeline/player/FrameQueue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace pipeline::player {

bool FrameQueue::Push(int type, const void* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(queueLock);
    if (ring.empty()) {
        ring.resize(kRingBytes);
        items.resize(kMaxItems);
    }
    if (length == 0 || length > kRingBytes - usedBytes || itemCount == kMaxItems) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Items may wrap: the part past the ring's end continues at offset 0.
    const uint32_t start = writePos;
    const uint32_t first = std::min(length, kRingBytes - start);
    std::memcpy(ring.data() + start, bytes, first);
    if (first < length) std::memcpy(ring.data(), bytes + first, length - first);
    writePos = (start + length) % kRingBytes;
    usedBytes += length;
    items[(firstItem + itemCount) % kMaxItems] = Item{type, start, length};
    ++itemCount;
    dataArrived.notify_one();
    return true;
}

bool FrameQueue::Pop(int& type, std::vector<uint8_t>& buffer, uint32_t& length, int waitMs) {
    std::unique_lock<std::mutex> guard(queueLock);
    if (itemCount == 0) {
        dataArrived.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return itemCount > 0 || woken; });
        woken = false;
        if (itemCount == 0) return false;
    }
    const Item item = items[firstItem];
    if (item.length >= buffer.size()) buffer.resize((item.length / kBufferStep + 1) * kBufferStep);
    const uint32_t first = std::min(item.length, kRingBytes - item.start);
    std::memcpy(buffer.data(), ring.data() + item.start, first);
    if (first < item.length) std::memcpy(buffer.data() + first, ring.data(), item.length - first);
    type = item.type;
    length = item.length;
    firstItem = (firstItem + 1) % kMaxItems;
    --itemCount;
    usedBytes -= item.length;
    readPos = itemCount ? items[firstItem].start : writePos;
    return true;
}

void FrameQueue::Clear() {
    std::lock_guard<std::mutex> guard(queueLock);
    firstItem = itemCount = 0;
    readPos = writePos = usedBytes = 0;
}

void FrameQueue::Wake() {
    std::lock_guard<std::mutex> guard(queueLock);
    woken = true;
    dataArrived.notify_all();
}

}  // namespace pipeline::player
