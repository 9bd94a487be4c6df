// The TCP client socket of the engine's links (see TcpConnection.h).
#include "engine/TcpConnection.h"

#include "platform/Socket.h"

namespace engine {

namespace {
// Holds one client socket, opens it, moves bytes over it and closes it, with socketLock guarding
// the member between a receiving thread and threads that send or close. Both public connect calls
// refuse when a socket is already open, then meet in ConnectTo. Waiting for a connection or for
// data happens without the lock. A failed receive closes the connection itself, while a failed
// send only returns false.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr int kDefaultConnectSeconds = 10;
}  // namespace

CTCPConnection::CTCPConnection() = default;

CTCPConnection::~CTCPConnection() { Close(); }

// Connects a local socket first and takes the lock only to install it, so IsConnected and Close
// need not wait out the attempt. A timeout of 0 or less becomes 10 seconds, passed on as 10000 ms.
bool CTCPConnection::ConnectTo(const std::string& host, int port, int timeoutSeconds) {
    if (host.empty() || port < 1 || port > 65535) return false;
    if (timeoutSeconds <= 0) timeoutSeconds = kDefaultConnectSeconds;
    platform::Socket fresh;
    if (!fresh.Connect(host, static_cast<uint16_t>(port), static_cast<uint32_t>(timeoutSeconds) * 1000u))
        return false;
    std::lock_guard<std::mutex> guard(socketLock);
    if (socket.IsOpen()) return false;  // someone else connected meanwhile
    socket = std::move(fresh);
    std::string peer = platform::PeerAddressText(socket.Fd());
    // Keeps the address actually reached, which can differ from the host name passed in; the name
    // stays when no peer text is available.
    connectedAddress.host = peer.empty() ? host : peer;
    connectedAddress.port = static_cast<uint16_t>(port);
    return true;
}

bool CTCPConnection::Connect(const char* host, int port, int timeoutSeconds) {
    if (!host) return false;
    {
        // The lock ends with this block because ConnectTo takes the same non-recursive mutex;
        // holding it across the call would deadlock.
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

// Makes a single Recv call, so the returned count can be smaller than size. A timeout of 0 means
// no limit.
int CTCPConnection::ReceiveFor(void* buffer, int size, uint32_t timeoutMilliseconds) {
    if (!buffer || size < 1) return kReceiveClosed;
    if (!IsConnected()) return kReceiveClosed;
    long got = socket.Recv(buffer, static_cast<size_t>(size),
                           timeoutMilliseconds == 0 ? kWaitForever : timeoutMilliseconds);
    if (got > 0) return static_cast<int>(got);
    // A timeout leaves the connection open so that the caller can try again; a result of 0 or
    // another negative value goes on to Close.
    if (got == -2) return kReceiveTimedOut;
    Close();
    return kReceiveClosed;
}

bool CTCPConnection::Send(const void* data, size_t length) {
    if (length > 0 && !data) return false;
    // Held across the send so that a receive thread closing the socket never
    // leaves this send writing to a reused descriptor.
    std::lock_guard<std::mutex> guard(socketLock);
    if (!socket.IsOpen()) return false;
    if (length == 0) return true;
    return socket.SendAll(data, length);
}

bool CTCPConnection::SetReceiveTimeout(uint32_t milliseconds) {
    receiveTimeoutMs = milliseconds;
    return true;
}

bool CTCPConnection::SetReceiveBufferSize(int bytes) {
    if (bytes < 0) return false;
    receiveBufferSize = bytes;
    return true;
}

bool CTCPConnection::SetSendBufferSize(int bytes) {
    if (bytes < 0) return false;
    sendBufferSize = bytes;
    return true;
}

void CTCPConnection::Close() {
    std::lock_guard<std::mutex> guard(socketLock);
    socket.Close();
}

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
