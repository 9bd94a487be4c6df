// The HTTP GET helper over libcurl (see HttpGet.h).
#include "engine/http/HttpGet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Digest.h"
#include "base/Text.h"
#include "base/Url.h"
#include "engine/http/ExchangeTime.h"
#include "engine/net/HelperVariant.h"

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

bool IsToken(std::string_view text) {
    if (text.empty() || text.size() > 31) return false;
    for (char c : text)
        if (c <= ' ' || c >= 127) return false;
    return true;
}

bool IsSafeTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (char c : target)
        if (c == ' ' || c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a 401's WWW-Authenticate lines offer, read as libcurl reads them: a
// scheme's name at the value's start or after any comma.
struct Challenge {
    bool basic = false;
    bool digest = false;
    bool stale = false;  // a Digest challenge that says (or may say) stale=true

    void Add(std::string_view value) {
        for (size_t at = 0; at < value.size();) {
            std::string_view item = base::TrimBlanks(value.substr(at));
            if (IsScheme(item, "Basic")) basic = true;
            if (IsScheme(item, "Digest")) {
                digest = true;
                base::DigestChallenge record;
                // Unreadable: libcurl may read it otherwise, so a retry is not ruled out.
                if (!base::ParseDigestChallenge(item, record) || record.stale) stale = true;
            }
            size_t comma = value.find(',', at);
            if (comma == std::string_view::npos) break;
            at = comma + 1;
        }
    }

    static bool IsScheme(std::string_view item, std::string_view name) {
        return base::StartsWithNoCase(item, name) &&
               (item.size() == name.size() || item[name.size()] == ',' || item[name.size()] == ' ' ||
                item[name.size()] == '\t');
    }
};

// One streamed transfer. Heads of answers before the last (a 401 ahead of
// the Digest retry, a 100) are forgotten when the next status line comes;
// libcurl passes no body of an answer it retries. The final head is handed
// on as soon as it is whole, so that a caller can act on a refusal whose
// body is slow or never comes; a head libcurl might still answer with the
// credentials waits for its body or the transfer's end, which tell.
class Stream {
public:
    Stream(const HttpStreamRequest& request, const HttpStreamReader& reader)
        : request(request),
          reader(reader),
          clock(request.connectTimeoutMs, request.receiveTimeoutMs, request.answerTimeoutMs, 0) {}

    HttpStreamResult Run(CURL* curl) {
        CURLcode code = curl_easy_perform(curl);
        HttpStreamResult result;
        result.status = status;
        if (ended) {
            result.end = *ended;
        } else if (code == CURLE_OK) {
            // An answer without a body: its head is all there is.
            result.end = !headGiven && !GiveHead() ? HttpStreamEnd::Reader : HttpStreamEnd::Complete;
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            result.end = HttpStreamEnd::TimedOut;
        } else if (code == CURLE_PARTIAL_FILE && status != 0) {
            // The head came, then the connection ended short of its body.
            result.end = !headGiven && !GiveHead() ? HttpStreamEnd::Reader : HttpStreamEnd::Cut;
        } else {
            result.end = HttpStreamEnd::Failed;
        }
        return result;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Stream*>(user);
        const size_t n = size * count;
        self->clock.Arrived(0);
        if (self->headGiven) return n;  // a chunked body's trailer
        std::string_view line(data, n);
        if (base::StartsWithNoCase(line, "HTTP/")) {
            // A head after a whole 401: libcurl answered its challenge.
            if (self->status == 401) self->answered = self->challenge.digest ? Scheme::Digest : Scheme::Basic;
            self->status = 0;
            self->lineStatus = 0;
            self->challenge = {};
            self->contentType.clear();
            self->contentLength = -1;
            size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                std::optional<uint64_t> code = base::ParseDecimal(line.substr(space + 1, 3), 999);
                self->lineStatus = code ? static_cast<long>(*code) : 0;
            }
        } else if (line == "\r\n" || line == "\n") {
            // The head is whole: only now has the server answered with its status.
            self->status = self->lineStatus;
            if (!self->IsFinal()) return n;
            if (self->Stopping()) return self->End(HttpStreamEnd::Stopped);
            if (!self->GiveHead()) return self->End(HttpStreamEnd::Reader);
        } else if (base::StartsWithNoCase(line, "www-authenticate:")) {
            self->challenge.Add(base::Trim(line.substr(17)));
        } else if (base::StartsWithNoCase(line, "content-type:")) {
            self->contentType = std::string(base::Trim(line.substr(13)));
        } else if (base::StartsWithNoCase(line, "content-length:")) {
            std::optional<uint64_t> length = base::ParseDecimal(base::Trim(line.substr(15)), INT64_MAX);
            self->contentLength = length ? static_cast<int64_t>(*length) : -1;
        }
        return size * count;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Stream*>(user);
        size_t n = size * count;
        self->passed += n;
        self->clock.Arrived(n);
        if (self->Stopping()) return self->End(HttpStreamEnd::Stopped);
        if (!self->headGiven && !self->GiveHead()) return self->End(HttpStreamEnd::Reader);
        std::string_view bytes(data, n);
        bool bounded = false;
        if (self->request.maxBodyBytes) {
            size_t room = self->request.maxBodyBytes - self->delivered;
            if (bytes.size() > room) {
                bytes = bytes.substr(0, room);
                bounded = true;
            }
        }
        self->delivered += bytes.size();
        if (!bytes.empty() && self->reader.body && !self->reader.body(bytes)) return self->End(HttpStreamEnd::Reader);
        if (bounded) return self->End(HttpStreamEnd::Bounded);
        return n;
    }

    // Called by libcurl right before each request goes out, also the ones it
    // makes anew after a challenge: each waits for its answer afresh; past the
    // bound none goes, and the last answer (its head handed on once whole,
    // see IsFinal) is the exchange's.
    static int OnRequest(void* user, char*, char*, int, int) {
        auto* self = static_cast<Stream*>(user);
        if (++self->requests <= kMostRequests) {
            self->clock.RequestGoesOut(false);
            return CURL_PREREQFUNC_OK;
        }
        if (!self->ended) {
            if (self->Stopping())
                self->ended = HttpStreamEnd::Stopped;
            else if (self->status == 0)
                self->ended = HttpStreamEnd::Failed;  // no answer came whole
            else if (!self->headGiven && !self->GiveHead())
                self->ended = HttpStreamEnd::Reader;
            else
                self->ended = HttpStreamEnd::Complete;
        }
        return CURL_PREREQFUNC_ABORT;
    }

    // Polled by libcurl while the transfer runs, also while it connects or
    // nothing arrives (then about once a second).
    static int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
        auto* self = static_cast<Stream*>(user);
        if (self->Stopping()) {
            self->End(HttpStreamEnd::Stopped);
            return 1;
        }
        // Body bytes libcurl took without passing them on: an answer it
        // drops (ahead of a retry) must not be read without end.
        if (received > 0 && static_cast<uint64_t>(received) > self->passed + kMaxSkippedBody) {
            self->End(HttpStreamEnd::Failed);
            return 1;
        }
        // Bytes of an answer libcurl drops came too: the read did not wait.
        if (received != self->lastReceived) {
            self->lastReceived = received;
            self->clock.Arrived(0);
        }
        if (self->clock.ReadOverdue() || self->clock.ExchangeOverdue()) {
            self->End(HttpStreamEnd::TimedOut);
            return 1;
        }
        return 0;
    }

