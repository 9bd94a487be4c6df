// The media sources' service (see MessageSourceService.h).
#include "server/Service/MessageSourceService.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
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

// ---- the subscribers of a source ---------------------------------------------

namespace {

// A few messages may be on their way at once: past that many the source
// waits, and the message whose delivery ends first re-arms it, so a backlog
// stays in the source's bounded queue.
constexpr int32_t kDeliveriesInFlight = 16;
// Subscribers served in one run of a worker: its other work (a change being
// posted, say) gets a turn between runs, and a long fan-out counts as
// progress, not as a stuck worker.
constexpr size_t kSubscribersPerRun = 16;
// How far ahead of the member being served its client is fetched.
constexpr size_t kPrefetchAhead = 4;

}  // namespace

// The subscribers of a source, grouped by the worker that serves each one's
// connection, each held (a reference on its client) from its subscription
// until it leaves, so that a delivery looks nothing up. A message goes to
// every worker's lane. A lane's runs, one at a time, each on the next
// worker in turn, sweep over its members and hand each one, in one send,
// every message it has not had yet: one that comes mid-sweep goes to the
// members still ahead in this sweep and to the others in the next, so that
// it waits at most one sweep, and a fan-out that falls behind makes fewer,
// larger sends and so catches up. A command response takes the lane of its
// destination's worker and goes alone, once everything before it has gone,
// so that it keeps its place among that client's events.
class CSubscriberFanOut : public std::enable_shared_from_this<CSubscriberFanOut> {
public:
    // A subscriber held for delivery: its client stays until the member goes.
    struct Member {
        Member(CClientBin& clients, uint32_t id, CHTTPUserClient* client, uint64_t since)
            : clients(clients), id(id), client(client), delivered(since) {}
        ~Member() { clients.ReleaseClient(id); }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

        CClientBin& clients;
        const uint32_t id;
        CHTTPUserClient* const client;
        // The last message it has had (at first the last one before it
        // came); its lane's runs' own.
        uint64_t delivered;
        // The last message that is still its own: set as it leaves or is
        // replaced, so that a sweep under way, which still holds it, hands
        // it nothing sent after that.
        std::atomic<uint64_t> until{UINT64_MAX};
    };
    using Members = std::vector<std::shared_ptr<Member>>;

    // The members a sweep goes over, as they were when it began, held.
    using Snapshot = const Members;

    // One message on its way, its part's headers formatted once for every
    // subscriber. It holds a reference on its source until the last lane is
    // done with it.
    struct Outgoing {
        Outgoing(CMediaSourceBin& sources, uint32_t sourceId, CBaseMediaSource* source,
                 std::unique_ptr<CPtrBufferOpt> message, uint32_t destination, bool response)
            : sources(sources), sourceId(sourceId), source(source), item(std::move(message)),
              destination(destination), response(response) {
            part.type = item->Type();
            part.headLength = CHTTPUserClient::FormatPushedHead(part.type, item->Length(), head);
            part.head = reinterpret_cast<const uint8_t*>(head);
            part.body = item->Data();
            part.length = item->Length();
        }
        ~Outgoing() {
            if (source->EndDelivery() == kDeliveriesInFlight) source->RearmFrames();
            sources.ReleaseSource(sourceId);
        }
        Outgoing(const Outgoing&) = delete;
        Outgoing& operator=(const Outgoing&) = delete;

        CMediaSourceBin& sources;
        const uint32_t sourceId;
        CBaseMediaSource* const source;
        const std::unique_ptr<CPtrBufferOpt> item;
        const uint32_t destination;  // 0: every subscriber
        const bool response;         // the one answer that ends the destination's push mode
        uint64_t sequence = 0;
        char head[CHTTPUserClient::kPushedHeadRoom] = {};
        PushedPart part;
    };

    CSubscriberFanOut(CClientBin& clients, platform::iocp::CompletionObject* io) : clients(clients), io(io) {}

