// A UDP socket for RTP, RTCP and the cameras' multicast streams: bound to a
// port (chosen by the system when 0), optionally joined to a multicast group,
// optionally tied to one sender, with timed receives that another thread can
// wake.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Where a datagram came from (or goes to): an IPv4 or IPv6 address and port.
class UdpPeer {
public:
    UdpPeer();
    // Parses a numeric IPv4 or IPv6 address (no name lookup); false when the
    // text is not one.
    bool Set(const std::string& address, uint16_t port);
    // Resolves a host name or numeric address; false when it does not resolve.
    bool Resolve(const std::string& host, uint16_t port);
    std::string AddressText() const;  // "192.0.2.1", "::1"; empty when unset
    uint16_t Port() const;
    bool IsSet() const;
    bool IsIPv6() const;
    bool SameAddress(const UdpPeer& other) const;  // the port is not compared

    const void* Raw() const { return storage; }
    void* Raw() { return storage; }
    unsigned RawLength() const { return length; }
    void SetRawLength(unsigned bytes) { length = bytes; }
    static constexpr unsigned kCapacity = 128;  // sockaddr_storage

private:
    alignas(8) unsigned char storage[kCapacity];
    unsigned length = 0;
};

class UdpSocket {
public:
    // Receive results besides a datagram's length (which may be 0).
    static constexpr long kError = -1;
    static constexpr long kTimedOut = -2;
    static constexpr long kWoken = -3;

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Opens a socket of the family of `localAddress` ("" or "0.0.0.0": any
    // IPv4 address, "::": any IPv6 address) bound to `port` (0: the system
    // picks). `shareAddress` sets SO_REUSEADDR before the bind, so several
    // receivers of one multicast group can bind one port on a host.
    bool Open(uint16_t port, const std::string& localAddress = std::string(), bool shareAddress = false);
    // Joins a multicast group on the interface with address `interfaceAddress`
    // (empty: the system's choice). Only datagrams for groups this socket
    // joined are delivered (IP_MULTICAST_ALL is off).
    bool JoinGroup(const std::string& group, const std::string& interfaceAddress = std::string());
    // Ties the socket to one peer: sends go there, and the system drops
    // datagrams from any other address and port.
    bool ConnectTo(const UdpPeer& peer);
    // Delivers only datagrams whose sender has this address (any port);
    // others are dropped without waking the caller. For multicast, where the
    // sender's port is not known in advance.
    void AcceptOnlyFrom(const UdpPeer& sender);

    bool Send(const void* data, size_t length);  // to the connected peer
    bool SendTo(const void* data, size_t length, const UdpPeer& peer);
    // One datagram within timeoutMs (0xFFFFFFFF: no limit): its length
    // (truncated to `capacity`; `truncated` tells), or kError, kTimedOut,
    // kWoken. `from` (optional) receives the sender.
    long Receive(void* data, size_t capacity, uint32_t timeoutMs, UdpPeer* from = nullptr,
                 bool* truncated = nullptr);
    // Makes a Receive blocked in another thread return kWoken, now and after.
    void Wake();

    bool SetReceiveBufferSize(int bytes);
    uint16_t LocalPort() const;
    bool IsOpen() const { return fd >= 0; }
    int Fd() const { return fd; }
    void Close();
    const std::string& LastError() const { return lastError; }

private:
    bool Membership(bool join, const std::string& group, const std::string& interfaceAddress);
    bool Fail(const char* what);

    int fd = -1;
    int wakeFd = -1;  // an eventfd, written by Wake()
    std::atomic<bool> woken{false};
    bool filtered = false;
    UdpPeer onlySender;
    std::string lastError;
};

}  // namespace platform
