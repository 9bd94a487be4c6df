// A named media source: a frame queue of messages to deliver and a command
// queue of requests, both waking the source's service through the
// I/O-completion object, and the ids of its subscribed clients, of its sinks
// (sources that receive its messages) and of the sources it is attached to.
// The source kinds derive from it (the event source "//Message").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/MediaSource/CommandRecord.h"
#include "server/Utility/MyObject.h"
#include "server/Utility/PtrQueue.h"
#include "platform/sync/ScopeLock.h"
#include "platform/iocp/Iocp.h"

namespace wall {

using IdSet = std::set<uint32_t>;

// A frame or command queue that refuses records past a hard bound (of the
// commands, every one but a subscriber's departure), so that a consumer
// that stops (or a producer that floods) never grows it without end.
class CBoundedFrameQueue : public CFrameQueue {
public:
    CBoundedFrameQueue(int32_t limit, int32_t bound) : CFrameQueue(limit), bound(bound) {}
    PushResult PushData(int32_t type, const void* bytes, uint32_t length) override;

private:
    int32_t bound;
};

class CBoundedCommandQueue : public CCommandQueue {
public:
    CBoundedCommandQueue(int32_t limit, int32_t bound) : CCommandQueue(limit), bound(bound) {}
    PushResult PushCommandData(int32_t type, const void* bytes, uint32_t length) override;

private:
    int32_t bound;
};

class CBaseMediaSource : public CMyObject {
public:
    static constexpr int32_t kFrameLimit = 32;
    static constexpr int32_t kCommandLimit = 256;
    // Hard bounds of the two queues (records waiting).
    static constexpr int32_t kFrameBound = 1024;
    static constexpr int32_t kCommandBound = 4096;

    CBaseMediaSource(platform::iocp::CompletionObject* io, uint32_t serviceId);
    ~CBaseMediaSource() override;

    void SetId(uint32_t newId) override;
    void SetSourceState(int32_t state);
    int32_t GetSourceState() const;
    void SetSourceNumber(int32_t number);
    int32_t GetSourceNumber() const;

    virtual int StartSource() { return 1; }
    virtual void RequestStopSource() {}
    virtual void StopSource() {}
    virtual int IsSourceStarted() { return 0; }
    void CloseSource();
    bool IsClosing() const;

    void SetDescription(std::string text);
    void SetName(std::string text);
    std::string Name() const;

    virtual PushResult PushFrame(int32_t type, const void* bytes, uint32_t length);
    std::unique_ptr<CPtrBufferOpt> PopFrame() { return frames.Pop(); }
    void RearmFrames();
    PushResult PushCommand(uint32_t code, const void* record, uint32_t length);
    PushResult PushCommand(const CommandRecord& record) {
        return PushCommand(record.head.code, record.Bytes(), record.Size());
    }
    std::unique_ptr<CPtrBufferOpt> PopCommand() { return commands.Pop(); }
    void RearmCommands();
    int32_t QueuedFrames() const { return frames.Count(); }
    // Messages handed to the workers and not yet delivered to everybody:
    // the count after a delivery starts, and the count before one ends.
    int32_t StartDelivery() { return deliveriesInFlight.fetch_add(1) + 1; }
    int32_t EndDelivery() { return deliveriesInFlight.fetch_sub(1); }
    int32_t QueuedCommands() const { return commands.Count(); }

    int AddClient(uint32_t clientId);
    virtual int RemoveClient(uint32_t clientId);
    int GetClients(IdSet& out) const;
    void GetClients(std::vector<uint32_t>& out) const;
    size_t GetClientCount() const;
    int AddSink(uint32_t sourceId);
    int RemoveSink(uint32_t sourceId);
    int GetSinks(IdSet& out) const;
    void GetSinks(std::vector<uint32_t>& out) const;
    size_t GetSinkCount() const;
    int AddUpstream(uint32_t sourceId);
    int GetUpstreams(IdSet& out) const;
    int RemoveUpstream(uint32_t sourceId);
    static void ClearIdSet(IdSet& set) { set.clear(); }

    virtual int SetRole(const std::string& role, uint32_t clientId) { return 0; }
    virtual void RemoveRole(const std::string& role) {}
    virtual int FindRole(const std::string& role, uint32_t* clientId) const { return 0; }

    // A peer source reported its end (attach refused or source lost).
    virtual void OnSourceNotice(uint32_t sourceId, int32_t number, int32_t state);
    // Whether the service may close this source once its last client and
    // sink have gone; the permanent event channel never is.
    virtual bool ClosesWhenIdle() const { return true; }

protected:
    mutable platform::CriticalSection sourceLock;  // guards the fields below but the queues
    platform::iocp::CompletionObject* ioObject;
    int32_t sourceNumber = -1;
    int32_t sourceState = -1;
    CBoundedFrameQueue frames;
    CBoundedCommandQueue commands;
    std::string description;
    std::string name;
    IdSet clients;
    IdSet sinks;
    IdSet upstreams;
    bool started = false;
    bool closing = false;
    std::atomic<int32_t> deliveriesInFlight{0};
};

}  // namespace wall
