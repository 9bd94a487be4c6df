// HTTP request reading (see HttpRequest.h).
#include "server/Session/HttpRequest.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/HttpHead.h"
#include "base/Text.h"

namespace wall {

namespace http {

namespace {

// A text area this large or smaller stays for the next requests.
constexpr size_t kTextAreaKept = 4096;
constexpr size_t kTextAreaFirst = 1024;

// Copies a piece into the text area with a NUL; null when it does not fit.
const char* Store(Request& r, const char* bytes, size_t n) {
    if (r.cursor + n + 1 > r.textBytes) return nullptr;
    char* at = r.text.get() + r.cursor;
    std::memcpy(at, bytes, n);
    at[n] = '\0';
    r.cursor += n + 1;
    return at;
}

}  // namespace

void Request::Clear() {
    cursor = 0;
    method[0] = '\0';
    major = minor = 0;
    target = path = query = nullptr;
    for (auto& h : headers) h = HeaderValue{};
    hasContentLength = false;
    contentLength = 0;
}

bool Request::Reserve(size_t length) {
    // The pieces of a block take at most twice its length and a few NULs;
    // no area ever exceeds kTextAreaBytes.
    const size_t need = std::min(kTextAreaBytes, 2 * std::min(length, kTextAreaBytes) + 4);
    if (textBytes >= need && (textBytes <= kTextAreaKept || need > kTextAreaKept)) return true;
    size_t bytes = kTextAreaFirst;
    while (bytes < need) bytes *= 2;
    bytes = std::min(bytes, kTextAreaBytes);
    std::unique_ptr<char[]> area(new (std::nothrow) char[bytes]);
    if (!area) return false;
    text = std::move(area);
    textBytes = bytes;
    cursor = 0;
    return true;
}

bool Request::HasBody() const {
    return (hasContentLength && contentLength > 0) || headers[base::kHttpTransferEncoding].text != nullptr;
}

bool Request::WantsClose() const {
    std::string_view connection = Header(base::kHttpConnection);
    if (base::HasToken(connection, "close")) return true;
    if (major == 1 && minor >= 1) return false;
    if (major > 1) return false;
    // HTTP/1.0 keeps the connection only when asked; a request without a version never.
    return !(major == 1 && base::HasToken(connection, "keep-alive"));
}

bool ParseHeaderBlock(const char* block, size_t length, Request& r) {
    r.Clear();
    if (!r.Reserve(length)) return false;
    std::string_view line, rest;
    if (!base::SplitFirstLine(std::string_view(block, length), false, line, rest)) line = std::string_view(block, length);

    std::string_view method, target;
    int major = 0, minor = 0;
    if (!base::ParseRequestLine(line, method, target, major, minor)) return false;
    std::memcpy(r.method, method.data(), method.size());
    r.method[method.size()] = '\0';
    r.major = static_cast<uint16_t>(major);
    r.minor = static_cast<uint16_t>(minor);
    r.target = Store(r, target.data(), target.size());
    if (!r.target) return false;
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
        r.query = Store(r, target.data() + q, target.size() - q);
        r.path = Store(r, target.data(), q);
        if (!r.query || !r.path) return false;
    } else {
        r.path = r.target;
    }

