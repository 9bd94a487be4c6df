// The HTTP exchange of backup, restore and upload over libcurl (see BackupHttp.h).
#include "utility/backup/BackupHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Digest.h"
#include "base/Text.h"
#include "engine/http/ExchangeTime.h"
#include "platform/net/Socket.h"

namespace korvane {

namespace {

// Characters a host may hold; anything else would change the URL built from
// it (a path, credentials or another host).
bool IsHostText(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
        if (!ok) return false;
    }
    return true;
}

bool IsPathText(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    return true;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes of answers libcurl reads without passing them on (a 401 ahead of the
// Digest retry) taken at most.
constexpr uint64_t kMaxSkippedBody = 65536;
// Challenge lines of one answer kept at most, and their length.
constexpr size_t kMostChallenges = 8;
constexpr size_t kLongestChallenge = 4096;

struct Transfer {
    explicit Transfer(const BackupHttpRequest& request, BackupHttpAnswer& answer)
        : request(&request),
          answer(&answer),
          clock(request.connectTimeoutSeconds > 0 ? request.connectTimeoutSeconds * 1000L : 0,
                request.receiveTimeoutSeconds > 0 ? request.receiveTimeoutSeconds * 1000L : 0,
                request.receiveTimeoutSeconds > 0 ? request.receiveTimeoutSeconds * 1000L : 0, request.body.size()) {}

    const BackupHttpRequest* request;
    BackupHttpAnswer* answer;
    bool stopped = false;  // the bound or the caller ended the reading
    uint64_t passed = 0;   // body bytes libcurl handed on, kept or not
    int lineStatus = 0;    // of the status line of the head being read
    // The WWW-Authenticate values of the head being read (or the last one).
    std::vector<std::string> challenges;
    // The reads' waits, which start once the server has taken the body
    // (`sending` until then), and the whole exchange's bound.
    engine::ExchangeClock clock;
    bool sending = false;
    curl_off_t lastReceived = 0;  // body bytes of the answer under way, when last polled
    // How much of the request's body the server had taken when last seen,
    // and when that changed.
    curl_off_t taken = 0;
    std::optional<std::chrono::steady_clock::time_point> takenMoved;
    int requests = 0;      // made so far
    int mostRequests = 0;  // that libcurl may make in this transfer
    bool wantedMore = false;  // libcurl would have made another
    // The sockets libcurl holds open, the newest last: the one it sends on.
    std::vector<curl_socket_t> sockets;
};

int OnSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
    static_cast<Transfer*>(user)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int OnSocketClosing(void* user, curl_socket_t socket) {
    auto& sockets = static_cast<Transfer*>(user)->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    platform::CloseFd(socket);
    return 0;
}

size_t OnHeader(char* bytes, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(bytes, size * count);
    t->clock.Arrived(0);
    if (base::StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after a 401 or a 100): forget the last one.
        t->answer->status = 0;
        t->answer->contentType.clear();
        t->answer->body.clear();
        t->answer->cut = false;
        t->challenges.clear();
        t->lineStatus = 0;
        size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::optional<uint64_t> code = base::ParseDecimal(line.substr(space + 1, 3), 999);
            t->lineStatus = code ? static_cast<int>(*code) : 0;
        }
    } else if (line == "\r\n" || line == "\n") {
        // The head is whole: only now has the server answered with its status.
        t->answer->status = t->lineStatus;
    } else if (base::StartsWithNoCase(line, "content-type:")) {
        t->answer->contentType = std::string(base::Trim(line.substr(13)));
    } else if (base::StartsWithNoCase(line, "www-authenticate:") && t->challenges.size() < kMostChallenges) {
        const std::string_view value = base::Trim(line.substr(17));
        if (value.size() <= kLongestChallenge) t->challenges.emplace_back(value);
    }
    return size * count;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->passed += n;
    t->clock.Arrived(n);
    if (t->request->keepGoing && !t->request->keepGoing->load()) return CURL_WRITEFUNC_ERROR;
    const int status = t->answer->status;
    const bool ok = status == 200 || status == 204;
    const size_t limit = ok ? t->request->bodyLimit : t->request->refusalLimit;
    std::string& body = t->answer->body;
    const size_t room = limit > body.size() ? limit - body.size() : 0;
    body.append(bytes, std::min(room, n));
    if (n > room) t->answer->cut = true;
    // Every answer stops at its bound, a 200 or 204 also where the caller
    // has enough: what the caller cannot use is not read.
    if (t->answer->cut || (ok && t->request->enough && t->request->enough(body))) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called by libcurl right before each request of the exchange goes out, the
// ones it makes anew after an authentication challenge too: each request has
// its own wait for its answer; one past the transfer's bound is not made.
int OnRequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->requests >= t->mostRequests) {
        t->wantedMore = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->requests;
    t->sending = !t->request->body.empty();
    t->clock.RequestGoesOut(t->sending);
    t->takenMoved.reset();
    t->taken = 0;
    return CURL_PREREQFUNC_OK;
}

// Polled by libcurl while the exchange runs, also while it connects or
// nothing arrives (then about once a second); non-zero ends it.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->keepGoing && !t->request->keepGoing->load()) return 1;
    // An answer libcurl drops (ahead of a retry) is not read without end.
    if (received > 0 && static_cast<uint64_t>(received) > t->passed + kMaxSkippedBody) return 1;
    if (t->request->receiveTimeoutSeconds <= 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    // Bytes of an answer libcurl drops came too: the read did not wait.
    if (received != t->lastReceived) {
        t->lastReceived = received;
        t->clock.Arrived(0, now);
    }
    if (t->clock.ExchangeOverdue(now)) return 1;
    if (t->sending) {
        // The answer is waited for once the server has taken the request.
        // A body may take longer than the time-out to send, as long as the
        // server keeps taking it: one the server stops taking stands still no
        // longer than the time-out, whatever the server sends meanwhile. What
        // libcurl has handed on says little: the socket's buffers take
        // megabytes at once and drain in steps as large. What the server took
        // is what it acknowledged, which moves each time its receive window
        // opens again (after it read a part of its receive buffer). When the
        // system does not say, all that was handed on counts as taken.
        const auto toSend = static_cast<curl_off_t>(t->request->body.size());
        const long pending = t->sockets.empty() ? -1 : platform::UnacknowledgedBytes(t->sockets.back());
        if (sent >= toSend && pending <= 0) {
            t->sending = false;
            t->clock.WaitFrom(now);
        } else {
            const curl_off_t taken = sent - std::max(pending, 0L);
            if (!t->takenMoved || taken != t->taken) {
                t->takenMoved = now;
                t->taken = taken;
            }
            return now - *t->takenMoved >= std::chrono::seconds(t->request->receiveTimeoutSeconds);
        }
    }
    return t->clock.ReadOverdue(now);
}

// The Authorization value for one more request after the refusal that ends
// a transfer: Digest under the refusal's (stale) challenge, else Basic when
// that is what it asks for; empty when it asks for neither.
std::string AuthorizationFor(const Transfer& t) {
    const BackupHttpRequest& request = *t.request;
    bool basic = false;
    for (const std::string& value : t.challenges) {
        const std::string_view item = base::TrimBlanks(value);
        if (base::StartsWithNoCase(item, "Digest")) {
            base::DigestChallenge challenge;
            if (!base::ParseDigestChallenge(item, challenge)) continue;
            std::string text = base::BuildDigestAuthorization(request.path, request.user, challenge, request.verb,
                                                              request.password, request.body);
            if (!text.empty()) return text;
        } else if (base::StartsWithNoCase(item, "Basic")) {
            basic = true;
        }
    }
    return basic ? base::BuildBasicAuthorization(request.user, request.password) : std::string();
}

}  // namespace

