// The media source registry (see MediaSourceBin.h).
#include "server/MediaSource/MediaSourceBin.h"

#include <chrono>
#include <thread>
#include <vector>

namespace wall {

// Owns the media sources: each id leads to an entry in a locked shard, and a separate map leads
// from names to ids. A successful acquire raises the entry's count and needs one ReleaseSource;
// removal marks a held entry, and the last release then deletes the source. Locks are taken in the
// order createLock, shardLock, nameLock, and nameLock is never held while a shard is locked.
// Destruction closes everything and blocks until the last reference is released.
CMediaSourceBin::~CMediaSourceBin() { RemoveAllSources(); }

void CMediaSourceBin::SetIoObject(platform::iocp::CompletionObject* io) {
    platform::CScopeLockEx guard(settingsLock);
    ioObject = io;
    closed = false;
}

platform::iocp::CompletionObject* CMediaSourceBin::IoObject() const {
    platform::CScopeLockEx guard(settingsLock);
    return ioObject;
}

void CMediaSourceBin::SetMessageServiceId(uint32_t id) {
    platform::CScopeLockEx guard(settingsLock);
    messageServiceId = id;
}

uint32_t CMediaSourceBin::MessageServiceId() const {
    platform::CScopeLockEx guard(settingsLock);
    return messageServiceId;
}

int CMediaSourceBin::AddSource(std::unique_ptr<CBaseMediaSource> source, uint32_t id) {
    if (!source) return 1;
    // Copied now, because the source is moved away before the name is registered.
    std::string name = source->Name();
    // Declared outside the block so that a refused source is destroyed after the shard lock is
    // released.
    std::unique_ptr<CBaseMediaSource> refused;
    {
        Shard& shard = ShardOf(id);
        platform::CScopeLockEx guard(shard.shardLock);
        int32_t state = source->GetSourceState();
        // The entry goes in without its source, so a taken id leaves `source` untouched. The count
        // starts at 0: adding a source gives the caller no reference.
        auto [it, inserted] = shard.entries.try_emplace(id, Entry{nullptr, state, 0, false});
        if (inserted) it->second.source = std::move(source);
        else refused = std::move(source);
    }
    if (refused) return 1;
    platform::CScopeLockEx guard(nameLock);
    // A name in use stays with its first id; the new source can then be reached by id only.
    names.try_emplace(std::move(name), id);
    return 1;
}

CBaseMediaSource* CMediaSourceBin::AcquireSource(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return nullptr;
    if (!it->second.source) {
        shard.entries.erase(it);
        return nullptr;
    }
    // Counted under the shard lock, so the raw pointer stays valid until the matching release even
    // if the source is removed meanwhile.
    ++it->second.count;
    return it->second.source.get();
}

CBaseMediaSource* CMediaSourceBin::AcquireSourceByName(std::string_view name) {
    uint32_t id = 0;
    {
        platform::CScopeLockEx guard(nameLock);
        auto it = names.find(name);
        if (it == names.end()) return nullptr;
        id = it->second;
    }
    CBaseMediaSource* source = AcquireSource(id);
    if (!source) {
        platform::CScopeLockEx guard(nameLock);
        auto it = names.find(name);
        // The id was gone, so the name is stale. It is erased only if it still leads to that id,
        // since another source may have taken the name while no lock was held.
        if (it != names.end() && it->second == id) names.erase(it);
    }
    return source;
}

CBaseMediaSource* CMediaSourceBin::AcquireOrCreateByName(std::string_view name) {
    if (name.empty()) return nullptr;
    // Held from the lookup through the start, so a second caller waits here and then finds the
    // first one's source.
    platform::CScopeLockEx create(createLock);
    if (CBaseMediaSource* found = AcquireSourceByName(name)) return found;
    const MediaSourceKind* kind = FindMediaSourceKind(name);
    // A close that begins after this test is covered by SweepRemoved, which also takes entries not
    // yet marked.
    if (!kind || closed) return nullptr;
    std::unique_ptr<CBaseMediaSource> made = kind->make(IoObject(), MessageServiceId());
    made->SetName(std::string(name));
    uint32_t id = made->Id();
    AddSource(std::move(made), id);
    // AddSource returns 1 even when it refuses, so looking the name up again is the real check. It
    // also takes the reference handed to the caller.
    CBaseMediaSource* source = AcquireSourceByName(name);
    if (!source || source->Id() != id) {
        // Not registered under its name: it must not linger unseen.
        if (source) ReleaseSource(source->Id());
        RemoveSource(id);
        return nullptr;
    }
    source->StartSource();
    source->RearmFrames();
    source->RearmCommands();
    return source;
}

void CMediaSourceBin::EraseName(uint32_t id, const std::string& name) {
    platform::CScopeLockEx guard(nameLock);
    auto it = names.find(name);
    if (it != names.end() && it->second == id) names.erase(it);
}

void CMediaSourceBin::ReleaseSource(uint32_t id) {
    std::unique_ptr<CBaseMediaSource> doomed;
    {
        Shard& shard = ShardOf(id);
        platform::CScopeLockEx guard(shard.shardLock);
        auto it = shard.entries.find(id);
        if (it == shard.entries.end()) return;
        // With a count of 2 this leaves 1 and returns. From 1 to 0 the entry still stays
        // registered unless it was marked removed; only then is the source taken out and deleted.
        if (--it->second.count > 0 || !it->second.removed) return;
        doomed = std::move(it->second.source);
        shard.entries.erase(it);
    }
    if (!doomed) return;
    EraseName(id, doomed->Name());
    // Stopped and destroyed outside the shard lock, since stopping may wait for a thread.
    doomed->StopSource();
}

void CMediaSourceBin::RemoveSource(uint32_t id) {
    std::unique_ptr<CBaseMediaSource> doomed;
    {
        Shard& shard = ShardOf(id);
        platform::CScopeLockEx guard(shard.shardLock);
        auto it = shard.entries.find(id);
        if (it == shard.entries.end()) return;
        Entry& entry = it->second;
        if (!entry.source) {
            shard.entries.erase(it);
            return;
        }
        // Erased first, so that no new lookup by name finds a source on its way out.
        EraseName(id, entry.source->Name());
        entry.removed = true;
        // This stop runs under the shard lock, so the holder's last ReleaseSource cannot delete
        // the source in the middle of it.
        if (entry.count > 0) {
            // Held elsewhere: stopped now, deleted by the last release.
            entry.source->StopSource();
            return;
        }
        doomed = std::move(entry.source);
        shard.entries.erase(it);
    }
    doomed->StopSource();
}

void CMediaSourceBin::ClearSourceName(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end() || !it->second.source) return;
    // The map entry goes before the source's own name is cleared, because that name is the key
    // needed to find it. The source stays reachable by id.
    EraseName(id, it->second.source->Name());
    it->second.source->SetName(std::string());
}