    // Holds the client for delivery from the next message on; false when
    // the registry has no such client.
    bool Add(uint32_t clientId) {
        CClient* client = clients.AcquireClient(clientId);  // released by the member
        if (!client) return false;
        const int owner = io ? io->OwnerOf(clientId) : -1;
        std::shared_ptr<Member> replaced;
        std::lock_guard<std::mutex> guard(lanesLock);
        auto member = std::make_shared<Member>(clients, clientId, static_cast<CHTTPUserClient*>(client), sequence);
        replaced = TakeLocked(clientId);
        const std::shared_ptr<Lane> lane = LaneLocked(owner);
        std::lock_guard<std::mutex> laneGuard(lane->laneLock);
        lane->members.push_back(std::move(member));
        lane->snapshot.reset();
        owners[clientId] = owner;
        return true;
    }

    void Remove(uint32_t clientId) {
        std::shared_ptr<Member> removed;
        std::lock_guard<std::mutex> guard(lanesLock);
        removed = TakeLocked(clientId);
    }

    // Lets every subscriber go and drops the messages not yet handed out.
    void Clear() {
        std::vector<Members> members;
        std::vector<std::deque<std::shared_ptr<Outgoing>>> pending;
        std::lock_guard<std::mutex> guard(lanesLock);
        owners.clear();
        for (const std::shared_ptr<Lane>& lane : lanes) {
            std::lock_guard<std::mutex> laneGuard(lane->laneLock);
            members.push_back(std::move(lane->members));
            lane->members.clear();
            lane->snapshot.reset();
            pending.push_back(std::move(lane->pending));
            lane->pending.clear();
        }
    }

    size_t Count() {
        std::lock_guard<std::mutex> guard(lanesLock);
        return owners.size();
    }

    // Brings the members in line with the source's subscribers (`ids`, in
    // rising order): a subscriber the source took in some other way is held
    // from now on, or leaves the source when the registry no longer has it;
    // a member the source let go goes too.
    void Match(CBaseMediaSource& source, const std::vector<uint32_t>& ids) {
        std::vector<uint32_t> extra;
        {
            std::lock_guard<std::mutex> guard(lanesLock);
            for (const auto& [clientId, owner] : owners)
                if (!std::binary_search(ids.begin(), ids.end(), clientId)) extra.push_back(clientId);
        }
        for (uint32_t clientId : extra) Remove(clientId);
        for (uint32_t clientId : ids) {
            bool held = false;
            {
                std::lock_guard<std::mutex> guard(lanesLock);
                held = owners.count(clientId) != 0;
            }
            if (!held && !Add(clientId)) source.RemoveClient(clientId);
        }
    }

    // Hands the message to the lanes it is for; without one it goes at once.
    void Send(std::shared_ptr<Outgoing> message) {
        std::vector<std::shared_ptr<Lane>> wake;
        {
            std::lock_guard<std::mutex> guard(lanesLock);
            message->sequence = ++sequence;
            const auto take = [&](const std::shared_ptr<Lane>& lane) {
                std::lock_guard<std::mutex> laneGuard(lane->laneLock);
                if (!message->response && lane->members.empty()) return;
                lane->pending.push_back(message);
                if (lane->scheduled) return;
                lane->scheduled = true;
                wake.push_back(lane);
            };
            if (message->response) {
                take(LaneLocked(io ? io->OwnerOf(message->destination) : -1));
            } else {
                for (const std::shared_ptr<Lane>& lane : lanes) take(lane);
            }
        }
        message.reset();
        for (const std::shared_ptr<Lane>& lane : wake) Schedule(lane);
    }

private:
    // The subscribers one worker serves and the messages waiting for it.
    struct Lane {
        explicit Lane(int owner) : owner(owner) {}
        const int owner;  // the worker; -1: none, the caller delivers

        std::mutex laneLock;  // guards members, snapshot, pending and scheduled
        Members members;
        std::shared_ptr<const Snapshot> snapshot;  // of members, null since a change
        std::deque<std::shared_ptr<Outgoing>> pending;
        bool scheduled = false;  // a run is queued or under way
        unsigned runsAsked = 0;  // whoever schedules its next run (one party at a time)

