// The pushed multipart stream of an HTTP connection: event subscribers get one
// part per event behind one open answer.
#include "server/Session/HTTPUserClient.h"

#include <cstdio>
#include <cstring>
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
    const char* headerFormat;
    if (type == 30) headerFormat = "Content-Type: text/html\r\nContent-Length: %u\r\n\r\n";
    else if (type == 31) headerFormat = "Content-Type: text/xml\r\nContent-Length: %u\r\n\r\n";
    else return 0;
    if (length > kMaxPushedItem) return 0;

    char head[128];
    int headLength = std::snprintf(head, sizeof head, headerFormat, length);
    char open[300];
    int openLength = 0;
    if (openingBoundary) {
        openingBoundary = 0;
        openLength = std::snprintf(open, sizeof open, "--%s\r\n", boundary);
    }
    char close[300];
    int closeLength = std::snprintf(close, sizeof close, "\r\n--%s\r\n", boundary);

    // A subscriber that keeps up finds its stage free at every event: the
    // part is written there, as a queue entry of its own, so that a fan-out
    // to thousands of subscribers allocates nothing per subscriber. A stage
    // still queued with something else gets no part appended: each part
    // stays one entry, which the limit above counts.
    const uint64_t partBytes = static_cast<uint64_t>(openLength) + static_cast<uint64_t>(headLength) + length +
                               static_cast<uint64_t>(closeLength);
    // A subscriber this far behind does not read: it is let go (and leaves
    // its source) rather than holding every event that follows.
    if (ringCount > 0 && QueuedBytesLocked() + partBytes > kSubscriberQueueBytes) return FailLocked();
    if (!stageQueued && partBytes <= kStageBytes) {
        if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
        if (stage && QueueStageLocked()) {
            uint8_t* at = stage.get();
            std::memcpy(at, open, static_cast<size_t>(openLength));
            at += openLength;
            std::memcpy(at, head, static_cast<size_t>(headLength));
            at += headLength;
            if (length) std::memcpy(at, bytes, length);
            at += length;
            std::memcpy(at, close, static_cast<size_t>(closeLength));
            stageUsed = static_cast<uint32_t>(partBytes);
            KickLocked();
            return 1;
        }
    }

    auto buffer = std::make_unique<CPtrBuffer>();
    if (!buffer->Reserve(length + static_cast<uint32_t>(headLength) + 1028) || !buffer->Assign(openLength, open) ||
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
