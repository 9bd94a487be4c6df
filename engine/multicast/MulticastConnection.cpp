// Multicast sockets (see MulticastConnection.h).
#include "engine/multicast/MulticastConnection.h"

#include <cstring>
#include <new>
#include <thread>

#include "base/ByteOrder.h"

namespace engine {

// Receives datagrams from a joined group while other threads may wake or close the socket. Receive
// counts itself in under socketLock and then blocks without the lock; Close wakes it and waits for
// the count to fall before closing. The parser reads fixed offsets up to byte 15, so its callers
// first make sure that a whole header has arrived.
MulticastDatagram ParseMulticastDatagram(const uint8_t* data) {
    MulticastDatagram d;
    d.last = data[2] == 1;
    d.number = data[4];
    d.byte6 = data[6];
    d.frameRate = data[7];
    d.total = base::ReadLe32(data + 12);
    return d;
}

CMulticastConnection::CMulticastConnection(uint32_t receiveTimeoutMs) : timeoutMs(receiveTimeoutMs) {}

CMulticastConnection::~CMulticastConnection() { Close(); }

bool CMulticastConnection::Join(const std::string& group, uint16_t port, const std::string& sender) {
    Close();
    auto joined = std::unique_ptr<platform::UdpSocket>(new (std::nothrow) platform::UdpSocket);
    if (!joined) return false;
    joined->Open(port, std::string(), true);
    if (!joined->IsOpen() || !joined->JoinGroup(group)) return false;
    if (!sender.empty()) {
        // Anyone on the network can send to a group; only the camera counts.
        platform::UdpPeer camera;
        if (!camera.Resolve(sender, 0)) return false;
        joined->AcceptOnlyFrom(camera);
    }
    joined->SetReceiveBufferSize(1 << 20);
    // The new socket is published only when fully set up, so a failed join leaves the connection
    // closed.
    std::lock_guard<std::mutex> guard(socketLock);
    socket = std::move(joined);
    return true;
}

int CMulticastConnection::Receive(uint8_t* buffer, size_t capacity) {
    platform::UdpSocket* open = nullptr;
    {
        std::lock_guard<std::mutex> guard(socketLock);
        if (!socket || !socket->IsOpen()) return kFailed;
        open = socket.get();
        ++receiving;
    }
    long got = open->Receive(buffer, capacity, timeoutMs);
    // This must come before the Close below, which would otherwise wait for this very receive
    // without end.
    --receiving;
    if (got >= 0) return int(got);
    if (got == platform::UdpSocket::kTimedOut) return kTimedOut;
    Close();
    return kFailed;
}

void CMulticastConnection::Shutdown() {
    std::lock_guard<std::mutex> guard(socketLock);
    if (socket) socket->Wake();
}

void CMulticastConnection::Close() {
    std::lock_guard<std::mutex> guard(socketLock);
    if (!socket) return;
    // The lock stays held while waiting, so no new receive can enter meanwhile.
    socket->Wake();  // a receive in another thread returns at once and for good
    while (receiving.load() > 0) std::this_thread::yield();
    socket->Close();
}

}  // namespace engine
