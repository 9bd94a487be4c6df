// Pooled buffers and wake-up queues (see PtrQueue.h).
#include "server/Utility/PtrQueue.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/system/Debug.h"

namespace wall {

// ---- CPtrBuffer -------------------------------------------------------------

bool CPtrBuffer::Reserve(uint32_t n) {
    // The old storage goes before the new is requested, so both never exist together. If the
    // allocation fails, the buffer is left without data and with capacity 0, and Append then
    // refuses.
    platform::CScopeLockEx guard(bufferLock);
    data.reset();
    capacity = 0;
    // The extra byte holds the NUL that Assign and Append put behind the content; nothrow turns a
    // lack of memory into the null tested next.
    data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n) + 1]());
    if (!data) return false;
    capacity = n;
    return true;
}

bool CPtrBuffer::Assign(uint32_t n, const void* bytes) {
    platform::CScopeLockEx guard(bufferLock);
    // Storage that is large enough is reused, keeping its capacity. Otherwise the new block is
    // obtained first, so a failure leaves the old content intact, unlike in Reserve.
    if (!data || capacity < n) {
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[static_cast<size_t>(n) + 1]);
        if (!fresh) return false;
        data = std::move(fresh);
        capacity = n;
    }
    if (n) std::memcpy(data.get(), bytes, n);
    data[n] = 0;
    used = n;
    return true;
}

// Never grows the storage: room has to come from an earlier Reserve or Assign, and what does not
// fit is refused whole.
bool CPtrBuffer::Append(uint32_t n, const void* bytes) {
    platform::CScopeLockEx guard(bufferLock);
    // The sum is taken in 64 bits; in 32 bits, 4294967290 + 10 would wrap to 4 and pass.
    if (!data || capacity == 0 || static_cast<uint64_t>(used) + n > capacity) return false;
    if (n) std::memcpy(data.get() + used, bytes, n);
    used += n;
    data[used] = 0;
    return true;
}

// ---- CPtrBufferBin ----------------------------------------------------------

CPtrBufferBin::~CPtrBufferBin() {
    // Deletes whatever is still registered, whatever its count, so no reference may be used after
    // the pool is gone.
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        for (auto& [address, entry] : shard.entries) delete entry.buffer;
        shard.entries.clear();
    }
}

// On true the pool owns the buffer; on false (null or already registered) ownership stays with the
// caller. The count starts at 0, so the entry stays until a later Acquire is matched by Release.
bool CPtrBufferBin::Register(CPtrBuffer* buffer) {
    if (!buffer) return false;
    Shard& shard = ShardOf(buffer);
    platform::CScopeLockEx guard(shard.shardLock);
    auto [it, inserted] = shard.entries.try_emplace(buffer, Entry{buffer, 0, static_cast<int64_t>(std::time(nullptr))});
    return inserted;
}

// The pointer serves as a lookup key, so an address that is no longer registered gives null. Each
// successful call needs one Release.
CPtrBuffer* CPtrBufferBin::Acquire(CPtrBuffer* buffer) {
    Shard& shard = ShardOf(buffer);
    platform::CScopeLockEx guard(shard.shardLock);
    auto it = shard.entries.find(buffer);
    if (it == shard.entries.end()) return nullptr;
    ++it->second.count;
    return buffer;
}

void CPtrBufferBin::Release(CPtrBuffer* buffer) {
    Shard& shard = ShardOf(buffer);
    CPtrBuffer* doomed = nullptr;
    {
        platform::CScopeLockEx guard(shard.shardLock);
        auto it = shard.entries.find(buffer);
        if (it == shard.entries.end()) return;
        // The entry is removed under the same lock that counts, so no Acquire can find a buffer
        // that is about to be deleted.
        if (--it->second.count <= 0) {
            doomed = it->second.buffer;
            shard.entries.erase(it);
        }
    }
    // Deleted after the shard lock is released, so other users of the shard do not wait for it;
    // null is harmless here.
    delete doomed;
}

size_t CPtrBufferBin::Count() const {
    size_t n = 0;
    // Shards are locked one after another, so the sum may mix moments while other threads add or
    // release.
    for (auto& shard : shards) {
        platform::CScopeLockEx guard(shard.shardLock);
        n += shard.entries.size();
    }
    return n;
}

CPtrBufferBin& BufferPool() {
    static CPtrBufferBin pool;
    return pool;
}

