// The control-data callback through which a camera's control link hands its
// packets to the adapter's owner. It sits below both the adapters and the
// vendor protocol links, so that the links need no adapter header.
#pragma once

#include <cstdint>

namespace engine {

// (user, received control packet from its command word, length in bytes).
// A dropped control link is reported once as the 4-byte code 0xA0010001.
using ControlDataCallBack = void (*)(void* user, const void* packet, int length);
constexpr uint32_t kControlLinkDropped = 0xA0010001u;

}  // namespace engine
