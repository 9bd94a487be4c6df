// The TCP client socket of the engine's links (see TcpConnection.h).
#include "engine/net/TcpConnection.h"

#include <cstdio>
#include <thread>

#include "platform/net/Socket.h"

namespace engine {

namespace {
// Wraps one client socket so that a receiving thread and others that send, wake or close can share
// it. Connecting works on a separate socket and moves it into place under socketLock. A receive
// runs outside the lock and is counted in receiving instead; Close wakes it and waits for the
// count to reach zero. Receive and send time-outs of 0 become kWaitForever before they reach the
// platform socket.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr int kDefaultConnectSeconds = 10;
}  // namespace

const char* ResolutionErrorText(platform::LookupError error) {
    using platform::LookupError;
    switch (error) {
    case LookupError::OutOfMemory: return "A memory allocation failure occurred. \n\r";
    case LookupError::BadFlags:
        return "An invalid value was provided for the ai_flags member of the hints parameter.\r\n";
    case LookupError::SocketTypeUnsupported:
        return "The ai_socktype member of the hints parameter is not supported. \n\r";
    case LookupError::FamilyUnsupported: return "The ai_family member of the hints parameter is not supported. \n\r";
    case LookupError::ServiceUnsupported:
        return "The servname parameter is not supported for the specified ai_socktype member of the hints "
               "parameter. \n\r";
    case LookupError::HostNotFound:
        return "The name does not resolve for the supplied parameters or the nodename and servname parameters "
               "were not provided. \n\r";
    case LookupError::TryAgain: return "A temporary failure in name resolution occurred.\n\r";
    case LookupError::NoRecovery: return "A nonrecoverable failure in name resolution occurred. \n\r";
    // These two have no text, so the caller prints nothing for them.
    case LookupError::None:
    case LookupError::Other: break;
    }
    return nullptr;
}

CTCPConnection::CTCPConnection() = default;

CTCPConnection::~CTCPConnection() { Close(); }

bool CTCPConnection::ConnectTo(const std::string& host, int port, int timeoutSeconds) {
    if (host.empty() || port < 1 || port > 65535) return false;
    if (timeoutSeconds <= 0) timeoutSeconds = kDefaultConnectSeconds;
    // The connect can take seconds, so it runs on a local socket without the lock; Close and
    // Shutdown are not held up by it.
    platform::Socket fresh;
    if (!fresh.Connect(host, static_cast<uint16_t>(port), static_cast<uint32_t>(timeoutSeconds) * 1000u)) {
        if (const char* text = ResolutionErrorText(fresh.LastLookupError())) {
            std::fputs(text, stdout);
            std::fflush(stdout);
        }
        return false;
    }
    // Sizes that cannot be had leave the system's; the link still works.
    if (fresh.SetReceiveBufferSize(receiveBufferSize)) fresh.SetSendBufferSize(sendBufferSize);
    std::lock_guard<std::mutex> guard(socketLock);
    // The callers' own open test was made before the lock was released, so it has to be repeated
    // here.
    if (socket.IsOpen()) return false;  // someone else connected meanwhile
    socket = std::move(fresh);
    std::string peer = platform::PeerAddressText(socket.Fd());
    // The numeric peer address is preferred, since a second link can then skip the lookup; the
    // given host is the fallback.
    connectedAddress.host = peer.empty() ? host : peer;
    connectedAddress.port = static_cast<uint16_t>(port);
    return true;
}

bool CTCPConnection::Connect(const char* host, int port, int timeoutSeconds) {
    if (!host) return false;
    {
        std::lock_guard<std::mutex> guard(socketLock);
        if (socket.IsOpen()) return false;
    }
    return ConnectTo(host, port, timeoutSeconds);
}

bool CTCPConnection::ConnectAddress(const TcpAddress& address, int timeoutSeconds) {
    {
        std::lock_guard<std::mutex> guard(socketLock);
        if (socket.IsOpen()) return false;
    }
    return ConnectTo(address.host, address.port, timeoutSeconds);
}

int CTCPConnection::Receive(void* buffer, int size) { return ReceiveFor(buffer, size, receiveTimeoutMs); }

// The time-out applies to this call alone and leaves the stored one untouched. Fewer than size
// bytes may come back, so callers that need a fixed amount must loop.
int CTCPConnection::ReceiveFor(void* buffer, int size, uint32_t timeoutMilliseconds) {
    if (!buffer || size < 1) return kReceiveClosed;
    {
        std::lock_guard<std::mutex> guard(socketLock);
        if (!socket.IsOpen()) return kReceiveClosed;
        // Counted while the lock is still held, so Close either sees this receive or has already
        // made the open test above fail.
        ++receiving;
    }
    long got = socket.Recv(buffer, static_cast<size_t>(size),
                           timeoutMilliseconds == 0 ? kWaitForever : timeoutMilliseconds);
    // Must precede the Close below, which waits for the count to reach zero and would otherwise
    // wait for its own thread.
    --receiving;
    if (got > 0) return static_cast<int>(got);
    if (got == -2) return kReceiveTimedOut;
    // Reached for an orderly end of the stream (0) as well as for errors; only a time-out keeps
    // the socket.
    Close();
    return kReceiveClosed;
}

bool CTCPConnection::Send(const void* data, size_t length) {
    if (length > 0 && !data) return false;
    // Held across the send so that a receive thread closing the socket never
    // leaves this send writing to a reused descriptor.
    std::lock_guard<std::mutex> guard(socketLock);
    if (!socket.IsOpen()) return false;
    // An empty send succeeds on an open socket without touching the network, so data may be null
    // here.
    if (length == 0) return true;
    size_t sent = 0;
    if (socket.SendAll(data, length, sendTimeoutMs == 0 ? kWaitForever : sendTimeoutMs, &sent)) return true;
    // When no byte has gone out, the peer's stream is still in step and the link can be used
    // again.
    if (sendTimeoutMs != 0 && sent > 0) socket.ShutdownBoth();
    return false;
}

bool CTCPConnection::SetReceiveTimeout(uint32_t milliseconds) {
    receiveTimeoutMs = milliseconds;
    return true;
}

bool CTCPConnection::SetSendTimeout(uint32_t milliseconds) {
    sendTimeoutMs = milliseconds;
    return true;
}

bool CTCPConnection::SetReceiveBufferSize(int bytes) {
    if (bytes < 0) return false;
    receiveBufferSize = bytes;
    std::lock_guard<std::mutex> guard(socketLock);
    // With no socket open, storing the size is enough for success, as ConnectTo applies it later.
    // The size stays stored even if the open socket refuses it.
    return !socket.IsOpen() || socket.SetReceiveBufferSize(bytes);
}

bool CTCPConnection::SetSendBufferSize(int bytes) {
    if (bytes < 0) return false;
    sendBufferSize = bytes;
    std::lock_guard<std::mutex> guard(socketLock);
    return !socket.IsOpen() || socket.SetSendBufferSize(bytes);
}

// Calling it again does nothing. It must not be called by a thread holding socketLock, which is
// not recursive.
void CTCPConnection::Close() {
    std::lock_guard<std::mutex> guard(socketLock);
    if (!socket.IsOpen()) return;
    // A receive in another thread must not go on with a descriptor that
    // closing would free for reuse: it is woken, and left, first.
    if (receiving.load() > 0) {
        socket.ShutdownBoth();
        while (receiving.load() > 0) std::this_thread::yield();
    }
    socket.Close();
}

// Leaves the descriptor open; the woken receive closes it through its own call of Close.
void CTCPConnection::Shutdown() {
    std::lock_guard<std::mutex> guard(socketLock);
    if (socket.IsOpen()) socket.ShutdownBoth();
}

bool CTCPConnection::IsConnected() const {
    std::lock_guard<std::mutex> guard(socketLock);
    return socket.IsOpen();
}

int CTCPConnection::SocketNumber() const {
    std::lock_guard<std::mutex> guard(socketLock);
    return socket.Fd();
}

}  // namespace engine
