// The media sources' service (see MessageSourceService.h).
#include "Service/MessageSourceService.h"

#include <cstring>

void CMessageSourceService::OnRecv(uint32_t objectId, uintptr_t, uint32_t, IoRecord*) {
    CBaseMediaSource* source = sources.AcquireSource(objectId);
    if (!source) return;
    while (source->PopFrame()) {
    }
    source->RearmFrames();
    sources.ReleaseSource(objectId);
}

void CMessageSourceService::OnCommand(uint32_t objectId, uintptr_t, uintptr_t, uintptr_t, IoRecord*) {
    CBaseMediaSource* source = sources.AcquireSource(objectId);
    if (!source) return;
    while (auto item = source->PopCommand()) {
        if (item->Length() < sizeof(CommandRecordHead)) continue;
        CommandRecordHead head;
        std::memcpy(&head, item->Data(), sizeof head);
        if (head.code == kCmdSubscriberGone) source->RemoveClient(head.objectId);
    }
    source->RearmCommands();
    sources.ReleaseSource(objectId);
}
