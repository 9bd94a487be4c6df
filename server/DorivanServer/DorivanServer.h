// The wall server object: the configuration, the data sources, the
// I/O-completion object and the registries of clients, services and media
// sources; its start, its shut-down and the routing of every completion to
// the service named in its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "server/Utility/SystemConfig.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/Service.h"
#include "server/Session/ClientBin.h"
#include "platform/iocp/Iocp.h"

namespace wall {

class CDataSourceManager;
class CHttpUserService;

class CDorivanServer {
public:
    static constexpr int kWorkers = 64;

    CDorivanServer();
    virtual ~CDorivanServer();
    CDorivanServer(const CDorivanServer&) = delete;
    CDorivanServer& operator=(const CDorivanServer&) = delete;

    int Open();
    void Close();

    const SystemConfig& Config() const { return config; }
    CClientBin& Clients() { return clients; }
    CServiceBin& Services() { return services; }
    CMediaSourceBin& Sources() { return sources; }
    // The HTTP listener's port; 0 when it is not listening.
    uint16_t HttpPort() const;
    // The HTTP listener service while it runs; null otherwise.
    CHttpUserService* HttpService() const { return httpService.load(); }

    // Completions dispatched by all servers of the process so far.
    static uint64_t DispatchCount();

    // Where config.xml is read; the host program's folder unless set.
    void SetHostFolderForTest(std::string folder) { hostFolder = std::move(folder); }

    static void DispatchDisconnect(void* user, uint32_t objectId, platform::iocp::IoRecord* record);
    static void DispatchRecv(void* user, uint32_t objectId, uintptr_t b, uint32_t bytes,
                             platform::iocp::IoRecord* record);
    static void DispatchCommand(void* user, uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d,
                                platform::iocp::IoRecord* record);
    static int DispatchSend(void* user, uint32_t objectId, platform::iocp::IoRecord* record);
    static void DispatchMsg(void* user, uintptr_t value, platform::iocp::IoRecord* record);

private:
    bool InitIOCP();
    bool InitMediaSourceService();
    bool InitHttpService();

    std::unique_ptr<CDataSourceManager> dataSources;
    SystemConfig config;
    std::unique_ptr<platform::iocp::CompletionObject> ioObject;
    CClientBin clients;
    CServiceBin services;
    CMediaSourceBin sources;
    std::string hostFolder;
    std::atomic<CHttpUserService*> httpService{nullptr};
};

}  // namespace wall
