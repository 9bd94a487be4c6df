// The HTTP listener service (see HttpUserService.h).
#include "server/Service/HttpUserService.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/Session/AnswerFormat.h"
#include "server/Utility/FileDbgLog.h"
#include "platform/system/Debug.h"
#include "platform/process/Host.h"
#include "platform/net/Socket.h"
#include "base/Text.h"

namespace wall {

namespace {

// Runs the HTTP connections of the server. The listener hands each accepted socket to OnAccept,
// which charges it against the caps, wraps it in a client and registers it; later completions find
// that client again by id. Received bytes go through Pump, which parses and routes requests one
// after another and is entered again from OnSend when an answer has gone out. OnClientGone tells
// the media source and ends the socket, while OnDisconnect gives the admission slot back and
// removes the client. A sweeper thread, started by Open and joined by Close, ends expired
// connections. Listeners and deadlines are under serviceLock, admission counts under
// admissionLock, and each client's state under its own lock.
void ConnectCallback(void* user, uintptr_t a, int socket, uintptr_t c, uintptr_t d) {
    if (user) static_cast<CHttpUserService*>(user)->OnAccept(a, socket, c, d);
}

}  // namespace

// Sweep copies the deadlines under the same lock at the start of each round, so a change takes
// effect with the next round, for open connections too.
void CHttpUserService::SetDeadlines(const SessionDeadlines& chosen) {
    platform::CScopeLockEx guard(serviceLock);
    deadlines = chosen;
}

// New caps bind later admissions only: connections already admitted stay, even above a lowered
// cap. The descriptor bound is worked out afresh from what is open at this moment.
void CHttpUserService::SetCaps(const ConnectionCaps& chosen) {
    std::lock_guard<std::mutex> guard(admissionLock);
    caps = chosen;
    // Room is kept below the descriptor limit for what is open besides
    // connections and their files (workers, listener, logs), and beyond that
    // for data files, pipes and listings.
    const uint64_t limit = platform::DescriptorLimit();
    if (limit == 0) return descriptors->SetBound(0);
    const uint64_t open = platform::OpenDescriptorCount();
    const uint64_t held = descriptors->InUse();
    // The two counts are read at different moments, so the held one can be the larger; without the
    // test the unsigned difference would wrap to a huge number.
    const uint64_t others = open > held ? open - held : 0;
    // With a limit of 1024, 40 open and 10 of them held, others is 30, the reserve 30 + 64 = 94
    // and the bound 930. With a limit of 100 the reserve stops at 50, so at least half the limit
    // is left for connections and files.
    const uint64_t reserve = std::min(others + kDescriptorReserve, limit / 2);
    descriptors->SetBound(limit - reserve);
}

uint32_t CHttpUserService::Admitted() const {
    std::lock_guard<std::mutex> guard(admissionLock);
    return admitted;
}

// Uses find rather than the index operator, so that asking about an unknown address adds no entry.
uint32_t CHttpUserService::AdmittedFrom(const std::string& address) const {
    std::lock_guard<std::mutex> guard(admissionLock);
    auto found = admittedFrom.find(address);
    return found == admittedFrom.end() ? 0 : found->second;
}

// Tests and charges under one lock, so two accepts at once cannot both take the last slot. True
// means that one connection and one descriptor are charged, and exactly one Dismiss with the same
// text must follow.
bool CHttpUserService::Admit(const std::string& address) {
    std::lock_guard<std::mutex> guard(admissionLock);
    if (admitted >= caps.total) return false;
    uint32_t& fromAddress = admittedFrom[address];
    // The descriptor is taken last: a refusal by either cap has taken nothing that would need
    // giving back.
    if (fromAddress >= caps.perAddress || !descriptors->Take()) {
        // The index operator above made an entry for a new address; it is erased on refusal, or
        // the map would grow with addresses that hold no connection.
        if (fromAddress == 0) admittedFrom.erase(address);
        return false;
    }
    ++fromAddress;
    ++admitted;
    return true;
}

// Undoes one Admit. An address without an entry changes nothing, so the total and the descriptor
// budget stay in step with the map.
void CHttpUserService::Dismiss(const std::string& address) {
    std::lock_guard<std::mutex> guard(admissionLock);
    auto found = admittedFrom.find(address);
    if (found == admittedFrom.end() || admitted == 0) return;
    if (--found->second == 0) admittedFrom.erase(found);
    --admitted;
    descriptors->Give();
}

// CHTTPService is a virtual base, so the most derived class has to initialise it itself; the call
// in CHTTPStandardService's constructor is skipped then.
CHttpUserService::CHttpUserService(int port, const SystemConfig& config, CDataSourceManager* dataSources,
                                   platform::iocp::CompletionObject* io, CClientBin& clients,
                                   CMediaSourceBin& sources)
    : CHTTPService(config),
      CHTTPStandardService(config),
      port(port),
      ioObject(io),
      clients(clients),
      sources(sources) {
    fileBudget = descriptors;  // before the root (and its file cache) is made
    if (dataSources) {
        routes.reset(new wall::RouteContext{config, *dataSources, sources, static_cast<CHTTPService*>(this)});
        wall::WatchDisplayPrograms(*routes);
    }
    // The caps are the defaults already; the call is made for the descriptor bound it computes.
    SetCaps(caps);
}

// Destroying a std::thread that is still joinable ends the process, so the sweeper has to be
// joined here even if nobody called Close.
CHttpUserService::~CHttpUserService() { CHttpUserService::Close(); }

namespace {

// Why a listener could not be opened, from the system's error number, in
// words an administrator can act on.
std::string ListenFailureText(int error) {
    const char* meaning = nullptr;
    switch (error) {
        case EADDRINUSE: meaning = "the port is in use by another program"; break;
        case EACCES:
        case EPERM: meaning = "not permitted: ports below 1024 need privileges"; break;
        case EADDRNOTAVAIL: meaning = "the address is not one of this machine's"; break;
        case EAFNOSUPPORT: meaning = "this machine has no network of that address family"; break;
        case EMFILE:
        case ENFILE: meaning = "no file descriptor is left"; break;
        default: break;
    }
    // Open clears errno before it tries, so 0 here means that the attempt failed without a system
    // error.
    if (error == 0) return "the address cannot be used (not an address of this machine?)";
    if (!meaning) return std::strerror(error);
    return std::string(meaning) + " (" + std::strerror(error) + ")";
}

}  // namespace

void CHttpUserService::ReportListenFailure(const char* address, int port, const char* why) {
    std::string where = address ? address : "*";
    // An IPv6 address is bracketed before its port.
    if (address && std::strchr(address, ':')) where = "[" + where + "]";
    platform::MessageBox("wall server: cannot listen on " + where + ":" + std::to_string(port) +
                         " (IPAddress and TCPPort in config.xml): " + why);
}

// Calling it again while listening changes nothing and returns true. A failure leaves listeners[0]
// null, so a later call tries again.
bool CHttpUserService::Open() {
    platform::CScopeLockEx guard(serviceLock);
    if (listeners[0]) return true;
    auto listener = platform::iocp::Listener::Create();
    if (!listener) return false;
    listener->SetConnectCallback(this, ConnectCallback);
    const char* address = config.ipAddress.c_str();
    if (config.ipAddress.empty() || config.ipAddress == "0.0.0.0") address = nullptr;
    // Checked before the cast to 16 bits, which would turn 65536 into 0 and so let the system pick
    // a port.
    if (port < 0 || port > 65535) {
        ReportListenFailure(address, port, "the port is not one of 0 to 65535");
        return false;
    }
    errno = 0;
    if (!listener->Open(address, static_cast<uint16_t>(port))) {
        // Saved at once, since building the message makes calls that may change errno.
        const int error = errno;
        ReportListenFailure(address, port, ListenFailureText(error).c_str());
        return false;
    }
    boundPort = listener->Port();
    listeners[0] = std::move(listener);
    PrepareRoot();
    WALL_TRACE("Listen %s:%u", address ? address : "*", boundPort.load());
    // Close leaves this event set; unless it is cleared, the sweeper of a reopened service would
    // return at its first wait.
    stopSweeper.Reset();
    sweeper = std::thread([this] { Sweep(); });
    return true;
}

void CHttpUserService::Close() {
    WALL_TRACE("closing");
    {
        // The lock covers only the listeners and is released before the join: Sweep takes it every
        // round, so joining while holding it could wait forever.
        platform::CScopeLockEx guard(serviceLock);
        for (auto& listener : listeners) {
            if (listener) listener->Close();
            listener.reset();
        }
    }
    stopSweeper.Set();
    if (sweeper.joinable()) sweeper.join();
    // A closing server starts no display program, and announces nothing of
    // them, from here on: the programs it started stay as they are.
    if (routes) routes->launcher.Stop();
}

uint16_t CHttpUserService::BoundPort() const { return boundPort.load(); }

void CHttpUserService::Sweep() {
    std::vector<uint32_t> ids;
    for (;;) {
        SessionDeadlines limits;
        {
            platform::CScopeLockEx guard(serviceLock);
            limits = deadlines;
        }
        const auto shortest = std::min({limits.header, limits.body, limits.send, limits.idle, limits.drain}).count();
        // A quarter of the shortest deadline, kept within 20 and 1000: 2000 gives 500, 10000 gives
        // 1000 and 40 gives 20.
        const int64_t period = std::min<int64_t>(1000, std::max<int64_t>(20, shortest / 4));
        if (stopSweeper.Wait(static_cast<uint32_t>(period))) return;
        auto now = std::chrono::steady_clock::now();
        clients.CollectIds(ids);
        // After a burst of connections has gone, the memory they took goes
        // back to the system rather than staying with the process.
        if (memoryReturn.AfterSweep(ids.size())) platform::ReturnFreeMemory();
        // Connections that wait between requests give back what they only
        // need while answering.
        const auto waitingSince = now - kReleaseIdleAfter;
        size_t released = 0;
        for (uint32_t id : ids) {
            CClientOperator op(clients, id);
            auto* client = static_cast<CHTTPUserClient*>(op.Get());
            // The ids are a copy, so a client may have been removed since they were collected.
            if (!client) continue;
            if (client->Expired(now, limits)) {
                client->RequestClose();
            } else if (client->ReleaseIdleMemory(waitingSince)) {
                ++released;
            }
        }
        if (released >= kReturnMemoryAfter) platform::ReturnFreeMemory();
    }
}

void CHttpUserService::OnAccept(uintptr_t, int socket, uintptr_t, uintptr_t) {
    if (socket == -1) return;
    const std::string address = platform::PeerAddressText(socket);
    if (!Admit(address)) {
        // Past a cap: this connection goes at once, served ones go on.
        platform::CloseFd(socket);
        return;
    }
    WALL_TRACE("connection from %s", address.c_str());
    // The slot is given back under the text charged here, whatever the
    // socket says later.
    std::unique_ptr<CHTTPUserClient> made(
        new (std::nothrow) CHTTPUserClient(ioObject, socket, Id(), address.c_str()));
    // No client took the socket over, so it is closed here, after its slot is given back.
    if (!made) {
        Dismiss(address);
        platform::ShutdownSend(socket);
        platform::CloseFd(socket);
        return;
    }
    platform::SetAcceptedOptions(socket);
    made->SetDescriptorBudget(descriptors);
    CHTTPUserClient* client = made.get();
    // Read before the move: a failed AddClient destroys the client, and the pointer above must not
    // be used then.
    uint32_t clientId = client->Id();
    if (!clients.AddClient(std::move(made))) {  // destroyed with its socket
        Dismiss(address);
        return;
    }
    CClientOperator op(clients, clientId);
    // The operator keeps the client in place while the raw pointer is used. On failure it is
    // released before the removal, and the slot is given back here, as OnDisconnect would
    // otherwise do it.
    if (clientId == 0 || !op.Get() || !client->Register()) {
        client->CloseSocket();
        op.Release();
        clients.RemoveClient(clientId);
        Dismiss(address);
        return;
    }
    // From here on the transport's one Disconnect removes the client.
    platform::CScopeLockEx guard(client->Lock());
    if (!client->StartRecv()) return;
    client->Commands().Rearm();
}

void CHttpUserService::OnRecv(uint32_t clientId, uintptr_t b, uint32_t bytes, IoRecord* record) {
    if (!record || record->op != platform::iocp::kOpRecv) return;  // HTTP clients have no frame queue
    CClientOperator op(clients, clientId);
    auto* client = static_cast<CHTTPUserClient*>(op.Get());
    if (!client) return;
    {
        platform::CScopeLockEx guard(client->Lock());
        client->OnReceived(b, bytes);
        // A draining connection has its input thrown away unparsed, which keeps room in the buffer
        // for the next receive.
        if (client->Draining()) {
            client->DropReceived();
            client->StartRecv();
            return;
        }
        if (!client->HasFlag(CClient::kFlagSubscribed)) {
            Pump(*client);
            return;
        }
    }
    // Anything a subscriber sends ends its stream.
    op.Release();
    // The client's lock and the operator are both let go by now; OnClientGone looks the client up
    // again by id.
    OnClientGone(clientId);
}

// OnRecv and OnSend call this with the client's lock already held, so that lock must allow the
// same thread to take it again.
void CHttpUserService::Pump(CHTTPUserClient& client) {
    platform::CScopeLockEx guard(client.Lock());
    for (;;) {
        // Two requests may arrive in one read. If the first answer is still going out, the second
        // stays in the buffer until OnSend calls Pump again, which keeps answers in order.
        if (client.Closing() || client.Busy() || client.HasFlag(CClient::kFlagSubscribed)) break;
        http::Request* request = nullptr;
        http::ParseStatus status = client.ParseRequest(&request);
        if (status == http::ParseStatus::Incomplete) break;
        if (status == http::ParseStatus::TooLarge) {
            client.SendSimpleResponse(431, "Request Header Fields Too Large", "text/html", 0, true);
            break;
        }
        if (status == http::ParseStatus::Bad) {
            SendReasonResponse(client, 400, "Bad Request",
                               "the request line or a header line is malformed (lines end in CR LF; "
                               "headers are Name: value, one Content-Length)",
                               true);
            break;
        }
        OnRequest(client, *request);
        // A request still open after its routing waits for more bytes: a
        // POST body being collected, or a subscription being confirmed.
        if (client.ReceivedData().Parsed()) break;
    }
    // Reached from every break above. With a full buffer no receive is started, so the peer has to
    // wait until requests have been taken out.
    if (!client.RecvPending() && client.WantsBytes() && client.ReceivedData().FreeBytes() > 0) client.StartRecv();
}

void CHttpUserService::OnRequest(CHTTPUserClient& client, http::Request& request) {
    if (!routes) {
        client.SendSimpleResponse(404, "Not Found", "text/html", 0);
        return;
    }
    wall::RouteRequest(client, request, *routes);
}

// False only when the send ended the connection here; a client that is already gone counts as
// true.
bool CHttpUserService::OnSend(uint32_t clientId, IoRecord* record) {
    CClientOperator op(clients, clientId);
    auto* client = static_cast<CHTTPUserClient*>(op.Get());
    if (!client) return true;
    {
        platform::CScopeLockEx guard(client->Lock());
        if (client->OnSent(record)) {
            if (client->Draining()) {
                if (!client->RecvPending()) client->StartRecv();
            } else if (!client->HasFlag(CClient::kFlagSubscribed)) {
                Pump(*client);
            }
            return true;
        }
    }
    op.Release();
    OnClientGone(clientId);
    return false;
}

void CHttpUserService::OnCommand(uint32_t clientId, uintptr_t, uintptr_t, uintptr_t, IoRecord*) {
    CClientOperator op(clients, clientId);
    auto* client = static_cast<CHTTPUserClient*>(op.Get());
    if (!client) return;
    if (auto item = client->Commands().Pop()) {
        CommandRecordHead head{};
        // An item too short for the head and one 32-bit result is dropped, but the queue is still
        // armed again below.
        if (item->Length() >= sizeof head + 4) {
            std::memcpy(&head, item->Data(), sizeof head);
            uint32_t result = 0;
            std::memcpy(&result, item->Data() + sizeof head, 4);
            platform::CScopeLockEx guard(client->Lock());
            // Only a request still open can be answered; an answer that comes after it was
            // finished is ignored.
            if (head.code == kCmdSubscriptionAnswer && client->ReceivedData().Parsed()) {
                if (result == 1 && client->HasFlag(CClient::kFlagReceivingBody)) {
                    // the answer follows the body
                } else if (result == 1 && client->HasFlag(CClient::kFlagSubscribed)) {
                    client->StartPushStream();
                    client->SetStreaming(true);
                } else {
                    // Reached when the source refused (a result other than 1), or when it accepted
                    // but the client is neither subscribed nor receiving a body.
                    client->SendSimpleResponse(404, "Not Found", "text/html", 0);
                }
            }
        }
    }
    client->Commands().Rearm();
}

// Often runs twice for one connection, from OnRecv or OnSend and then from OnDisconnect; the
// MarkGone test decides whether the source is told.
void CHttpUserService::OnClientGone(uint32_t clientId) {
    CClientOperator op(clients, clientId);
    auto* client = op.Get();
    if (!client) return;  // gone already: nothing to do
    if (client->MarkGone()) {
        std::string name = client->SourceName();
        if (!name.empty()) {
            // Only the message source is created when absent; for any other name, a source that no
            // longer exists has no subscriber to drop.
            bool create = base::EqualsNoCase(name, kMessageSourceName);
            CMediaSourceOperator source(sources, name, create);
            if (source.Get()) {
                CommandRecordHead record{clientId, kCmdSubscriberGone, 0};
                source.Get()->PushCommand(kCmdSubscriberGone, &record, sizeof record);
            }
        }
    }
    // Only the socket ends here: the client stays registered until the
    // transport's one Disconnect, after its last operation, removes it.
    client->CloseSocket();
}

void CHttpUserService::OnDisconnect(uint32_t clientId, IoRecord*) {
    {
        CClientOperator op(clients, clientId);
        if (auto* client = static_cast<CHTTPUserClient*>(op.Get())) {
            client->OnTransportClosed();
            // Peer is the address text given to the client in OnAccept, the same one that was
            // charged.
            Dismiss(client->Peer());
        }
    }
    // Has to come before the removal, since it finds the client by id to learn which source to
    // tell.
    OnClientGone(clientId);
    // The transport is done with the client's buffers: it may go now.
    clients.RemoveClient(clientId);
}

}  // namespace wall
