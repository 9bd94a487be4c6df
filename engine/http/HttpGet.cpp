// The HTTP GET helper over libcurl (see HttpGet.h).
#include "engine/http/HttpGet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Text.h"
#include "base/Url.h"

namespace engine {

namespace {

constexpr int kUrlTimeoutSeconds = 10;

bool CopyOut(char* out, int size, std::string_view text) {
    if (!out) return true;
    if (text.size() >= static_cast<size_t>(size)) return false;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

bool ParsePort(std::string_view text, int& port) {
    if (text.size() > 31) return false;
    std::optional<uint64_t> value = base::ParseDecimal(text, 65535);
    if (!value || *value < 1) return false;
    port = static_cast<int>(*value);
    return true;
}

// Characters a host text may hold; anything else would change the URL built
// from it (a path, credentials or another host).
bool IsSafeHost(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%'))
            return false;
    }
    return true;
}

// State of one transfer. Bodies of answers other than the final 200 (a 401
// before the Digest retry, for one) are read and dropped.
struct Transfer {
    long status = 0;
    std::string contentType;
    long long contentLength = -1;
    char* buffer = nullptr;
    size_t limit = 0;         // bytes the buffer may take (its size - 1)
    size_t stored = 0;
    bool limitReached = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (base::StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after a 401 or a 100): forget the last one's headers.
        t->status = 0;
        t->contentType.clear();
        t->contentLength = -1;
        size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long code = 0;
            for (size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->status = code;
        }
    } else if (base::StartsWithNoCase(line, "content-type:")) {
        t->contentType = std::string(base::Trim(line.substr(13)));
    } else if (base::StartsWithNoCase(line, "content-length:")) {
        std::optional<uint64_t> length = base::ParseDecimal(base::Trim(line.substr(15)), INT64_MAX);
        t->contentLength = length ? static_cast<long long>(*length) : -1;
    }
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (t->status != 200) return n;  // not the answer we keep
    size_t want = t->limit;
    if (t->contentLength >= 0) want = std::min(want, static_cast<size_t>(t->contentLength));
    size_t room = want > t->stored ? want - t->stored : 0;
    size_t take = std::min(room, n);
    if (take > 0 && t->buffer) std::memcpy(t->buffer + t->stored, data, take);
    t->stored += take;
    if (t->stored >= want && take < n) {
        // All we can hold: stop here rather than draining the rest.
        t->limitReached = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool ParseHttpURL(const char* url, char* host, int* port, char* user, char* password, char* path) {
    base::UrlParts parts;
    if (!url || !base::SplitUrl(url, "http://", parts)) return false;
    if (parts.user.size() >= 255 || parts.password.size() >= 254) return false;
    std::string pathText = base::RequestTarget(parts.path);
    if (pathText.size() > 1022) return false;

    int portValue = 80;
    if (parts.hasPort && !ParsePort(parts.port, portValue)) return false;
    if (parts.host.empty() || parts.host.size() > 254) return false;

    if (!CopyOut(host, kUrlHostSize, parts.host) || !CopyOut(user, kUrlUserSize, parts.user) ||
        !CopyOut(password, kUrlPasswordSize, parts.password) || !CopyOut(path, kUrlPathSize, pathText))
        return false;
    if (port) *port = portValue;
    return true;
}

bool HttpGetData(const char* host, int port, const char* user, const char* password, const char* path,
                 char* contentType, int* contentLength, char* buffer, int* receivedLength, int bufferSize,
                 int connectTimeoutSeconds, int receiveTimeoutSeconds) {
    if (!host || port < 1 || !path) return false;
    if (receivedLength) *receivedLength = 0;
    if (bufferSize < 0) bufferSize = 0;
    if (buffer && bufferSize > 0) std::memset(buffer, 0, static_cast<size_t>(bufferSize));
    if (port > 65535 || !IsSafeHost(host)) return false;

    std::string hostText = host;
    if (hostText.find(':') != std::string::npos && hostText.front() != '[') hostText = "[" + hostText + "]";
    std::string url = "http://" + hostText + ":" + std::to_string(port) + (path[0] == '/' ? "" : "/") + path;

    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    Transfer transfer;
    transfer.buffer = buffer;
    transfer.limit = (buffer && bufferSize > 0) ? static_cast<size_t>(bufferSize - 1) : 0;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "client");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");          // never a proxy from the environment
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (connectTimeoutSeconds > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeoutSeconds));
    if (receiveTimeoutSeconds > 0) {
        // A receive time-out: the transfer fails when nothing arrives for that long.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(receiveTimeoutSeconds));
    }
    if (user && user[0]) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password ? password : "");
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    bool complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.limitReached);
    if (complete && status == 204) return true;
    if (!complete || status != 200) {
        // A broken or timed-out transfer is a failure, whatever arrived.
        if (buffer && bufferSize > 0) std::memset(buffer, 0, static_cast<size_t>(bufferSize));
        return false;
    }
    if (contentType) base::CopyToField(contentType, kContentTypeSize, transfer.contentType);
    if (contentLength && transfer.contentLength >= 0)
        *contentLength = static_cast<int>(std::min<long long>(transfer.contentLength, 0x7FFFFFFF));
    if (receivedLength) *receivedLength = static_cast<int>(transfer.stored);
    return true;
}

bool HttpGetDataEx(const char* host, char* buffer, const char* user, const char* password, int port,
                   const char* path, int* receivedLength, int bufferSize, int connectTimeoutSeconds,
                   int receiveTimeoutSeconds) {
    if (!host || !host[0] || port < 1 || !path || !path[0]) {
        if (receivedLength) *receivedLength = 0;
        return false;
    }
    char contentType[kContentTypeSize];
    return HttpGetData(host, port, user, password, path, contentType, nullptr, buffer, receivedLength, bufferSize,
                       connectTimeoutSeconds, receiveTimeoutSeconds);
}

bool HttpGetURL(const char* url, char* buffer, int* receivedLength, int bufferSize) {
    char host[kUrlHostSize], user[kUrlUserSize], password[kUrlPasswordSize], path[kUrlPathSize];
    int port = 80;
    if (!ParseHttpURL(url, host, &port, user, password, path)) {
        if (receivedLength) *receivedLength = 0;
        return false;
    }
    return HttpGetData(host, port, user, password, path, nullptr, nullptr, buffer, receivedLength, bufferSize,
                       kUrlTimeoutSeconds, kUrlTimeoutSeconds);
}

}  // namespace engine
