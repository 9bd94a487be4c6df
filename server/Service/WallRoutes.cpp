// Request routing and the wall API (see WallRoutes.h).
#include "server/Service/WallRoutes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/HttpHead.h"
#include "base/Multipart.h"
#include "base/Text.h"
#include "base/Xml.h"
#include "server/DataSource/DataSourceManager.h"
#include "server/DataSource/WindowPasswords.h"
#include "server/Utility/SystemConfig.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/EventMessage.h"
#include "server/Service/HTTPService.h"
#include "server/Session/AnswerFormat.h"
#include "server/Utility/FileDbgLog.h"
#include "server/Session/HttpAuth.h"

namespace wall {

namespace {

constexpr size_t kRoleMax = 63;
constexpr size_t kFormatMax = 127;
constexpr size_t kPartTypeMax = 255;
constexpr size_t kPartLengthMax = 63;
// The session keeps the delimiter ("--" and the boundary) in 255 characters.
constexpr size_t kDelimiterMax = 255;
// Elements a posted document may nest, its root included. The wall's own
// documents need fewer than ten; content nested past this is no
// configuration, and stored it would burden every later save and read.
constexpr int kMaxPostedNesting = 64;
// Screens of one request kept for merging before the scratch table is given
// back; a request naming more is served all the same.
constexpr size_t kScreenScratchKept = 4096;

// ---- answers ----------------------------------------------------------------

const char* ReasonOf(int status) {
    switch (status) {
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method not allowed";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        default: return "Bad Request";
    }
}

// `close` ends the connection after the answer: what the peer still sends
// cannot be told apart from a next request.
void Answer(CHTTPUserClient& client, int status, const char* contentType = "text/html", bool close = false) {
    client.SendSimpleResponse(status, ReasonOf(status), contentType, 0, close);
}

// A refusal whose body tells the client why, so that it can mend its request.
void AnswerWhy(CHTTPUserClient& client, int status, std::string_view why, bool close = false) {
    SendReasonResponse(client, status, ReasonOf(status), why, close);
}

// Ends a body collection: what was kept goes, and the next packet starts a
// new request.
void EndBody(CHTTPUserClient& client) {
    client.FreeBody();
    client.ClearFlag(CClient::kFlagReceivingBody);
}

// A refused body was not read to its end, so the connection closes after the
// answer: the rest of it would otherwise be read as the next request. The
// answer says why.
void RefuseBody(CHTTPUserClient& client, std::string_view why, int status = 400) {
    EndBody(client);
    AnswerWhy(client, status, why, true);
}

// ---- parameters -------------------------------------------------------------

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
        AnswerWhy(client, 400, "the query cannot be read");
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

long long ScreenIdOf(const pugi::xml_node& screen) { return CBasDataSource::ParseDecimal(screen.attribute("id").value()); }

// Writes one display command; after a write that found nobody listening, the
// screen's display program is started (off this thread) when
// `startOnFailure` says so, and the command waits to be delivered to it.
// True when written now.
bool Command(RouteContext& service, std::string_view text, long long screenId, bool startOnFailure) {
    const platform::PipeSendResult outcome = service.launcher.Send(text, screenId, startOnFailure);
    if (outcome == platform::PipeSendResult::kSent) return true;
    if (startOnFailure) service.launcher.Request(screenId, outcome);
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

// ---- the route table --------------------------------------------------------

enum class Method : uint8_t { Get, Post };
enum class Match : uint8_t { Exact, Prefix };

// What a handler works on; `body` is the complete body of a POST and
// `document` the root element that its document must have.
struct Call {
    CHTTPUserClient& client;
    http::Request& request;
    RouteContext& service;
    std::string_view body;
    const char* document;
};
using Handler = void (*)(Call&);

struct Route {
    Method method;
    Match match;
    std::string_view path;
    bool authenticated;
    Handler handler;
    const char* document = nullptr;  // the root of a posted document
};

void NotFound(Call& call) { Answer(call.client, 404); }

void StaticFile(Call& call) {
    if (!call.service.files) return Answer(call.client, 404);
    call.service.files->ServeStatic(call.client, call.request);
}

void ProductInfo(Call& call) {
    // The query is read, as every route reads it, but nothing in it matters.
    if (call.request.query) {
        thread_local QueryList ignored;
        ignored.Clear();
        ParseQuery(call.request.query, ignored);
    }
    pugi::xml_document document;
    document.append_child("ProductInfo").append_child("Product").text().set("DORIVAN");
    const std::string text = ElementText(document);
    SendBodyResponse("text/xml", call.client, text.data(), text.size());
}

void HandleMessageSubscribe(Call& call) {
    CHTTPUserClient& client = call.client;
    Params params;
    if (call.request.query) {
        thread_local QueryList items;
        items.Clear();
        ParseQuery(call.request.query, items);
        ReadParams(items, params);
    }
    CMediaSourceOperator source(call.service.sources, kMessageSourceName, true);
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

// ---- wall API reads ---------------------------------------------------------

// A read: the document, or 500 when the operation failed.
void SendRead(Call& call, const pugi::xml_document& document, bool found, const Params& params) {
    if (!found) return Answer(call.client, 500);
    SendAnswerDocument(document, call.client, params.format);
}

// A whole-table read: the answer texts of the current views, made when the
// table last changed, so the read copies nothing and waits on no lock.
void SendView(Call& call, ScreenViews::View view, const Params& params) {
    const std::shared_ptr<const ScreenViews> views = call.service.dataSources.Screens().Views();
    SendAnswerTexts(views->xml[view], views->json[view], call.client, params.format);
}

void GetScreenConfig(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    if (params.screenId <= 0) return SendView(call, ScreenViews::kScreenConfig, params);
    pugi::xml_document document;
    const bool found = call.service.dataSources.Screens().GetScreenConfig(params.screenId, document);
    SendRead(call, document, found, params);
}

void GetScreenList(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    SendView(call, ScreenViews::kScreenList, params);
}

void GetLayoutConfig(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    if (params.screenId <= 0) return SendView(call, ScreenViews::kLayoutConfig, params);
    pugi::xml_document document;
    const bool found = call.service.dataSources.Screens().GetLayoutConfig(document, params.screenId);
    SendRead(call, document, found, params);
}

void GetWindowConfig(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    if (params.screenId <= 0) return SendView(call, ScreenViews::kWindowConfig, params);
    pugi::xml_document document;
    const bool found = call.service.dataSources.Screens().GetWindowConfig(document, params.screenId);
    // Only one screen's passwords are ever handed out in clear.
    if (found && params.decode) PutPasswordsInClear(document.child("WindowConfig"));
    SendRead(call, document, found, params);
}

void DeleteWindows(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    CScreenConfigDataSource& screens = call.service.dataSources.Screens();
    const long long screenId = params.screenId;
    if (call.request.query && screenId > 0 && params.windowId > 0) {
        if (screens.ScreenExists(screenId) && !screens.DeleteWindow(screenId, params.windowId))
            return Answer(call.client, 500);
        pugi::xml_document command;
        pugi::xml_node screen = command.append_child("Screen");
        screen.append_attribute("id").set_value(screenId);
        screen.append_child("Windows").append_child("Window").append_attribute("id").set_value(params.windowId);
        Command(call.service, DisplayCommand::Make(DisplayCommand::kDelete, ElementText(screen)), screenId, false);
    } else if (call.request.query && screenId > 0) {
        if (screens.ScreenExists(screenId) && !screens.DeleteScreenWindows(screenId)) return Answer(call.client, 500);
        Command(call.service, DisplayCommand::kDeleteAll, screenId, false);
    } else {
        if (!screens.DeleteAllWindows()) return Answer(call.client, 500);
        pugi::xml_document all;
        screens.GetAllScreenConfig(all);
        for (pugi::xml_node screen : all.child("ScreenConfig").child("Screens").children("Screen"))
            Command(call.service, DisplayCommand::kDeleteAll, ScreenIdOf(screen), false);
    }
    Answer(call.client, 204);
}

void EnlargeWindow(Call& call) {
    Params params;
    if (!ReadQuery(call.client, call.request, params)) return;
    if (!call.request.query || params.screenId <= 0)
        return AnswerWhy(call.client, 400, "the query names no screen (screenid= above 0)");
    CScreenConfigDataSource& screens = call.service.dataSources.Screens();
    if (!screens.ScreenExists(params.screenId)) return Answer(call.client, 404);
    // Stored before the screen is told, as every change is: a display never
    // shows an enlargement that the store does not hold.
    if (!screens.SetEnlargeWindow(params.screenId, params.windowId)) return Answer(call.client, 500);
    Command(call.service, DisplayCommand::EnlargeWindow(params.windowId), params.screenId, true);
    Answer(call.client, 204);
}

// ---- wall API changes -------------------------------------------------------

// True when one element, named `root`, stands at the top of the document
// and nothing below it nests deeper than kMaxPostedNesting.
bool IsPostedDocument(const pugi::xml_document& document, const char* root) {
    pugi::xml_node top;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element) continue;
        if (top) return false;
        top = node;
    }
    if (!top || std::strcmp(top.name(), root) != 0) return false;
    // The root is the first level.
    return base::XmlNestsWithin(top, kMaxPostedNesting - 1);
}

// A screen named more than once in one request is taken as its last entry
// alone: each screen is changed and told once, whatever a client repeats.
void KeepLastEntryOfEachScreen(pugi::xml_node screens) {
    struct Entry {
        long long id;
        size_t order;
        pugi::xml_node node;
    };
    // Reused per worker thread, so that the usual request allocates nothing.
    thread_local std::vector<Entry> entries;
    entries.clear();
    for (pugi::xml_node screen : screens.children("Screen"))
        entries.push_back({ScreenIdOf(screen), entries.size(), screen});
    if (entries.size() > 1) {
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.id != b.id ? a.id < b.id : a.order < b.order;
        });
        for (size_t i = 0; i + 1 < entries.size(); ++i)
            if (entries[i].id == entries[i + 1].id) base::RemoveXmlNode(entries[i].node);
    }
    entries.clear();
    if (entries.capacity() > kScreenScratchKept) entries.shrink_to_fit();
}