void CMediaSourceBin::CloseAllSources() {
    // Set before the names are cleared, or a caller finding its name missing could make the source
    // anew.
    closed = true;
    {
        platform::CScopeLockEx guard(nameLock);
        names.clear();
    }
    for (Shard& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto& [id, entry] : shard.entries) {
            entry.removed = true;
            if (entry.source) entry.source->RequestStopSource();
        }
    }
    // Every source found by the first pass has been asked to stop before any is stopped and closed
    // here. Marking again covers entries added between the passes.
    for (Shard& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto& [id, entry] : shard.entries) {
            entry.removed = true;
            if (!entry.source) continue;
            entry.source->StopSource();
            entry.source->CloseSource();
        }
    }
}

size_t CMediaSourceBin::SweepRemoved() {
    std::vector<std::unique_ptr<CBaseMediaSource>> doomed;
    size_t held = 0;
    for (Shard& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto it = shard.entries.begin(); it != shard.entries.end();) {
            if (!it->second.removed && it->second.source) {
                // Made while closing: it goes the same way.
                it->second.removed = true;
                it->second.source->StopSource();
                it->second.source->CloseSource();
            }
            // Entries with a count above 0 stay in the map, so that their holders' ReleaseSource
            // still finds them.
            if (it->second.removed && it->second.count <= 0) {
                doomed.push_back(std::move(it->second.source));
                it = shard.entries.erase(it);
            } else {
                ++held;
                ++it;
            }
        }
    }
    return held;  // doomed go here, outside every lock
}

// There is no time limit, so the calling thread must not hold a reference itself: the wait would
// never end.
void CMediaSourceBin::RemoveAllSources() {
    CloseAllSources();
    // The wake-ups CloseAllSources posted make the service drop its last
    // references; sources nobody holds go at once, so no closed transport
    // can keep the wait going.
    while (SweepRemoved() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

size_t CMediaSourceBin::Count() const {
    size_t n = 0;
    for (const Shard& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        // Counts removed entries that are still held. Shards are locked one after another, so the
        // sum is no snapshot of a single moment.
        n += shard.entries.size();
    }
    return n;
}

CMediaSourceOperator::CMediaSourceOperator(CMediaSourceBin& bin, std::string_view name, bool create) : bin(bin) {
    // An empty name leaves the operator without a source, so callers must test Get().
    if (name.empty()) return;
    source = create ? bin.AcquireOrCreateByName(name) : bin.AcquireSourceByName(name);
    if (source) sourceId = source->Id();
}

CMediaSourceOperator::~CMediaSourceOperator() {
    // Released by the saved id, so clearing the source's name meanwhile does no harm. The registry
    // must outlive the operator.
    if (source) bin.ReleaseSource(sourceId);
}

}  // namespace wall
