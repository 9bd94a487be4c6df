// The service every media source belongs to: it carries out the commands
// queued to a source (subscribe, unsubscribe, live check, sink attachment,
// loss reports) and delivers the messages queued in a source to its sinks
// and to its subscribed clients, one record per wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "server/MediaSource/CommandRecord.h"
#include "server/MediaSource/EventMessage.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/Service.h"
#include "platform/window/Monitors.h"

namespace wall {

struct SystemConfig;
class CDataSourceManager;
class CClientBin;
class CPtrBufferOpt;

// Reads the monitor list on a thread of its own whenever asked and hands it
// on: the X display may accept and never answer, and the live check must
// not wait for it, nor the server's stop. A read that gets no answer within
// the time-out counts as no monitors. Each read is handed on with the time
// of the request it serves (the live check's own). The thread comes with the
// first request and is joined by Stop() or the destructor.
class CMonitorRefresher {
public:
    using ApplyFn = std::function<void(const platform::CMonitors&, const EventClock&)>;

    explicit CMonitorRefresher(ApplyFn apply, std::chrono::milliseconds timeout = platform::kMonitorQueryTimeout);
    ~CMonitorRefresher();
    CMonitorRefresher(const CMonitorRefresher&) = delete;
    CMonitorRefresher& operator=(const CMonitorRefresher&) = delete;

    // Returns at once; requests made while a read runs are served by one
    // more read after it, with the latest request's time.
    void Request(const EventClock& asked);
    // Gives up the read in progress, joins the thread; later requests read nothing.
    void Stop();

private:
    void Run();

    const ApplyFn apply;
    const std::chrono::milliseconds timeout;
    platform::CMonitorQuery query;
    std::mutex refreshLock;  // guards pending, pendingClock, stopping and the thread's start
    std::condition_variable wake;
    bool pending = false;
    EventClock pendingClock{};
    bool stopping = false;
    std::thread thread;
};

// The subscribers of one source, grouped by the I/O worker serving each
// (see MessageSourceService.cpp).
class CSubscriberFanOut;

class CMessageSourceService : public CService {
public:
    CMessageSourceService(const SystemConfig* config, CDataSourceManager* dataSources, CClientBin* clients,
                          CMediaSourceBin& sources);
    // Without clients or data: commands are carried out, nothing is answered.
    explicit CMessageSourceService(CMediaSourceBin& sources) : CMessageSourceService(nullptr, nullptr, nullptr, sources) {}
    ~CMessageSourceService() override;

    void OnDisconnect(uint32_t objectId, IoRecord* record) override { TearDownSource(objectId); }
    void OnRecv(uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record) override { DeliverMessage(objectId); }
    void OnCommand(uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record) override {
        RunCommand(objectId);
    }
    bool OnSend(uint32_t objectId, IoRecord* record) override { return true; }
    bool Open() override { return false; }  // no handle of its own
    // Stops the monitor reads, so that a display that never answers does
    // not hold the server's stop, and lets go of the subscribers held for
    // delivery, so that the clients can go.
    void Close() override;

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
    // On the refresher's thread: the screens matched to the monitors, then
    // the screen status event, stamped with the live check's time.
    void PublishScreens(const platform::CMonitors& monitors, const EventClock& clock);

    // The fan-out of a source's subscribers, made when `create`; null
    // without clients or once closed.
    std::shared_ptr<CSubscriberFanOut> FanOutOf(uint32_t sourceId, bool create);
    void DropFanOut(uint32_t sourceId);

    CDataSourceManager* dataSources;
    CClientBin* clients;
    CMediaSourceBin& sources;
    std::mutex fanOutLock;  // guards fanOuts and fanOutsClosed
    std::map<uint32_t, std::shared_ptr<CSubscriberFanOut>> fanOuts;
    bool fanOutsClosed = false;
    // Last: it goes first, before what its thread uses.
    std::unique_ptr<CMonitorRefresher> monitorRefresher;
};

}  // namespace wall
