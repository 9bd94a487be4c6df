// The routing of every parsed HTTP request and the wall API under
// "/Media/Dorivan/": reads, deletes and enlargement on GET, the changes on
// POST (stored, sent to each screen's display program, announced to the
// event subscribers), the "/Media/Message" subscription, the product
// information, and the collection of POST bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>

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
};

// Entry point for a parsed request; called again for every later packet of
// a POST whose body is being collected. Every outcome is an answer on the
// client, a subscription, or silence while a body is incomplete.
void RouteRequest(CHTTPUserClient& client, http::Request& request, RouteContext& service);

void HandleGet(CHTTPUserClient& client, http::Request& request, RouteContext& service);
void HandleMediaGet(CHTTPUserClient& client, http::Request& request, RouteContext& service);
void HandleMessageSubscribe(CHTTPUserClient& client, http::Request& request, RouteContext& service);
void HandleWallGet(CHTTPUserClient& client, http::Request& request, RouteContext& service);

void HandlePost(CHTTPUserClient& client, http::Request& request, RouteContext& service);
void HandleMultipartPost(CHTTPUserClient& client, http::Request& request, RouteContext& service);
void HandleFormDataPost(CHTTPUserClient& client, http::Request& request, RouteContext& service);
// `body` is zero-terminated after `length` bytes.
void DispatchPostBody(http::Request& request, RouteContext& service, CHTTPUserClient& client, const char* body,
                      size_t length);
void HandleWallPost(const char* body, size_t length, CHTTPUserClient& client, RouteContext& service,
                    http::Request& request);

// The screen-status event (every screen without its windows) queued on
// "//Message" for the subscribers.
void SendScreenStatus(CDataSourceManager& dataSources, CMediaSourceBin& sources);
inline void SendScreenStatus(RouteContext& service) { SendScreenStatus(service.dataSources, service.sources); }

// The requester's address: dotted decimal, or an IPv6 address in brackets.
// 0 (and an empty text) when the peer is unknown.
int PeerAddressText(const CHTTPUserClient& client, char* buffer, size_t size);

// The POST body limit of `config` in bytes.
uint32_t MaxPostBody(const SystemConfig& config);

}  // namespace wall
