// The answer side of an HTTP connection: one queue of outgoing parts with at
// most one send in flight, a stage that gathers small answers, and corking so
// that an answer and its first file chunk leave together.
#include "server/Session/HTTPUserClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/net/Socket.h"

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
    bool stageIsTail = ringCount > 0 && IsStage(ring[tail]);
    bool stageInFlight = sending && ringCount > 0 && IsStage(ring[ringHead]);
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
    ring[slot].fileBytes = 0;
    ring[slot].withNext = false;
    ring[slot].sent = 0;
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
    ring[slot].fileBytes = 0;
    ring[slot].withNext = false;
    ring[slot].sent = 0;
    ring[slot].sequence = nextSequence++;
    ++ringCount;
    return true;
}

bool CHTTPUserClient::QueueFilePartLocked(uint32_t bytes) {
    if (bytes == 0 || ringCount >= kRingSize || !HaveRingLocked()) return false;
    uint32_t slot = (ringHead + ringCount) % kRingSize;
    ring[slot].ref.reset();
    ring[slot].fileBytes = bytes;
    ring[slot].withNext = false;
    ring[slot].sent = 0;
    ring[slot].sequence = nextSequence++;
    ++ringCount;
    filePartQueued = true;
    return true;
}

void CHTTPUserClient::PopPartLocked() {
    OutPart& part = ring[ringHead];
    if (part.fileBytes) {
        sendFilePosition += part.fileBytes;
        filePartQueued = false;
        // sendSince is when the part was handed to the transport.
        if (std::chrono::steady_clock::now() - sendSince < kQuickFilePart)
            filePartBytes = std::min(filePartBytes * 8, kMaxFilePartBytes);
        else
            filePartBytes = kFilePartBytes;
    } else if (!part.ref) {
        stageQueued = false;
        stageUsed = 0;
    } else {
        ringRefBytes -= part.ref->Length();
    }
    part.ref.reset();
    part.fileBytes = 0;
    part.withNext = false;
    part.sent = 0;
    ringHead = (ringHead + 1) % kRingSize;
    --ringCount;
}

uint64_t CHTTPUserClient::QueuedBytesLocked() const { return ringRefBytes + (stageQueued ? stageUsed : 0); }

bool CHTTPUserClient::KickLocked() {
    bool socketFull = false;  // a gathered send found no room for everything
    while (!sending && !corked && ringCount > 0) {
        if (socket < 0 || failed) return false;
        sendSince = std::chrono::steady_clock::now();
        OutPart& part = ring[ringHead];
        // A file part leaves from the file; an answer's head in the stage
        // before it leaves in the same operation.
        OutPart* filePart = part.fileBytes ? &part : nullptr;
        if (IsStage(part) && ringCount > 1 && ring[(ringHead + 1) % kRingSize].fileBytes)
            filePart = &ring[(ringHead + 1) % kRingSize];
        uint8_t* bytes = part.ref ? part.ref->Data() : part.fileBytes ? nullptr : stage.get();
        uint32_t length = part.ref ? part.ref->Length() : part.fileBytes ? 0 : stageUsed;
        if (!filePart && !socketFull && ringCount > 1 && !(flags & kFlagSendingFile)) {
            // Several parts wait (a subscriber that fell behind, answers
            // queued behind a send): they go to the socket in one call.
            const int gathered = GatherSendLocked();
            if (gathered > 0) {
                if (ringCount == 0) {
                    AfterPartSentLocked();
                    return !failed;
                }
                // The queue's head changed; a socket that took only some
                // of it waits for room with the rest of the head.
                socketFull = gathered == 2;
                continue;
            }
            socketFull = gathered == 0;
        }
        if (!filePart && !socketFull && part.sent < length && !(flags & kFlagSendingFile)) {
            // What the socket takes at once needs no completion: the next
            // part follows here, and an answer ends here. (The chunks of a
            // file that goes through the stage keep their completions, which
            // bring the next chunk without nesting one in the other.)
            const long taken = SendNowLocked(bytes + part.sent, length - part.sent);
            if (taken > 0) part.sent += static_cast<uint32_t>(taken);
            if (part.sent == length) {
                PopPartLocked();
                if (!AfterPartSentLocked()) return !failed;
                continue;
            }
        }
        bytes = bytes ? bytes + part.sent : nullptr;
        length -= part.sent;
        IoRecord* record = NewRecordLocked(platform::iocp::kOpSend, bytes, length);
        if (!record) return false;
        record->context = reinterpret_cast<void*>(static_cast<uintptr_t>(part.sequence));
        sending = true;
        if (filePart) {
            part.withNext = filePart != &part;
            if (ioObject->StartSendFile(id, record, sendFile.Descriptor(), sendFilePosition, filePart->fileBytes))
                return true;
            ioObject->ReleaseRecord(record);
            part.withNext = false;
            sending = false;
            // A transport that sends no files (or no more): the part goes, and
            // the file follows through the stage. The part is the queue's tail.
            if (filePart != &ring[(ringHead + ringCount - 1) % kRingSize]) return FailLocked();
            filePart->fileBytes = 0;
            --ringCount;
            filePartQueued = false;
            fileSendRefused = true;
            SendNextChunk();  // the first chunk joins an answer's head still in the stage
            return !failed;
        }
        if (!ioObject->StartSend(id, record)) {
            ioObject->ReleaseRecord(record);
            return FailLocked();
        }
        return true;
    }
    return true;
}

int CHTTPUserClient::GatherSendLocked() {
    platform::iocp::SendPiece pieces[kGatherParts];
    uint32_t count = 0;
    for (uint32_t i = 0; i < ringCount && count < kGatherParts; ++i) {
        const OutPart& part = ring[(ringHead + i) % kRingSize];
        if (part.fileBytes) break;
        const uint8_t* bytes = part.ref ? part.ref->Data() : stage.get();
        const uint32_t length = part.ref ? part.ref->Length() : stageUsed;
        pieces[count].bytes = bytes + part.sent;
        pieces[count].length = length - part.sent;
        ++count;
    }
    if (count < 2) return -1;
    uint64_t offered = 0;
    for (uint32_t i = 0; i < count; ++i) offered += pieces[i].length;
    const long taken = SendGatheredNowLocked(std::span<const platform::iocp::SendPiece>(pieces, count));
    if (taken < 0) return -1;  // no gathered sends now: the head goes alone
    if (taken == 0) return 0;
    // Whole parts off the queue; the one cut short keeps the bytes it sent.
    uint64_t left = static_cast<uint64_t>(taken);
    while (left > 0 && ringCount > 0) {
        OutPart& head = ring[ringHead];
        const uint32_t length = head.ref ? head.ref->Length() : stageUsed;
        const uint64_t rest = length - head.sent;
        if (left < rest) {
            head.sent += static_cast<uint32_t>(left);
            break;
        }
        left -= rest;
        PopPartLocked();
    }
    sendSince = std::chrono::steady_clock::now();
    return static_cast<uint64_t>(taken) < offered ? 2 : 1;
}

bool CHTTPUserClient::AfterPartSentLocked() {
    if (ringCount > 0) return true;
    if (flags & kFlagSendingFile) {
        SendNextChunk();
        return false;
    }
    FinishAnswerLocked();
    // A closing answer's end: the peer's last bytes are read until it goes.
    if (draining && !recvPending) StartRecv();
    return false;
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
    const bool withNext = ring[ringHead].withNext;
    PopPartLocked();
    if (withNext && ringCount > 0) PopPartLocked();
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
