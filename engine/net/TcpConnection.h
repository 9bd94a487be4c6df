// The TCP client socket under every stream and control link of the engine
// (vendor TCP 2.0 links, relay links, RTSP, HTTP): a timed connect and a
// receive that tells a time-out (link kept) from a lost link (link closed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/net/Socket.h"

namespace engine {

// The address a connection reached, in numeric form, so that a second link
// can go to the same place without resolving the name again.
struct TcpAddress {
    std::string host;   // numeric IPv4 or IPv6 text
    uint16_t port = 0;
};

// The text a failed name lookup prints (the system shows it on its standard
// output); null for the outcomes that fail silently.
const char* ResolutionErrorText(platform::LookupError error);

// Results of CTCPConnection::Receive besides a byte count.
constexpr int kReceiveClosed = -1;    // peer closed or failed; the socket is closed
constexpr int kReceiveTimedOut = -2;  // the receive time-out expired; the socket is kept

class CTCPConnection {
public:
    CTCPConnection();
    virtual ~CTCPConnection();
    CTCPConnection(const CTCPConnection&) = delete;
    CTCPConnection& operator=(const CTCPConnection&) = delete;

    // Connects to an address reached before. False when a socket is open
    // already or the connect fails within timeoutSeconds.
    virtual bool ConnectAddress(const TcpAddress& address, int timeoutSeconds);
    // Resolves host and connects within timeoutSeconds (<= 0: 10 seconds).
    // False when a socket is open already: the owner closes it first. A name
    // that does not resolve prints its ResolutionErrorText.
    virtual bool Connect(const char* host, int port, int timeoutSeconds);

    // One receive: > 0 bytes read; kReceiveTimedOut when the receive time-out
    // expired (socket kept); kReceiveClosed otherwise (peer closed or error:
    // the socket is closed; also when no socket is open or size < 1).
    int Receive(void* buffer, int size);
    // As Receive, with its own time-out for this call (0 waits without limit).
    // Receiving, sending and the open test are virtual so that a protocol
    // parser above can be driven from memory (fuzzing).
    virtual int ReceiveFor(void* buffer, int size, uint32_t timeoutMilliseconds);
    // Sends every byte or fails; a failure leaves the socket open (the next
    // receive reports the broken link), except that a send time-out expiring
    // in the middle of the data shuts the link down: the peer would read the
    // rest of the stream out of step.
    virtual bool Send(const void* data, size_t length);

    // Receive time-out in milliseconds; 0 waits without limit.
    bool SetReceiveTimeout(uint32_t milliseconds);
    uint32_t ReceiveTimeout() const { return receiveTimeoutMs; }
    // Send time-out in milliseconds; 0 waits without limit.
    bool SetSendTimeout(uint32_t milliseconds);
    uint32_t SendTimeout() const { return sendTimeoutMs; }
    // Socket buffer sizes, applied to the open socket at once and after every
    // connect: a positive size is asked for, 0 leaves the system default, a
    // negative size fails. After a connect the send size is applied only when
    // the receive size was.
    bool SetReceiveBufferSize(int bytes);
    bool SetSendBufferSize(int bytes);

    // Closes the socket if open. Safe from another thread: a receive in
    // flight is woken and the descriptor closed only once it has left it.
    void Close();
    // Safe from another thread: wakes a receive blocked on this connection;
    // that receive then reports kReceiveClosed and closes the socket.
    void Shutdown();

    virtual bool IsConnected() const;
    // Socket number for log file names; -1 when closed.
    int SocketNumber() const;
    // Where the last successful connect went.
    const TcpAddress& ConnectedAddress() const { return connectedAddress; }

protected:
    // Guards opening and closing the socket against Shutdown from another
    // thread; never held across a receive.
    mutable std::mutex socketLock;
    platform::Socket socket;
    std::atomic<int> receiving{0};  // receives inside the socket now
    uint32_t receiveTimeoutMs = 0;
    uint32_t sendTimeoutMs = 0;
    int receiveBufferSize = 0;
    int sendBufferSize = 0;
    TcpAddress connectedAddress;

private:
    bool ConnectTo(const std::string& host, int port, int timeoutSeconds);
};

}  // namespace engine