// The query and the posted document of a change; false after a 400.
bool ReadChange(Call& call, Params& params, pugi::xml_document& document) {
    if (!ReadQuery(call.client, call.request, params)) return false;
    // A body that is not the route's document is refused: taken as a request
    // without screens it would wipe every window on setWindowConfig.
    std::string error;
    if (!base::LoadXmlText(call.body, document, &error)) {
        AnswerWhy(call.client, 400, "the body is not an XML document: " + error.substr(0, 200));
        return false;
    }
    if (!IsPostedDocument(document, call.document)) {
        AnswerWhy(call.client, 400,
                  std::string("the body must be one ") + call.document + " document nested at most " +
                      std::to_string(kMaxPostedNesting) + " elements deep");
        return false;
    }
    KeepLastEntryOfEachScreen(document.document_element().child("Screens"));
    return true;
}

void UpdateLayout(Call& call) {
    Params params;
    pugi::xml_document document;
    if (!ReadChange(call, params, document)) return;
    if (!call.service.dataSources.Screens().UpdateLayoutConfig(document)) return Answer(call.client, 500, "text/xml");
    for (pugi::xml_node screen : document.child("LayoutConfig").child("Screens").children("Screen"))
        Command(call.service, DisplayCommand::Make(DisplayCommand::kUpdate, ElementText(screen)), ScreenIdOf(screen),
                true);
    Answer(call.client, 204);
    SendScreenStatus(call.service);
}