// ---- CPtrBufferOpt ----------------------------------------------------------

CPtrBufferOpt::CPtrBufferOpt(int32_t type, CPtrBufferBin& pool, CPtrBuffer* buffer)
    : pool(pool), buffer(pool.Acquire(buffer)), type(type) {}

// A copy takes a reference of its own, since each destructor gives one back.
CPtrBufferOpt::CPtrBufferOpt(const CPtrBufferOpt& other)
    : pool(other.pool), buffer(other.buffer ? other.pool.Acquire(other.buffer) : nullptr), type(other.type) {}

CPtrBufferOpt::~CPtrBufferOpt() {
    // Null when Acquire did not find the buffer; then there is no reference to return.
    if (buffer) pool.Release(buffer);
}

// ---- CFrameQueue ------------------------------------------------------------

CFrameQueue::CFrameQueue(int32_t limit, CPtrBufferBin& pool) : pool(pool), limit(limit) {}

CFrameQueue::~CFrameQueue() { Clear(); }

// The three values change together under the lock because PostLocked uses them together. Nothing
// is posted here; items already waiting are announced by the next Notify or Rearm.
void CFrameQueue::SetTarget(platform::iocp::CompletionObject* io, uint32_t object, uint32_t service) {
    platform::CScopeLockEx guard(queueLock);
    ioObject = io;
    objectId = object;
    serviceId = service;
}

int32_t CFrameQueue::Count() const {
    platform::CScopeLockEx guard(queueLock);
    return static_cast<int32_t>(items.size());
}

// Expects queueLock to be held. Ownership passes from the unique_ptr to the pool, and the queued
// reference then keeps the buffer alive.
PushResult CFrameQueue::StoreLocked(int32_t type, std::unique_ptr<CPtrBuffer> buffer) {
    CPtrBuffer* raw = buffer.get();
    if (!raw || !pool.Register(raw)) return PushResult::Failed;  // unique_ptr destroys it
    buffer.release();  // the pool owns it now
    // Has to follow Register, because Acquire finds only registered buffers; it raises the count
    // from 0 to 1.
    auto ref = std::make_unique<CPtrBufferOpt>(type, pool, raw);
    items.push_back(std::move(ref));
    return PushResult::Stored;
}

PushResult CFrameQueue::PushBuffer(int32_t type, std::unique_ptr<CPtrBuffer> buffer) {
    platform::CScopeLockEx guard(queueLock);
    // With a limit of 10, the eleventh buffer is still stored and the twelfth dropped.
    if (static_cast<int32_t>(items.size()) > limit) return PushResult::Dropped;
    PushResult r = StoreLocked(type, std::move(buffer));
    // Notify takes queueLock again, so the lock has to be re-entrant.
    if (r == PushResult::Stored) Notify();
    return r;
}

PushResult CFrameQueue::PushTwoPart(int32_t type, const void* head, uint32_t headLength, const void* body,
                                    uint32_t bodyLength) {
    platform::CScopeLockEx guard(queueLock);
    if (static_cast<int32_t>(items.size()) > limit) return PushResult::Dropped;
    // Added in 64 bits so that two large parts cannot wrap. A head of 5 and a body of 100 reserve
    // 107 bytes.
    uint64_t total = static_cast<uint64_t>(headLength) + bodyLength + 2;
    if (total > UINT32_MAX - 1) return PushResult::Failed;
    auto buffer = std::make_unique<CPtrBuffer>();
    // Reserving the whole size first lets Assign reuse the block and leaves Append the room it
    // needs.
    if (!buffer->Reserve(static_cast<uint32_t>(total)) || !buffer->Assign(headLength, head) ||
        !buffer->Append(bodyLength, body))
        return PushResult::Failed;
    PushResult r = StoreLocked(type, std::move(buffer));
    if (r == PushResult::Stored) Notify();
    return r;
}

PushResult CFrameQueue::PushData(int32_t type, const void* bytes, uint32_t length) {
    platform::CScopeLockEx guard(queueLock);
    // The limit binds type 1 only; other types are stored however long the queue is.
    if (static_cast<int32_t>(items.size()) > limit && type == 1) {
        // Over the limit only event frames (frame type 0) still get through.
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        if (length < 5 || !b || b[4] != 0) return PushResult::Dropped;
    }
    // Keeps length + 4 below from wrapping.
    if (length > UINT32_MAX - 8) return PushResult::Failed;
    auto buffer = std::make_unique<CPtrBuffer>();
    if (!buffer->Reserve(length + 4) || !buffer->Assign(length, bytes)) return PushResult::Failed;
    PushResult r = StoreLocked(type, std::move(buffer));
    if (r == PushResult::Stored) Notify();
    return r;
}

