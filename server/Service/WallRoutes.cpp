// Request routing and the wall API (see WallRoutes.h).
#include "server/Service/WallRoutes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "server/DataSource/WindowPasswords.h"
#include "server/Utility/SystemConfig.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/EventMessage.h"
#include "server/Service/HTTPService.h"
#include "server/Session/AnswerFormat.h"
#include "server/Service/DisplayPipe.h"
#include "server/Utility/FileDbgLog.h"
#include "server/Session/HttpAuth.h"

namespace wall {

namespace {

constexpr size_t kMaxLoggedPath = 65535;
constexpr size_t kRoleMax = 63;
constexpr size_t kFormatMax = 127;
constexpr size_t kPartTypeMax = 255;
constexpr size_t kPartLengthMax = 63;
constexpr const char* kWallPrefix = "/Media/Dorivan/";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t FindNoCase(std::string_view text, std::string_view key) {
    if (key.empty() || text.size() < key.size()) return std::string_view::npos;
    for (size_t i = 0; i + key.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, key.size()), key)) return i;
    return std::string_view::npos;
}

void Answer(CHTTPUserClient& client, int status, const char* contentType = "text/html") {
    const char* reason = "Bad Request";
    switch (status) {
        case 204: reason = "No Content"; break;
        case 400: reason = "Bad Request"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method not allowed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 500: reason = "Internal Server Error"; break;
        default: break;
    }
    client.SendSimpleResponse(status, reason, contentType, 0);
}

// Ends a body collection: what was kept goes, and the next packet starts a
// new request.
void EndBody(CHTTPUserClient& client) {
    client.FreeBody();
    client.ClearFlag(CClient::kFlagReceivingBody);
}

void RefuseBody(CHTTPUserClient& client, int status = 400) {
    EndBody(client);
    Answer(client, status);
}

// The wall API's query parameters, read as every route reads them: a key
// matches an item that begins with it (any case), the last one wins, except
// "role=" where the first wins.
struct Params {
    long long screenId = 0;
    long long windowId = 0;
    long long duration = 0;
    bool decode = false;
    char format[kFormatMax + 1] = {};
    char role[kRoleMax + 1] = {};
    bool hasRole = false;
};

void ReadParams(const QueryList& items, Params& params) {
    for (size_t i = 0; i < items.Count(); ++i) {
        std::string_view item = items.Item(i);
        std::string_view v;
        if (MatchQueryKey(item, "screenid=", &v)) params.screenId = QueryNumber(v);
        else if (MatchQueryKey(item, "windowid=", &v)) params.windowId = QueryNumber(v);
        else if (MatchQueryKey(item, "duration=", &v)) params.duration = QueryNumber(v);
        else if (MatchQueryKey(item, "decode=", &v)) params.decode = CBasDataSource::IsYes(v);
        else if (MatchQueryKey(item, "response_format=", &v))
            std::snprintf(params.format, sizeof params.format, "%.*s", static_cast<int>(v.size()), v.data());
        else if (MatchQueryKey(item, "role=", &v)) {
            if (!params.hasRole) std::snprintf(params.role, sizeof params.role, "%.*s", static_cast<int>(v.size()), v.data());
            params.hasRole = true;
        }
    }
}

// Parses the query when there is one; false (after a 400) when it cannot be.
bool ReadQuery(CHTTPUserClient& client, const http::Request& request, Params& params) {
    if (!request.query) return true;
    // Reused per worker thread: a steady stream of reads allocates nothing here.
    thread_local QueryList items;
    items.Clear();
    if (!ParseQuery(request.query, items)) {
        Answer(client, 400);
        return false;
    }
    ReadParams(items, params);
    return true;
}

bool Authorized(CHTTPUserClient& client, const http::Request& request, RouteContext& service) {
    pugi::xml_document scratch;
    return Authenticate(client, request, service.config, service.dataSources.UserGroups(), scratch) == 1;
}

std::string ElementText(const pugi::xml_node& node) {
    std::string text;
    AppendDocumentText(node, text);
    return text;
}

// Screen ids of the API and of posted documents name a screen only from 1
// to 256; anything else never reaches a pipe.
bool UsableScreenId(long long id) { return CScreenConfigDataSource::IsValidScreenId(id); }

// Writes one display command; after a failed write the screen's display
// program is started when `startOnFailure` says so (which starts one only
// when nobody listens on the pipe). True when written.
bool Command(std::string_view text, long long screenId, bool startOnFailure, const SystemConfig& config) {
    if (!UsableScreenId(screenId)) return false;
    const int screen = static_cast<int>(screenId);
    if (SendPipeCommand(text, screen)) return true;
    if (startOnFailure) StartDisplayProgram(config, screen);
    return false;
}

