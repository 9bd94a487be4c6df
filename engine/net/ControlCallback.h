// The control-data callback through which a camera's control link hands its
// packets to the adapter's owner. It sits below both the adapters and the
// vendor protocol links, so that the links need no adapter header.
#pragma once

#include <cstdint>
#include <mutex>

namespace engine {

// (user, received control packet from its command word, length in bytes).
// A dropped control link is reported once as the 4-byte code 0xA0010001.
using ControlDataCallBack = void (*)(void* user, const void* packet, int length);
constexpr uint32_t kControlLinkDropped = 0xA0010001u;

// A link's callback and its user value: set by the owner on its thread,
// called from the link's receive thread. The pair is taken under the lock
// and called outside it, so a callback may set a new one without waiting.
class ControlCallbackSlot {
public:
    void Set(void* user, ControlDataCallBack callback);
    // Calls the callback, when one is set, with its user value.
    void Notify(const void* data, int length);

private:
    std::mutex lock;  // guards callback and user
    ControlDataCallBack callback = nullptr;
    void* user = nullptr;
};

}  // namespace engine
