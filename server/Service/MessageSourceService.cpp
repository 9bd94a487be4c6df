// The media sources' service (see MessageSourceService.h).
#include "server/Service/MessageSourceService.h"

#include <pugixml.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "server/MediaSource/EventMessage.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Utility/FileDbgLog.h"
#include "base/Text.h"

namespace wall {

namespace {

// The hexadecimal value of a `Destination`: the text after its first "0x"
// (or "0X") when there is one, any character that is no hex digit counting
// as the digit 0.
uint32_t DestinationValue(const char* text) {
    if (!text) return 0;
    const char* x = std::strstr(text, "0x");
    const char* X = std::strstr(text, "0X");
    if (x || X) text = (x && (!X || x < X) ? x : X) + 2;
    uint32_t value = 0;
    for (; *text; ++text) {
        const int digit = base::HexDigitValue(*text);
        value = value * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    return value;
}

}  // namespace

// ---- monitor reads -------------------------------------------------------------

CMonitorRefresher::CMonitorRefresher(ApplyFn apply, std::chrono::milliseconds timeout)
    : apply(std::move(apply)), timeout(timeout) {}

CMonitorRefresher::~CMonitorRefresher() { Stop(); }

void CMonitorRefresher::Request() {
    std::lock_guard<std::mutex> guard(refreshLock);
    if (stopping) return;
    pending = true;
    if (!thread.joinable()) {
        try {
            thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            pending = false;
            WALL_TRACE("no thread for the monitor reads");
            return;
        }
    }
    wake.notify_one();
}

void CMonitorRefresher::Stop() {
    {
        std::lock_guard<std::mutex> guard(refreshLock);
        stopping = true;
        pending = false;
    }
    wake.notify_all();
    query.Cancel();
    if (thread.joinable()) thread.join();
}

void CMonitorRefresher::Run() {
    std::unique_lock<std::mutex> guard(refreshLock);
    for (;;) {
        wake.wait(guard, [this] { return stopping || pending; });
        if (stopping) return;
        pending = false;
        guard.unlock();
        std::optional<std::vector<platform::MonitorInfo>> found = query.Read(timeout);
        guard.lock();
        if (stopping) return;
        guard.unlock();
        if (!found) {
            WALL_TRACE("the X display did not answer within %lld ms: no monitors",
                       static_cast<long long>(timeout.count()));
        }
        apply(platform::CMonitors(found ? std::move(*found) : std::vector<platform::MonitorInfo>{}));
        guard.lock();
    }
}

// ---- the service ---------------------------------------------------------------

CMessageSourceService::CMessageSourceService(const SystemConfig* config, CDataSourceManager* dataSources,
                                             CClientBin* clients, CMediaSourceBin& sources)
    : config(config), dataSources(dataSources), clients(clients), sources(sources) {
    if (dataSources)
        monitorRefresher =
            std::make_unique<CMonitorRefresher>([this](const platform::CMonitors& m) { PublishScreens(m); });
}

void CMessageSourceService::Close() {
    if (monitorRefresher) monitorRefresher->Stop();
}

// ---- commands ----------------------------------------------------------------

void CMessageSourceService::RunCommand(uint32_t sourceId) {
    CBaseMediaSource* source = sources.AcquireSource(sourceId);
    if (!source) return;
    if (auto item = source->PopCommand()) {
        CommandRecord record;
        if (CommandRecord::Parse(item->Data(), item->Length(), record)) {
            switch (record.head.code) {
            case kCmdLiveCheck: LiveCheckTick(); break;
            case kCmdAddSubscriber: AddSubscriber(*source, record); break;
            case kCmdAttachSink: AttachSink(*source, record); break;
            case kCmdDetachSink: DetachSink(*source, record); break;
            case kCmdAttachAnswer:
                if (record.Word(0) == 0) source->OnSourceNotice(record.head.objectId, record.Word(1), record.Word(2));
                break;
            case kCmdSourceLost: ReportSourceNetworkLoss(*source, record); break;
            case kCmdSubscriptionFailed: CloseWhenIdle(*source); break;
            case kCmdSubscriberGone: RemoveSubscriber(*source, record); break;
            default: break;
            }
        }
    }
    source->RearmCommands();
    sources.ReleaseSource(sourceId);
}

void CMessageSourceService::LiveCheckTick() {
    EventClock clock = EventClockNow();
    CMediaSourceOperator message(sources, kMessageSourceName, true);
    CBaseMediaSource* source = message.Get();
    if (!source) return;
    std::string text = LiveCheckEventText(clock);
    source->PushFrame(CMessageSource::kTypeEvent, text.data(), static_cast<uint32_t>(text.size()));
    // The monitors are read off this thread: the source's commands (every
    // subscription among them) wait for this one to end. The screen status
    // follows when the read is done.
    if (monitorRefresher) monitorRefresher->Request();
}

void CMessageSourceService::PublishScreens(const platform::CMonitors& monitors) {
    CScreenConfigDataSource& screens = dataSources->Screens();
    screens.RefreshMonitors(monitors);
    CMediaSourceOperator message(sources, kMessageSourceName, false);
    CBaseMediaSource* source = message.Get();
    if (!source) return;
    if (source->GetClientCount() == 0 && source->GetSinkCount() == 0) return;  // it would be dropped
    const std::string text = ScreenStatusEventText(EventClockNow(), screens);
    if (text.size() <= kMaxEventText)
        source->PushFrame(CMessageSource::kTypeEvent, text.data(), static_cast<uint32_t>(text.size()));
}

void CMessageSourceService::AnswerClient(uint32_t clientId, const CommandRecord& answer) {
    if (!clients) return;
    CClientOperator op(*clients, clientId);
    if (!op.Get()) return;
    if (op.Get()->Commands().PushCommandData(static_cast<int32_t>(answer.head.code), answer.Bytes(), answer.Size()) !=
        PushResult::Stored) {
        op.Release();
        // Its socket ends; the transport's Disconnect then removes it.
        clients->CloseClient(clientId);
    }
}

void CMessageSourceService::AnswerSource(uint32_t sourceId, const CommandRecord& answer) {
    CBaseMediaSource* peer = sources.AcquireSource(sourceId);
    if (!peer) return;
    PushResult r = peer->PushCommand(answer);
    sources.ReleaseSource(sourceId);
    if (r != PushResult::Stored) sources.RemoveSource(sourceId);
}

void CMessageSourceService::AddSubscriber(CBaseMediaSource& source, const CommandRecord& record) {
    const uint32_t clientId = record.head.objectId;
    int32_t accepted = 0;
    if (source.IsSourceStarted() || source.StartSource()) {
        source.AddClient(clientId);
        size_t roleLength = strnlen(reinterpret_cast<const char*>(record.extra), record.head.extraLength);
        if (roleLength) source.SetRole(std::string(reinterpret_cast<const char*>(record.extra), roleLength), clientId);
        accepted = 1;
    } else {
        source.StopSource();
        source.CloseSource();
    }
    AnswerClient(clientId, CommandRecord::Words(source.Id(), kCmdSubscriptionAnswer, &accepted, 1));
}

void CMessageSourceService::CloseWhenIdle(CBaseMediaSource& source) {
    // The event channel stays open for the next subscriber; other kinds close.
    if (source.ClosesWhenIdle() && source.GetSinkCount() == 0 && source.GetClientCount() == 0) source.CloseSource();
}

void CMessageSourceService::RemoveSubscriber(CBaseMediaSource& source, const CommandRecord& record) {
    source.RemoveClient(record.head.objectId);
    CloseWhenIdle(source);
}

void CMessageSourceService::AttachSink(CBaseMediaSource& source, const CommandRecord& record) {
    int32_t words[3] = {0, source.GetSourceNumber(), source.GetSourceState()};
    bool wasStarted = source.IsSourceStarted() != 0;
    if (wasStarted || source.StartSource()) {
        if (!wasStarted) source.RearmFrames();
        source.AddSink(record.head.objectId);
        words[0] = 1;
    } else {
        source.StopSource();
        source.CloseSource();
    }
    AnswerSource(record.head.objectId, CommandRecord::Words(source.Id(), kCmdAttachAnswer, words, 3));
}

void CMessageSourceService::DetachSink(CBaseMediaSource& source, const CommandRecord& record) {
    source.RemoveSink(record.head.objectId);
    CloseWhenIdle(source);
}

void CMessageSourceService::ReportSourceNetworkLoss(CBaseMediaSource& source, const CommandRecord& record) {
    const int32_t number = record.Word(0);
    const int32_t state = record.Word(1);
    source.OnSourceNotice(record.head.objectId, number, state);
    if (number <= 0 || state >= 1) return;
    std::string text = SourceNetworkLossEventText(EventClockNow(), number);
    CMediaSourceOperator message(sources, kMessageSourceName, false);
    if (message.Get())
        message.Get()->PushFrame(CMessageSource::kTypeEvent, text.data(), static_cast<uint32_t>(text.size()));
}

// ---- delivery ----------------------------------------------------------------

namespace {

// Hands one message to one subscriber as a pushed part; false when the
// subscriber is gone or its part cannot be sent, so that it leaves the source.
bool DeliverToClient(CClientBin& clients, uint32_t clientId, const CPtrBufferOpt& item, uint32_t destination) {
    CClientOperator op(clients, clientId);
    if (!op.Get()) return false;
    if (destination != 0 && destination != clientId) return true;
    auto* client = static_cast<CHTTPUserClient*>(op.Get());
    platform::CScopeLockEx guard(client->Lock());
    // Not yet (or no longer) streaming: nothing for it.
    if (!client->Streaming()) return true;
    return client->DeliverItem(item) != 0;
}

// One message on its way to the subscribers of a source (or, for a command
// response, to its one destination), shared by the runs that deliver it on
// the workers owning the subscribers' connections. A few messages may be on
// their way at once: the runs of one worker keep their order, so every
// subscriber still gets the messages in the order queued. Past that many the
// source waits, and the message whose last run ends first re-arms it, so a
// backlog stays in the source's bounded queue.
constexpr int32_t kDeliveriesInFlight = 8;

struct FanOut {
    FanOut(CMediaSourceBin& sources, CClientBin& clients, uint32_t sourceId, CBaseMediaSource* source,
           std::unique_ptr<CPtrBufferOpt> item, uint32_t destination, bool response)
        : sources(sources), clients(clients), sourceId(sourceId), source(source), item(std::move(item)),
          destination(destination), response(response) {}
    ~FanOut() {
        if (source->EndDelivery() == kDeliveriesInFlight) source->RearmFrames();
        sources.ReleaseSource(sourceId);
    }
    FanOut(const FanOut&) = delete;
    FanOut& operator=(const FanOut&) = delete;

