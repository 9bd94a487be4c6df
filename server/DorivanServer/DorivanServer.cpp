// The wall server object (see DorivanServer.h).
#include "server/DorivanServer/DorivanServer.h"

#include <chrono>

#include "server/DataSource/DataSourceManager.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Service/HttpUserService.h"
#include "server/Service/MessageSourceService.h"
#include "server/Service/NamePipeService.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/system/Debug.h"

namespace wall {

namespace {

// Starts and stops the wall server and routes I/O completions to its services. Open reads the
// configuration, then brings up the completion object, the data tables, the message source and, if
// enabled, the HTTP listener. The completion callbacks get the server back as their user pointer,
// take the service named by the record out of the service bin, call its handler and release it.
// Close undoes the start, including one that stopped halfway.
std::atomic<uint64_t> dispatched{0};

// Leaves `bin` untouched when the server or the record is null, so callers test the returned
// service before using `bin`. A non-null result must be paired with ReleaseService for the same
// id.
CService* Acquire(void* user, platform::iocp::IoRecord* record, CServiceBin*& bin) {
    if (!user || !record) return nullptr;
    bin = &static_cast<CDorivanServer*>(user)->Services();
    return bin->AcquireService(record->serviceId);
}

}  // namespace

CDorivanServer::CDorivanServer() : dataSources(std::make_unique<CDataSourceManager>()) {}

CDorivanServer::~CDorivanServer() {
    Close();
    // Members go in reverse order: sources, services, clients, then the data.
}

uint64_t CDorivanServer::DispatchCount() { return dispatched.load(); }

uint16_t CDorivanServer::HttpPort() const {
    CHttpUserService* service = httpService.load();
    return service ? service->BoundPort() : 0;
}

int CDorivanServer::Open() {
    // Nothing has been opened yet, so this failure returns without Close; the later ones call it
    // to undo the steps already done.
    if (!LoadSystemConfig(config, hostFolder)) {
        platform::MessageBox("LoadSystemConfig FAILED!!");
        return 0;
    }
    if (!InitIOCP()) {
        platform::MessageBox("InitIOCP FAILED!!");
        Close();
        return 0;
    }
    // The tables are filled before any service exists, so the first request already finds them.
    // With no folder configured, neither load runs.
    if (!config.dataSourceDir.empty()) {
        dataSources->UserGroups().LoadUserConfig(config.dataSourceDir);
        dataSources->Screens().LoadScreenConfig(config.dataSourceDir);
    }
    if (!InitMediaSourceService()) {
        WALL_TRACE("InitMediaSourceService() FAILED!!");
        Close();
        return 0;
    }
    if (config.enable && !InitHttpService()) {
        WALL_TRACE("InitHttpService() FAILED!!");
        Close();
        return 0;
    }
    WALL_TRACE("Start");
    return 1;
}

bool CDorivanServer::InitIOCP() {
    auto io = platform::iocp::CompletionObject::Create();
    if (!io) return false;
    io->SetCommandCallback(this, DispatchCommand);
    io->SetRecvCallback(this, DispatchRecv);
    io->SetSendCallback(this, DispatchSend);
    io->SetMsgCallback(this, DispatchMsg);
    io->SetDisconnectCallback(this, DispatchDisconnect);
    if (!io->Open(kWorkers)) return false;
    // Kept only once it has opened: after a failure the local pointer frees the object and Close
    // finds ioObject null.
    ioObject = std::move(io);
    return true;
}

bool CDorivanServer::InitMediaSourceService() {
    sources.SetIoObject(ioObject.get());
    auto service = std::make_unique<CMessageSourceService>(&config, dataSources.get(), &clients, sources);
    // The id is read before the service moves into the bin, since `service` is empty afterwards.
    // It must be set before the message source is requested below, because a source posts its
    // wake-ups to a service id.
    sources.SetMessageServiceId(service->Id());
    services.AddService(std::move(service));
    CMediaSourceOperator message(sources, kMessageSourceName, true);
    return message.Get() != nullptr;
}

bool CDorivanServer::InitHttpService() {
    std::unique_ptr<CHttpUserService> service(new (std::nothrow) CHttpUserService(
        config.tcpPort, config, dataSources.get(), ioObject.get(), clients, sources));
    if (!service) {
        WALL_TRACE("ERROR !!");
        return false;
    }
    // The bin takes ownership below, so this plain pointer is what remains for opening the
    // service. If Open fails the service stays in the bin, and the caller's Close removes it.
    CHttpUserService* raw = service.get();
    // Set before the listener opens, so the first connection meets them.
    SessionDeadlines deadlines;
    deadlines.header = std::chrono::seconds(config.headerTimeout);
    deadlines.body = std::chrono::seconds(config.bodyTimeout);
    deadlines.send = std::chrono::seconds(config.sendTimeout);
    deadlines.idle = std::chrono::seconds(config.idleTimeout);
    raw->SetDeadlines(deadlines);
    raw->SetCaps({config.maxConnections, config.maxConnectionsPerAddress});
    services.AddService(std::move(service));
    if (!raw->Open()) {
        WALL_TRACE("ERROR !!");
        return false;
    }
    // Published only once the listener is open; until then HttpPort answers 0 and HttpService
    // null.
    httpService = raw;
    // The inbound pipe is a convenience: when it cannot be served the server
    // runs on without it.
    auto pipe = std::make_unique<CNamePipeService>(config, *dataSources, sources);
    if (pipe->Open(CNamePipeService::kPipeName)) {
        services.AddService(std::move(pipe));
    }
    return true;
}

// Also runs after a failed start and again from the destructor, so each step has to cope with
// parts that are absent or already gone.
void CDorivanServer::Close() {
    WALL_TRACE("closing");
    services.CloseAllServices();
    clients.RemoveAllClients();
    {
        // The inner block ends the operator's life before RemoveAllSources runs.
        CMediaSourceOperator message(sources, kMessageSourceName, false);
        if (message.Get()) message.Get()->RequestStopSource();
    }
    sources.RemoveAllSources();
    // Cleared before the bin lets go of the service it points to.
    httpService = nullptr;
    services.RemoveAllServices();
    // Sources and the HTTP service were given plain pointers to this object, so it goes after they
    // are removed.
    if (ioObject) {
        ioObject->Close();
        ioObject.reset();
    }
}

void CDorivanServer::DispatchDisconnect(void* user, uint32_t objectId, platform::iocp::IoRecord* record) {
    CServiceBin* bin = nullptr;
    CService* service = Acquire(user, record, bin);
    if (!service) return;
    ++dispatched;
    service->OnDisconnect(objectId, record);
    // The record is read again after the handler, so it has to outlive that call. The same holds
    // for the other dispatchers.
    bin->ReleaseService(record->serviceId);
}

void CDorivanServer::DispatchRecv(void* user, uint32_t objectId, uintptr_t b, uint32_t bytes,
                                  platform::iocp::IoRecord* record) {
    CServiceBin* bin = nullptr;
    CService* service = Acquire(user, record, bin);
    if (!service) return;
    ++dispatched;
    service->OnRecv(objectId, b, bytes, record);
    bin->ReleaseService(record->serviceId);
}

void CDorivanServer::DispatchCommand(void* user, uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d,
                                     platform::iocp::IoRecord* record) {
    CServiceBin* bin = nullptr;
    CService* service = Acquire(user, record, bin);
    if (!service) return;
    ++dispatched;
    service->OnCommand(objectId, b, c, d, record);
    bin->ReleaseService(record->serviceId);
}

// Answers 1 whether or not a service took the completion; only those that reached a service are
// counted.
int CDorivanServer::DispatchSend(void* user, uint32_t objectId, platform::iocp::IoRecord* record) {
    CServiceBin* bin = nullptr;
    CService* service = Acquire(user, record, bin);
    if (!service) return 1;
    ++dispatched;
    service->OnSend(objectId, record);
    bin->ReleaseService(record->serviceId);
    return 1;
}

void CDorivanServer::DispatchMsg(void* user, uintptr_t value, platform::iocp::IoRecord* record) {
    CServiceBin* bin = nullptr;
    CService* service = Acquire(user, record, bin);
    if (!service) return;
    ++dispatched;
    service->OnMsg(value, record);
    bin->ReleaseService(record->serviceId);
}

}  // namespace wall