private:
    enum class Scheme { None, Basic, Digest };

    // Whether the head just completed is the answer: no 1xx (another head
    // follows), and no 401 that libcurl is going to answer with the
    // credentials. libcurl asks first without them, answers a Basic or
    // Digest challenge (Digest when both are offered), and gives up once
    // the scheme it answered is challenged again (for Digest: unless the
    // nonce is stale). Where that cannot be told, the head is not final
    // here; its body or the transfer's end hands it on. The answer to the
    // last request allowed is final whatever it says.
    bool IsFinal() const {
        if (status >= 100 && status < 200) return false;
        if (requests >= kMostRequests) return true;
        if (status != 401 || request.user.empty()) return true;
        if (!challenge.basic && !challenge.digest) return true;
        if (answered == Scheme::Basic && challenge.basic) return true;
        if (answered == Scheme::Digest && challenge.digest && !challenge.stale) return true;
        return false;
    }

    bool Stopping() const { return request.keepGoing && !request.keepGoing->load(); }

    size_t End(HttpStreamEnd how) {
        if (!ended) ended = how;
        return CURL_WRITEFUNC_ERROR;
    }

    bool GiveHead() {
        headGiven = true;
        if (!reader.head) return true;
        return reader.head(HttpStreamHead{status, contentType, contentLength});
    }

    const HttpStreamRequest& request;
    const HttpStreamReader& reader;
    ExchangeClock clock;       // the reads' waits and the whole exchange's bound
    curl_off_t lastReceived = 0;  // body bytes of the answer under way, when last polled
    uint64_t passed = 0;  // body bytes libcurl handed to us, wanted or not
    int requests = 0;     // made so far
    long lineStatus = 0;  // of the status line of the head being read
    long status = 0;      // of the last head that came whole
    Challenge challenge;  // of the head being read
    Scheme answered = Scheme::None;  // the scheme libcurl last answered a challenge with
    std::string contentType;
    int64_t contentLength = -1;
    bool headGiven = false;
    size_t delivered = 0;
    std::optional<HttpStreamEnd> ended;
};

