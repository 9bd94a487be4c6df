// The table of media source kinds; the wall server has the event channel.
#include "server/MediaSource/MediaSourceKinds.h"

#include "server/MediaSource/MessageSource.h"

namespace wall {

namespace {

template <class Source>
std::unique_ptr<CBaseMediaSource> Make(platform::iocp::CompletionObject* io, uint32_t serviceId) {
    return std::make_unique<Source>(io, serviceId);
}

constexpr MediaSourceKind kKinds[] = {
    {kMessageSourceName, &Make<CMessageSource>},
};

}  // namespace

const MediaSourceKind* FindMediaSourceKind(std::string_view name) {
    for (const MediaSourceKind& kind : kKinds) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

}  // namespace wall
