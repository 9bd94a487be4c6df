// Multicast sockets (see MulticastConnection.h).
#include "engine/multicast/MulticastConnection.h"

#include <cstring>
#include <new>

namespace engine {

MulticastDatagram ParseMulticastDatagram(const uint8_t* data) {
    MulticastDatagram d;
    d.last = data[2] == 1;
    d.number = data[4];
    d.byte6 = data[6];
    d.frameRate = data[7];
    std::memcpy(&d.total, data + 12, 4);
    return d;
}

CMulticastConnection::CMulticastConnection(uint32_t receiveTimeoutMs) : timeoutMs(receiveTimeoutMs) {}

CMulticastConnection::~CMulticastConnection() { Close(); }

bool CMulticastConnection::Join(const std::string& group, uint16_t port, const std::string& sender) {
    Close();
    socket.reset(new (std::nothrow) platform::UdpSocket);
    if (!socket) return false;
    socket->Open(port, std::string(), true);
    if (!socket->IsOpen() || !socket->JoinGroup(group)) {
        Close();
        return false;
    }
    if (!sender.empty()) {
        // Anyone on the network can send to a group; only the camera counts.
        platform::UdpPeer camera;
        if (!camera.Resolve(sender, 0)) {
            Close();
            return false;
        }
        socket->AcceptOnlyFrom(camera);
    }
    socket->SetReceiveBufferSize(1 << 20);
    return true;
}

int CMulticastConnection::Receive(uint8_t* buffer, size_t capacity) {
    if (!IsOpen()) return kFailed;
    long got = socket->Receive(buffer, capacity, timeoutMs);
    if (got >= 0) return int(got);
    if (got == platform::UdpSocket::kTimedOut) return kTimedOut;
    Close();
    return kFailed;
}

void CMulticastConnection::Shutdown() {
    if (socket) socket->Wake();
}

void CMulticastConnection::Close() {
    if (!socket) return;
    socket->Wake();  // a receive blocked in another thread returns first
    socket->Close();
}

}  // namespace engine