// The item's reference keeps the buffer alive until the caller destroys it. Popping does not set
// `ready`; the next wake-up needs Rearm.
std::unique_ptr<CPtrBufferOpt> CFrameQueue::Pop() {
    platform::CScopeLockEx guard(queueLock);
    if (items.empty()) return nullptr;
    auto item = std::move(items.front());
    items.pop_front();
    return item;
}

// Keeps at most one wake-up outstanding: a successful post clears `ready`, and later pushes only
// queue. Of three pushes after a Rearm on an empty queue, the first posts and the other two wait
// for the next Rearm. The message carries the length of the front item. Expects queueLock to be
// held.
void CFrameQueue::PostLocked(uint32_t messageType) {
    if (items.empty() || !ioObject || ready != 1) return;
    if (ioObject->PostMessage(objectId, serviceId, messageType, items.front()->Length())) {
        // Cleared only on success, so after a failed post the next push or Rearm tries again.
        ready = 0;
        return;
    }
    // A post fails only when the completion object is closing or no longer
    // knows the object; there is no system error to report.
    char text[256];
    std::snprintf(text, sizeof text, "message %u for object %u not posted (closing or gone), %s-%d", messageType,
                  objectId, __FILE__, __LINE__);
    platform::MessageBox(text);
}

void CFrameQueue::Notify() {
    platform::CScopeLockEx guard(queueLock);
    PostLocked(platform::iocp::kMsgRecv);
}

void CFrameQueue::Rearm() {
    platform::CScopeLockEx guard(queueLock);
    // Set before Notify, which would otherwise post nothing. Items that came in since the last
    // wake-up are thereby announced at once.
    ready = 1;
    Notify();
}

void CFrameQueue::Clear() {
    // Declared outside the locked block so that the items are destroyed after queueLock is
    // released; their destructors take the pool's locks and may free buffers.
    LazyQueue<std::unique_ptr<CPtrBufferOpt>> doomed;
    {
        platform::CScopeLockEx guard(queueLock);
        doomed.swap(items);
    }
}

// ---- CCommandQueue ----------------------------------------------------------

void CCommandQueue::Rearm() {
    // Like the frame queue's Rearm, but also ends a Hold and announces waiting items as
    // kMsgCommand instead of kMsgRecv.
    platform::CScopeLockEx guard(queueLock);
    ready = 1;
    holdMark = 0;
    NotifyCommand();
}

void CCommandQueue::NotifyCommand() {
    platform::CScopeLockEx guard(queueLock);
    PostLocked(platform::iocp::kMsgCommand);
}

void CCommandQueue::Hold() {
    platform::CScopeLockEx guard(queueLock);
    holdMark = 1;
}

PushResult CCommandQueue::PushCommandBuffer(int32_t type, std::unique_ptr<CPtrBuffer> buffer) {
    platform::CScopeLockEx guard(queueLock);
    // Refuses every type once kDropAt items wait, whereas PushCommandData refuses only one.
    if (static_cast<int32_t>(items.size()) >= kDropAt) return PushResult::Dropped;
    PushResult r = StoreLocked(type, std::move(buffer));
    if (r == PushResult::Stored) NotifyCommand();
    return r;
}

PushResult CCommandQueue::PushCommandData(int32_t type, const void* bytes, uint32_t length) {
    platform::CScopeLockEx guard(queueLock);
    // Only kTypeFrameCommand is dropped at the bound; other types are still queued.
    if (static_cast<int32_t>(items.size()) > kDropAt - 1 && type == kTypeFrameCommand) return PushResult::Dropped;
    auto buffer = std::make_unique<CPtrBuffer>();
    // No Reserve is needed: nothing is appended later, and Assign obtains the storage itself.
    if (!buffer->Assign(length, bytes)) return PushResult::Failed;
    PushResult r = StoreLocked(type, std::move(buffer));
    if (r == PushResult::Stored) NotifyCommand();
    return r;
}

}  // namespace wall
