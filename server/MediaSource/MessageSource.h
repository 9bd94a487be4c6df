// The "//Message" source: the event channel of management clients. For now
// it keeps its subscribers only; its events come with the wall API.
#pragma once

#include "MediaSource/BaseMediaSource.h"

class CMessageSource : public CBaseMediaSource {
public:
    CMessageSource(platform::iocp::CompletionObject* io, uint32_t serviceId);
};