bool BackupExchange(const BackupHttpRequest& request, BackupHttpAnswer& answer) {
    answer = BackupHttpAnswer{};
    if (request.port < 1 || request.port > 65535 || !IsHostText(request.host) || !IsPathText(request.path) ||
        (request.verb != "GET" && request.verb != "POST"))
        return false;
    std::string url = "http://";
    url += request.host.find(':') != std::string::npos && request.host.front() != '[' ? "[" + request.host + "]"
                                                                                        : request.host;
    url += ":" + std::to_string(request.port) + request.path;

    GlobalInit();
    // The handle goes first: its cleanup closes sockets through `transfer`.
    Transfer transfer(request, answer);
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return false;
    CURL* curl = handle.get();
    auto setHeaders = [&](const std::string& authorization) {
        curl_slist* list = nullptr;
        for (const std::string& header : request.headers) list = curl_slist_append(list, header.c_str());
        // The body goes at once, without waiting for a "100 Continue".
        list = curl_slist_append(list, "Expect:");
        if (!authorization.empty()) list = curl_slist_append(list, ("Authorization: " + authorization).c_str());
        headers.reset(list);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    };
    setHeaders({});

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "client");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (request.verb == "POST") {
        // A server may refuse a body before reading it and then leave the
        // rest unread: the request made again after the refusal would queue
        // behind that rest on the same connection, unread until the server
        // goes. Each request with a body has a connection of its own.
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (request.connectTimeoutSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
    // Each read's wait and the whole exchange's bound are kept by OnProgress
    // (ExchangeClock): what a server sends or takes at a steady pace is not
    // cut, however long it takes, and libcurl's low-speed check would cut it.
    if (!request.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocketOpened);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnSocketClosing);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    // libcurl answers the challenges, but reads and drops the body of every
    // refusal it means to answer again: it makes all requests but the last,
    // and the last, should it want one, goes out with credentials made here,
    // so that its refusal's body is read like any other answer's.
    transfer.mostRequests = engine::kMostRequests - 1;
    CURLcode code = curl_easy_perform(curl);
    const bool closing = request.keepGoing && !request.keepGoing->load();
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.wantedMore && !transfer.stopped && !closing) {
        const std::string authorization = AuthorizationFor(transfer);
        // Neither credentials to make nor time left: the refusal stands,
        // without the body libcurl dropped.
        if (authorization.empty() || transfer.clock.ExchangeOverdue()) return false;
        setHeaders(authorization);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
        curl_easy_setopt(curl, CURLOPT_USERNAME, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
        transfer.mostRequests = engine::kMostRequests;
        transfer.wantedMore = false;
        code = curl_easy_perform(curl);
    }
    return code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped);
}

}  // namespace korvane
