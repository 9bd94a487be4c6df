// The kinds of media source the registry can make by name: one row each.
// The registry looks a name up here, so it need not know any kind itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "server/MediaSource/BaseMediaSource.h"
#include "platform/iocp/Iocp.h"

namespace wall {

inline constexpr const char* kMessageSourceName = "//Message";

struct MediaSourceKind {
    const char* name;
    std::unique_ptr<CBaseMediaSource> (*make)(platform::iocp::CompletionObject* io, uint32_t serviceId);
};

// The row whose name is `name` exactly, or null.
const MediaSourceKind* FindMediaSourceKind(std::string_view name);

}  // namespace wall
