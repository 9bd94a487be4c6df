// Client connections (see Client.h).
#include "server/Session/Client.h"

#include <cstdio>

#include "platform/net/Socket.h"
#include "platform/system/System.h"

namespace wall {

CClient::CClient(platform::iocp::CompletionObject* io, int socket, uint32_t parentId)
    : CBasClient(socket), CMyObject(parentId), ioObject(io), commands(kCommandLimit) {
    commands.SetTarget(io, id, parentId);
}

// The qualified name states which version runs: during destruction the parts of derived classes
// are already gone, so their overrides can't be reached from here.
CClient::~CClient() { CClient::Shutdown(); }

// Setting the socket to -1 makes a second call do nothing. For a registered client the registered
// mark stays until OnTransportClosed clears it.
void CClient::CloseSocket() {
    platform::CScopeLockEx guard(clientLock);
    if (socket < 0) return;
    if (registered) {
        ioObject->Shutdown(id);  // the object owns the descriptor now
    } else {
        platform::ShutdownSend(socket);
        platform::ShutdownBoth(socket);
        platform::CloseFd(socket);
    }
    socket = -1;
}

// Succeeds once per registration; without a socket or an I/O object it returns false. When no live
// handle is given, registration still counts and sends go by the client's id.
bool CClient::Register() {
    platform::CScopeLockEx guard(clientLock);
    if (socket < 0 || !ioObject || registered) return false;
    registered = ioObject->Register(socket, id, parentId);
    if (registered) {
        sendHandle = ioObject->SendHandleOf(id);
        hasSendHandle = !sendHandle.expired();
    }
    return registered;
}

// A handle gone stale reaches nothing, as the key would by then.
long CClient::SendGatheredNowLocked(std::span<const platform::iocp::SendPiece> pieces) {
    return hasSendHandle ? ioObject->SendGatheredVia(sendHandle, pieces) : ioObject->SendGatheredNow(id, pieces);
}

long CClient::SendNowLocked(const void* bytes, uint32_t length) {
    if (!hasSendHandle) return ioObject->SendNow(id, bytes, length);
    const platform::iocp::SendPiece piece{bytes, length};
    return ioObject->SendGatheredVia(sendHandle, {&piece, 1});
}

void CClient::OnTransportClosed() {
    platform::CScopeLockEx guard(clientLock);
    registered = false;
    sendHandle.reset();
    hasSendHandle = false;
    socket = -1;  // the number may already belong to another connection
}

// The whole record is reset first, so the count and state of the earlier nonce don't carry over;
// if no random bytes can be had, the nonce stays empty.
bool CClient::NewNonce() {
    platform::CScopeLockEx guard(clientLock);
    auth = AuthRecord{};
    // The nonce must not be guessable: it comes from the system's random source.
    uint8_t bytes[16];
    if (!platform::RandomBytes(bytes)) return false;
    // Each byte becomes two digits, 0x0a giving "0a". The terminator each step writes is
    // overwritten by the next, and the last one lands at index 32, the end of the 33-character
    // array.
    for (int i = 0; i < 16; ++i) std::snprintf(auth.nonce + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

void CClient::SetAuthRecord(const AuthRecord* from) {
    if (!from) return;
    platform::CScopeLockEx guard(clientLock);
    auth = *from;
}

void CClient::GetAuthRecord(AuthRecord* to) const {
    if (!to) return;
    platform::CScopeLockEx guard(clientLock);
    *to = auth;
}

// The lock is taken again inside PostMessageItem, which works because it is re-entrant. An item
// that could not be made arrives there as null and gives false.
bool CClient::PostMessageData(uint32_t type, uint32_t value, const void* bytes, uint32_t length) {
    platform::CScopeLockEx guard(clientLock);
    return PostMessageItem(messages.NewItem(length, type, value, bytes));
}

bool CClient::PostMessageItem(std::unique_ptr<PtrMsgItem> item) {
    platform::CScopeLockEx guard(clientLock);
    if (!item) return false;
    // The length is read before the item is moved into the queue, since the pointer is empty
    // afterwards.
    uint32_t length = item->length;
    if (!messages.Push(std::move(item))) return false;
    return ioObject && ioObject->PostMessage(id, parentId, platform::iocp::kMsgMsg, length);
}

std::unique_ptr<PtrMsgItem> CClient::PopMessage() {
    platform::CScopeLockEx guard(clientLock);
    return messages.Pop();
}

void CClient::Shutdown() {
    platform::CScopeLockEx guard(clientLock);
    streaming = 0;
    messages.Clear();
    CloseSocket();
}

// Unlike CloseSocket, this leaves the socket number and the queued messages in place; the client's
// state changes when OnTransportClosed runs.
void CClient::RequestClose() {
    platform::CScopeLockEx guard(clientLock);
    if (registered && socket >= 0) ioObject->Shutdown(id);
}

// True when at least one of the given bits is set, not necessarily all of them.
bool CClient::HasFlag(uint32_t bits) const {
    platform::CScopeLockEx guard(clientLock);
    return (flags & bits) != 0;
}

void CClient::SetFlag(uint32_t bits) {
    platform::CScopeLockEx guard(clientLock);
    flags |= bits;
}

void CClient::ClearFlag(uint32_t bits) {
    platform::CScopeLockEx guard(clientLock);
    flags &= ~bits;
}

void CClient::SetSourceName(std::string name) {
    platform::CScopeLockEx guard(clientLock);
    sourceName = std::move(name);
}

std::string CClient::SourceName() const {
    platform::CScopeLockEx guard(clientLock);
    return sourceName;
}

void CClient::SetMediaMask(uint32_t mask) {
    platform::CScopeLockEx guard(clientLock);
    mediaMask = mask;
}

// Test and set happen under one lock, so of several threads calling this exactly one gets true.
bool CClient::MarkGone() {
    platform::CScopeLockEx guard(clientLock);
    bool first = !gone;
    gone = true;
    return first;
}

}  // namespace wall
