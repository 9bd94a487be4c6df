// I/O-completion objects for the wall server and the display program:
// overlapped receives and sends on registered sockets, posted messages, and
// their completions delivered as callbacks on a pool of worker threads.
//
// Guarantees callers rely on:
//  - A registered descriptor gets exactly one Disconnect callback, after its
//    last outstanding operation has completed. It is raised when a receive or
//    send fails or sees the peer's end, or when the owner calls Shutdown().
//    The object owns the descriptor from Register() on and closes it after
//    that Disconnect; callers only ever shutdown() it, never close() it.
//  - Posted messages of types 1 to 5 for one objectId run in the order posted,
//    one at a time.
//  - No callback runs after Close() returns; Close() waits for callbacks in
//    progress (it must not be called from a callback).
//  - A record handed to a callback is the library's: it takes it back when the
//    callback returns (callers never release it). Posted messages carry a
//    record of their own with objectId and serviceId filled and op 0.
//  - Completions of one registered descriptor are delivered one at a time;
//    posted messages are not ordered against them.
//  - Sends on one descriptor leave in the order they were started, each one
//    whole before the next, and complete in that order.
//  - A completion is never delivered inside the call that started its
//    operation: a send that leaves at once from inside a callback completes
//    after that callback has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace platform::iocp {

enum IoOp : uint32_t {
    kOpRecv = 1,
    kOpSend = 2,
    kOpPipeConnect = 101,
    kOpPipeRead = 102,
};

// Posted message types; each arrives as the callback of the same number.
enum MessageType : uint32_t {
    kMsgRecv = 1,
    kMsgSend = 2,
    kMsgMsg = 3,
    kMsgCommand = 4,
    kMsgDisconnect = 5,
};

// One per operation. The caller fills context, serviceId, objectId, op, buffer
// and length before starting an operation; the completion hands it back.
struct IoRecord {
    void* context = nullptr;   // caller's pointer (e.g. the part being sent)
    uint32_t serviceId = 0;    // completions are routed by it
    uint32_t objectId = 0;     // the client id
    uint32_t reserved = 0;
    uint32_t op = 0;           // IoOp
    uint32_t length = 0;       // bytes to receive into / send from buffer
    uint8_t* buffer = nullptr;
};

// Callback signatures; `user` is the pointer given when the callback was set.
// `record` may be null for posted messages that carry no record.
using RecvFn = void (*)(void* user, uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record);
using SendFn = int (*)(void* user, uint32_t objectId, IoRecord* record);
using MsgFn = void (*)(void* user, uintptr_t value, IoRecord* record);
using CommandFn = void (*)(void* user, uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record);
using DisconnectFn = void (*)(void* user, uint32_t objectId, IoRecord* record);
using DefaultProcFn = void (*)(void* user, uint32_t op, uintptr_t x, uint8_t* buffer, uint32_t bytes, IoRecord* record);

// One piece of a gathered send: bytes the caller keeps until the call returns.
struct SendPiece {
    const void* bytes = nullptr;
    size_t length = 0;
};

// Gathered sends on several descriptors handed to the system together, in one
// call where the system allows (else one call each), for a thread that
// serves many descriptors in a row (one event for many subscribers). Each
// send is SendGatheredVia's, made later: from Add until Flush the batch
// holds the descriptor, so that nothing else is sent on it in between. Add
// and its Flush are made on one thread.
class SendBatch {
public:
    static constexpr int kCapacity = 16;
    virtual ~SendBatch() = default;

    // Adds SendGatheredVia(handle, pieces); the pieces' bytes stay the
    // caller's, untouched, until Flush returns. Its number in the batch, or
    // -1 with nothing added: the batch is full or holds the descriptor
    // already, or the descriptor is in use elsewhere, ending, has a send
    // queued or is gone. The caller then flushes and sends the usual way,
    // which says what became of it. Never waits for a lock, so a caller may
    // add while it holds locks of its own.
    virtual int Add(const std::weak_ptr<void>& handle, std::span<const SendPiece> pieces) = 0;
    // Sends everything added and lets the descriptors go; Taken(i) is then
    // what SendGatheredVia would have returned for the send numbered i,
    // until Clear.
    virtual void Flush() = 0;
    virtual long Taken(int i) const = 0;
    // The sends added since the last Clear.
    virtual int Count() const = 0;
    // Starts anew (after a Flush).
    virtual void Clear() = 0;
};

class CompletionObject {
public:
    static std::unique_ptr<CompletionObject> Create();
    virtual ~CompletionObject() = default;

    // Callbacks are set before Open().
    virtual void SetRecvCallback(void* user, RecvFn fn) = 0;
    virtual void SetSendCallback(void* user, SendFn fn) = 0;
    virtual void SetMsgCallback(void* user, MsgFn fn) = 0;
    virtual void SetCommandCallback(void* user, CommandFn fn) = 0;
    virtual void SetDisconnectCallback(void* user, DisconnectFn fn) = 0;
    // Kept for callers that set it; this library raises no DefaultProc (named
    // pipes are served by platform::PipeServer, see platform/net/Pipe.h).
    virtual void SetDefaultProcCallback(void* user, DefaultProcFn fn) = 0;

    // Starts the workers: one per core at most, up to `workers`, each with its
    // own share of the descriptors; while every thread of a share is stuck in
    // a callback, a helper stands in, up to `workers` threads in all. False
    // when already open, closed or on failure; an object is opened once.
    virtual bool Open(int workers) = 0;

    // Takes ownership of a connected stream socket under `key` (the object id
    // that its completions and its Disconnect carry). `serviceId` routes the
    // Disconnect that is raised by the object itself. False (and the socket
    // still the caller's) when closed, the key is live or fd is no stream socket.
    virtual bool Register(int fd, uint32_t key, uint32_t serviceId) = 0;

