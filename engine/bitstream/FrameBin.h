// The bounded queue of finished frames between an adapter's receive thread
// and the caller of XGetNextFrame2. Items given back with FreeItem are kept
// for reuse, so a running stream allocates nothing per frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync/Event.h"
#include "platform/sync/ScopeLock.h"

namespace engine {

// Largest frame buffer an item may have: frames beyond it are errors.
constexpr int kMaxFrameBinItemBytes = 64 << 20;

struct FrameBinItem {
    int type = 0;       // FrameHeader type or the producer's own marker
    int length = 0;     // bytes of frame data
    int capacity = 0;   // bytes the data buffer holds
    uint8_t* data = nullptr;
    int reserved = 0;

    // The bin's own links (queued or kept for reuse).
    FrameBinItem* prev = nullptr;
    FrameBinItem* next = nullptr;
};

class CPtrFrameBinEx {
public:
    static constexpr int kLimit = 64;

    CPtrFrameBinEx();
    virtual ~CPtrFrameBinEx();
    CPtrFrameBinEx(const CPtrFrameBinEx&) = delete;
    CPtrFrameBinEx& operator=(const CPtrFrameBinEx&) = delete;

    // An item whose buffer holds at least `capacity` bytes (length and type
    // 0); null when capacity is out of 0..kMaxFrameBinItemBytes or memory
    // runs out.
    FrameBinItem* NewItem(int capacity);
    // Appends at the tail and signals. Refused (false, item not taken) when
    // more than kLimit items are queued already, or for a null item.
    bool Push(FrameBinItem* item);
    // The oldest item, waiting up to waitMilliseconds while the bin is empty;
    // null when nothing came.
    FrameBinItem* Pop(uint32_t waitMilliseconds);
    // Wakes a Pop that waits (it returns null when nothing is queued); a Pop
    // that comes later returns at once, so a wake is never lost.
    void Wake();
    // Gives an item back (kept for reuse, a few at most).
    void FreeItem(FrameBinItem* item);
    // Frees every queued item.
    void Clear();
    int Count() const;

    // An item the owner hands out and has not given back yet; freed with the bin.
    FrameBinItem* heldItem = nullptr;

private:
    static void Destroy(FrameBinItem* item);

    mutable platform::CriticalSection binLock;  // guards the queue and the spare list
    platform::Event itemAdded{true, false};
    FrameBinItem* head = nullptr;
    FrameBinItem* tail = nullptr;
    int count = 0;
    FrameBinItem* spares = nullptr;  // given-back items for reuse
    int spareCount = 0;
};

}  // namespace engine