// A window change read, with the requester's address filled in where a
// window's connection names no host; null when it was refused.
pugi::xml_node ReadWindowChange(Call& call, Params& params, pugi::xml_document& document) {
    if (!ReadChange(call, params, document)) return pugi::xml_node();
    char peer[256];
    RequesterAddress(call.client, peer);
    pugi::xml_node root = document.child("WindowConfig");
    FillHostNames(root, peer);
    return root;
}

// A screen's text as its display program gets it: passwords in clear.
std::string ScreenTextInClear(const pugi::xml_node& screen) {
    pugi::xml_document copy;
    pugi::xml_node clear = copy.append_copy(screen);
    PutScreenPasswordsInClear(clear);
    return ElementText(clear);
}

void SetWindows(Call& call) {
    Params params;
    pugi::xml_document document;
    pugi::xml_node root = ReadWindowChange(call, params, document);
    if (!root) return;
    if (!call.service.dataSources.Screens().SetWindowConfig(document)) return Answer(call.client, 500, "text/xml");
    for (pugi::xml_node screen : root.child("Screens").children("Screen"))
        Command(call.service, DisplayCommand::Make(DisplayCommand::kSet, ScreenTextInClear(screen), params.duration),
                ScreenIdOf(screen), true);
    Answer(call.client, 204);
    SendScreenStatus(call.service);
}

