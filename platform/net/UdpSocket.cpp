// UDP sockets over POSIX: SO_REUSEADDR before bind for shared multicast
// ports, IP_MULTICAST_ALL off so a socket sees only the groups it joined, an
// eventfd beside the socket so a blocked receive can be woken.
#include "platform/net/UdpSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// Sends and receives datagrams and lets another thread end a wait. UdpPeer keeps a raw socket
// address that system calls read and fill in directly, with a length of 0 marking it unset. Open
// creates the socket and its eventfd and clears the wake flag and the sender filter, so JoinGroup,
// ConnectTo and AcceptOnlyFrom come after it. Receive polls both descriptors and goes round again
// after interruptions and unwanted senders, under one deadline.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

const sockaddr* AsAddress(const UdpPeer& peer) { return static_cast<const sockaddr*>(peer.Raw()); }

}  // namespace

UdpPeer::UdpPeer() { std::memset(storage, 0, sizeof storage); }

// Tries IPv4, then IPv6 with or without brackets, so "[::1]" and "::1" give the same peer. Storage
// and length are cleared first, so text that is not an address leaves the peer unset instead of
// holding its old value.
bool UdpPeer::Set(const std::string& address, uint16_t port) {
    std::memset(storage, 0, sizeof storage);
    length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    std::string bare = address;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool UdpPeer::Resolve(const std::string& host, uint16_t port) {
    // A numeric address needs no lookup. A failed Set has already cleared the peer, so it stays
    // unset if the lookup fails too.
    if (Set(host, port)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = found->ai_addrlen <= sizeof storage;
    if (ok) {
        std::memset(storage, 0, sizeof storage);
        std::memcpy(storage, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        // The lookup named no service, so the port in its result is 0 and is filled in here, in
        // network order.
        if (found->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(storage)->sin_port = htons(port);
        else if (found->ai_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(storage)->sin6_port = htons(port);
        else ok = false;
    }
    freeaddrinfo(found);
    if (!ok) length = 0;
    return ok;
}

std::string UdpPeer::AddressText() const {
    char text[INET6_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr*>(storage);
    if (length == 0) return std::string();
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(storage)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(storage)->sin6_addr, text, sizeof text);
    return text;
}

uint16_t UdpPeer::Port() const {
    const auto* address = reinterpret_cast<const sockaddr*>(storage);
    if (length == 0) return 0;
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(storage)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage)->sin6_port);
    return 0;
}

bool UdpPeer::IsSet() const { return length != 0; }

bool UdpPeer::IsIPv6() const { return length != 0 && reinterpret_cast<const sockaddr*>(storage)->sa_family == AF_INET6; }

// The families must match before the address bytes are compared. An unset peer matches nothing,
// not even another unset one.
bool UdpPeer::SameAddress(const UdpPeer& other) const {
    if (length == 0 || other.length == 0) return false;
    const auto* a = reinterpret_cast<const sockaddr*>(storage);
    const auto* b = reinterpret_cast<const sockaddr*>(other.storage);
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(storage)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(other.storage)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(storage)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(other.storage)->sin6_addr, sizeof(in6_addr)) == 0;
    return false;
}

UdpSocket::~UdpSocket() { Close(); }

// Reads errno, so it must come before any call that could change it. It returns false so that
// callers can return its result directly.
bool UdpSocket::Fail(const char* what) {
    lastError = std::string(what) + ": " + std::strerror(errno);
    return false;
}

bool UdpSocket::Open(uint16_t port, const std::string& localAddress, bool shareAddress) {
    Close();
    UdpPeer local;
    if (!local.Set(localAddress.empty() ? "0.0.0.0" : localAddress, port)) {
        lastError = "not a numeric local address: " + localAddress;
        return false;
    }
    int family = local.IsIPv6() ? AF_INET6 : AF_INET;
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket");
    int on = 1, off = 0;
    // SO_REUSEADDR has to be set before bind to affect it. On failure the error is recorded before
    // Close, since close may change errno.
    if (shareAddress && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        Fail("SO_REUSEADDR");
        Close();
        return false;
    }
    // Linux otherwise delivers every group joined by anyone on the port.
    if (family == AF_INET) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
#ifdef IPV6_MULTICAST_ALL
    else setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
#endif
    if (bind(fd, AsAddress(local), local.RawLength()) != 0) {
        Fail("bind");
        Close();
        return false;
    }
    // Nothing reads this counter, so once written it stays readable and keeps waking poll.
    // Non-blocking mode keeps Wake from stalling on the write.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        Fail("eventfd");
        Close();
        return false;
    }
    woken = false;
    filtered = false;
    return true;
}

bool UdpSocket::Membership(bool join, const std::string& group, const std::string& interfaceAddress) {
    if (fd < 0) {
        lastError = "socket not open";
        return false;
    }
    UdpPeer groupAddress;
    if (!groupAddress.Set(group, 0)) {
        lastError = "not a numeric group address: " + group;
        return false;
    }
    if (!groupAddress.IsIPv6()) {
        ip_mreqn request{};
        request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(groupAddress.Raw())->sin_addr;
        if (!interfaceAddress.empty() && inet_pton(AF_INET, interfaceAddress.c_str(), &request.imr_address) != 1) {
            lastError = "not a numeric interface address: " + interfaceAddress;
            return false;
        }
        if (setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) != 0)
            return Fail(join ? "IP_ADD_MEMBERSHIP" : "IP_DROP_MEMBERSHIP");
        return true;
    }
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(groupAddress.Raw())->sin6_addr;
    // IPv6 names an interface by index, not by address; 0 leaves the choice to the system.
    request.ipv6mr_interface = 0;
    if (setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request) != 0)
        return Fail(join ? "IPV6_JOIN_GROUP" : "IPV6_LEAVE_GROUP");
    return true;
}

