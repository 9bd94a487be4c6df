// Per-thread free lists of the completion objects' records.
#include "platform/iocp/RecordPool.h"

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
    constexpr size_t kChunk = 64;
    shard.chunks.push_back(std::make_unique<RecordBlock[]>(kChunk));
    RecordBlock* chunk = shard.chunks.back().get();
    for (size_t i = 0; i < kChunk; ++i) {
        chunk[i].shard = index;
        chunk[i].next = shard.freeList;
        shard.freeList = &chunk[i];
    }
}

}  // namespace platform::iocp::detail
