// The record of a media source's command queue: who it concerns, what to do,
// and a few extra bytes. Producers write it into the queue as plain bytes;
// the message source service reads it back with Parse, which checks that the
// announced extra length is really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wall {

// The head of a command-queue record: object id, command code, extra length.
struct CommandRecordHead {
    uint32_t objectId;
    uint32_t code;
    uint32_t extraLength;
};
static_assert(sizeof(CommandRecordHead) == 12);

enum CommandCode : uint32_t {
    kCmdLiveCheck = 9,
    kCmdAddSubscriber = 10,
    kCmdSubscriptionAnswer = 12,
    kCmdAttachSink = 13,
    kCmdDetachSink = 14,
    kCmdAttachAnswer = 15,
    kCmdSourceLost = 16,
    kCmdSubscriptionFailed = 18,
    kCmdSubscriberGone = 19,
};

struct CommandRecord {
    // The longest extra part any command carries (a subscriber's role text).
    static constexpr uint32_t kMaxExtra = 64;

    CommandRecordHead head{};
    uint8_t extra[kMaxExtra] = {};

    // A record with up to kMaxExtra extra bytes (more are refused: length 0).
    static CommandRecord Make(uint32_t objectId, uint32_t code, const void* bytes = nullptr, uint32_t length = 0) {
        CommandRecord r;
        r.head.objectId = objectId;
        r.head.code = code;
        if (bytes && length <= kMaxExtra) {
            std::memcpy(r.extra, bytes, length);
            r.head.extraLength = length;
        }
        return r;
    }
    // Extra made of 32-bit words, as the answers carry them.
    static CommandRecord Words(uint32_t objectId, uint32_t code, const int32_t* words, uint32_t count) {
        return Make(objectId, code, words, count * 4u);
    }

    uint32_t Size() const { return static_cast<uint32_t>(sizeof head) + head.extraLength; }
    const void* Bytes() const { return this; }

    // Reads queued bytes; false when they are shorter than the head or than
    // the extra length the head announces, or announce more than kMaxExtra.
    static bool Parse(const uint8_t* bytes, uint32_t length, CommandRecord& out) {
        if (!bytes || length < sizeof(CommandRecordHead)) return false;
        std::memcpy(&out.head, bytes, sizeof out.head);
        if (out.head.extraLength > kMaxExtra || length - sizeof(CommandRecordHead) < out.head.extraLength) return false;
        std::memcpy(out.extra, bytes + sizeof out.head, out.head.extraLength);
        return true;
    }
    // The n-th 32-bit word of the extra bytes, 0 when absent.
    int32_t Word(uint32_t n) const {
        int32_t v = 0;
        if ((n + 1) * 4u <= head.extraLength) std::memcpy(&v, extra + n * 4u, 4);
        return v;
    }
};
static_assert(offsetof(CommandRecord, extra) == 12);

}  // namespace wall
