// Pooled, reference-counted byte buffers and the queues that carry them
// between media sources, services and client connections. A queue wakes its
// consumer by posting one message to the I/O-completion object and posts the
// next only after the consumer has re-armed it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "platform/sync/ScopeLock.h"
#include "platform/iocp/Iocp.h"

namespace wall {

// A first-in first-out list that takes no memory until its first item: most
// connections never queue anything, and an empty std::deque already holds a
// block of its own. Once made, the list stays until it is cleared.
template <class T>
class LazyQueue {
public:
    size_t size() const { return items ? items->size() : 0; }
    bool empty() const { return !items || items->empty(); }
    void push_back(T item) {
        if (!items) items = std::make_unique<std::deque<T>>();
        items->push_back(std::move(item));
    }
    // Only when not empty.
    T& front() { return items->front(); }
    void pop_front() { items->pop_front(); }
    void swap(LazyQueue& other) noexcept { items.swap(other.items); }
    void clear() { items.reset(); }

private:
    std::unique_ptr<std::deque<T>> items;
};

class CPtrBuffer {
public:
    CPtrBuffer() = default;
    virtual ~CPtrBuffer() = default;

    bool Reserve(uint32_t n);
    bool Assign(uint32_t n, const void* bytes);
    bool Append(uint32_t n, const void* bytes);

    uint8_t* Data() { return data.get(); }
    uint32_t Used() const { return used; }
    uint32_t Capacity() const { return capacity; }

private:
    platform::CriticalSection bufferLock;
    uint32_t capacity = 0;
    uint32_t used = 0;
    std::unique_ptr<uint8_t[]> data;  // capacity + 1 bytes, NUL after the used ones
};

// The process-wide registry of live buffers with their reference counts.
class CPtrBufferBin {
public:
    CPtrBufferBin() = default;
    ~CPtrBufferBin();
    CPtrBufferBin(const CPtrBufferBin&) = delete;
    CPtrBufferBin& operator=(const CPtrBufferBin&) = delete;

    // Takes ownership on success; false when the address is registered already.
    bool Register(CPtrBuffer* buffer);
    CPtrBuffer* Acquire(CPtrBuffer* buffer);
    void Release(CPtrBuffer* buffer);
    size_t Count() const;

private:
    struct Entry {
        CPtrBuffer* buffer;
        int32_t count;
        int64_t registered;
    };
    struct Shard {
        mutable platform::CriticalSection shardLock;
        std::map<CPtrBuffer*, Entry> entries;
    };
    Shard& ShardOf(CPtrBuffer* b) { return shards[(reinterpret_cast<uintptr_t>(b) >> 4) & 15]; }
    Shard shards[16];
};

CPtrBufferBin& BufferPool();

// One counted reference to a pooled buffer.
class CPtrBufferOpt {
public:
    CPtrBufferOpt(int32_t type, CPtrBufferBin& pool, CPtrBuffer* buffer);
    CPtrBufferOpt(const CPtrBufferOpt& other);
    CPtrBufferOpt& operator=(const CPtrBufferOpt&) = delete;
    virtual ~CPtrBufferOpt();

    uint8_t* Data() const { return buffer ? buffer->Data() : nullptr; }
    uint32_t Length() const { return buffer ? buffer->Used() : 0; }
    int32_t Type() const { return type; }
    bool Valid() const { return buffer != nullptr; }

private:
    CPtrBufferBin& pool;
    CPtrBuffer* buffer;
    int32_t type;
};

// What happened to a pushed item. The queue always owns what it was given:
// a dropped or failed buffer has been destroyed.
enum class PushResult { Stored, Dropped, Failed };

class CFrameQueue {
public:
    explicit CFrameQueue(int32_t limit, CPtrBufferBin& pool = BufferPool());
    virtual ~CFrameQueue();
    CFrameQueue(const CFrameQueue&) = delete;
    CFrameQueue& operator=(const CFrameQueue&) = delete;

    virtual PushResult PushBuffer(int32_t type, std::unique_ptr<CPtrBuffer> buffer);
    virtual PushResult PushTwoPart(int32_t type, const void* head, uint32_t headLength, const void* body,
                                   uint32_t bodyLength);
    virtual PushResult PushData(int32_t type, const void* bytes, uint32_t length);
    virtual std::unique_ptr<CPtrBufferOpt> Pop();
    virtual void Notify();
    virtual void Rearm();

    void SetTarget(platform::iocp::CompletionObject* io, uint32_t objectId, uint32_t serviceId);
    int32_t Count() const;
    void Clear();

protected:
    PushResult StoreLocked(int32_t type, std::unique_ptr<CPtrBuffer> buffer);
    void PostLocked(uint32_t messageType);

    mutable platform::CriticalSection queueLock;
    CPtrBufferBin& pool;
    LazyQueue<std::unique_ptr<CPtrBufferOpt>> items;
    platform::iocp::CompletionObject* ioObject = nullptr;
    int ready = 0;
    uint32_t objectId = 0;
    uint32_t serviceId = 0;
    int32_t limit;
};

class CCommandQueue : public CFrameQueue {
public:
    explicit CCommandQueue(int32_t limit, CPtrBufferBin& pool = BufferPool()) : CFrameQueue(limit, pool) {}

    void Rearm() override;
    virtual PushResult PushCommandBuffer(int32_t type, std::unique_ptr<CPtrBuffer> buffer);
    virtual PushResult PushCommandData(int32_t type, const void* bytes, uint32_t length);
    virtual void NotifyCommand();
    virtual void Hold();

    static constexpr int32_t kDropAt = 301;  // PushCommandBuffer drops at this count
    static constexpr int32_t kTypeFrameCommand = 23;

private:
    uint32_t holdMark = 0;
};

}  // namespace wall