    void Deliver(std::span<const uint32_t> ids) {
        for (uint32_t clientId : ids) {
            if (response) {
                // The single answer that ends the destination's push mode.
                CClientOperator op(clients, clientId);
                if (op.Get()) static_cast<CHTTPUserClient*>(op.Get())->SendXmlResponse(*item);
            } else if (!DeliverToClient(clients, clientId, *item, destination)) {
                source->RemoveClient(clientId);
            }
        }
    }

    CMediaSourceBin& sources;
    CClientBin& clients;
    const uint32_t sourceId;
    CBaseMediaSource* const source;  // a reference of its own until the fan-out ends
    const std::unique_ptr<CPtrBufferOpt> item;
    const uint32_t destination;
    const bool response;
};

}  // namespace

void CMessageSourceService::DeliverMessage(uint32_t sourceId) {
    CBaseMediaSource* source = sources.AcquireSource(sourceId);
    if (!source) return;
    bool rearm = true;
    if (auto item = source->PopFrame()) {
        // Reused across deliveries: no allocation per event for the id lists.
        thread_local std::vector<uint32_t> ids;
        ids.clear();
        uint32_t destination = 0;
        bool response = false;
        pugi::xml_document doc;
        if (doc.load_buffer(item->Data(), item->Length(), pugi::parse_minimal)) {
            pugi::xml_node root = doc.document_element();
            if (std::strcmp(root.name(), "Command") == 0) {
                destination = DestinationValue(root.attribute("Destination").value());
                response = base::EqualsNoCase(root.attribute("type").value(), "Response");
            } else if (std::strcmp(root.name(), "Message") == 0) {
                destination = DestinationValue(root.attribute("Destination").value());
            }
        }
        if (response) {
            if (destination != 0) ids.push_back(destination);
        } else {
            source->GetSinks(ids);
            for (uint32_t sinkId : ids) {
                CBaseMediaSource* sink = sources.AcquireSource(sinkId);
                if (!sink) {
                    source->RemoveSink(sinkId);
                    continue;
                }
                sink->PushFrame(item->Type(), item->Data(), item->Length());
                sources.ReleaseSource(sinkId);
            }
            source->GetClients(ids);
        }
        // Each worker sends to the connections it serves. Every message takes
        // this way, however few its subscribers, so that none overtakes one
        // still on its way. The fan-out holds a reference of its own.
        if (clients && !ids.empty() && sources.AcquireSource(sourceId)) {
            rearm = source->StartDelivery() < kDeliveriesInFlight;
            auto fanOut = std::make_shared<FanOut>(sources, *clients, sourceId, source, std::move(item), destination,
                                                   response);
            platform::iocp::CompletionObject* io = sources.IoObject();
            if (!io || !io->RunOnOwners(ids, [fanOut](std::span<const uint32_t> run) { fanOut->Deliver(run); }))
                fanOut->Deliver(ids);  // no workers to share it: all of it here
        }
    }
    if (rearm) source->RearmFrames();
    sources.ReleaseSource(sourceId);
}

// ---- tear-down ---------------------------------------------------------------

void CMessageSourceService::TearDownSource(uint32_t sourceId) {
    CBaseMediaSource* source = sources.AcquireSource(sourceId);
    if (!source) return;
    sources.ClearSourceName(sourceId);
    source->StopSource();
    const int32_t number = source->GetSourceNumber();
    const int32_t state = source->GetSourceState();

    IdSet ids;
    source->GetUpstreams(ids);
    for (uint32_t upstream : ids) {
        CBaseMediaSource* peer = sources.AcquireSource(upstream);
        if (!peer) continue;
        peer->PushCommand(CommandRecord::Make(sourceId, kCmdDetachSink));
        sources.ReleaseSource(upstream);
    }
    while (auto item = source->PopCommand()) {
        CommandRecord record;
        if (!CommandRecord::Parse(item->Data(), item->Length(), record)) continue;
        const int32_t refusal[3] = {0, number, state};
        if (record.head.code == kCmdAddSubscriber)
            AnswerClient(record.head.objectId, CommandRecord::Words(sourceId, kCmdSubscriptionAnswer, refusal, 3));
        else if (record.head.code == kCmdAttachSink)
            AnswerSource(record.head.objectId, CommandRecord::Words(sourceId, kCmdAttachAnswer, refusal, 3));
    }
    source->GetClients(ids);
    if (clients)
        for (uint32_t clientId : ids) clients->CloseClient(clientId);
    source->GetSinks(ids);
    const int32_t lost[2] = {number, state};
    for (uint32_t sinkId : ids) {
        CBaseMediaSource* sink = sources.AcquireSource(sinkId);
        if (!sink) continue;
        if (sink->PushCommand(CommandRecord::Words(sourceId, kCmdSourceLost, lost, 2)) != PushResult::Stored)
            sink->CloseSource();
        sources.ReleaseSource(sinkId);
    }
    sources.ReleaseSource(sourceId);
    sources.RemoveSource(sourceId);
}

}  // namespace wall