        // The runs' own: one run of a lane at a time.
        std::deque<std::shared_ptr<Outgoing>> window;  // being swept out, in order
        std::shared_ptr<const Snapshot> sweep;          // the members of the sweep under way
        size_t next = 0;                                // the next member of the sweep
        uint64_t sweepFrom = 0;  // every member of the sweep has had up to this one once it ends
        std::vector<uint32_t> gone;     // members that could not take theirs
        // The sends of a run go to the system together: made on the lane's
        // first run, null when the I/O object does not batch.
        std::unique_ptr<platform::iocp::SendBatch> batch;
        bool batchTried = false;
        std::vector<PushedPart> parts[kSubscribersPerRun];  // each member's share of the window
        Member* held[kSubscribersPerRun] = {};              // members whose send is in the batch
        size_t heldCount = 0;
    };
    static_assert(kSubscribersPerRun <= platform::iocp::SendBatch::kCapacity);

    // Sends what the batch holds and finishes each of those deliveries.
    static void FlushBatch(Lane& lane) {
        if (lane.heldCount == 0) return;
        lane.batch->Flush();
        for (size_t i = 0; i < lane.heldCount; ++i) {
            Member& member = *lane.held[i];
            if (!member.client->FinishBatchedParts(lane.parts[i], lane.batch->Taken(static_cast<int>(i))))
                lane.gone.push_back(member.id);
        }
        lane.batch->Clear();
        lane.heldCount = 0;
    }

    std::shared_ptr<Lane> LaneLocked(int owner) {
        for (const std::shared_ptr<Lane>& lane : lanes)
            if (lane->owner == owner) return lane;
        lanes.push_back(std::make_shared<Lane>(owner));
        if (owner >= workers.load(std::memory_order_relaxed)) workers.store(owner + 1, std::memory_order_relaxed);
        return lanes.back();
    }

    // Takes a member out of its lane; the caller lets it go after the lock.
    std::shared_ptr<Member> TakeLocked(uint32_t clientId) {
        auto known = owners.find(clientId);
        if (known == owners.end()) return nullptr;
        const std::shared_ptr<Lane> lane = LaneLocked(known->second);
        owners.erase(known);
        std::lock_guard<std::mutex> laneGuard(lane->laneLock);
        for (auto it = lane->members.begin(); it != lane->members.end(); ++it) {
            if ((*it)->id != clientId) continue;
            std::shared_ptr<Member> taken = std::move(*it);
            taken->until.store(sequence, std::memory_order_relaxed);
            *it = std::move(lane->members.back());
            lane->members.pop_back();
            lane->snapshot.reset();
            return taken;
        }
        return nullptr;
    }

    // Runs the lane on its worker, a turn at a time; here when it has none.
    void Schedule(const std::shared_ptr<Lane>& lane) {
        if (io && lane->owner >= 0) {
            std::shared_ptr<CSubscriberFanOut> self = shared_from_this();
            const auto run = [self, lane] {
                if (self->Turn(*lane)) self->Schedule(lane);
            };
            // On a busy machine the workers get unequal shares of the cores:
            // a lane whose runs went to one worker alone would sweep at that
            // worker's pace, and the slowest one would set every event's
            // longest wait.
            const unsigned count = static_cast<unsigned>(std::max(1, workers.load(std::memory_order_relaxed)));
            const int worker = static_cast<int>((static_cast<unsigned>(lane->owner) + lane->runsAsked++) % count);
            if (io->RunOn(worker, run) || io->RunOn(lane->owner, run)) return;
        }
        while (Turn(*lane)) {
        }
    }

