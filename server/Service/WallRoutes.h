// The routing of every parsed HTTP request, as one table of routes (method,
// path or prefix, credentials, handler), and the wall API under
// "/Media/Dorivan/": reads, deletes and enlargement on GET, the changes on
// POST (stored, sent to each screen's display program, announced to the
// event subscribers), the "/Media/Message" subscription, the product
// information, and the collection of POST bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/Service/DisplayPipe.h"
#include "server/Session/HTTPUserClient.h"

namespace wall {

struct SystemConfig;
class CDataSourceManager;
class CMediaSourceBin;
class CHTTPService;

// What the routes work with; owned by the HTTP service.
struct RouteContext {
    const SystemConfig& config;
    CDataSourceManager& dataSources;
    CMediaSourceBin& sources;
    CHTTPService* files;  // the static branch; null answers such GETs 404
    // Starts the display programs that failed commands call for; joined when
    // the routes go, at the server's shut-down.
    CDisplayLauncher launcher{config};
};

// Entry point for a parsed request; called again for every later packet of
// a POST whose body is being collected. Every outcome is an answer on the
// client, a subscription, or silence while a body is incomplete.
void RouteRequest(CHTTPUserClient& client, http::Request& request, RouteContext& service);

// One row of the route table, as the lookup sees it.
struct RouteInfo {
    std::string_view path;  // compared ignoring case
    bool prefix;            // the path begins with it, rather than equals it
    bool authenticated;     // credentials are checked before the handler runs
};
// The first row for "GET" or "POST" (any case) and `path`; every such
// request has one. False for another method.
bool FindRoute(std::string_view method, std::string_view path, RouteInfo& route);

// The screen-status event (every screen without its windows) queued on
// "//Message" for the subscribers.
void SendScreenStatus(CDataSourceManager& dataSources, CMediaSourceBin& sources);
inline void SendScreenStatus(RouteContext& service) { SendScreenStatus(service.dataSources, service.sources); }

// From now on a screen whose display program ended shows so in the screen
// views (status "0") until one runs again, and each change is announced to
// the event subscribers.
void WatchDisplayPrograms(RouteContext& service);

// The requester's address: dotted decimal, or an IPv6 address in brackets.
// 0 (and an empty text) when the peer is unknown.
int PeerAddressText(const CHTTPUserClient& client, char* buffer, size_t size);

// The POST body limit of `config` in bytes.
uint32_t MaxPostBody(const SystemConfig& config);

}  // namespace wall