// HttpGetData's buffer: the body of a 200 answer, at most `limit` bytes and
// never more than the announced length.
struct BufferFill {
    long status = 0;
    std::string contentType;
    long long contentLength = -1;
    char* buffer = nullptr;
    size_t limit = 0;  // bytes the buffer may take (its size - 1)
    size_t stored = 0;
    bool limitReached = false;

    HttpStreamReader Reader() {
        return {[this](const HttpStreamHead& head) {
                    status = head.status;
                    contentType.assign(head.contentType);
                    contentLength = head.contentLength;
                    // Any other answer fails: no need to wait for its body.
                    return status == 200 || status == 204;
                },
                [this](std::string_view bytes) { return Take(bytes); }};
    }

    bool Take(std::string_view bytes) {
        if (status != 200) return false;  // not the answer we keep: not read either
        size_t want = limit;
        if (contentLength >= 0) want = std::min(want, static_cast<size_t>(contentLength));
        size_t room = want > stored ? want - stored : 0;
        size_t take = std::min(room, bytes.size());
        if (take > 0 && buffer) std::memcpy(buffer + stored, bytes.data(), take);
        stored += take;
        if (stored >= want && take < bytes.size()) {
            // All we can hold: stop here rather than draining the rest.
            limitReached = true;
            return false;
        }
        return true;
    }
};

}  // namespace

HttpStreamResult HttpGetStream(const HttpStreamRequest& request, const HttpStreamReader& reader) {
    if (request.port < 1 || request.port > 65535 || !IsSafeHost(request.host) || !IsToken(request.verb) ||
        !IsSafeTarget(request.target))
        return {};
    std::string url = "http://";
    url += request.host.find(':') != std::string::npos && request.host.front() != '[' ? "[" + request.host + "]"
                                                                                       : request.host;
    url += ":" + std::to_string(request.port) + request.target;

    GlobalInit();
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return {};
    CURL* curl = handle.get();
    Stream stream(request, reader);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "client");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (request.verb == "GET")
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    else
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
    if (request.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    // The receive time-out of each read and the whole exchange's bound are
    // kept by the progress callback (ExchangeClock): libcurl's low-speed
    // check would also end an answer that comes steadily but slowly.
    if (!request.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Stream::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &stream);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Stream::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Stream::OnRequest);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &stream);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Stream::OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stream);
    return stream.Run(curl);
}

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

    HttpStreamRequest request;
    request.host = host;
    request.port = port;
    if (user && user[0]) {
        request.user = user;
        request.password = password ? password : "";
    }
    request.target = path[0] == '/' ? std::string(path) : "/" + std::string(path);
    request.connectTimeoutMs = connectTimeoutSeconds > 0 ? connectTimeoutSeconds * 1000L : 0;
    request.receiveTimeoutMs = receiveTimeoutSeconds > 0 ? receiveTimeoutSeconds * 1000L : 0;
    request.answerTimeoutMs = request.receiveTimeoutMs;
    BufferFill fill;
    fill.buffer = buffer;
    fill.limit = (buffer && bufferSize > 0) ? static_cast<size_t>(bufferSize - 1) : 0;
    HttpStreamResult result = HttpGetStream(request, fill.Reader());

    bool complete = result.end == HttpStreamEnd::Complete || (result.end == HttpStreamEnd::Reader && fill.limitReached);
    if (complete && result.status == 204 && !CurrentHelperVariant().onlyStatus200) return true;
    if (!complete || result.status != 200) {
        // A broken or timed-out transfer is a failure, whatever arrived.
        if (buffer && bufferSize > 0) std::memset(buffer, 0, static_cast<size_t>(bufferSize));
        return false;
    }
    if (contentType) base::CopyToField(contentType, kContentTypeSize, fill.contentType);
    if (contentLength && fill.contentLength >= 0)
        *contentLength = static_cast<int>(std::min<long long>(fill.contentLength, 0x7FFFFFFF));
    if (receivedLength) *receivedLength = static_cast<int>(fill.stored);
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
