// The pushed multipart stream of an HTTP connection: event subscribers get one
// part per event behind one open answer.
#include "server/Session/HTTPUserClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <pugixml.hpp>

#include "base/MediaRecords.h"

namespace wall {

using platform::CScopeLockEx;
using platform::iocp::IoRecord;

void CHTTPUserClient::StartPushStream() {
    http::Response response;
    response.status = 200;
    response.reason = "OK";
    char type[300];
    std::snprintf(type, sizeof type, "multipart/x-mixed-replace; boundary=%s", boundary);
    char cookie[16];
    std::snprintf(cookie, sizeof cookie, "%08x", id);
    response.SetNoCache();
    response.SetHeader(base::kHttpConnection, "Keep-Alive");
    response.SetHeader(base::kHttpContentType, type);
    response.SetHeader(base::kHttpSessionCookie, cookie);
    response.SetHeader(base::kHttpAccessControlAllowOrigin, "*");
    WriteResponseHeader(response);
}

void CHTTPUserClient::SetStreaming(bool on) {
    CScopeLockEx guard(clientLock);
    streaming = on ? 1 : 0;
    openingBoundary = on ? 1 : 0;
}

bool CHTTPUserClient::Streaming() const {
    CScopeLockEx guard(clientLock);
    return streaming != 0;
}

int CHTTPUserClient::DeliverItem(const CPtrBufferOpt& item) {
    CScopeLockEx guard(clientLock);
    if (!(flags & kFlagSubscribed)) return 0;
    return PushPart(&item);
}

int CHTTPUserClient::DeliverData(int32_t type, const void* bytes, uint32_t length) {
    CScopeLockEx guard(clientLock);
    if (!(flags & kFlagSubscribed)) return 0;
    return PushPartData(type, bytes, length);
}

int CHTTPUserClient::PushPart(const CPtrBufferOpt* item) {
    CScopeLockEx guard(clientLock);
    if (!item) return PushPartLocked(0, nullptr, 0, false);
    return PushPartLocked(item->Type(), item->Data(), item->Length(), true);
}

int CHTTPUserClient::PushPartData(int32_t type, const void* bytes, uint32_t length) {
    CScopeLockEx guard(clientLock);
    return PushPartLocked(type, static_cast<const uint8_t*>(bytes), length, true);
}

uint32_t CHTTPUserClient::FormatPushedHead(int32_t type, uint32_t length, char (&head)[kPushedHeadRoom]) {
    const char* format;
    if (type == 30) format = "Content-Type: text/html\r\nContent-Length: %u\r\n\r\n";
    else if (type == 31) format = "Content-Type: text/xml\r\nContent-Length: %u\r\n\r\n";
    else return 0;
    const int n = std::snprintf(head, sizeof head, format, length);
    return n > 0 && static_cast<size_t>(n) < sizeof head ? static_cast<uint32_t>(n) : 0;
}

int CHTTPUserClient::DeliverParts(std::span<const PushedPart> parts) {
    CScopeLockEx guard(clientLock);
    PartsPlan plan;
    if (const int answer = PlanPartsLocked(parts, plan); answer >= 0) return answer;
    long taken = 0;
    if (plan.direct) {
        platform::iocp::SendPiece pieces[kDirectPieces];
        const size_t count = DirectPiecesLocked(parts, pieces);
        taken = std::max(0L, SendGatheredNowLocked(std::span<const platform::iocp::SendPiece>(pieces, count)));
    }
    return AfterDirectSendLocked(parts, plan, taken);
}

int CHTTPUserClient::DeliverPartsInBatch(std::span<const PushedPart> parts, platform::iocp::SendBatch& batch) {
    // A lock held by another thread is not waited for: the batch holds the
    // locks of the clients before this one.
    if (!clientLock.try_lock()) return kNotBatched;
    std::unique_lock<platform::CriticalSection> guard(clientLock, std::adopt_lock);
    PartsPlan plan;
    if (const int answer = PlanPartsLocked(parts, plan); answer >= 0) return answer;
    if (!plan.direct || !hasSendHandle) return kNotBatched;
    platform::iocp::SendPiece pieces[kDirectPieces];
    const size_t count = DirectPiecesLocked(parts, pieces);
    if (batch.Add(sendHandle, std::span<const platform::iocp::SendPiece>(pieces, count)) < 0) return kNotBatched;
    // Nothing may change the stream before the batch has sent its bytes.
    guard.release();
    return kBatched;
}

int CHTTPUserClient::FinishBatchedParts(std::span<const PushedPart> parts, long taken) {
    std::unique_lock<platform::CriticalSection> guard(clientLock, std::adopt_lock);
    taken = std::max(0L, taken);
    PartsPlan plan;
    // The lock was held since the plan was made, so it stands; were it to
    // fall, a start on the socket could not be taken back.
    if (const int answer = PlanPartsLocked(parts, plan); answer >= 0) return taken > 0 ? FailLocked() : answer;
    return AfterDirectSendLocked(parts, plan, taken);
}

int CHTTPUserClient::PlanPartsLocked(std::span<const PushedPart> parts, PartsPlan& plan) const {
    // Not yet (or no longer) streaming: nothing for it.
    if (!streaming) return 1;
    if (!(flags & kFlagSubscribed)) return 0;
    if (socket < 0 || failed) return 0;
    if (parts.empty()) return 1;
    const uint64_t closeLength = closingText.size();
    plan.total = openingBoundary ? closeLength - 2 : 0;
    plan.plain = true;
    for (const PushedPart& part : parts) {
        if (part.headLength == 0 || part.length > kMaxPushedItem || (!part.body && part.length)) plan.plain = false;
        plan.total += static_cast<uint64_t>(part.headLength) + part.length + closeLength;
    }
    // Nothing queued ahead: the parts go from the shared message straight to
    // the socket, framed by pieces of this subscriber's boundary. Only what
    // the socket did not take is copied to the stage, so a subscriber that
    // keeps up costs one gathered send and none of its queue's memory.
    plan.direct = plan.plain && ringCount == 0 && !sending && !corked && !(flags & kFlagSendingFile) &&
                  plan.total <= kStageBytes && parts.size() * 3 + 1 <= kDirectPieces;
    return -1;
}

size_t CHTTPUserClient::DirectPiecesLocked(std::span<const PushedPart> parts,
                                           platform::iocp::SendPiece (&pieces)[kDirectPieces]) const {
    const size_t closeLength = closingText.size();
    size_t count = 0;
    if (openingBoundary) pieces[count++] = {closingText.data() + 2, closeLength - 2};
    for (const PushedPart& part : parts) {
        pieces[count++] = {part.head, part.headLength};
        pieces[count++] = {part.body, part.length};
        pieces[count++] = {closingText.data(), closeLength};
    }
    return count;
}

int CHTTPUserClient::AfterDirectSendLocked(std::span<const PushedPart> parts, const PartsPlan& plan, long taken) {
    const uint64_t closeLength = closingText.size();
    const uint64_t total = plan.total;
    const bool plain = plan.plain;
    if (plan.direct && static_cast<uint64_t>(taken) == total) {
        openingBoundary = 0;
        AfterPartSentLocked();
        return 1;
    }
    // What is left, or everything behind parts still queued, goes to a free
    // stage, one part after another, as one queue entry and one send, which
    // allocates nothing. Anything else takes the way of single parts, with
    // its limits.
    if (plain && !stageQueued && ringCount < kPartLimit && total <= kStageBytes &&
        (ringCount == 0 || QueuedBytesLocked() + total <= kSubscriberQueueBytes)) {
        if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
        if (stage && QueueStageLocked()) {
            uint8_t* at = stage.get();
            if (openingBoundary) {
                openingBoundary = 0;
                std::memcpy(at, closingText.data() + 2, closeLength - 2);
                at += closeLength - 2;
            }
            for (const PushedPart& part : parts) {
                std::memcpy(at, part.head, part.headLength);
                at += part.headLength;
                if (part.length) std::memcpy(at, part.body, part.length);
                at += part.length;
                std::memcpy(at, closingText.data(), closeLength);
                at += closeLength;
            }
            stageUsed = static_cast<uint32_t>(total);
            // The bytes the socket took above are the stage's first ones.
            ring[(ringHead + ringCount - 1) % kRingSize].sent = static_cast<uint32_t>(taken);
            KickLocked();
            return 1;
        }
    }
    // A start on the socket cannot be taken back: the rest must follow it.
    if (taken > 0) return FailLocked();
    for (const PushedPart& part : parts)
        if (!PushPartLocked(part.type, part.body, part.length, true)) return 0;
    return 1;
}

int CHTTPUserClient::PushPartLocked(int32_t type, const uint8_t* bytes, uint32_t length, bool hasItem) {
    if (socket < 0 || failed) return 0;
    if (hasItem && !bytes && length) return 0;
    if (ringCount >= kPartLimit) {
        KickLocked();
        // A peer that reads nothing still gets commands; events are dropped.
        if (!hasItem || type != 31) return 1;
        pugi::xml_document doc;
        if (!doc.load_buffer(bytes, length) || std::strcmp(doc.document_element().name(), "Command") != 0)
            return 1;
    }
    if (!hasItem) {
        static const char kEmpty[] = "--\r\n";
        return QueueLocked(kEmpty, 4) && KickLocked() ? 1 : 0;
    }
    if (type == 1) return media::HasFrameStartCode(bytes, length) ? 1 : 0;
    char head[kPushedHeadRoom];
    const uint32_t headLength = FormatPushedHead(type, length, head);
    if (headLength == 0) return 0;
    if (length > kMaxPushedItem) return 0;

    const char* close = closingText.data();
    const uint32_t closeLength = static_cast<uint32_t>(closingText.size());
    // The opening boundary is the closing one without its line break.
    const char* open = close + 2;
    uint32_t openLength = 0;
    if (openingBoundary) {
        openingBoundary = 0;
        openLength = closeLength - 2;
    }

    // A subscriber that keeps up finds its stage free at every event: the
    // part is written there, as a queue entry of its own, so that a fan-out
    // to thousands of subscribers allocates nothing per subscriber. A stage
    // still queued with something else gets no part appended: each part
    // stays one entry, which the limit above counts.
    const uint64_t partBytes = static_cast<uint64_t>(openLength) + headLength + length + closeLength;
    // A subscriber this far behind does not read: it is let go (and leaves
    // its source) rather than holding every event that follows.
    if (ringCount > 0 && QueuedBytesLocked() + partBytes > kSubscriberQueueBytes) return FailLocked();
    if (!stageQueued && partBytes <= kStageBytes) {
        if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
        if (stage && QueueStageLocked()) {
            uint8_t* at = stage.get();
            std::memcpy(at, open, openLength);
            at += openLength;
            std::memcpy(at, head, headLength);
            at += headLength;
            if (length) std::memcpy(at, bytes, length);
            at += length;
            std::memcpy(at, close, closeLength);
            stageUsed = static_cast<uint32_t>(partBytes);
            KickLocked();
            return 1;
        }
    }

    auto buffer = std::make_unique<CPtrBuffer>();
    if (!buffer->Reserve(length + headLength + 1028) || !buffer->Assign(openLength, open) ||
        !buffer->Append(headLength, head) || !buffer->Append(length, bytes) || !buffer->Append(closeLength, close))
        return 0;
    CPtrBuffer* raw = buffer.get();
    if (!BufferPool().Register(raw)) return 0;
    buffer.release();
    if (!QueueRefLocked(std::make_unique<CPtrBufferOpt>(type, BufferPool(), raw))) return 0;
    KickLocked();
    return 1;
}

}  // namespace wall