    // One turn of a lane: the messages that came since the last turn join
    // the window, and up to kSubscribersPerRun members of the sweep get what
    // they have not had (a sweep begins when there is none and the window
    // holds something). False when nothing waits any more.
    bool Turn(Lane& lane) {
        std::shared_ptr<Outgoing> response;
        {
            std::lock_guard<std::mutex> guard(lane.laneLock);
            // A response waits for everything before it to have gone.
            while (!lane.pending.empty() && !lane.pending.front()->response) {
                lane.window.push_back(std::move(lane.pending.front()));
                lane.pending.pop_front();
            }
            if (!lane.sweep) {
                if (lane.window.empty()) {
                    if (lane.pending.empty()) {
                        lane.scheduled = false;
                        return false;
                    }
                    response = std::move(lane.pending.front());
                    lane.pending.pop_front();
                } else {
                    if (!lane.snapshot) lane.snapshot = std::make_shared<const Snapshot>(lane.members);
                    lane.sweep = lane.snapshot;
                    lane.next = 0;
                    lane.sweepFrom = lane.window.back()->sequence;
                }
            }
        }
        if (response) {
            CClientOperator op(clients, response->destination);
            if (op.Get()) static_cast<CHTTPUserClient*>(op.Get())->SendXmlResponse(*response->item);
            op.Release();
            return true;
        }
        const Members& members = *lane.sweep;
        const size_t end = std::min(members.size(), lane.next + kSubscribersPerRun);
        const uint64_t newest = lane.window.back()->sequence;
        lane.gone.clear();
        if (!lane.batchTried) {
            lane.batchTried = true;
            if (io && lane.owner >= 0) lane.batch = io->NewSendBatch();
        }
        for (; lane.next < end; ++lane.next) {
            // Members and their clients lie apart in memory: the members
            // further ahead are fetched, and the clients of those nearer,
            // while this one is served.
            if (lane.next + 2 * kPrefetchAhead < members.size())
                __builtin_prefetch(members[lane.next + 2 * kPrefetchAhead].get());
            if (lane.next + kPrefetchAhead < members.size())
                __builtin_prefetch(members[lane.next + kPrefetchAhead]->client);
            Member& member = *members[lane.next];
            const uint64_t last = std::min(newest, member.until.load(std::memory_order_relaxed));
            if (member.delivered >= last) continue;
            // The window is in order: its newest messages are this member's.
            auto first = lane.window.end();
            while (first != lane.window.begin() && (*std::prev(first))->sequence > member.delivered) --first;
            std::vector<PushedPart>& parts = lane.parts[lane.heldCount];
            parts.clear();
            for (auto it = first; it != lane.window.end() && (*it)->sequence <= last; ++it) {
                const Outgoing& message = **it;
                if (message.destination != 0 && message.destination != member.id) continue;
                parts.push_back(message.part);
            }
            member.delivered = last;
            if (parts.empty()) continue;
            int answer = CHTTPUserClient::kNotBatched;
            if (lane.batch) answer = member.client->DeliverPartsInBatch(parts, *lane.batch);
            if (answer == CHTTPUserClient::kBatched) {
                lane.held[lane.heldCount++] = &member;
                continue;
            }
            if (answer == CHTTPUserClient::kNotBatched) {
                // Its lock is waited for only once the batch holds none.
                FlushBatch(lane);
                answer = member.client->DeliverParts(parts);
            }
            if (!answer) lane.gone.push_back(member.id);
        }
        FlushBatch(lane);
        // A subscriber that cannot take its part leaves the source.
        CBaseMediaSource* source = lane.window.front()->source;
        for (uint32_t clientId : lane.gone) {
            source->RemoveClient(clientId);
            Remove(clientId);
        }
        if (lane.next >= members.size()) {
            // Every member of the sweep has had what was there as it began.
            while (!lane.window.empty() && lane.window.front()->sequence <= lane.sweepFrom) lane.window.pop_front();
            lane.sweep.reset();
        }
        return true;
    }

    CClientBin& clients;
    platform::iocp::CompletionObject* const io;
    std::mutex lanesLock;  // guards lanes, owners and sequence; taken before a lane's lock
    std::vector<std::shared_ptr<Lane>> lanes;
    std::unordered_map<uint32_t, int> owners;  // the lane (worker) of each member
    uint64_t sequence = 0;                      // of the last message sent
    std::atomic<int> workers{1};                // past the highest worker with a lane
};

// ---- monitor reads -------------------------------------------------------------

CMonitorRefresher::CMonitorRefresher(ApplyFn apply, std::chrono::milliseconds timeout)
    : apply(std::move(apply)), timeout(timeout) {}

CMonitorRefresher::~CMonitorRefresher() { Stop(); }

void CMonitorRefresher::Request(const EventClock& asked) {
    std::lock_guard<std::mutex> guard(refreshLock);
    if (stopping) return;
    pending = true;
    pendingClock = asked;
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
        const EventClock asked = pendingClock;
        guard.unlock();
        std::optional<std::vector<platform::MonitorInfo>> found = query.Read(timeout);
        guard.lock();
        if (stopping) return;
        guard.unlock();
        if (!found) {
            WALL_TRACE("the X display did not answer within %lld ms: no monitors",
                       static_cast<long long>(timeout.count()));
        }
        apply(platform::CMonitors(found ? std::move(*found) : std::vector<platform::MonitorInfo>{}), asked);
        guard.lock();
    }
}

