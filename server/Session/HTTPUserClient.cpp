// HTTP connections (see HTTPUserClient.h).
#include "server/Session/HTTPUserClient.h"

#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

#include "base/MediaRecords.h"
#include "platform/Socket.h"

namespace wall {

using platform::CScopeLockEx;
using platform::iocp::IoRecord;

namespace {

std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

}  // namespace

CHTTPUserClient::CHTTPUserClient(platform::iocp::CompletionObject* io, int socket, uint32_t parentId)
    : CClient(io, socket, parentId), lastActivity(Now()) {
    // The id is unique among live clients, so the boundary is too.
    std::snprintf(boundary, sizeof boundary, "%08X", id);
    if (socket >= 0) {
        std::string text = platform::PeerAddressText(socket);
        std::snprintf(peer, sizeof peer, "%s", text.c_str());
    }
}

CHTTPUserClient::~CHTTPUserClient() { CHTTPUserClient::Shutdown(); }

// ---- reading ----------------------------------------------------------------

bool CHTTPUserClient::StartRecv() {
    CScopeLockEx guard(clientLock);
    if (socket < 0 || !registered || recvPending) return false;
    if (reader.FreeBytes() == 0) {
        failed = true;
        RequestClose();
        return false;
    }
    IoRecord* record = ioObject->CreateRecord();
    if (!record) {
        failed = true;
        RequestClose();
        return false;
    }
    record->serviceId = parentId;
    record->objectId = id;
    record->op = platform::iocp::kOpRecv;
    record->buffer = reader.FreeSpace();
    size_t free = reader.FreeBytes();
    record->length = static_cast<uint32_t>(free > UINT32_MAX ? UINT32_MAX : free);
    record->context = nullptr;
    reader.SetReceiving(true);
    if (!ioObject->StartRecv(id, record)) {
        reader.SetReceiving(false);
        ioObject->ReleaseRecord(record);
        failed = true;
        RequestClose();
        return false;
    }
    recvPending = true;
    return true;
}

int CHTTPUserClient::OnReceived(uintptr_t, uint32_t bytes) {
    CScopeLockEx guard(clientLock);
    recvPending = false;
    reader.OnReceived(bytes);
    lastActivity = Now();
    return 0;
}

http::ParseStatus CHTTPUserClient::ParseRequest(http::Request** out) {
    CScopeLockEx guard(clientLock);
    http::ParseStatus status = reader.Parse();
    if (out) *out = status == http::ParseStatus::Complete ? &reader.Current() : nullptr;
    return status;
}

void CHTTPUserClient::ConsumeReceived(size_t n) {
    CScopeLockEx guard(clientLock);
    reader.ConsumeReceived(n);
}

void CHTTPUserClient::ResetRequest() {
    CScopeLockEx guard(clientLock);
    reader.ResetRequest();
    CloseSendFile();
    flags &= ~kFlagSendingFile;
}

void CHTTPUserClient::SetBoundary(const char* text) {
    CScopeLockEx guard(clientLock);
    std::snprintf(boundary, sizeof boundary, "%.255s", text ? text : "");
}

bool CHTTPUserClient::RecvPending() const {
    CScopeLockEx guard(clientLock);
    return recvPending;
}

bool CHTTPUserClient::Failed() const {
    CScopeLockEx guard(clientLock);
    return failed;
}

int CHTTPUserClient::CreateBody(uint32_t n) {
    CScopeLockEx guard(clientLock);
    if (body || bodyCapacity || n == UINT32_MAX) return 0;
    body.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n) + 1]);
    if (!body) return 0;
    bodyCapacity = n + 1;
    bodyLength = 0;
    body[0] = 0;
    return 1;
}

int CHTTPUserClient::AppendBody() {
    CScopeLockEx guard(clientLock);
    if (!body) return 0;
    size_t filled = reader.Filled();
    if (filled > 0) {
        if (bodyLength + filled >= bodyCapacity) return 0;
        std::memcpy(body.get() + bodyLength, reader.Data(), filled);
        bodyLength += static_cast<uint32_t>(filled);
        body[bodyLength] = 0;
        reader.ConsumeReceived(filled);
    }
    return 1;
}

void CHTTPUserClient::FreeBody() {
    CScopeLockEx guard(clientLock);
    body.reset();
    bodyCapacity = bodyLength = 0;
}