// updateWindowConfig and display.
void UpdateWindows(Call& call) {
    Params params;
    pugi::xml_document document;
    pugi::xml_node root = ReadWindowChange(call, params, document);
    if (!root) return;
    CScreenConfigDataSource& screens = call.service.dataSources.Screens();
    for (pugi::xml_node screen : root.child("Screens").children("Screen")) {
        const long long screenId = ScreenIdOf(screen);
        const platform::PipeSendResult outcome = call.service.launcher.Send(
            DisplayCommand::Make(DisplayCommand::kUpdate, ScreenTextInClear(screen), params.duration), screenId,
            true);
        if (outcome == platform::PipeSendResult::kSent) continue;
        // Nobody showed it yet: a lasting change is also stored, for a
        // program that fetches the stored configuration when it starts.
        if (params.duration < 1) {
            pugi::xml_document store;
            store.append_child("WindowConfig").append_child("Screens").append_copy(screen);
            if (screens.UpdateWindowConfig(store)) SendScreenStatus(call.service);
        }
        call.service.launcher.Request(screenId, outcome);
    }
    // Answered once its commands are written, which never waits on a display
    // program (a write the pipe does not take at once waits in the launcher):
    // answered before, a command the client posts on the answer could reach
    // the screen first and be undone by these.
    Answer(call.client, 204);
}

void MonitorSetWindows(Call& call) {
    Params params;
    pugi::xml_document document;
    if (!ReadChange(call, params, document)) return;
    EncodeClearPasswords(document.child("WindowConfig"));
    if (!call.service.dataSources.Screens().MonitorSetWindowConfig(document))
        return Answer(call.client, 500, "text/xml");
    Answer(call.client, 204);
    SendScreenStatus(call.service);
}

// The first row that matches wins. Every GET and every POST finds a row: the
// last of each is a catch-all. Paths compare ignoring case.
constexpr Route kRoutes[] = {
    // method, match, path, authenticated, handler[, root of the posted document]
    {Method::Get, Match::Prefix, "/Media/Message", true, HandleMessageSubscribe},
    {Method::Get, Match::Exact, "/Media/Dorivan/getScreenConfig", true, GetScreenConfig},
    {Method::Get, Match::Exact, "/Media/Dorivan/getScreenList", true, GetScreenList},
    {Method::Get, Match::Exact, "/Media/Dorivan/getLayoutConfig", true, GetLayoutConfig},
    {Method::Get, Match::Exact, "/Media/Dorivan/getWindowConfig", true, GetWindowConfig},
    {Method::Get, Match::Exact, "/Media/Dorivan/deleteWindowConfig", true, DeleteWindows},
    {Method::Get, Match::Exact, "/Media/Dorivan/enlargeWindow", true, EnlargeWindow},
    {Method::Get, Match::Prefix, "/Media/Dorivan/", true, NotFound},
    {Method::Get, Match::Exact, "/Media/Product/getProductInfo", false, ProductInfo},
    {Method::Get, Match::Prefix, "/Media/", false, NotFound},
    {Method::Get, Match::Prefix, "", false, StaticFile},
    {Method::Post, Match::Exact, "/Media/Dorivan/updateLayoutConfig", true, UpdateLayout, "LayoutConfig"},
    {Method::Post, Match::Exact, "/Media/Dorivan/setWindowConfig", true, SetWindows, "WindowConfig"},
    {Method::Post, Match::Exact, "/Media/Dorivan/updateWindowConfig", true, UpdateWindows, "WindowConfig"},
    {Method::Post, Match::Exact, "/Media/Dorivan/display", true, UpdateWindows, "WindowConfig"},
    {Method::Post, Match::Exact, "/Media/Dorivan/Monitor/setWindowConfig", true, MonitorSetWindows, "WindowConfig"},
    {Method::Post, Match::Prefix, "/Media/", true, NotFound},
    {Method::Post, Match::Prefix, "/SYS/SystemMgmt/", true, NotFound},
    {Method::Post, Match::Prefix, "", false, NotFound},
};