    // Records: the object's own once an operation on them has started; a
    // record whose operation failed to start is handed back with ReleaseRecord.
    virtual IoRecord* CreateRecord() = 0;
    virtual void ReleaseRecord(IoRecord* record) = 0;

    // Starts one receive of up to record->length bytes into record->buffer on
    // the descriptor registered under `key`; completion: Recv callback with the
    // byte count (a count of 0 or a failure raises the Disconnect instead).
    virtual bool StartRecv(uint32_t key, IoRecord* record) = 0;
    // Starts sending all record->length bytes of record->buffer; completion:
    // Send callback once everything is sent (a failure raises the Disconnect).
    virtual bool StartSend(uint32_t key, IoRecord* record) = 0;

    // Sends what the socket takes at once of `length` bytes, when nothing of
    // the descriptor is queued to be sent: no record and no completion, so a
    // caller whose answers fit the socket's buffer is spared the round trip
    // through a callback. The bytes taken (0 when the socket has no room),
    // the rest being the caller's to start with StartSend; -1 (nothing
    // taken) when the key is unknown or ending, a send is queued, the socket
    // failed, or the object does not do this (the default). The failure
    // itself comes to light in the StartSend that follows.
    virtual long SendNow(uint32_t key, const void* bytes, uint32_t length) { return -1; }

    // SendNow over several pieces one after another, in one call of the
    // system (a gathered write): a caller with several parts queued hands
    // them all to the socket at once. The bytes taken over all the pieces,
    // counted from the first piece's first byte, so that the caller resumes
    // at that byte; 0 and -1 as SendNow. Empty pieces are skipped.
    virtual long SendGatheredNow(uint32_t key, std::span<const SendPiece> pieces) { return -1; }

    // A handle on the descriptor registered under `key`, for a caller that
    // sends on it often: SendGatheredVia then reaches it without looking the
    // key up. Empty when the key is unknown or the object gives no handles
    // (the default). The handle does not keep the descriptor: once its
    // Disconnect has run, the handle reaches nothing.
    virtual std::weak_ptr<void> SendHandleOf(uint32_t key) { return {}; }
    // SendGatheredNow on the descriptor of a handle this object gave; -1 as
    // there, and for a handle that reaches nothing.
    virtual long SendGatheredVia(const std::weak_ptr<void>& handle, std::span<const SendPiece> pieces) { return -1; }
    // A batch of sends on descriptors of this object; null when the object
    // does not batch (the default).
    virtual std::unique_ptr<SendBatch> NewSendBatch() { return nullptr; }

    // Starts sending the record->length bytes of record->buffer (none when
    // 0), then `length` bytes of the open file `fileFd` from `offset`. The
    // file's bytes go from the system's cache to the socket without passing
    // through the caller (sendfile), the head and the file leaving as one
    // stream. The caller keeps the file open until the Send callback or the
    // Disconnect. Completion as StartSend; a file shorter than promised
    // fails the connection. Sends of both kinds keep one order. False, with
    // nothing started, when the object does not send files (the default).
    virtual bool StartSendFile(uint32_t key, IoRecord* record, int fileFd, uint64_t offset, uint64_t length) {
        return false;
    }

    // Shuts the registered descriptor down both ways, which ends its
    // outstanding operations and so brings its Disconnect. Harmless when the
    // key is unknown or already shut down. Prefer it to shutdown() on the raw
    // descriptor, whose number the system reuses once the object closed it.
    virtual void Shutdown(uint32_t key) = 0;

    // Queues callback `type` (1..5) with objectId and serviceId; value is
    // passed as the byte count (Recv), the value (Msg) or b (Command).
    // False when closed or the type is not 1..5.
    virtual bool PostMessage(uint32_t objectId, uint32_t serviceId, uint32_t type, uintptr_t value) = 0;

    // Runs `fn` on each worker thread that serves some of `keys`, with the
    // keys it serves in their given order, in runs of up to 256 keys; a key
    // of no registered descriptor goes to a worker picked by its value. The
    // runs of one worker are made one after another in the order of the
    // calls, so the runs for a key keep the order in which they were asked
    // for. Each run is a callback of that worker, and a send it starts
    // completes on the same thread after it, without waking another one. So work for many
    // descriptors, such as one event for
    // many subscribers, is shared among the workers without handing each
    // completion from one thread to another. The copies of `fn` are destroyed
    // after their runs, or unrun once Close() has begun, so whatever it holds
    // can end the whole batch in its destructor. False (and `fn` never run)
    // when the object does not do this (the default) or is closed.
    virtual bool RunOnOwners(std::span<const uint32_t> keys, const std::function<void(std::span<const uint32_t>)>& fn) {
        return false;
    }

    // The worker that serves the descriptor registered under `key`: a number
    // from 0 below the count of workers, the same for as long as the
    // descriptor is registered; -1 when the key is unknown or the object
    // does not say (the default). With RunOn, a caller that serves many
    // descriptors over a long time groups them by worker once, rather than
    // on every call of RunOnOwners.
    virtual int OwnerOf(uint32_t key) { return -1; }

    // Runs `fn` once as a callback of worker `owner` (a number OwnerOf gave),
    // in order with the other runs asked of that worker here and through
    // RunOnOwners; what it sends completes on that worker after it, as
    // there. The copy of `fn` is destroyed after its run, or unrun once
    // Close() has begun. False (and `fn` never run) when the worker is
    // unknown, the object is closed or does not do this (the default).
    virtual bool RunOn(int owner, std::function<void()> fn) { return false; }

    // Stops the workers; pending completions and messages are dropped and
    // registered descriptors closed. Idempotent.
    virtual void Close() = 0;
};

}  // namespace platform::iocp
