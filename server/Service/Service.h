// The service base that receives the completion callbacks routed by service
// id, and the registry that holds services with reference counts so none is
// freed while a callback is using it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "server/Utility/MyObject.h"
#include "platform/sync/ScopeLock.h"
#include "platform/iocp/Iocp.h"

namespace wall {

using platform::iocp::IoRecord;

class CService : public CMyObject {
public:
    CService() : CMyObject(0) {}
    ~CService() override = default;

    virtual void OnDisconnect(uint32_t objectId, IoRecord* record) {}
    virtual void OnRecv(uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record) {}
    virtual void OnCommand(uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record) {}
    virtual bool OnSend(uint32_t objectId, IoRecord* record) { return true; }
    virtual void OnMsg(uintptr_t value, IoRecord* record) {}
    virtual void OnAccept(uintptr_t a, int socket, uintptr_t c, uintptr_t d) {}
    virtual bool Open() { return false; }
    virtual void Close() {}
    virtual void OnDefaultProc(uint32_t op, uintptr_t x, uint8_t* buffer, uint32_t bytes, IoRecord* record) {}

protected:
    platform::CriticalSection serviceLock;
};

class CServiceBin {
public:
    CServiceBin() = default;
    ~CServiceBin();
    CServiceBin(const CServiceBin&) = delete;
    CServiceBin& operator=(const CServiceBin&) = delete;

    int AddService(std::unique_ptr<CService> service);
    CService* AcquireService(uint32_t id);
    void ReleaseService(uint32_t id);
    void CloseAllServices();
    void RemoveAllServices();
    size_t Count() const;

private:
    struct Entry {
        std::unique_ptr<CService> service;
        int32_t count;
    };
    mutable platform::CriticalSection binLock;  // guards services
    std::map<uint32_t, Entry> services;
};

}  // namespace wall
