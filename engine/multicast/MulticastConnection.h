// The UDP sockets a camera's multicast video arrives on: one per receiver,
// joined to the group, taking datagrams only from the camera.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/net/UdpSocket.h"

namespace engine {

constexpr size_t kMulticastDatagramLimit = 262144;
constexpr size_t kMulticastHeaderSize = 16;

// Datagram header fields (little-endian).
struct MulticastDatagram {
    bool last;          // byte 2 == 1
    uint8_t number;     // byte 4, from 1
    uint8_t byte6;      // 1.0: low nibble resolution code
    uint8_t frameRate;  // byte 7, 1.0
    uint32_t total;     // bytes 12-15: the whole frame
};
MulticastDatagram ParseMulticastDatagram(const uint8_t* data);

class CMulticastConnection {
public:
    // Receive results besides a datagram length.
    static constexpr int kFailed = -1;
    static constexpr int kTimedOut = -2;

    explicit CMulticastConnection(uint32_t receiveTimeoutMs);
    virtual ~CMulticastConnection();
    CMulticastConnection(const CMulticastConnection&) = delete;
    CMulticastConnection& operator=(const CMulticastConnection&) = delete;

    // Opens a socket shared with other receivers of the port and joins the
    // group; when `sender` is a host, only its datagrams are taken.
    bool Join(const std::string& group, uint16_t port, const std::string& sender);
    // One datagram into `buffer`: its length; kTimedOut; kFailed after the
    // socket was closed (also when none is open).
    int Receive(uint8_t* buffer, size_t capacity);
    // Safe from another thread: a blocked receive returns kFailed.
    void Shutdown();
    // Safe from another thread too: wakes a receive in flight and closes
    // only once it has left the socket.
    void Close();
    bool IsOpen() const { return socket && socket->IsOpen(); }  // owner's thread
    uint16_t LocalPort() const { return socket ? socket->LocalPort() : 0; }

private:
    std::unique_ptr<platform::UdpSocket> socket;
    uint32_t timeoutMs;
    std::mutex socketLock;           // guards opening and closing `socket`
    std::atomic<int> receiving{0};   // receives inside the socket now
};

}  // namespace engine
