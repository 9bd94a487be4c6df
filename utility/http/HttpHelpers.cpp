// The utility control's URL splitter and HTTP GET (see HttpHelpers.h); the
// GET is the engine's streaming one, read into the caller's buffer.
#include "utility/http/HttpHelpers.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/Text.h"
#include "base/Url.h"
#include "engine/http/HttpGet.h"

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

// One exchange into the caller's buffer. An answer other than a 200 ends at
// its head: its body is not read.
struct BufferFill {
    long status = 0;
    std::string contentType;
    int64_t contentLength = 0;  // 0 when absent
    char* data = nullptr;
    size_t capacity = 0;
    size_t stored = 0;
    bool enough = false;

    engine::HttpStreamReader Reader() {
        return {[this](const engine::HttpStreamHead& head) {
                    status = head.status;
                    contentType.assign(head.contentType);
                    contentLength = head.contentLength > 0 ? head.contentLength : 0;
                    // Anything but a 200 fails: its body is not waited for.
                    return status == 200;
                },
                [this](std::string_view bytes) { return Take(bytes); }};
    }

    bool Take(std::string_view bytes) {
        // The announced length, one byte short of a capacity it would reach,
        // and the whole capacity when nothing was announced.
        size_t want = capacity;
        if (contentLength > 0)
            want = static_cast<uint64_t>(contentLength) >= capacity ? (capacity ? capacity - 1 : 0)
                                                                     : static_cast<size_t>(contentLength);
        size_t take = std::min(want > stored ? want - stored : 0, bytes.size());
        if (take > 0) std::memcpy(data + stored, bytes.data(), take);
        stored += take;
        if (stored >= want) {
            enough = true;
            if (take < bytes.size() || contentLength <= 0) return false;  // all we read: stop here
        }
        return true;
    }
};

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

    engine::HttpStreamRequest stream;
    stream.host = request.host;
    stream.port = request.port;
    stream.user = request.user;
    stream.password = request.password;
    stream.verb = request.verb;
    stream.target = request.path;
    stream.connectTimeoutMs = request.connectTimeoutSeconds > 0 ? request.connectTimeoutSeconds * 1000L : 0;
    stream.receiveTimeoutMs = request.receiveTimeoutSeconds > 0 ? request.receiveTimeoutSeconds * 1000L : 0;
    stream.answerTimeoutMs = stream.receiveTimeoutMs;
    stream.keepGoing = request.keepGoing;
    BufferFill fill;
    fill.data = data;
    fill.capacity = data ? capacity : 0;
    engine::HttpStreamResult result = engine::HttpGetStream(stream, fill.Reader());

    // A read that ends with the connection gives what came.
    const bool cut = result.end == engine::HttpStreamEnd::Cut;
    bool complete = result.end == engine::HttpStreamEnd::Complete ||
                    (result.end == engine::HttpStreamEnd::Reader && fill.enough) || cut;
    if (!complete || result.status != 200) return false;
    answer.contentType = std::move(fill.contentType);
    answer.contentLength = fill.contentLength;
    answer.bytesRead = fill.stored;
    answer.cut = cut;
    return true;
}

bool HttpGetURLToBuffer(const std::string& host, int port, const std::string& user, const std::string& password,
                        const std::string& path, char* data, size_t* bytesRead, size_t capacity,
                        int connectTimeoutSeconds, int receiveTimeoutSeconds, const std::atomic<bool>* keepGoing) {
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
    request.keepGoing = keepGoing;
    HttpGetAnswer answer;
    bool ok = HttpGetToBuffer(request, answer, data, capacity);
    if (bytesRead) *bytesRead = answer.bytesRead;
    return ok;
}

}  // namespace korvane
