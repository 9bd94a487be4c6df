// The HTTP exchange of backup, restore and upload over libcurl (see BackupHttp.h).
#include "utility/backup/BackupHttp.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Text.h"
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
// What the whole exchange may take beyond its connect and answer time-outs,
// for the answer deadline's checks, which come about once a second.
constexpr long kDeadlineSlackMs = 2000;
// Requests one exchange makes at most: the first without credentials, the
// answer to its challenge, and one more when the server calls that nonce
// stale. libcurl would go on re-authenticating for as long as a server keeps
// calling its nonces stale; the exchange ends instead with that refusal.
// Each request sends the body whole and has time of its own.
constexpr int kMostRequests = 3;
// The least of a body a server must take per receive time-out on average:
// one that keeps taking a few bytes now and then cannot hold a request for
// good, nor can any sequence of requests.
constexpr uint64_t kLeastTakenPerTimeOut = 65536;

struct Transfer {
    const BackupHttpRequest* request = nullptr;
    BackupHttpAnswer* answer = nullptr;
    CURL* curl = nullptr;
    bool stopped = false;  // the bound or the caller ended the reading
    uint64_t passed = 0;   // body bytes libcurl handed on, kept or not
    int lineStatus = 0;    // of the status line of the head being read
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> answerDeadline;
    // How much of the request's body the server had taken when last seen,
    // and when that changed.
    curl_off_t taken = 0;
    std::optional<std::chrono::steady_clock::time_point> takenMoved;
    int requests = 0;  // made so far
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
    if (base::StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after a 401 or a 100): forget the last one.
        t->answer->status = 0;
        t->answer->contentType.clear();
        t->answer->body.clear();
        t->answer->cut = false;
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
    }
    return size * count;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->passed += n;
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
// ones it makes anew after an authentication challenge too: a request past
// the bound is not made, and the last answer stands.
int OnRequest(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (++t->requests > kMostRequests) return CURL_PREREQFUNC_ABORT;
    // A body sent anew is waited for anew; a request without one has its
    // answer's time from the exchange's start.
    if (!t->request->body.empty()) t->answerDeadline.reset();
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
    const auto toSend = static_cast<curl_off_t>(t->request->body.size());
    if (!t->answerDeadline) {
        curl_off_t connectedUs = 0;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connectedUs) != CURLE_OK || connectedUs <= 0)
            return 0;  // not connected yet: the connect time-out rules
        // The answer is waited for once the server has taken the request.
        // A body may take longer than the time-out to send, as long as the
        // server keeps taking it: one the server stops taking stands still no
        // longer than the time-out, whatever the server sends meanwhile. What
        // libcurl has handed on says little: the socket's buffers take
        // megabytes at once and drain in steps as large. What the server took
        // is what it acknowledged, which moves each time its receive window
        // opens again (after it read a part of its receive buffer).
        const auto timeOut = std::chrono::seconds(t->request->receiveTimeoutSeconds);
        const auto now = std::chrono::steady_clock::now();
        if (toSend == 0) {
            t->answerDeadline = t->started + std::chrono::microseconds(connectedUs) + timeOut;
        } else {
            // When the system does not say, all that was handed on counts as
            // taken.
            const long pending = t->sockets.empty() ? -1 : platform::UnacknowledgedBytes(t->sockets.back());
            if (sent >= toSend && pending <= 0) {
                t->answerDeadline = now + timeOut;
            } else {
                const curl_off_t taken = sent - std::max(pending, 0L);
                if (!t->takenMoved || taken != t->taken) {
                    t->takenMoved = now;
                    t->taken = taken;
                }
                return now - *t->takenMoved >= timeOut;
            }
        }
    }
    return std::chrono::steady_clock::now() >= *t->answerDeadline;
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
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    Transfer transfer;
    transfer.request = &request;
    transfer.answer = &answer;
    transfer.curl = curl;
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    // The body goes at once, without waiting for a "100 Continue".
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "client");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (request.verb == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request.connectTimeoutSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
    if (request.receiveTimeoutSeconds > 0 && request.body.empty()) {
        // Nothing for that long ends the exchange, as a receive time-out does.
        // Not for a body: libcurl's counts move only as the socket's buffers
        // drain, long after the server took what it takes (OnProgress
        // watches what the server acknowledges instead).
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.receiveTimeoutSeconds));
        // A request without a body has nothing to send for long: its whole
        // exchange is bounded too, should the answer's checks come late.
        if (request.connectTimeoutSeconds > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                             (request.connectTimeoutSeconds + request.receiveTimeoutSeconds) * 1000L +
                                 kDeadlineSlackMs);
    } else if (request.receiveTimeoutSeconds > 0 && request.connectTimeoutSeconds > 0) {
        // A body: each request may take its connect time-out, a receive
        // time-out for every piece of the body at the least pace, and its
        // answer's time-out; the whole exchange no more than all its
        // requests. What a server takes at a steady pace is not cut.
        const uint64_t pieces = (request.body.size() + kLeastTakenPerTimeOut - 1) / kLeastTakenPerTimeOut;
        const uint64_t seconds =
            kMostRequests * (static_cast<uint64_t>(request.connectTimeoutSeconds) +
                             static_cast<uint64_t>(request.receiveTimeoutSeconds) * (pieces + 1));
        const uint64_t limitMs = std::min<uint64_t>(seconds * 1000 + kDeadlineSlackMs, LONG_MAX);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs));
    }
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
    transfer.started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped);
}

}  // namespace korvane
