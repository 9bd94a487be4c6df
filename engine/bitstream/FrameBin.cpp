// The adapters' frame queue (see FrameBin.h).
#include "engine/bitstream/FrameBin.h"

#include <new>

namespace engine {

namespace {
// Enough spares to cover a burst of fetches without holding much memory.
constexpr int kMaxSpares = 8;
}  // namespace

CPtrFrameBinEx::CPtrFrameBinEx() = default;

// The held item is destroyed on its own because Clear and the spare loop reach only linked items.
// It must therefore not also be queued or spare when the bin goes away, or it would be deleted
// twice.
CPtrFrameBinEx::~CPtrFrameBinEx() {
    Destroy(heldItem);
    heldItem = nullptr;
    Clear();
    while (spares) {
        FrameBinItem* item = spares;
        spares = item->next;
        Destroy(item);
    }
}

void CPtrFrameBinEx::Destroy(FrameBinItem* item) {
    if (!item) return;
    delete[] item->data;
    delete item;
}

// First fit over the spares: the first one whose buffer is large enough is unlinked and keeps its
// old capacity and bytes, with only the counters reset. The lock is released before a new item is
// allocated.
FrameBinItem* CPtrFrameBinEx::NewItem(int capacity) {
    if (capacity < 0 || capacity > kMaxFrameBinItemBytes) return nullptr;
    {
        platform::CScopeLockEx guard(binLock);
        for (FrameBinItem* item = spares; item; item = item->next) {
            if (item->capacity < capacity) continue;
            if (item->prev) item->prev->next = item->next; else spares = item->next;
            if (item->next) item->next->prev = item->prev;
            --spareCount;
            item->prev = item->next = nullptr;
            item->type = item->length = item->reserved = 0;
            return item;
        }
    }
    auto* item = new (std::nothrow) FrameBinItem;
    if (!item) return nullptr;
    // A request for 0 bytes still allocates one, so data is non-null in every item handed out,
    // while capacity stays 0.
    item->data = new (std::nothrow) uint8_t[capacity > 0 ? capacity : 1];
    if (!item->data) {
        delete item;
        return nullptr;
    }
    item->capacity = capacity;
    return item;
}

bool CPtrFrameBinEx::Push(FrameBinItem* item) {
    if (!item) return false;
    platform::CScopeLockEx guard(binLock);
    // Tested before linking: with 64 queued the item is still taken, making 65, and the next is
    // refused. A refused item stays with the caller.
    if (count > kLimit) return false;
    item->next = nullptr;
    item->prev = tail;
    if (tail) tail->next = item; else head = item;
    tail = item;
    ++count;
    itemAdded.Set();
    return true;
}

FrameBinItem* CPtrFrameBinEx::Pop(uint32_t waitMilliseconds) {
    if (Count() == 0 && !itemAdded.Wait(waitMilliseconds)) return nullptr;
    platform::CScopeLockEx guard(binLock);
    // Reset under the lock, so a Push cannot signal between the reset and the reading of head.
    // Items left behind need no signal, since the next Pop sees a nonzero Count and skips the
    // wait.
    itemAdded.Reset();
    FrameBinItem* item = head;
    if (!item) return nullptr;
    head = item->next;
    if (head) head->prev = nullptr; else tail = nullptr;
    --count;
    item->prev = item->next = nullptr;
    return item;
}

void CPtrFrameBinEx::FreeItem(FrameBinItem* item) {
    if (!item) return;
    platform::CScopeLockEx guard(binLock);
    if (spareCount >= kMaxSpares) {
        Destroy(item);
        return;
    }
    // Spares are stacked at the front, so NewItem tries the most recently returned buffer first.
    item->prev = nullptr;
    item->next = spares;
    if (spares) spares->prev = item;
    spares = item;
    ++spareCount;
}

void CPtrFrameBinEx::Wake() { itemAdded.Set(); }

void CPtrFrameBinEx::Clear() {
    platform::CScopeLockEx guard(binLock);
    while (head) {
        FrameBinItem* item = head;
        head = item->next;
        Destroy(item);
    }
    tail = nullptr;
    count = 0;
    itemAdded.Reset();
}

int CPtrFrameBinEx::Count() const {
    platform::CScopeLockEx guard(binLock);
    return count;
}

}  // namespace engine
