// The per-client message list (see PtrMsg.h).
#include "server/Utility/PtrMsg.h"

#include <cstring>

#include "platform/system/Debug.h"

namespace wall {

// Only builds the item; it joins the list when the caller hands it to Push. A null `bytes` with a
// length gives zeroed data of that length.
std::unique_ptr<PtrMsgItem> CPtrMsgBin::NewItem(uint32_t length, uint32_t type, uint32_t value, const void* bytes) {
    platform::CScopeLockEx guard(listLock);
    auto item = std::make_unique<PtrMsgItem>();
    item->type = type;
    item->value = value;
    item->length = length;
    // Widened before adding 1, so the largest length does not wrap to an allocation of zero bytes.
    item->data.reset(new uint8_t[static_cast<size_t>(length) + 1]);
    if (length && bytes) std::memcpy(item->data.get(), bytes, length);
    else if (length) std::memset(item->data.get(), 0, length);
    item->data[length] = 0;
    return item;
}

bool CPtrMsgBin::Push(std::unique_ptr<PtrMsgItem> item) {
    if (!item) return false;
    platform::CScopeLockEx guard(listLock);
    // Tested before adding: a list of 64 still takes one more, a list of 65 refuses.
    if (static_cast<int>(items.size()) <= kLimit) {
        items.push_back(std::move(item));
        return true;
    }
    platform::DebugOutput("#%s-%d\n", __FILE__, __LINE__);
    return false;
}

// Hands over the oldest item and its ownership; null means the list is empty.
std::unique_ptr<PtrMsgItem> CPtrMsgBin::Pop() {
    platform::CScopeLockEx guard(listLock);
    if (items.empty()) return nullptr;
    auto item = std::move(items.front());
    items.pop_front();
    return item;
}

void CPtrMsgBin::Clear() {
    platform::CScopeLockEx guard(listLock);
    items.clear();
}

int CPtrMsgBin::Count() const {
    platform::CScopeLockEx guard(listLock);
    return static_cast<int>(items.size());
}

}  // namespace wall
