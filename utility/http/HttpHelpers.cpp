// The utility control's URL splitter and HTTP GET (see HttpHelpers.h).
#include "utility/http/HttpHelpers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/Text.h"
#include "base/Url.h"

namespace korvane {

namespace {

// Leading digits as atoi reads them; 0 when there are none or the value is
// no port.
int PortFromText(std::string_view text) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::optional<uint64_t> value = base::ParseDecimal(text.substr(0, digits), 65535);
    return value ? static_cast<int>(*value) : 0;
}

// Characters a host text may hold; anything else would change the URL built
// from it (a path, credentials or another host).
bool IsSafeHost(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
        if (!ok) return false;
    }
    return true;
}

bool IsToken(std::string_view text) {
    if (text.empty() || text.size() > 31) return false;
    for (char c : text)
        if (c <= ' ' || c >= 127) return false;
    return true;
}

bool IsSafePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path)
        if (c == ' ' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange. Bodies of answers before the last (a 401 ahead of the
// Digest retry) are dropped.
struct Transfer {
    long status = 0;
    std::string contentType;
    int64_t contentLength = 0;
    char* data = nullptr;
    size_t capacity = 0;
    size_t stored = 0;
    bool enough = false;
};

size_t OnHeader(char* bytes, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(bytes, size * count);
    if (base::StartsWithNoCase(line, "HTTP/")) {
        t->status = 0;
        t->contentType.clear();
        t->contentLength = 0;
        size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            std::optional<uint64_t> value = base::ParseDecimal(code, 999);
            t->status = value ? static_cast<long>(*value) : 0;
        }
    } else if (base::StartsWithNoCase(line, "content-type:")) {
        t->contentType = std::string(base::Trim(line.substr(13)));
    } else if (base::StartsWithNoCase(line, "content-length:")) {
        std::optional<uint64_t> value = base::ParseDecimal(base::Trim(line.substr(15)), INT64_MAX);
        t->contentLength = value ? static_cast<int64_t>(*value) : 0;
    }
    return size * count;
}

size_t OnBody(char* bytes, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->status != 200) return n;
    // The announced length, one byte short of a capacity it would reach,
    // and the whole capacity when nothing was announced.
    size_t want = t->capacity;
    if (t->contentLength > 0)
        want = static_cast<uint64_t>(t->contentLength) >= t->capacity ? (t->capacity ? t->capacity - 1 : 0)
                                                                         : static_cast<size_t>(t->contentLength);
    size_t take = std::min(want > t->stored ? want - t->stored : 0, n);
    if (take > 0) std::memcpy(t->data + t->stored, bytes, take);
    t->stored += take;
    if (t->stored >= want) {
        t->enough = true;
        if (take < n || t->contentLength <= 0) return CURL_WRITEFUNC_ERROR;  // all we read: stop here
    }
    return n;
}

}  // namespace

bool SplitHttpUrl(std::string_view url, HttpUrl& out, const HttpUrlLimits& limits) {
    base::UrlParts parts;
    if (!base::SplitUrl(url, "http://", parts)) return false;
    std::string path = base::RequestTarget(parts.path);
    if (parts.user.size() > limits.user || parts.password.size() > limits.password ||
        parts.host.size() > limits.host || path.size() > limits.path || parts.port.size() > 31)
        return false;
    out.host.assign(parts.host);
    out.port = parts.hasPort ? PortFromText(parts.port) : 80;
    out.user.assign(parts.user);
    out.password.assign(parts.password);
    out.path = std::move(path);
    return true;
}

bool HttpGetToBuffer(const HttpGetRequest& request, HttpGetAnswer& answer, char* data, size_t capacity) {
    answer = HttpGetAnswer{};
    if (request.host.empty() || request.port <= 0 || request.verb.empty() || request.path.empty()) return false;
    if (data && capacity > 0) data[0] = '\0';
    if (request.port > 65535 || !IsSafeHost(request.host) || !IsToken(request.verb) || !IsSafePath(request.path))
        return false;

    std::string url = "http://";
    url += request.host.find(':') != std::string::npos && request.host.front() != '[' ? "[" + request.host + "]"
                                                                                        : request.host;
    url += ":" + std::to_string(request.port) + request.path;

    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    Transfer transfer;
    transfer.data = data;
    transfer.capacity = data ? capacity : 0;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "client");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment says
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (request.verb == "GET")
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
    if (request.connectTimeoutSeconds > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeoutSeconds));
    if (request.receiveTimeoutSeconds > 0) {
        // Nothing for that long ends the exchange, as a receive time-out does.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.receiveTimeoutSeconds));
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
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);

    bool complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.enough);
    if (!complete || transfer.status != 200) return false;
    answer.contentType = std::move(transfer.contentType);
    answer.contentLength = transfer.contentLength;
    answer.bytesRead = transfer.stored;
    return true;
}

bool HttpGetURLToBuffer(const std::string& host, int port, const std::string& user, const std::string& password,
                        const std::string& path, char* data, size_t* bytesRead, size_t capacity,
                        int connectTimeoutSeconds, int receiveTimeoutSeconds) {
    if (bytesRead) *bytesRead = 0;
    if (host.empty() || port <= 0 || path.empty()) return false;
    HttpGetRequest request;
    request.host = host;
    request.port = port;
    request.user = user;
    request.password = password;
    request.path = path;
    request.connectTimeoutSeconds = connectTimeoutSeconds;
    request.receiveTimeoutSeconds = receiveTimeoutSeconds;
    HttpGetAnswer answer;
    bool ok = HttpGetToBuffer(request, answer, data, capacity);
    if (bytesRead) *bytesRead = answer.bytesRead;
    return ok;
}

}  // namespace korvane
