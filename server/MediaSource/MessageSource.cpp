// The "//Message" source (see MessageSource.h).
#include "MediaSource/MessageSource.h"

#include "MediaSource/MediaSourceBin.h"

CMessageSource::CMessageSource(platform::iocp::CompletionObject* io, uint32_t serviceId)
    : CBaseMediaSource(io, serviceId, kMessageSourceName) {}
