// The per-client list of posted message items: each item is a copy of the
// bytes handed to the client, taken later by the service's OnMsg.
#pragma once

#include <cstdint>
#include <memory>

#include "server/Utility/PtrQueue.h"
#include "platform/sync/Event.h"
#include "platform/sync/ScopeLock.h"

namespace wall {

struct PtrMsgItem {
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> data;  // length bytes and a NUL
};

class CPtrMsgBin {
public:
    static constexpr int kLimit = 64;

    CPtrMsgBin() : event(true, false) {}
    ~CPtrMsgBin() { Clear(); }

    std::unique_ptr<PtrMsgItem> NewItem(uint32_t length, uint32_t type, uint32_t value, const void* bytes);
    // Takes ownership: false (and the item destroyed) when refused.
    bool Push(std::unique_ptr<PtrMsgItem> item);
    std::unique_ptr<PtrMsgItem> Pop();
    void Clear();
    int Count() const;
    platform::Event& Signal() { return event; }

private:
    mutable platform::CriticalSection listLock;
    platform::Event event;
    LazyQueue<std::unique_ptr<PtrMsgItem>> items;
};

}  // namespace wall
