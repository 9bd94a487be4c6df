// The answer side of an HTTP connection: one queue of outgoing parts with at
// most one send in flight, a stage that gathers small answers, and corking so
// that an answer and its first file chunk leave together.
#include "server/Session/HTTPUserClient.h"

#include <cstdio>
#include <cstring>

#include "platform/Socket.h"

namespace wall {

using platform::CScopeLockEx;
using platform::iocp::IoRecord;

bool CHTTPUserClient::WriteResponseHeader(http::Response& response) {
    char text[http::kMaxResponseHeader + 1];
    size_t n = http::FormatResponseHeader(response, text, sizeof text);
    CScopeLockEx guard(clientLock);
    if (n == 0) {
        // An answer that cannot be written whole is not started at all.
        failed = true;
        RequestClose();
        return false;
    }
    return StartSend(text, static_cast<uint32_t>(n));
}

bool CHTTPUserClient::SendAnswer(int status, http::Response& response, const char* reason,
                                 const char* contentType, uint64_t length, bool close) {
    CScopeLockEx guard(clientLock);
    response.status = status;
    response.reason = reason ? reason : "";
    if (contentType) {
        char number[24];
        std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(length));
        response.SetHeader(base::kHttpContentType, contentType);
        response.SetHeader(base::kHttpContentLength, number);
    }
    // The answer says close exactly when the connection ends after it.
    if (reader.Parsed()) {
        const http::Request& request = reader.Current();
        // A body collected to exactly its announced length has been read, so
        // the bytes after it are the next request; any other body ends the
        // connection.
        const bool bodyReadWhole = body && request.hasContentLength &&
                                   !request.headers[base::kHttpTransferEncoding].text &&
                                   bodyLength == request.contentLength;
        if (request.WantsClose() || (request.HasBody() && !bodyReadWhole)) close = true;
    }
    if (!contentType) close = true;  // no length: only the end of the connection delimits it
    if (close) {
        response.SetHeader(base::kHttpConnection, "close");
        response.SetNoCache();
        closeAfterAnswer = true;
    } else if (response.Header(base::kHttpConnection).empty()) {
        response.SetHeader(base::kHttpConnection, "keep-alive");
    }
    bool ok = WriteResponseHeader(response);
    reader.ResetRequest();
    return ok;
}

bool CHTTPUserClient::SendSimpleResponse(int status, const char* reason, const char* contentType, uint64_t length,
                                         bool close) {
    http::Response response;
    response.major = 1;
    response.minor = 1;
    response.SetHeader(base::kHttpAcceptRanges, "bytes");
    response.SetNoCache();
    return SendAnswer(status, response, reason, contentType, length, close);
}

bool CHTTPUserClient::StageUsableLocked() const {
    if (!stageQueued) return true;
    uint32_t tail = (ringHead + ringCount - 1) % kRingSize;
    bool stageIsTail = ringCount > 0 && !ring[tail].ref;
    bool stageInFlight = sending && ringCount > 0 && !ring[ringHead].ref;
    return stageIsTail && !stageInFlight;
}

bool CHTTPUserClient::QueueLocked(const void* bytes, uint32_t length) {
    if (socket < 0 || failed) return false;
    if (length == 0) return true;
    if (StageUsableLocked() && length <= kStageBytes) {
        if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
        if (stage && (!stageQueued || stageUsed + length <= kStageBytes)) {
            if (!stageQueued && !QueueStageLocked()) return false;
            std::memcpy(stage.get() + stageUsed, bytes, length);
            stageUsed += length;
            return true;
        }
    }
    // The stage is busy: this part gets a pooled buffer of its own.
    auto buffer = std::make_unique<CPtrBuffer>();
    if (!buffer->Assign(length, bytes)) return false;
    CPtrBuffer* raw = buffer.get();
    if (!BufferPool().Register(raw)) return false;
    buffer.release();
    return QueueRefLocked(std::make_unique<CPtrBufferOpt>(0, BufferPool(), raw));
}

bool CHTTPUserClient::HaveRingLocked() {
    if (!ring) ring.reset(new (std::nothrow) OutPart[kRingSize]);
    return ring != nullptr;
}

