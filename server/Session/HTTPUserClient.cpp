// HTTP connections: construction, the request side and the connection state;
// answers, file sending and the push stream have files of their own.
#include "server/Session/HTTPUserClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/net/Socket.h"

namespace wall {

using platform::CScopeLockEx;
using platform::iocp::IoRecord;

namespace {

// Runs the receiving half of a connection and decides what state it is in. StartRecv lends the
// reader's free space to the transport, OnReceived books the bytes that arrived, and ParseRequest
// turns them into a request, whose body CreateBody and AppendBody collect. The state queries read
// the flags, the queue of parts and the time stamps that the answer side also changes, all under
// clientLock. That lock is taken again by nested calls, so it has to be re-entrant.
std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

}  // namespace

CHTTPUserClient::CHTTPUserClient(platform::iocp::CompletionObject* io, int socket, uint32_t parentId,
                                 const char* peerAddress)
    : CClient(io, socket, parentId), idleSince(Now()) {
    // The id is unique among live clients, so the boundary is too.
    char text[16];
    // Id 26 gives "0000001A", and so the closing text "\r\n--0000001A\r\n".
    std::snprintf(text, sizeof text, "%08X", id);
    boundaryText = text;
    boundary = boundaryText.c_str();
    closingText = "\r\n--" + boundaryText + "\r\n";
    if (peerAddress) {
        std::snprintf(peer, sizeof peer, "%s", peerAddress);
    } else if (socket >= 0) {
        std::string text = platform::PeerAddressText(socket);
        std::snprintf(peer, sizeof peer, "%s", text.c_str());
    }
}

CHTTPUserClient::~CHTTPUserClient() { CHTTPUserClient::Shutdown(); }

// ---- reading ----------------------------------------------------------------

bool CHTTPUserClient::StartRecv() {
    CScopeLockEx guard(clientLock);
    // At most one receive is under way, since a second would be given the same free space.
    if (socket < 0 || !registered || recvPending) return false;
    if (reader.FreeBytes() == 0) return FailLocked();
    uint8_t* space = reader.FreeSpace();
    const size_t free = reader.SpaceBytes();
    IoRecord* record =
        NewRecordLocked(platform::iocp::kOpRecv, space, static_cast<uint32_t>(free > UINT32_MAX ? UINT32_MAX : free));
    if (!record) return false;
    reader.SetReceiving(true);
    if (!ioObject->StartRecv(id, record)) {
        reader.SetReceiving(false);
        ioObject->ReleaseRecord(record);
        return FailLocked();
    }
    // Set after the start, yet in time: OnReceived on another thread waits for clientLock before
    // it clears the flag.
    recvPending = true;
    return true;
}

bool CHTTPUserClient::FailLocked() {
    failed = true;
    RequestClose();
    return false;
}

IoRecord* CHTTPUserClient::NewRecordLocked(uint32_t op, uint8_t* buffer, uint32_t length) {
    IoRecord* record = ioObject->CreateRecord();
    if (!record) {
        FailLocked();
        return nullptr;
    }
    record->serviceId = parentId;
    record->objectId = id;
    record->op = op;
    record->buffer = buffer;
    record->length = length;
    // KickLocked puts the part's sequence number here for sends, by which OnSent recognises its
    // completion.
    record->context = nullptr;
    return record;
}

int CHTTPUserClient::OnReceived(uintptr_t, uint32_t bytes) {
    CScopeLockEx guard(clientLock);
    recvPending = false;
    // Worked out before the reader books the bytes, as that changes Filled(). Later pieces of an
    // unfinished header leave headerSince alone, so a peer sending a byte at a time cannot stretch
    // the header deadline.
    const bool headerStarts = !reader.Parsed() && reader.Filled() == 0 && bytes > 0;
    reader.OnReceived(bytes);
    const auto now = Now();
    if (headerStarts) headerSince = now;
    bodySince = now;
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
    // Also gives up the file being sent; SendAnswer resets only the reader, so the file opened for
    // its answer stays.
    CloseSendFile();
    flags &= ~kFlagSendingFile;
}

void CHTTPUserClient::SetBoundary(const char* text) {
    CScopeLockEx guard(clientLock);
    const char* from = text ? text : "";
    boundaryText.assign(from, strnlen(from, 255));
    // Taken anew after each assignment, because the string may have moved its text.
    boundary = boundaryText.c_str();
    closingText = "\r\n--" + boundaryText + "\r\n";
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
    // One byte more than n is allocated for the closing NUL, and UINT32_MAX + 1 would wrap to a
    // capacity of 0. An existing body must go through FreeBody first.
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
    // Only the announced body is taken: bytes behind it are the next request.
    size_t filled = std::min<size_t>(reader.Filled(), bodyCapacity - 1 - bodyLength);
    // With 10 bytes announced, 7 collected and 8 waiting, 11 - 1 - 7 = 3 are taken and 5 stay in
    // the reader.
    if (filled > 0) {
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

// ---- state ------------------------------------------------------------------

void CHTTPUserClient::Shutdown() {
    CScopeLockEx guard(clientLock);
    ResetRequest();
    FreeBody();
    // Parts still queued go with the connection; a send in flight keeps its
    // buffer alive because the client outlives the transport's Disconnect.
    if (ring) {
        for (uint32_t i = 0; i < kRingSize; ++i) {
            ring[i].ref.reset();
            ring[i].fileBytes = 0;
            ring[i].withNext = false;
            ring[i].sent = 0;
        }
    }
    // nextSequence is not set back, so a late completion cannot match a part queued after this.
    ringCount = 0;
    ringHead = 0;
    ringRefBytes = 0;
    stageQueued = false;
    stageUsed = 0;
    CClient::Shutdown();
}

bool CHTTPUserClient::Busy() const {
    CScopeLockEx guard(clientLock);
    return (flags & kFlagSendingFile) || ringCount >= kPartLimit;
}

bool CHTTPUserClient::WantsBytes() const {
    CScopeLockEx guard(clientLock);
    // Draining is tested first: closeAfterAnswer is still set then, and the next line would stop
    // the reading that draining needs.
    if (draining || (flags & (kFlagReceivingBody | kFlagSubscribed))) return true;
    if (closeAfterAnswer || failed) return false;
    return ringCount == 0 && !sending && !(flags & kFlagSendingFile);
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

bool CHTTPUserClient::Expired(std::chrono::steady_clock::time_point now, const SessionDeadlines& deadlines) const {
    CScopeLockEx guard(clientLock);
    // The order of the tests picks the one deadline that applies. A subscriber with a part queued
    // is held to the send deadline, and only one with nothing to send may wait without limit.
    if (draining) return now - drainSince >= deadlines.drain;
    // Something to send: the peer must take it, subscribers included.
    if (ringCount > 0 || sending || (flags & kFlagSendingFile)) return now - sendSince >= deadlines.send;
    if (flags & kFlagSubscribed) return false;  // waits for events by design
    if (flags & kFlagReceivingBody) return now - bodySince >= deadlines.body;
    if (reader.Parsed()) return false;  // being routed
    if (reader.Filled() > 0) return now - headerSince >= deadlines.header;
    return now - idleSince >= deadlines.idle;
}

size_t CHTTPUserClient::OutgoingCount() const {
    CScopeLockEx guard(clientLock);
    return ringCount;
}

bool CHTTPUserClient::ReleaseIdleMemory(std::chrono::steady_clock::time_point since) {
    CScopeLockEx guard(clientLock);
    // Only between requests: nothing queued or on the wire, no file, body
    // or request under way, no stream held open.
    if (ringCount > 0 || sending || stageQueued || draining || sendFileSet ||
        (flags & (kFlagSendingFile | kFlagReceivingBody | kFlagSubscribed)) || reader.Parsed() ||
        reader.Filled() > 0 || idleSince > since)
        return false;
    // An empty string can have a capacity above zero without any heap memory, so only room beyond
    // that counts as held.
    bool held = ring || stage || sendFilePath.capacity() > std::string().capacity();
    ring.reset();
    stage.reset();
    stageUsed = 0;
    // The swap frees the memory, where clear() may keep the capacity.
    std::string().swap(sendFilePath);
    // ReleaseIdle stands on the left so that it runs even when held is already true.
    held = reader.ReleaseIdle() || held;
    return held;
}

}  // namespace wall
