// HTTP request reading (see HttpRequest.h).
#include "server/Session/HttpRequest.h"

#include <cstring>

namespace wall {

namespace http {

namespace {

constexpr const char* kNames[kHeaderCount] = {
    "Cache-Control:", "Connection:", "Date:", "Keep-Alive:", "Pragma:", nullptr, "Transfer-Encoding:",
    nullptr, nullptr, nullptr, "Allow:", "Content-Disposition:", "Content-Length:", "Content-Type:",
    "Content-Encoding:", "Content-Language:", "Content-Location:", "Content-MD5:", "Content-Range:",
    "Content-Transfer-Encoding:", nullptr, "Last-Modified:", "Accept:", nullptr, "Accept-Encoding:",
    "Accept-Language:", "Accept-Ranges:", "Authorization:", nullptr, nullptr, nullptr, "Host:", nullptr,
    "If-Modified-Since:", "If-None-Match:", nullptr, nullptr, nullptr, nullptr, "Referer:", nullptr, nullptr,
    nullptr, "User-Agent:", nullptr, nullptr, nullptr, "ETag:", nullptr, nullptr, nullptr, "Server:", nullptr,
    nullptr, "WWW-Authenticate:", "x-sessioncookie:", "Access-Control-Allow-Origin:", "X-Powered-By:", nullptr,
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// A comma-separated token list (Connection) holds `token`, ignoring case.
bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (EqualsNoCase(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

int HeaderIdOf(std::string_view nameWithColon) {
    for (int id = 0; id < kHeaderCount; ++id)
        if (kNames[id] && EqualsNoCase(nameWithColon, kNames[id])) return id;
    return -1;
}

// Copies a piece into the text area with a NUL; null when it does not fit.
const char* Store(Request& r, const char* bytes, size_t n) {
    if (r.cursor + n + 1 > kTextAreaBytes) return nullptr;
    char* at = r.text + r.cursor;
    std::memcpy(at, bytes, n);
    at[n] = '\0';
    r.cursor += n + 1;
    return at;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

uint16_t SmallNumber(std::string_view text) {
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) return 0;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

const char* HeaderName(int id) { return (id >= 0 && id < kHeaderCount) ? kNames[id] : nullptr; }

void Request::Clear() {
    cursor = 0;
    method[0] = '\0';
    major = minor = 0;
    target = path = query = nullptr;
    for (auto& h : headers) h = HeaderValue{};
    hasContentLength = false;
    contentLength = 0;
}

bool Request::HasBody() const {
    return (hasContentLength && contentLength > 0) || headers[kTransferEncoding].text != nullptr;
}

bool Request::WantsClose() const {
    std::string_view connection = Header(kConnection);
    if (HasToken(connection, "close")) return true;
    if (major == 1 && minor >= 1) return false;
    if (major > 1) return false;
    // HTTP/1.0 keeps the connection only when asked; a request without a version never.
    return !(major == 1 && HasToken(connection, "keep-alive"));
}

bool ParseHeaderBlock(const char* block, size_t length, Request& r) {
    r.Clear();
    std::string_view all(block, length);
    size_t lineEnd = all.find("\r\n");
    std::string_view line = all.substr(0, lineEnd);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : all.substr(lineEnd + 2);

    // Request line: method, target, version.
    size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
        if (sp1 <= kMethodMax) {
            std::memcpy(r.method, line.data(), sp1);
            r.method[sp1] = '\0';
        }
        std::string_view after = line.substr(sp1 + 1);
        size_t sp2 = after.find(' ');
        if (sp2 != std::string_view::npos) {
            std::string_view target = after.substr(0, sp2);
            r.target = Store(r, target.data(), target.size());
            if (r.target) {
                size_t q = target.find('?');
                if (q != std::string_view::npos) {
                    r.query = Store(r, target.data() + q, target.size() - q);
                    r.path = Store(r, target.data(), q);
                } else {
                    r.path = r.target;
                }
            }
            std::string_view version = after.substr(sp2 + 1);
            if (version.substr(0, 5) == "HTTP/") {
                version.remove_prefix(5);
                size_t dot = version.find('.');
                r.major = SmallNumber(version.substr(0, dot));
                if (dot != std::string_view::npos) r.minor = SmallNumber(version.substr(dot + 1));
            }
        }
    }

    // Header lines: a name is recognised only at the start of a line; the
    // first occurrence wins, except that two different lengths are refused.
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        std::string_view h = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (h.empty() || h.front() == ' ' || h.front() == '\t') continue;  // folded lines are ignored
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = h.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) return false;
        int id = HeaderIdOf(h.substr(0, colon + 1));
        if (id < 0) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (id == kContentLength) {
            std::string_view v = value;
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            uint64_t n = 0;
            if (!ParseDecimal(v, n)) return false;
            if (r.hasContentLength && n != r.contentLength) return false;
            r.hasContentLength = true;
            r.contentLength = n;
        }
        if (r.headers[id].text) continue;
        const char* stored = Store(r, value.data(), value.size());
        if (stored) r.headers[id] = HeaderValue{stored, static_cast<uint32_t>(value.size())};
    }
    return true;
}

size_t FindBlankLine(const uint8_t* data, size_t length, size_t from) {
    if (length < 4) return 0;
    size_t i = from >= 3 ? from - 3 : 0;
    for (; i + 4 <= length; ++i) {
        const void* hit = std::memchr(data + i, '\r', length - 3 - i);
        if (!hit) return 0;
        i = static_cast<const uint8_t*>(hit) - data;
        if (data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
    }
    return 0;
}

RequestReader::RequestReader(size_t capacity)
    : buffer(new uint8_t[capacity + 1]), capacity(capacity), request(std::make_unique<Request>()) {
    buffer[0] = 0;
}

void RequestReader::Terminate() {
    // Never while a receive is pending: it may be writing that very byte.
    if (!receiving) buffer[end] = 0;
}

uint8_t* RequestReader::FreeSpace() {
    if (!receiving && begin > 0) {
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
        Terminate();
    }
    return buffer.get() + end;
}

size_t RequestReader::FreeBytes() const { return receiving ? capacity - end : capacity - (end - begin); }

void RequestReader::OnReceived(size_t bytes) {
    end += bytes < capacity - end ? bytes : capacity - end;
    receiving = false;
    Terminate();
}

ParseStatus RequestReader::Parse() {
    if (parsed) return ParseStatus::Complete;
    size_t filled = Filled();
    if (filled == 0) return ParseStatus::Incomplete;
    size_t blank = FindBlankLine(Data(), filled, scanned);
    if (blank == 0) {
        scanned = filled;
        return filled > kMaxHeaderBlock ? ParseStatus::TooLarge : ParseStatus::Incomplete;
    }
    size_t blockLength = blank - 2;  // up to and including the CR LF that ends the last line
    if (blockLength > kMaxHeaderBlock) return ParseStatus::TooLarge;
    bool ok = ParseHeaderBlock(reinterpret_cast<const char*>(Data()), blockLength, *request);
    ConsumeReceived(blank);
    if (!ok) return ParseStatus::Bad;
    parsed = true;
    return ParseStatus::Complete;
}

void RequestReader::ConsumeReceived(size_t n) {
    begin += n < Filled() ? n : Filled();
    if (begin == end && !receiving) begin = end = 0;
    scanned = 0;
    Terminate();
}

void RequestReader::ResetRequest() {
    request->Clear();
    parsed = false;
}

void RequestReader::Clear() {
    ResetRequest();
    if (receiving) {
        begin = end;  // the pending receive still lands at `end`
    } else {
        begin = end = 0;
    }
    scanned = 0;
    Terminate();
}

}  // namespace http

}  // namespace wall