bool UdpSocket::JoinGroup(const std::string& group, const std::string& interfaceAddress) {
    return Membership(true, group, interfaceAddress);
}

bool UdpSocket::ConnectTo(const UdpPeer& peer) {
    if (fd < 0 || !peer.IsSet()) {
        lastError = "socket not open or peer unset";
        return false;
    }
    // On a datagram socket connect sends no packet; it records the default destination that Send
    // needs and the sender the kernel lets through.
    if (connect(fd, AsAddress(peer), peer.RawLength()) != 0) return Fail("connect");
    return true;
}

// An unset peer turns the filter off. Receive reads these plain fields without a lock, so set them
// before another thread starts receiving.
void UdpSocket::AcceptOnlyFrom(const UdpPeer& sender) {
    onlySender = sender;
    filtered = sender.IsSet();
}

bool UdpSocket::Send(const void* data, size_t length) {
    if (fd < 0) return false;
    ssize_t sent;
    do sent = send(fd, data, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A datagram goes whole or not at all, so there is no loop for a remainder. An empty one
    // returns 0, which equals its length and succeeds.
    return sent == static_cast<ssize_t>(length) || Fail("send");
}

bool UdpSocket::SendTo(const void* data, size_t length, const UdpPeer& peer) {
    if (fd < 0 || !peer.IsSet()) return false;
    ssize_t sent;
    do sent = sendto(fd, data, length, MSG_NOSIGNAL, AsAddress(peer), peer.RawLength());
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length) || Fail("sendto");
}

long UdpSocket::Receive(void* data, size_t capacity, uint32_t timeoutMs, UdpPeer* from, bool* truncated) {
    if (fd < 0) return kError;
    const bool forever = timeoutMs == kWaitForever;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    UdpPeer sender;
    for (;;) {
        // Checked before and after poll, so a wake that came before the call or during the wait
        // wins over both data and a time-out.
        if (woken.load(std::memory_order_acquire)) return kWoken;
        int timeout = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Dropped datagrams and signals use up the same allowance: with 500 ms given and an
            // unwanted sender at 200, about 300 remain.
            timeout = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)) : 0;
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = poll(watched, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            Fail("poll");
            return kError;
        }
        if (woken.load(std::memory_order_acquire)) return kWoken;
        if (ready == 0) return kTimedOut;
        // POLLERR counts too: recvfrom must fetch the pending error to clear it, or poll would
        // keep returning at once.
        if (!(watched[0].revents & (POLLIN | POLLERR))) continue;
        socklen_t length = UdpPeer::kCapacity;
        // MSG_TRUNC gives the datagram's real length even beyond the buffer: 2000 bytes into a
        // capacity of 1500 make got 2000, truncated true and the result 1500. MSG_DONTWAIT covers
        // a datagram discarded after poll, such as one with a bad checksum, where a blocking call
        // could outlast the deadline.
        ssize_t got = recvfrom(fd, data, capacity, MSG_DONTWAIT | MSG_TRUNC, static_cast<sockaddr*>(sender.Raw()), &length);
        if (got < 0) {
            // An ICMP refusal of an earlier send shows up here; it is not the
            // end of the stream.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            Fail("recvfrom");
            return kError;
        }
        sender.SetRawLength(length);
        if (filtered && !sender.SameAddress(onlySender)) continue;
        if (truncated) *truncated = static_cast<size_t>(got) > capacity;
        if (from) *from = sender;
        return static_cast<long>(std::min(static_cast<size_t>(got), capacity));
    }
}

// The flag is set before the write, so a Receive roused by the eventfd finds it true. It stays set
// until the next Open, so later calls return kWoken at once.
void UdpSocket::Wake() {
    woken.store(true, std::memory_order_release);
    if (wakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }
}

bool UdpSocket::SetReceiveBufferSize(int bytes) {
    if (fd < 0 || bytes < 0) return false;
    if (bytes == 0) return true;
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 || Fail("SO_RCVBUF");
}

// After Open with port 0 this gives the port the system picked; 0 means closed or unknown.
uint16_t UdpSocket::LocalPort() const {
    if (fd < 0) return 0;
    UdpPeer local;
    socklen_t length = UdpPeer::kCapacity;
    if (getsockname(fd, static_cast<sockaddr*>(local.Raw()), &length) != 0) return 0;
    local.SetRawLength(length);
    return local.Port();
}

// Also cleans up a half-finished Open, where wakeFd may still be -1. Resetting both makes a second
// call do nothing.
void UdpSocket::Close() {
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
    fd = wakeFd = -1;
}

}  // namespace platform
