// Per-thread free lists of the completion objects' records.
#include "platform/iocp/RecordPool.h"

#include <algorithm>
#include <atomic>

namespace platform::iocp::detail {

IoRecord* RecordPool::Take() {
    uint8_t index = ThreadShard();
    Shard& shard = shards[index];
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.freeList == nullptr) Grow(shard, index);
    RecordBlock* block = shard.freeList;
    shard.freeList = block->next;
    *block = RecordBlock{};
    block->shard = index;
    block->inUse = true;
    return &block->record;
}

void RecordPool::Give(IoRecord* record) {
    if (record == nullptr) return;
    RecordBlock* block = BlockOf(record);
    Shard& shard = shards[block->shard % kShards];
    std::lock_guard<std::mutex> guard(shard.lock);
    if (!block->inUse) return;  // given back twice: keep the free list sound
    block->inUse = false;
    block->next = shard.freeList;
    shard.freeList = block;
}

uint8_t RecordPool::ThreadShard() {
    static std::atomic<unsigned> nextShard{0};
    thread_local const uint8_t mine = static_cast<uint8_t>(nextShard.fetch_add(1) % kShards);
    return mine;
}

void RecordPool::Grow(Shard& shard, uint8_t index) {
    // Blocks are never freed, so they come in chunks that double as the
    // shard grows: a few large chunks, rather than many small ones left
    // between the blocks of connections that have gone.
    constexpr size_t kFirstChunk = 64;
    constexpr size_t kLargestChunk = 1024;
    const size_t count = std::min(kLargestChunk, kFirstChunk << std::min<size_t>(shard.chunks.size(), 4));
    shard.chunks.push_back(std::make_unique<RecordBlock[]>(count));
    RecordBlock* chunk = shard.chunks.back().get();
    for (size_t i = 0; i < count; ++i) {
        chunk[i].shard = index;
        chunk[i].next = shard.freeList;
        shard.freeList = &chunk[i];
    }
}

}  // namespace platform::iocp::detail