// ---- answering --------------------------------------------------------------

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
        response.SetHeader(http::kContentType, contentType);
        response.SetHeader(http::kContentLength, number);
    }
    // The answer says close exactly when the connection ends after it.
    if (reader.Parsed()) {
        const http::Request& request = reader.Current();
        if (request.WantsClose() || request.HasBody()) close = true;
    }
    if (!contentType) close = true;  // no length: only the end of the connection delimits it
    if (close) {
        response.SetHeader(http::kConnection, "close");
        response.SetHeader(http::kCacheControl, "no-cache");
        response.SetHeader(http::kPragma, "no-cache");
        closeAfterAnswer = true;
    } else if (response.Header(http::kConnection).empty()) {
        response.SetHeader(http::kConnection, "keep-alive");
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
    response.SetHeader(http::kAcceptRanges, "bytes");
    response.SetHeader(http::kCacheControl, "no-cache");
    response.SetHeader(http::kPragma, "no-cache");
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
            if (!stageQueued) {
                if (ringCount >= kRingSize) return false;
                uint32_t slot = (ringHead + ringCount) % kRingSize;
                ring[slot].ref.reset();
                ring[slot].sequence = nextSequence++;
                ++ringCount;
                stageQueued = true;
                stageUsed = 0;
            }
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

bool CHTTPUserClient::QueueRefLocked(std::unique_ptr<CPtrBufferOpt> ref) {
    if (!ref || !ref->Valid() || ringCount >= kRingSize) return false;
    uint32_t slot = (ringHead + ringCount) % kRingSize;
    ring[slot].ref = std::move(ref);
    ring[slot].sequence = nextSequence++;
    ++ringCount;
    return true;
}

bool CHTTPUserClient::KickLocked() {
    if (sending || corked || ringCount == 0) return true;
    if (socket < 0 || failed) return false;
    OutPart& part = ring[ringHead];
    IoRecord* record = ioObject->CreateRecord();
    if (!record) {
        failed = true;
        RequestClose();
        return false;
    }
    record->serviceId = parentId;
    record->objectId = id;
    record->op = platform::iocp::kOpSend;
    record->context = reinterpret_cast<void*>(static_cast<uintptr_t>(part.sequence));
    record->buffer = part.ref ? part.ref->Data() : stage.get();
    record->length = part.ref ? part.ref->Length() : stageUsed;
    sending = true;
    if (!ioObject->StartSend(id, record)) {
        ioObject->ReleaseRecord(record);
        failed = true;
        RequestClose();
        return false;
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
    if (closeAfterAnswer && ringCount == 0 && !(flags & kFlagSendingFile) && !draining) BeginDrainLocked();
}

void CHTTPUserClient::BeginDrainLocked() {
    if (socket < 0) return;
    draining = true;
    drainSince = Now();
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
    response.SetHeader(http::kAcceptRanges, "bytes");
    if (!SendAnswer(200, response, "OK", "text/xml", item.Length(), true)) return false;
    if (!QueueRefLocked(std::make_unique<CPtrBufferOpt>(item))) return false;
    return KickLocked();
}

// ---- files ------------------------------------------------------------------

bool CHTTPUserClient::SetSendFile(const char* path) {
    CScopeLockEx guard(clientLock);
    if (!path || sendFileSet) return false;
    size_t n = std::strlen(path);
    if (n >= sizeof sendFilePath) return false;
    std::memcpy(sendFilePath, path, n + 1);
    sendFileSet = true;
    return true;
}

CStaticFile::Kind CHTTPUserClient::ProbeSendFile(int rootFd, const char* root, const char* relative,
                                                 const char* path) {
    CScopeLockEx guard(clientLock);
    if (sendFileSet || (flags & kFlagSendingFile)) return CStaticFile::Kind::Missing;
    return sendFile.OpenInside(rootFd, root, relative, path);
}

void CHTTPUserClient::DropProbedFile() {
    CScopeLockEx guard(clientLock);
    if (!sendFileSet && !(flags & kFlagSendingFile)) sendFile.Close();
}

bool CHTTPUserClient::OpenSendFile(uint64_t* size) {
    CScopeLockEx guard(clientLock);
    // A file opened by ProbeSendFile is used as it is.
    if (!sendFileSet || (!sendFile.IsOpen() && !sendFile.Open(sendFilePath))) return false;
    flags |= kFlagSendingFile;
    sendFileSize = sendFile.Size();
    sendFilePosition = 0;
    if (size) *size = sendFileSize;
    return true;
}

void CHTTPUserClient::CloseSendFile() {
    CScopeLockEx guard(clientLock);
    sendFile.Close();
    sendFileSet = false;
    sendFilePath[0] = '\0';
    sendFileSize = sendFilePosition = 0;
}

void CHTTPUserClient::SendNextChunk() {
    CScopeLockEx guard(clientLock);
    if (!(flags & kFlagSendingFile)) return;
    if (sendFilePosition >= sendFileSize) {
        ResetRequest();
        FinishAnswerLocked();
        return;
    }
    if (socket < 0 || failed) return;
    if (!StageUsableLocked()) return;  // the completion of what is queued brings us back
    if (!stage) stage.reset(new (std::nothrow) uint8_t[kStageBytes]);
    if (!stage) {
        failed = true;
        RequestClose();
        return;
    }
    uint32_t base = stageQueued ? stageUsed : 0;
    uint64_t want = sendFileSize - sendFilePosition;
    uint32_t room = kStageBytes - base;
    if (room == 0) {
        KickLocked();  // the stage leaves first; its completion brings us back
        return;
    }
    if (want > kChunkBytes) want = kChunkBytes;
    if (want > room) want = room;
    long got = sendFile.ReadAt(stage.get() + base, static_cast<size_t>(want), sendFilePosition);
    if (got > 0) {
        // The bytes were read straight into the stage; make them its tail.
        if (!stageQueued) {
            if (ringCount >= kRingSize) return;
            uint32_t slot = (ringHead + ringCount) % kRingSize;
            ring[slot].ref.reset();
            ring[slot].sequence = nextSequence++;
            ++ringCount;
            stageQueued = true;
            stageUsed = 0;
        }
        stageUsed += static_cast<uint32_t>(got);
        sendFilePosition += static_cast<uint64_t>(got);
    }
    if (got <= 0 || static_cast<uint64_t>(got) < want) {
        // The file shrank or failed under us: what the answer promised cannot
        // be sent, so the connection ends after the bytes we have.
        closeAfterAnswer = true;
        ResetRequest();
        if (ringCount == 0) FinishAnswerLocked();
        else KickLocked();
        return;
    }
    if (sendFilePosition >= sendFileSize) ResetRequest();
    KickLocked();
}

// ---- pushed parts -----------------------------------------------------------

void CHTTPUserClient::StartPushStream() {
    http::Response response;
    response.status = 200;
    response.reason = "OK";
    char type[300];
    std::snprintf(type, sizeof type, "multipart/x-mixed-replace; boundary=%s", boundary);
    char cookie[16];
    std::snprintf(cookie, sizeof cookie, "%08x", id);
    response.SetHeader(http::kCacheControl, "no-cache");
    response.SetHeader(http::kConnection, "Keep-Alive");
    response.SetHeader(http::kPragma, "no-cache");
    response.SetHeader(http::kContentType, type);
    response.SetHeader(http::kXSessionCookie, cookie);
    response.SetHeader(http::kAccessControlAllowOrigin, "*");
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

// ---- state ------------------------------------------------------------------

void CHTTPUserClient::Shutdown() {
    CScopeLockEx guard(clientLock);
    ResetRequest();
    FreeBody();
    // Parts still queued go with the connection; a send in flight keeps its
    // buffer alive because the client outlives the transport's Disconnect.
    for (auto& part : ring) part.ref.reset();
    ringCount = 0;
    ringHead = 0;
    stageQueued = false;
    stageUsed = 0;
    CClient::Shutdown();
}

bool CHTTPUserClient::Busy() const {
    CScopeLockEx guard(clientLock);
    return (flags & kFlagSendingFile) || ringCount >= kPartLimit;
}

bool CHTTPUserClient::Closing() const {
    CScopeLockEx guard(clientLock);
    return closeAfterAnswer || draining || failed;
}

bool CHTTPUserClient::Draining() const {
    CScopeLockEx guard(clientLock);
    return draining;
}

void CHTTPUserClient::DropReceived() {
    CScopeLockEx guard(clientLock);
    reader.Clear();
}

bool CHTTPUserClient::Expired(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle,
                              std::chrono::milliseconds drain) const {
    CScopeLockEx guard(clientLock);
    if (draining) return now - drainSince >= drain;
    bool midRequest = reader.Filled() > 0 && !reader.Parsed() && !(flags & (kFlagSendingFile | kFlagSubscribed));
    return midRequest && now - lastActivity >= idle;
}

size_t CHTTPUserClient::OutgoingCount() const {
    CScopeLockEx guard(clientLock);
    return ringCount;
}

}  // namespace wall