    // A name counts only at the start of a line; the first occurrence wins,
    // except that two different lengths are refused. A malformed line (a
    // blank before the colon, no colon at all) is refused too, since peers
    // may read it differently from us.
    base::HeaderLines lines(rest, false);
    base::HeaderLine h;
    while (lines.Next(h)) {
        if (h.kind == base::HeaderLine::kMalformed) return false;
        if (h.kind != base::HeaderLine::kField || h.id < 0) continue;  // folded lines and unknown names
        if (h.id == base::kHttpContentLength) {
            std::optional<uint64_t> n = base::ParseDecimal(h.value, 9999999999999999999ull);
            if (!n) return false;
            if (r.hasContentLength && *n != r.contentLength) return false;
            r.hasContentLength = true;
            r.contentLength = *n;
        }
        if (r.headers[h.id].text) continue;
        const char* stored = Store(r, h.value.data(), h.value.size());
        if (stored) r.headers[h.id] = HeaderValue{stored, static_cast<uint32_t>(h.value.size())};
    }
    return true;
}

RequestReader::RequestReader(size_t capacity)
    : allocated(std::min(kInlineBytes, capacity)), capacity(capacity) {
    firstBytes[0] = 0;
}

void RequestReader::Terminate() {
    // Never while a receive is pending: it may be writing that very byte.
    if (!receiving) Area()[end] = 0;
}

void RequestReader::Resize(size_t bytes) {
    std::unique_ptr<uint8_t[]> resized(new uint8_t[bytes + 1]);
    if (end > 0) std::memcpy(resized.get(), Area(), end);
    buffer = std::move(resized);
    allocated = bytes;
}

uint8_t* RequestReader::FreeSpace() {
    if (!receiving) {
        uint8_t* area = Area();
        if (begin > 0) {
            std::memmove(area, area + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        // Bytes first land in the reader itself; a request that does not fit
        // moves to a buffer that grows while a large request or body arrives
        // and, once empty again, gives the growth back, so a connection that
        // waits costs at most kInitialBytes.
        const size_t initial = std::min(kInitialBytes, capacity);
        if (buffer && end == 0 && allocated > initial) {
            Resize(initial);
        } else if (allocated - end < allocated / 4 && allocated < capacity) {
            Resize(std::min(capacity, std::max(initial, allocated * 2)));
        }
        Terminate();
    }
    return Area() + end;
}

size_t RequestReader::SpaceBytes() const { return allocated - end; }

size_t RequestReader::FreeBytes() const { return receiving ? capacity - end : capacity - (end - begin); }

void RequestReader::OnReceived(size_t bytes) {
    end += bytes < allocated - end ? bytes : allocated - end;
    receiving = false;
    Terminate();
}

size_t RequestReader::Append(const void* bytes, size_t length) {
    size_t taken = 0;
    while (taken < length) {
        uint8_t* at = FreeSpace();
        const size_t n = std::min(SpaceBytes(), length - taken);
        if (n == 0) break;
        std::memcpy(at, static_cast<const uint8_t*>(bytes) + taken, n);
        OnReceived(n);
        taken += n;
    }
    return taken;
}

ParseStatus RequestReader::Parse() {
    if (parsed) return ParseStatus::Complete;
    // Empty lines before a request line are skipped, as some clients send a
    // CR LF after a body.
    while (!firstLineChecked && Filled() >= 2 && Data()[0] == '\r' && Data()[1] == '\n') ConsumeReceived(2);
    size_t filled = Filled();
    if (filled == 0) return ParseStatus::Incomplete;
    const char* data = reinterpret_cast<const char*>(Data());
    size_t blank = base::FindHeadEnd(data, filled, scanned, false);
    // A bare LF, or a first line that cannot be a request line, is answered
    // at once rather than waited on until the header block's deadline. Only
    // the header block is looked at: a body that came in the same packet may
    // end its lines as it likes.
    const size_t headBytes = blank != 0 ? blank : filled;
    for (size_t at = scanned; at < headBytes;) {
        const void* hit = std::memchr(data + at, '\n', headBytes - at);
        if (!hit) break;
        size_t lf = static_cast<const char*>(hit) - data;
        if (lf == 0 || data[lf - 1] != '\r') return ParseStatus::Bad;
        if (!firstLineChecked) {
            std::string_view method, target;
            int major = 0, minor = 0;
            if (!base::ParseRequestLine(std::string_view(data, lf - 1), method, target, major, minor))
                return ParseStatus::Bad;
            firstLineChecked = true;
        }
        at = lf + 1;
    }
    if (blank == 0) {
        scanned = filled;
        return filled > kMaxHeaderBlock ? ParseStatus::TooLarge : ParseStatus::Incomplete;
    }
    size_t blockLength = blank - 2;  // up to and including the CR LF that ends the last line
    if (blockLength > kMaxHeaderBlock) return ParseStatus::TooLarge;
    // The request record is made for the first request, not on connect.
    if (!request) request = std::make_unique<Request>();
    bool ok = ParseHeaderBlock(data, blockLength, *request);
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

bool RequestReader::ReleaseIdle() {
    if (parsed || !request) return false;
    request.reset();
    return true;
}

void RequestReader::ResetRequest() {
    if (request) request->Clear();
    parsed = false;
    firstLineChecked = false;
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