// Every Connection of WindowConfig/Screens/Screen/Windows/Window without a
// HostName gets one with the requester's address.
void FillHostNames(pugi::xml_node root, const char* peer) {
    for (pugi::xml_node screen : root.child("Screens").children("Screen"))
        for (pugi::xml_node window : screen.child("Windows").children("Window"))
            for (pugi::xml_node connection : window.children("Connection"))
                if (!connection.child("HostName")) connection.append_child("HostName").text().set(peer);
}

void RequesterAddress(const CHTTPUserClient& client, char (&text)[256]) {
    if (!PeerAddressText(client, text, sizeof text)) text[0] = '\0';
}

}  // namespace

uint32_t MaxPostBody(const SystemConfig& config) {
    return config.maxPostBody ? config.maxPostBody : SystemConfig::kDefaultMaxPostBody;
}

int PeerAddressText(const CHTTPUserClient& client, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    const char* peer = client.Peer();
    if (!peer || !*peer) {
        WALL_TRACE("peer address unknown");
        return 0;
    }
    int n = std::strchr(peer, ':') ? std::snprintf(buffer, size, "[%s]", peer) : std::snprintf(buffer, size, "%s", peer);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

// ---- routing ----------------------------------------------------------------

void RouteRequest(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!request.path) return Answer(client, 404);
    // Kept for the slow-request note: the answer clears the request record.
    char path[1024];
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(std::min(request.Path().size(), kMaxLoggedPath)),
                  request.path);
    const auto start = std::chrono::steady_clock::now();
    if (EqualsNoCase(request.method, "GET")) HandleGet(client, request, service);
    else if (EqualsNoCase(request.method, "POST")) HandlePost(client, request, service);
    else Answer(client, 405);
    const long long cost =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (cost > 1000) WallLog().Write("uri:%s, cost=%lld\n", path, cost);
}

void HandleGet(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!request.Header(http::kContentLength).empty() || request.headers[http::kTransferEncoding].text)
        return Answer(client, 400);
    if (!request.path) return Answer(client, 404);
    if (!StartsWithNoCase(request.Path(), "/Media/")) {
        if (!service.files) return Answer(client, 404);
        return service.files->ServeStatic(client, request);
    }
    HandleMediaGet(client, request, service);
}

void HandleMediaGet(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    std::string_view path = request.Path();
    if (StartsWithNoCase(path, "/Media/Message")) return HandleMessageSubscribe(client, request, service);
    if (StartsWithNoCase(path, kWallPrefix)) return HandleWallGet(client, request, service);
    if (EqualsNoCase(path, "/Media/Product/getProductInfo")) {
        if (request.query) {
            thread_local QueryList ignored;
            ignored.Clear();
            ParseQuery(request.query, ignored);
        }
        pugi::xml_document document;
        document.append_child("ProductInfo").append_child("Product").text().set("DORIVAN");
        std::string text = ElementText(document);
        SendBodyResponse("text/xml", client, text.data(), text.size());
        return;
    }
    Answer(client, 404);
}

void HandleMessageSubscribe(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!Authorized(client, request, service)) return;
    Params params;
    if (request.query) {
        thread_local QueryList items;
        items.Clear();
        ParseQuery(request.query, items);
        ReadParams(items, params);
    }
    CMediaSourceOperator source(service.sources, kMessageSourceName, true);
    if (!source.Get()) return Answer(client, 404);

    // The role travels as a 64-byte zero-padded text.
    const CommandRecord record = params.hasRole ? CommandRecord::Make(client.Id(), kCmdAddSubscriber, params.role,
                                                                      static_cast<uint32_t>(sizeof params.role))
                                                : CommandRecord::Make(client.Id(), kCmdAddSubscriber);

    // The session is marked subscribed before the command is queued: the
    // answer may come back on another thread before PushCommand returns.
    client.SetSourceName(kMessageSourceName);
    client.SetMediaMask(8);
    client.SetFlag(CClient::kFlagSubscribed);
    if (source.Get()->PushCommand(record) == PushResult::Stored) return;

    client.ClearFlag(CClient::kFlagSubscribed);
    client.SetMediaMask(0);
    client.SetSourceName({});
    source.Get()->PushCommand(CommandRecord::Make(client.Id(), kCmdSubscriptionFailed));
    Answer(client, 404);
}

