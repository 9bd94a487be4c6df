// The completion objects' per-operation records. Each IoRecord heads a block
// with the library's bookkeeping for it; blocks are recycled, never freed
// before the pool goes, so operations in steady state allocate nothing.
// Internal to platform/iocp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/error_code.hpp>

#include "platform/iocp/CompletionObject.h"

namespace platform::iocp::detail {

// What a queued completion of a connection is.
enum class Done : uint8_t { None, Recv, Send, Disconnect };

// A record and the library's bookkeeping for it. The record comes first, so a
// record's address is its block's.
struct RecordBlock {
    IoRecord record;
    RecordBlock* next = nullptr;      // free list, posted messages or a connection's completions
    RecordBlock* sendNext = nullptr;  // a connection's sends behind the one on the wire
    uint32_t type = 0;                // posted message type
    uintptr_t value = 0;              // posted message value
    asio::error_code error;           // outcome of the operation
    size_t bytes = 0;                 // received, or sent so far
    int fileFd = -1;                  // a send's file (StartSendFile), else -1
    uint64_t fileOffset = 0;          // where the file's next bytes are
    uint64_t fileLeft = 0;            // file bytes still to send
    Done done = Done::None;
    uint8_t shard = 0;                // the pool shard it belongs to
    bool inUse = false;
};

// The free lists are split by thread so that workers taking and giving
// records do not queue on one lock.
class RecordPool {
public:
    // A cleared record, the pool's until it is given back.
    IoRecord* Take();
    // Null and records given back twice are ignored.
    void Give(IoRecord* record);

    static RecordBlock* BlockOf(IoRecord* record) { return reinterpret_cast<RecordBlock*>(record); }

private:
    static constexpr unsigned kShards = 16;

    struct alignas(64) Shard {
        std::mutex lock;  // guards freeList and chunks
        RecordBlock* freeList = nullptr;
        std::vector<std::unique_ptr<RecordBlock[]>> chunks;
    };

    static uint8_t ThreadShard();
    static void Grow(Shard& shard, uint8_t index);

    Shard shards[kShards];
};

}  // namespace platform::iocp::detail
