// The registry of connected clients by id, in 16 shards, with reference
// counts so that a client is destroyed only when no callback holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "server/Session/Client.h"
#include "platform/sync/ScopeLock.h"

namespace wall {

class CClientBin {
public:
    CClientBin() = default;
    ~CClientBin();
    CClientBin(const CClientBin&) = delete;
    CClientBin& operator=(const CClientBin&) = delete;

    int AddClient(std::unique_ptr<CClient> client);
    CClient* AcquireClient(uint32_t id);
    void ReleaseClient(uint32_t id);
    int CloseClient(uint32_t id);
    int RemoveClient(uint32_t id);
    void CloseAllClients();
    void RemoveAllClients();
    size_t Count() const;
    // Ids of every client, for sweeps that then acquire them one by one.
    void CollectIds(std::vector<uint32_t>& out) const;

private:
    struct Entry {
        std::unique_ptr<CClient> client;
        int32_t count;
        bool closing;
    };
    struct Shard {
        mutable platform::CriticalSection shardLock;
        std::map<uint32_t, Entry> entries;
    };
    Shard& ShardOf(uint32_t id) { return shards[id & 15]; }
    Shard shards[16];
};

// Holds one reference to a client while its id is set.
class CClientOperator {
public:
    CClientOperator(CClientBin& bin, uint32_t id);
    ~CClientOperator() { Release(); }
    CClientOperator(const CClientOperator&) = delete;
    CClientOperator& operator=(const CClientOperator&) = delete;

    CClient* Get() const { return client; }
    uint32_t Id() const { return id; }
    void Release();

private:
    CClientBin& bin;
    uint32_t id;
    CClient* client = nullptr;
};

}  // namespace wall