void HandleWallGet(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!Authorized(client, request, service)) return;
    Params params;
    if (!ReadQuery(client, request, params)) return;
    std::string_view route = request.Path().substr(std::strlen(kWallPrefix));
    CScreenConfigDataSource& screens = service.dataSources.Screens();
    const bool oneScreen = params.screenId > 0;
    // Ids above the range name no screen and are refused outright.
    if (params.screenId > CScreenConfigDataSource::kMaxScreenId) return Answer(client, 400);
    const int screenId = static_cast<int>(params.screenId);

    pugi::xml_document document;
    bool found = true;
    bool read = true;
    if (EqualsNoCase(route, "getScreenConfig")) {
        found = oneScreen ? screens.GetScreenConfig(screenId, document) : screens.GetAllScreenConfig(document);
    } else if (EqualsNoCase(route, "getScreenList")) {
        found = screens.GetScreenList(document);
    } else if (EqualsNoCase(route, "getLayoutConfig")) {
        found = oneScreen ? screens.GetLayoutConfig(document, screenId) : screens.GetAllLayoutConfig(document);
    } else if (EqualsNoCase(route, "getWindowConfig")) {
        found = oneScreen ? screens.GetWindowConfig(document, screenId) : screens.GetAllWindowConfig(document);
        // Only one screen's passwords are ever handed out in clear.
        if (found && oneScreen && params.decode) PutPasswordsInClear(document.child("WindowConfig"));
    } else {
        read = false;
    }
    if (read) {
        if (!found) return Answer(client, 500);
        SendAnswerDocument(document, client, params.format);
        return;
    }

    if (EqualsNoCase(route, "deleteWindowConfig")) {
        if (request.query && params.screenId > 0 && params.windowId > 0) {
            if (screens.ScreenExists(screenId) && !screens.DeleteWindow(screenId, static_cast<int>(params.windowId)))
                return Answer(client, 500);
            pugi::xml_document command;
            pugi::xml_node screen = command.append_child("Screen");
            screen.append_attribute("id").set_value(screenId);
            screen.append_child("Windows").append_child("Window").append_attribute("id").set_value(
                static_cast<long long>(params.windowId));
            Command(DisplayCommand::Make(DisplayCommand::kDelete, ElementText(screen)), screenId, false, service.config);
        } else if (request.query && params.screenId > 0) {
            if (screens.ScreenExists(screenId) && !screens.DeleteScreenWindows(screenId)) return Answer(client, 500);
            Command(DisplayCommand::kDeleteAll, screenId, false, service.config);
        } else {
            if (!screens.DeleteAllWindows()) return Answer(client, 500);
            pugi::xml_document all;
            screens.GetAllScreenConfig(all);
            for (pugi::xml_node screen : all.child("ScreenConfig").child("Screens").children("Screen"))
                Command(DisplayCommand::kDeleteAll, CBasDataSource::ParseDecimal(screen.attribute("id").value()), false,
                        service.config);
        }
        return Answer(client, 204);
    }

    if (EqualsNoCase(route, "enlargeWindow")) {
        if (!request.query || params.screenId <= 0) return Answer(client, 400);
        pugi::xml_document existing;
        if (!screens.GetScreenConfig(screenId, existing)) return Answer(client, 404);
        Command(DisplayCommand::EnlargeWindow(params.windowId), screenId, true, service.config);
        if (!screens.SetEnlargeWindow(screenId, static_cast<int>(params.windowId))) return Answer(client, 500);
        return Answer(client, 204);
    }

    Answer(client, 404);
}

// ---- POST bodies ------------------------------------------------------------

