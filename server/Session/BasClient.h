// The socket base of every client connection: its lock and its descriptor.
#pragma once

#include "platform/sync/ScopeLock.h"

namespace wall {

class CBasClient {
public:
    explicit CBasClient(int socket) : socket(socket) {}
    virtual ~CBasClient() = default;
    CBasClient(const CBasClient&) = delete;
    CBasClient& operator=(const CBasClient&) = delete;

    virtual void CloseSocket() = 0;

    int Socket() const { return socket; }
    platform::CriticalSection& Lock() { return clientLock; }

protected:
    mutable platform::CriticalSection clientLock;  // re-entrant; guards the whole client
    int socket;                                    // -1 when none
};

}  // namespace wall
