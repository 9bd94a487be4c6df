// The HTTP listener service: accepts connections as HTTP clients, reads
// their requests in order and hands each to the routing, moves their
// outgoing parts on, and removes them when they go.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <thread>

#include "server/MediaSource/MediaSourceBin.h"
#include "server/Service/HTTPService.h"
#include "server/Service/WallRoutes.h"
#include "server/Session/ClientBin.h"
#include "platform/sync/Event.h"
#include "platform/iocp/Iocp.h"

namespace wall {

class CDataSourceManager;

// When the sweeper gives the heap's free memory back to the system after
// connections have gone: once enough have gone since the peak and their
// number has stopped moving. Giving it back unmaps every free page of the
// heap, which takes seconds after a large burst and stalls every connection
// still served meanwhile; while a crowd is still leaving, or a new one
// arriving, that stall would come in the middle of its traffic.
class CMemoryReturnPolicy {
public:
    explicit CMemoryReturnPolicy(size_t gone) : gone(gone) {}
    // Called with the number of connections at each sweep; true when the
    // memory is to go back now.
    bool AfterSweep(size_t connections) {
        peak = std::max(peak, connections);
        const size_t moved = connections > last ? connections - last : last - connections;
        last = connections;
        if (moved >= gone || peak < connections + gone) return false;
        peak = connections;
        return true;
    }

private:
    const size_t gone;
    size_t peak = 0;
    size_t last = 0;
};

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

    // At most this many connections at once, and from one address; past
    // either, a new connection is closed at once while the others go on.
    // Connections and the files they send share one budget of descriptors
    // below the process's limit, whatever is chosen: past it a new
    // connection is closed at once and a file is answered 503.
    struct ConnectionCaps {
        uint32_t total = 16384;
        uint32_t perAddress = 512;
    };
    void SetCaps(const ConnectionCaps& chosen);
    // The connections admitted now, in all and from one address.
    uint32_t Admitted() const;
    uint32_t AdmittedFrom(const std::string& address) const;
    // The descriptors connections and their files may hold together.
    const CDescriptorBudget& Descriptors() const { return *descriptors; }

private:
    // Takes every complete request waiting on the connection, in order, and
    // keeps a receive going while there is room.
    void Pump(CHTTPUserClient& client);
    void Sweep();
    // A message box line naming the address and port that could not be
    // listened on, and why.
    void ReportListenFailure(const char* address, int port, const char* why);
    bool Admit(const std::string& address);
    void Dismiss(const std::string& address);

    std::unique_ptr<platform::iocp::Listener> listeners[4];
    int port;
    platform::iocp::CompletionObject* ioObject;
    CClientBin& clients;
    CMediaSourceBin& sources;

    static constexpr uint64_t kDescriptorReserve = 64;
    static constexpr size_t kReturnMemoryAfter = 64;  // connections gone since the peak, or gone idle
    static constexpr std::chrono::milliseconds kReleaseIdleAfter{2000};
    CMemoryReturnPolicy memoryReturn{kReturnMemoryAfter};  // sweeper thread only
    std::thread sweeper;
    platform::Event stopSweeper{true, false};
    std::atomic<uint16_t> boundPort{0};
    std::unique_ptr<wall::RouteContext> routes;  // null without data sources
    SessionDeadlines deadlines;                   // guarded by serviceLock

    // Shared with the connections, which may outlive the service.
    std::shared_ptr<CDescriptorBudget> descriptors = std::make_shared<CDescriptorBudget>();
    mutable std::mutex admissionLock;  // guards the three below
    ConnectionCaps caps;
    uint32_t admitted = 0;
    std::unordered_map<std::string, uint32_t> admittedFrom;
};

}  // namespace wall