namespace {

// "boundary=" of a multipart content type, up to a ";" or the end.
bool ReadBoundary(std::string_view type, std::string& delimiter) {
    size_t at = FindNoCase(type, "boundary=");
    if (at == std::string_view::npos) return false;
    std::string_view value = type.substr(at + 9);
    size_t end = value.find(';');
    if (end != std::string_view::npos) value = value.substr(0, end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty() || value.size() > 250) return false;
    delimiter = "--";
    delimiter += value;
    return true;
}

// The value of `name` in a part's header block, up to the CR LF, leading
// blanks skipped; false when absent or longer than `limit`.
bool FindHeaderValue(std::string_view block, std::string_view name, size_t limit, std::string& value) {
    size_t at = FindNoCase(block, name);
    if (at == std::string_view::npos) return false;
    std::string_view rest = block.substr(at + name.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t end = rest.find("\r\n");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    if (rest.size() > limit) return false;
    value.assign(rest);
    return true;
}

bool IsPostGuarded(std::string_view path) {
    return StartsWithNoCase(path, "/SYS/SystemMgmt/") || StartsWithNoCase(path, "/Media/");
}

}  // namespace

void HandlePost(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    const bool collecting = client.HasFlag(CClient::kFlagReceivingBody);
    const bool hasType = request.headers[http::kContentType].text != nullptr;
    std::string_view type = request.Header(http::kContentType);
    const bool mixedReplace = StartsWithNoCase(type, "multipart/x-mixed-replace");
    const bool formData = StartsWithNoCase(type, "multipart/form-data");

    if (!collecting) {
        // Credentials are judged from the header block alone, before any
        // body is expected: a client that sends its body only after the
        // challenge (curl --digest) gets the challenge first.
        if (IsPostGuarded(request.Path()) &&
            !Authorized(client, request, service))
            return;
        if (!hasType) return RefuseBody(client);
        if (mixedReplace || formData) {
            std::string delimiter;
            if (!ReadBoundary(type, delimiter)) return RefuseBody(client);
            client.SetBoundary(delimiter.c_str());
            client.SetFlag(CClient::kFlagReceivingBody);
            if (mixedReplace) return HandleMultipartPost(client, request, service);
            return HandleFormDataPost(client, request, service);
        }
        if (!request.hasContentLength || request.contentLength == 0) return RefuseBody(client);
        if (request.contentLength > MaxPostBody(service.config)) return RefuseBody(client, 413);
        if (!client.CreateBody(static_cast<uint32_t>(request.contentLength))) return RefuseBody(client);
        client.SetFlag(CClient::kFlagReceivingBody);
        if (!client.AppendBody()) return RefuseBody(client);
    } else {
        if (!hasType) return RefuseBody(client);
        if (mixedReplace) return HandleMultipartPost(client, request, service);
        if (formData) return HandleFormDataPost(client, request, service);
        if (!client.AppendBody()) return RefuseBody(client);
    }

    if (client.GetBodyLength() < request.contentLength) return;  // the rest comes later
    const char* body = reinterpret_cast<const char*>(client.GetBody());
    const size_t length = client.GetBodyLength();
    DispatchPostBody(request, service, client, body ? body : "", body ? length : 0);
    EndBody(client);
}

void HandleMultipartPost(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!request.path) {
        EndBody(client);
        return Answer(client, 404);
    }
    const std::string_view delimiter = client.Boundary();
    const size_t partLimit = std::min<size_t>(MaxPostBody(service.config), http::kReceiveCapacity / 2);
    for (;;) {
        http::RequestReader& received = client.ReceivedData();
        const size_t filled = received.Filled();
        if (filled == 0) return;
        std::string_view data(reinterpret_cast<const char*>(received.Data()), filled);
        if (data.size() < delimiter.size()) {
            if (delimiter.substr(0, data.size()) == data) return;  // wait for the rest of the delimiter
            return RefuseBody(client);
        }
        if (data.substr(0, delimiter.size()) != delimiter) return RefuseBody(client);
        size_t headerEnd = data.find("\r\n\r\n");
        if (headerEnd == std::string_view::npos) {
            if (filled > http::kMaxHeaderBlock) return RefuseBody(client);
            return;
        }
        headerEnd += 4;
        std::string_view headers = data.substr(0, headerEnd);
        std::string partType, partLength;
        if (!FindHeaderValue(headers, "Content-Type:", kPartTypeMax, partType) ||
            !FindHeaderValue(headers, "Content-Length:", kPartLengthMax, partLength))
            return RefuseBody(client);
        const long long length = CBasDataSource::ParseDecimal(partLength.c_str());
        if (length < 1) return RefuseBody(client);
        if (static_cast<unsigned long long>(length) > partLimit) return RefuseBody(client, 413);
        const size_t whole = headerEnd + static_cast<size_t>(length) + 2;
        if (filled < whole) return;
        if (data.substr(headerEnd + static_cast<size_t>(length), 2) != "\r\n") return RefuseBody(client);
        // The part is well formed; its content has no use here.
        client.ConsumeReceived(whole);
    }
}

void HandleFormDataPost(CHTTPUserClient& client, http::Request& request, RouteContext&) {
    if (!request.path) {
        EndBody(client);
        return Answer(client, 404);
    }
    if (client.ReceivedData().Filled() > 0) RefuseBody(client);
}