const Route& Lookup(Method method, std::string_view path) {
    for (const Route& route : kRoutes) {
        if (route.method != method) continue;
        if (route.match == Match::Exact ? base::EqualsNoCase(path, route.path)
                                        : base::StartsWithNoCase(path, route.path))
            return route;
    }
    return kRoutes[std::size(kRoutes) - 1];  // not reached: each method ends in a catch-all
}

bool MethodOf(std::string_view word, Method& method) {
    if (base::EqualsNoCase(word, "GET")) method = Method::Get;
    else if (base::EqualsNoCase(word, "POST")) method = Method::Post;
    else return false;
    return true;
}

// ---- GET --------------------------------------------------------------------

void HandleGet(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!request.Header(base::kHttpContentLength).empty() || request.headers[base::kHttpTransferEncoding].text)
        return AnswerWhy(client, 400, "a GET request carries no body");
    const Route& route = Lookup(Method::Get, request.Path());
    if (route.authenticated && !Authorized(client, request, service)) return;
    Call call{client, request, service, {}, nullptr};
    route.handler(call);
}

// ---- POST bodies ------------------------------------------------------------

void DispatchPostBody(const Route& route, CHTTPUserClient& client, http::Request& request, RouteContext& service,
                      std::string_view body) {
    // Guarded routes had their credentials checked from the header block.
    Call call{client, request, service, body, route.document};
    route.handler(call);
}

// multipart/x-mixed-replace: each part's framing is checked and the part
// consumed; its content has no use here.
void HandleMultipartPost(CHTTPUserClient& client, RouteContext& service) {
    const std::string_view delimiter = client.Boundary();
    const size_t partLimit = std::min<size_t>(MaxPostBody(service.config), http::kReceiveCapacity / 2);
    for (;;) {
        http::RequestReader& received = client.ReceivedData();
        const size_t filled = received.Filled();
        if (filled == 0) return;
        std::string_view data(reinterpret_cast<const char*>(received.Data()), filled);
        if (data.size() < delimiter.size()) {
            if (delimiter.substr(0, data.size()) == data) return;  // wait for the rest of the delimiter
            return RefuseBody(client, "a part does not begin with the boundary of Content-Type");
        }
        if (data.substr(0, delimiter.size()) != delimiter)
            return RefuseBody(client, "a part does not begin with the boundary of Content-Type");
        const size_t headerEnd = base::FindHeadEnd(data.data(), data.size(), 0, false);
        if (headerEnd == 0) {
            if (filled > http::kMaxHeaderBlock) return RefuseBody(client, "a part's header lines do not end");
            return;
        }
        // The part's header lines follow the delimiter's line (which ends in
        // the first CR LF: the head ends in a blank line).
        std::string_view lines = data.substr(0, headerEnd);
        lines.remove_prefix(lines.find("\r\n") + 2);
        const base::MultipartPartHead head =
            base::ReadMultipartPartHead(lines, std::numeric_limits<uint64_t>::max());
        if (!head.hasType || head.type.size() > kPartTypeMax || !head.hasLength ||
            head.lengthText.size() > kPartLengthMax)
            return RefuseBody(client, "each part needs a Content-Type and a Content-Length");
        const std::optional<uint64_t> length = head.length;
        if (!length || *length < 1) return RefuseBody(client, "a part's Content-Length is not a number above 0");
        if (*length > partLimit)
            return RefuseBody(client, "a part is longer than " + std::to_string(partLimit) + " bytes", 413);
        const size_t whole = headerEnd + static_cast<size_t>(*length) + 2;
        if (filled < whole) return;
        if (data.substr(headerEnd + static_cast<size_t>(*length), 2) != "\r\n")
            return RefuseBody(client, "a part is not followed by CR LF after its Content-Length bytes");
        client.ConsumeReceived(whole);
    }
}

// multipart/form-data is not served: any data received is refused.
void HandleFormDataPost(CHTTPUserClient& client) {
    if (client.ReceivedData().Filled() > 0) RefuseBody(client, "multipart/form-data is not taken here");
}

