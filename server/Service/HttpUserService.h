// The HTTP listener service: accepts connections as HTTP clients, reads
// their requests in order and hands each to the routing, moves their
// outgoing parts on, and removes them when they go.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/HTTPService.h"
#include "server/Service/WallRoutes.h"
#include "server/Session/ClientBin.h"
#include "platform/Event.h"
#include "platform/iocp/Iocp.h"

namespace wall {

class CDataSourceManager;

class CHttpUserService : public CHTTPStandardService {
public:
    CHttpUserService(int port, const SystemConfig& config, CDataSourceManager* dataSources,
                     platform::iocp::CompletionObject* io, CClientBin& clients, CMediaSourceBin& sources);
    ~CHttpUserService() override;

    virtual void OnClientGone(uint32_t clientId);
    // The request Pump parsed, handed on as it is.
    virtual void OnRequest(CHTTPUserClient& client, http::Request& request);

    void OnDisconnect(uint32_t objectId, IoRecord* record) override;
    void OnRecv(uint32_t objectId, uintptr_t b, uint32_t bytes, IoRecord* record) override;
    void OnCommand(uint32_t objectId, uintptr_t b, uintptr_t c, uintptr_t d, IoRecord* record) override;
    bool OnSend(uint32_t objectId, IoRecord* record) override;
    void OnAccept(uintptr_t a, int socket, uintptr_t c, uintptr_t d) override;
    bool Open() override;
    void Close() override;

    // The port the listener got (the configured one, or the system's pick for 0).
    uint16_t BoundPort() const;

    // Connections past one of these are closed by the sweeper.
    void SetDeadlines(const SessionDeadlines& chosen);

private:
    // Takes every complete request waiting on the connection, in order, and
    // keeps a receive going while there is room.
    void Pump(CHTTPUserClient& client);
    void Sweep();

    std::unique_ptr<platform::iocp::Listener> listeners[4];
    int port;
    platform::iocp::CompletionObject* ioObject;
    CDataSourceManager* dataSources;  // read by the wall API routes
    CClientBin& clients;
    CMediaSourceBin& sources;

    std::thread sweeper;
    platform::Event stopSweeper{true, false};
    std::atomic<uint16_t> boundPort{0};
    std::unique_ptr<wall::RouteContext> routes;  // null without data sources
    SessionDeadlines deadlines;                   // guarded by serviceLock
};

}  // namespace wall
