// The client registry (see ClientBin.h).
#include "server/Session/ClientBin.h"

#include <chrono>
#include <thread>

namespace wall {

// Owns the clients in maps with a lock each, picked by the low four bits of the id, and counts the
// callers using each client. AcquireClient and ReleaseClient must be paired, which CClientOperator
// does by scope. Removal marks an entry closing and closes its socket; the entry then goes, and
// its client with it, in RemoveClient if nobody holds it, else in the ReleaseClient that brings
// the count to zero.
CClientBin::~CClientBin() {
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        shard.entries.clear();
    }
}

int CClientBin::AddClient(std::unique_ptr<CClient> client) {
    if (!client) return 0;
    uint32_t id = client->Id();
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    if (shard.entries.count(id)) return 0;  // the caller's unique_ptr destroys the newcomer
    shard.entries.emplace(id, Entry{std::move(client), 0, false});
    return 1;
}

// The pointer outlives the lock because RemoveClient does not erase an entry whose count is above
// zero.
CClient* CClientBin::AcquireClient(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return nullptr;
    ++it->second.count;
    return it->second.client.get();
}

void CClientBin::ReleaseClient(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return;
    if (--it->second.count <= 0 && it->second.closing) shard.entries.erase(it);
}

int CClientBin::CloseClient(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return 0;
    it->second.closing = true;
    it->second.client->CloseSocket();
    return 1;
}

int CClientBin::RemoveClient(uint32_t id) {
    Shard& shard = ShardOf(id);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return 1;
    it->second.closing = true;
    it->second.client->CloseSocket();
    // With a count of 2 this answers 0, and the second ReleaseClient erases the entry.
    if (it->second.count > 0) return 0;
    shard.entries.erase(it);
    return 1;
}

void CClientBin::CloseAllClients() {
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto& [id, entry] : shard.entries) entry.client->CloseSocket();
    }
}

// Erases nothing itself: it polls until other calls have emptied the maps, so a caller that still
// holds a reference would wait for itself.
void CClientBin::RemoveAllClients() {
    CloseAllClients();
    while (Count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

size_t CClientBin::Count() const {
    size_t n = 0;
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        n += shard.entries.size();
    }
    return n;
}

// Ids come shard by shard, so 17 (shard 1) precedes 2, and one may be gone before it is acquired.
void CClientBin::CollectIds(std::vector<uint32_t>& out) const {
    out.clear();
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto& [id, entry] : shard.entries) out.push_back(id);
    }
}

CClientOperator::CClientOperator(CClientBin& bin, uint32_t id) : bin(bin), id(id) {
    if (id == 0) return;
    client = bin.AcquireClient(id);
    // The parameter hides the member, hence `this->`.
    if (!client) this->id = 0;
}

void CClientOperator::Release() {
    if (id != 0 && client) bin.ReleaseClient(id);
    id = 0;
    client = nullptr;
}

}  // namespace wall