void DispatchPostBody(http::Request& request, RouteContext& service, CHTTPUserClient& client, const char* body,
                      size_t length) {
    std::string_view path = request.Path();
    // Guarded paths had their credentials checked from the header block.
    if (IsPostGuarded(path) && StartsWithNoCase(path, kWallPrefix))
        return HandleWallPost(body, length, client, service, request);
    Answer(client, 404);
}

// ---- wall API changes -------------------------------------------------------

void HandleWallPost(const char* body, size_t length, CHTTPUserClient& client, RouteContext& service,
                    http::Request& request) {
    std::string_view route = request.Path().substr(std::strlen(kWallPrefix));
    enum class Route { UpdateLayout, SetWindows, UpdateWindows, MonitorSet } kind;
    if (EqualsNoCase(route, "updateLayoutConfig")) kind = Route::UpdateLayout;
    else if (EqualsNoCase(route, "setWindowConfig")) kind = Route::SetWindows;
    else if (EqualsNoCase(route, "updateWindowConfig") || EqualsNoCase(route, "display")) kind = Route::UpdateWindows;
    else if (EqualsNoCase(route, "Monitor/setWindowConfig")) kind = Route::MonitorSet;
    else return Answer(client, 404);

    Params params;
    if (!ReadQuery(client, request, params)) return;
    pugi::xml_document document;
    // A body that is not XML is refused: read as an empty document it would
    // wipe every window on setWindowConfig.
    if (!document.load_buffer(body, length, pugi::parse_default)) return Answer(client, 400);

    CScreenConfigDataSource& screens = service.dataSources.Screens();
    char peer[256];
    const long long duration = kind == Route::MonitorSet || kind == Route::UpdateLayout ? 0 : params.duration;

    switch (kind) {
        case Route::UpdateLayout: {
            if (!screens.UpdateLayoutConfig(document)) return Answer(client, 500, "text/xml");
            for (pugi::xml_node screen : document.child("LayoutConfig").child("Screens").children("Screen"))
                Command(DisplayCommand::Make(DisplayCommand::kUpdate, ElementText(screen)),
                        CBasDataSource::ParseDecimal(screen.attribute("id").value()), true, service.config);
            Answer(client, 204);
            return SendScreenStatus(service);
        }
        case Route::SetWindows: {
            RequesterAddress(client, peer);
            pugi::xml_node root = document.child("WindowConfig");
            FillHostNames(root, peer);
            if (!screens.SetWindowConfig(document)) return Answer(client, 500, "text/xml");
            for (pugi::xml_node screen : root.child("Screens").children("Screen")) {
                pugi::xml_document copy;
                pugi::xml_node clear = copy.append_copy(screen);
                PutScreenPasswordsInClear(clear);
                Command(DisplayCommand::Make(DisplayCommand::kSet, ElementText(clear), duration),
                        CBasDataSource::ParseDecimal(screen.attribute("id").value()), true, service.config);
            }
            Answer(client, 204);
            return SendScreenStatus(service);
        }
        case Route::UpdateWindows: {
            RequesterAddress(client, peer);
            pugi::xml_node root = document.child("WindowConfig");
            FillHostNames(root, peer);
            Answer(client, 204);
            for (pugi::xml_node screen : root.child("Screens").children("Screen")) {
                const long long id = CBasDataSource::ParseDecimal(screen.attribute("id").value());
                if (!UsableScreenId(id)) continue;
                pugi::xml_document copy;
                pugi::xml_node clear = copy.append_copy(screen);
                PutScreenPasswordsInClear(clear);
                const int screenId = static_cast<int>(id);
                if (SendPipeCommand(DisplayCommand::Make(DisplayCommand::kUpdate, ElementText(clear), duration),
                                    screenId))
                    continue;
                // Nobody showed it: a lasting change is kept for the program's
                // start, which fetches the stored configuration.
                if (duration < 1) {
                    pugi::xml_document store;
                    store.append_child("WindowConfig").append_child("Screens").append_copy(screen);
                    if (screens.UpdateWindowConfig(store)) SendScreenStatus(service);
                }
                StartDisplayProgram(service.config, screenId);
            }
            return;
        }
        case Route::MonitorSet: {
            EncodeClearPasswords(document.child("WindowConfig"));
            if (!screens.MonitorSetWindowConfig(document)) return Answer(client, 500, "text/xml");
            Answer(client, 204);
            return SendScreenStatus(service);
        }
    }
}

void SendScreenStatus(CDataSourceManager& dataSources, CMediaSourceBin& sources) {
    RaiseScreenStatus(sources, dataSources.Screens());
}

}  // namespace wall
