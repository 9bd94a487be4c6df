// The service of the media sources: it carries out the commands queued to a
// source and delivers its frames. For now only the removal of a subscriber
// that went away is acted on; the event channel's commands come with the
// wall API.
#pragma once

#include "MediaSource/MediaSourceBin.h"
#include "Service/Service.h"

class CMessageSourceService : public CService {
public:
    explicit CMessageSourceService(CMediaSourceBin& sources) : sources(sources) {}

    void OnRecv(uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record) override;
    void OnCommand(uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record) override;
    bool Open() override { return true; }

private:
    CMediaSourceBin& sources;
};
