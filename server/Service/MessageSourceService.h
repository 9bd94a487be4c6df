// The service every media source belongs to: it carries out the commands
// queued to a source (subscribe, unsubscribe, live check, sink attachment,
// loss reports) and delivers the messages queued in a source to its sinks
// and to its subscribed clients, one record per wake-up.
#pragma once

#include <cstdint>

#include "server/MediaSource/CommandRecord.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/Service.h"

namespace wall {

struct SystemConfig;
class CDataSourceManager;
class CClientBin;
class CPtrBufferOpt;

class CMessageSourceService : public CService {
public:
    CMessageSourceService(const SystemConfig* config, CDataSourceManager* dataSources, CClientBin* clients,
                          CMediaSourceBin& sources);
    // Without clients or data: commands are carried out, nothing is answered.
    explicit CMessageSourceService(CMediaSourceBin& sources) : CMessageSourceService(nullptr, nullptr, nullptr, sources) {}

    void OnDisconnect(uint32_t objectId, IoRecord* record) override { TearDownSource(objectId); }
    void OnRecv(uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record) override { DeliverMessage(objectId); }
    void OnCommand(uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record) override {
        RunCommand(objectId);
    }
    bool OnSend(uint32_t objectId, IoRecord* record) override { return true; }
    bool Open() override { return false; }  // no handle of its own

    void RunCommand(uint32_t sourceId);
    void DeliverMessage(uint32_t sourceId);
    void TearDownSource(uint32_t sourceId);

private:
    void LiveCheckTick();
    void AddSubscriber(CBaseMediaSource& source, const CommandRecord& record);
    void RemoveSubscriber(CBaseMediaSource& source, const CommandRecord& record);
    void AttachSink(CBaseMediaSource& source, const CommandRecord& record);
    void DetachSink(CBaseMediaSource& source, const CommandRecord& record);
    void ReportSourceNetworkLoss(CBaseMediaSource& source, const CommandRecord& record);
    void CloseWhenIdle(CBaseMediaSource& source);
    // Queues a command to a client's own queue; the client is closed when
    // the queue refuses it.
    void AnswerClient(uint32_t clientId, const CommandRecord& answer);
    void AnswerSource(uint32_t sourceId, const CommandRecord& answer);

    const SystemConfig* config;
    CDataSourceManager* dataSources;
    CClientBin* clients;
    CMediaSourceBin& sources;
};

}  // namespace wall