void HandlePost(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    const Route& route = Lookup(Method::Post, request.Path());
    const bool collecting = client.HasFlag(CClient::kFlagReceivingBody);
    const bool hasType = request.headers[base::kHttpContentType].text != nullptr;
    const std::string_view type = request.Header(base::kHttpContentType);
    const bool mixedReplace = base::StartsWithNoCase(type, "multipart/x-mixed-replace");
    const bool formData = base::StartsWithNoCase(type, "multipart/form-data");

    if (!collecting) {
        // Credentials are judged from the header block alone, before any
        // body is expected: a client that sends its body only after the
        // challenge (curl --digest) gets the challenge first.
        // Uploads are judged the same way wherever they are posted.
        if ((route.authenticated || mixedReplace || formData) && !Authorized(client, request, service)) return;
        if (!hasType) return RefuseBody(client, "the body has no Content-Type");
        // A body that no route takes is never collected: the answer comes
        // from the header block, and the connection closes, since the body
        // is not read.
        if (route.handler == NotFound && !mixedReplace && !formData)
            return RefuseBody(client, "nothing is posted to this path", 404);
        if (mixedReplace || formData) {
            const std::optional<std::string_view> boundary = base::MultipartBoundary(type);
            if (!boundary || boundary->size() + 2 > kDelimiterMax)
                return RefuseBody(client, "the multipart Content-Type has no boundary, or one over 253 characters");
            char delimiter[kDelimiterMax + 1];
            std::snprintf(delimiter, sizeof delimiter, "--%.*s", static_cast<int>(boundary->size()), boundary->data());
            client.SetBoundary(delimiter);
            client.SetFlag(CClient::kFlagReceivingBody);
            if (mixedReplace) return HandleMultipartPost(client, service);
            return HandleFormDataPost(client);
        }
        if (!request.hasContentLength || request.contentLength == 0)
            return RefuseBody(client, request.headers[base::kHttpTransferEncoding].text
                                          ? "a body in chunks is not taken: send it with its Content-Length"
                                          : "the body needs a Content-Length above 0");
        if (request.contentLength > MaxPostBody(service.config))
            return RefuseBody(client,
                              "the body is longer than the " + std::to_string(MaxPostBody(service.config)) +
                                  " bytes taken",
                              413);
        if (!client.CreateBody(static_cast<uint32_t>(request.contentLength)))
            return RefuseBody(client, "the body cannot be taken now");
        client.SetFlag(CClient::kFlagReceivingBody);
        if (!client.AppendBody()) return RefuseBody(client, "the body cannot be taken now");
    } else {
        if (!hasType) return RefuseBody(client, "the body has no Content-Type");
        if (mixedReplace) return HandleMultipartPost(client, service);
        if (formData) return HandleFormDataPost(client);
        if (!client.AppendBody()) return RefuseBody(client, "the body cannot be taken now");
    }

    if (client.GetBodyLength() < request.contentLength) return;  // the rest comes later
    const char* body = reinterpret_cast<const char*>(client.GetBody());
    const size_t length = body ? client.GetBodyLength() : 0;
    // The answer goes out while the body is still held: it was read whole, so
    // the connection can carry the next request.
    DispatchPostBody(route, client, request, service, std::string_view(body ? body : "", length));
    EndBody(client);
}

}  // namespace

bool FindRoute(std::string_view methodWord, std::string_view path, RouteInfo& info) {
    Method method;
    if (!MethodOf(methodWord, method)) return false;
    const Route& route = Lookup(method, path);
    info = RouteInfo{route.path, route.match == Match::Prefix, route.authenticated};
    return true;
}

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

void RouteRequest(CHTTPUserClient& client, http::Request& request, RouteContext& service) {
    if (!request.path) return Answer(client, 404);
    // Kept for the slow-request note: the answer clears the request record.
    char path[1024];
    std::snprintf(path, sizeof path, "%.*s", static_cast<int>(std::min<size_t>(request.Path().size(), sizeof path - 1)),
                  request.path);
    const auto start = std::chrono::steady_clock::now();
    Method method;
    if (!MethodOf(request.method, method)) Answer(client, 405);
    else if (method == Method::Get) HandleGet(client, request, service);
    else HandlePost(client, request, service);
    const long long cost =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (cost > 1000) WallLog().Write("uri:%s, cost=%lld\n", path, cost);
}

void SendScreenStatus(CDataSourceManager& dataSources, CMediaSourceBin& sources) {
    RaiseScreenStatus(sources, dataSources.Screens());
}

void WatchDisplayPrograms(RouteContext& service) {
    service.launcher.SetProgramState([&service](long long screenId, bool running) {
        if (service.dataSources.Screens().SetProgramRunning(screenId, running)) SendScreenStatus(service);
    });
}

}  // namespace wall
