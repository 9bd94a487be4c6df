// The registry of media sources by id (16 shards) and by name, with
// reference counts so that a source is deleted only by whoever drops its
// last reference, and the scoped lookup that finds (or creates) a source by
// name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "server/MediaSource/BaseMediaSource.h"
#include "server/MediaSource/MediaSourceKinds.h"
#include "platform/sync/ScopeLock.h"
#include "platform/iocp/Iocp.h"

namespace wall {

class CMediaSourceBin {
public:
    CMediaSourceBin() = default;
    virtual ~CMediaSourceBin();
    CMediaSourceBin(const CMediaSourceBin&) = delete;
    CMediaSourceBin& operator=(const CMediaSourceBin&) = delete;

    void SetIoObject(platform::iocp::CompletionObject* io);
    platform::iocp::CompletionObject* IoObject() const;
    void SetMessageServiceId(uint32_t id);
    uint32_t MessageServiceId() const;

    // Takes ownership. An id or a name registered already keeps its entry
    // (the source given is then deleted). Always 1.
    int AddSource(std::unique_ptr<CBaseMediaSource> source, uint32_t id);
    // A reference (count + 1), or null. A source marked removed is still
    // handed out by id; it goes with the last release.
    CBaseMediaSource* AcquireSource(uint32_t id);
    CBaseMediaSource* AcquireSourceByName(std::string_view name);
    // As AcquireSourceByName; when no source has the name, makes one,
    // registers it under its own id, starts it and arms both its queues.
    // Only "//Message" can be made. Two callers at once get the same source.
    CBaseMediaSource* AcquireOrCreateByName(std::string_view name);
    void ReleaseSource(uint32_t id);
    void RemoveSource(uint32_t id);
    void ClearSourceName(uint32_t id);
    void CloseAllSources();
    // Closes every source and returns once all are gone.
    void RemoveAllSources();
    size_t Count() const;

private:
    struct Entry {
        std::unique_ptr<CBaseMediaSource> source;
        int32_t state;
        int32_t count;
        bool removed;
    };
    struct Shard {
        mutable platform::CriticalSection shardLock;  // guards entries
        std::map<uint32_t, Entry> entries;
    };
    Shard& ShardOf(uint32_t id) { return shards[id & 0xF]; }
    void EraseName(uint32_t id, const std::string& name);
    // Deletes removed sources that nobody holds; the count of those still held.
    size_t SweepRemoved();

    Shard shards[16];
    platform::CriticalSection createLock;  // one find-or-create at a time
    mutable platform::CriticalSection nameLock;  // guards names
    std::map<std::string, uint32_t, std::less<>> names;

    // Set while closing down: no source is made then (a live check still
    // queued must not bring "//Message" back). SetIoObject clears it.
    std::atomic<bool> closed{false};
    mutable platform::CriticalSection settingsLock;  // guards the two below
    platform::iocp::CompletionObject* ioObject = nullptr;
    uint32_t messageServiceId = 0;
};

// Finds the source of a name, or with `create` makes, registers and starts it
// (only "//Message" can be made), and holds one reference to it for the
// operator's life.
class CMediaSourceOperator {
public:
    CMediaSourceOperator(CMediaSourceBin& bin, std::string_view name, bool create);
    ~CMediaSourceOperator();
    CMediaSourceOperator(const CMediaSourceOperator&) = delete;
    CMediaSourceOperator& operator=(const CMediaSourceOperator&) = delete;

    CBaseMediaSource* Get() const { return source; }
    // The found source's id, 0 when none.
    uint32_t SourceId() const { return sourceId; }

private:
    CMediaSourceBin& bin;
    uint32_t sourceId = 0;
    CBaseMediaSource* source = nullptr;
};

}  // namespace wall