bool CHTTPUserClient::QueueStageLocked() {
    if (ringCount >= kRingSize || !HaveRingLocked()) return false;
    uint32_t slot = (ringHead + ringCount) % kRingSize;
    ring[slot].ref.reset();
    ring[slot].sequence = nextSequence++;
    ++ringCount;
    stageQueued = true;
    stageUsed = 0;
    return true;
}

bool CHTTPUserClient::QueueRefLocked(std::unique_ptr<CPtrBufferOpt> ref) {
    if (!ref || !ref->Valid() || ringCount >= kRingSize || !HaveRingLocked()) return false;
    uint32_t slot = (ringHead + ringCount) % kRingSize;
    ringRefBytes += ref->Length();
    ring[slot].ref = std::move(ref);
    ring[slot].sequence = nextSequence++;
    ++ringCount;
    return true;
}

uint64_t CHTTPUserClient::QueuedBytesLocked() const { return ringRefBytes + (stageQueued ? stageUsed : 0); }

bool CHTTPUserClient::KickLocked() {
    if (sending || corked || ringCount == 0) return true;
    if (socket < 0 || failed) return false;
    sendSince = std::chrono::steady_clock::now();
    OutPart& part = ring[ringHead];
    IoRecord* record = NewRecordLocked(platform::iocp::kOpSend, part.ref ? part.ref->Data() : stage.get(),
                                       part.ref ? part.ref->Length() : stageUsed);
    if (!record) return false;
    record->context = reinterpret_cast<void*>(static_cast<uintptr_t>(part.sequence));
    sending = true;
    if (!ioObject->StartSend(id, record)) {
        ioObject->ReleaseRecord(record);
        return FailLocked();
    }
    return true;
}

bool CHTTPUserClient::StartSend(const void* bytes, uint32_t length) {
    CScopeLockEx guard(clientLock);
    if (!QueueLocked(bytes, length)) return false;
    return KickLocked();
}

void CHTTPUserClient::Cork() {
    CScopeLockEx guard(clientLock);
    corked = true;
}

bool CHTTPUserClient::Uncork() {
    CScopeLockEx guard(clientLock);
    corked = false;
    return KickLocked();
}

bool CHTTPUserClient::OnSent(IoRecord* record) {
    CScopeLockEx guard(clientLock);
    if (!record) return false;
    if (ringCount == 0 ||
        ring[ringHead].sequence != static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record->context)))
        return true;  // not ours (a late completion after a reset)
    OutPart& part = ring[ringHead];
    if (!part.ref) {
        stageQueued = false;
        stageUsed = 0;
    } else {
        ringRefBytes -= part.ref->Length();
    }
    part.ref.reset();
    ringHead = (ringHead + 1) % kRingSize;
    --ringCount;
    sending = false;
    if (ringCount > 0) return KickLocked();
    if (flags & kFlagSendingFile) {
        SendNextChunk();
        return !failed;
    }
    FinishAnswerLocked();
    return true;
}

void CHTTPUserClient::FinishAnswerLocked() {
    idleSince = std::chrono::steady_clock::now();
    if (closeAfterAnswer && ringCount == 0 && !(flags & kFlagSendingFile) && !draining) BeginDrainLocked();
}

void CHTTPUserClient::BeginDrainLocked() {
    if (socket < 0) return;
    draining = true;
    drainSince = std::chrono::steady_clock::now();
    platform::ShutdownSend(socket);  // the peer sees the end after our last byte
    reader.Clear();
}

bool CHTTPUserClient::SendXmlResponse(const CPtrBufferOpt& item) {
    CScopeLockEx guard(clientLock);
    if (socket < 0 || failed) return false;
    streaming = 0;
    flags &= ~kFlagSubscribed;
    if (item.Type() != 31 || !reader.Parsed()) return false;
    http::Response response;
    response.SetHeader(base::kHttpAcceptRanges, "bytes");
    if (!SendAnswer(200, response, "OK", "text/xml", item.Length(), true)) return false;
    if (!QueueRefLocked(std::make_unique<CPtrBufferOpt>(item))) return false;
    return KickLocked();
}

}  // namespace wall
