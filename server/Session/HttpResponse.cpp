// Response header writing (see HttpResponse.h).
#include "server/Session/HttpResponse.h"

#include <cstdio>
#include <cstring>

namespace wall {

namespace http {

// Values are packed one after another into `text`, each closed by a NUL, so the caller's view need
// not outlive the call. Setting an id again points it at the new copy; the old bytes stay used up
// in the buffer.
bool Response::SetHeader(int id, std::string_view value) {
    if (id < 0 || id >= kHeaderCount || !base::HttpHeaderName(id)) return false;
    // The extra byte is the NUL: with the cursor at 16380, a 3-byte value still fits and a 4-byte
    // one is refused.
    if (cursor + value.size() + 1 > sizeof text) return false;
    char* at = text + cursor;
    std::memcpy(at, value.data(), value.size());
    at[value.size()] = '\0';
    cursor += value.size() + 1;
    headers[id] = HeaderValue{at, static_cast<uint32_t>(value.size())};
    return true;
}

void Response::SetNoCache() {
    SetHeader(base::kHttpCacheControl, "no-cache");
    SetHeader(base::kHttpPragma, "no-cache");
}

size_t FormatResponseHeader(const Response& r, char* out, size_t capacity) {
    // With the capacity capped here, each later check against it also enforces kMaxResponseHeader.
    if (capacity > kMaxResponseHeader + 1) capacity = kMaxResponseHeader + 1;
    int n = std::snprintf(out, capacity, "HTTP/%d.%d %d %s\r\n", r.major, r.minor, r.status, r.reason);
    if (n < 0 || static_cast<size_t>(n) >= capacity) return 0;
    size_t used = static_cast<size_t>(n);
    for (int id = 0; id < kHeaderCount; ++id) {
        if (!r.headers[id].text || r.headers[id].length == 0) continue;
        const char* name = base::HttpHeaderName(id);
        size_t nameLength = std::strlen(name);
        // Name, blank, value and CRLF; the further 2 in the check below keep room for the closing
        // empty line.
        size_t need = nameLength + 1 + r.headers[id].length + 2;
        // A header is written whole or the answer fails; it is never cut.
        if (used + need + 2 >= capacity) return 0;
        std::memcpy(out + used, name, nameLength);
        used += nameLength;
        out[used++] = ' ';
        std::memcpy(out + used, r.headers[id].text, r.headers[id].length);
        used += r.headers[id].length;
        out[used++] = '\r';
        out[used++] = '\n';
    }
    if (used + 2 >= capacity) return 0;
    out[used++] = '\r';
    out[used++] = '\n';
    return used;
}

}  // namespace http

}  // namespace wall