// ---- the service ---------------------------------------------------------------

CMessageSourceService::CMessageSourceService(const SystemConfig* config, CDataSourceManager* dataSources,
                                             CClientBin* clients, CMediaSourceBin& sources)
    : dataSources(dataSources), clients(clients), sources(sources) {
    if (dataSources)
        monitorRefresher = std::make_unique<CMonitorRefresher>(
            [this](const platform::CMonitors& m, const EventClock& clock) { PublishScreens(m, clock); });
}

CMessageSourceService::~CMessageSourceService() { CMessageSourceService::Close(); }

void CMessageSourceService::Close() {
    if (monitorRefresher) monitorRefresher->Stop();
    std::map<uint32_t, std::shared_ptr<CSubscriberFanOut>> dropped;
    {
        std::lock_guard<std::mutex> guard(fanOutLock);
        fanOutsClosed = true;
        dropped.swap(fanOuts);
    }
    for (auto& [sourceId, fanOut] : dropped) fanOut->Clear();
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
    // follows when the read is done, with this check's time.
    if (monitorRefresher) monitorRefresher->Request(clock);
}

void CMessageSourceService::PublishScreens(const platform::CMonitors& monitors, const EventClock& clock) {
    CScreenConfigDataSource& screens = dataSources->Screens();
    screens.RefreshMonitors(monitors);
    CMediaSourceOperator message(sources, kMessageSourceName, false);
    CBaseMediaSource* source = message.Get();
    if (!source) return;
    if (source->GetClientCount() == 0 && source->GetSinkCount() == 0) return;  // it would be dropped
    const std::string text = ScreenStatusEventText(clock, screens);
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
        if (auto fanOut = FanOutOf(source.Id(), true)) fanOut->Add(clientId);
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
    if (auto fanOut = FanOutOf(source.Id(), false)) fanOut->Remove(record.head.objectId);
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

std::shared_ptr<CSubscriberFanOut> CMessageSourceService::FanOutOf(uint32_t sourceId, bool create) {
    if (!clients) return nullptr;
    std::lock_guard<std::mutex> guard(fanOutLock);
    auto found = fanOuts.find(sourceId);
    if (found != fanOuts.end()) return found->second;
    if (!create || fanOutsClosed) return nullptr;
    auto made = std::make_shared<CSubscriberFanOut>(*clients, sources.IoObject());
    fanOuts.emplace(sourceId, made);
    return made;
}

void CMessageSourceService::DropFanOut(uint32_t sourceId) {
    std::shared_ptr<CSubscriberFanOut> dropped;
    {
        std::lock_guard<std::mutex> guard(fanOutLock);
        auto found = fanOuts.find(sourceId);
        if (found == fanOuts.end()) return;
        dropped = std::move(found->second);
        fanOuts.erase(found);
    }
    dropped->Clear();
}

void CMessageSourceService::DeliverMessage(uint32_t sourceId) {
    CBaseMediaSource* source = sources.AcquireSource(sourceId);
    if (!source) return;
    bool rearm = true;
    if (auto item = source->PopFrame()) {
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
        if (!response) {
            // Reused across deliveries: no allocation per event for the id list.
            thread_local std::vector<uint32_t> ids;
            ids.clear();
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
        }
        // Every message takes the lanes, however few its subscribers, so
        // that none overtakes one still on its way. It holds a reference on
        // the source of its own.
        std::shared_ptr<CSubscriberFanOut> fanOut = FanOutOf(sourceId, true);
        if (fanOut && !response && fanOut->Count() != source->GetClientCount()) {
            thread_local std::vector<uint32_t> ids;
            ids.clear();
            source->GetClients(ids);
            fanOut->Match(*source, ids);
        }
        const bool wanted = response ? destination != 0 : fanOut && fanOut->Count() != 0;
        if (fanOut && wanted && sources.AcquireSource(sourceId)) {
            rearm = source->StartDelivery() < kDeliveriesInFlight;
            fanOut->Send(std::make_shared<CSubscriberFanOut::Outgoing>(sources, sourceId, source, std::move(item),
                                                                        destination, response));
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
    DropFanOut(sourceId);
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
