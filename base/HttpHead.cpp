// HTTP and RTSP heads: the header table, the end-of-head search, start-line
// parsers and the header-line iterator (see HttpHead.h).
#include "base/HttpHead.h"

#include <cstring>

#include "base/Text.h"

namespace base {

namespace {

// Read only at compile time: MakeTable turns the rows into kTable, and the static_assert further
// down checks them. Run-time lookups go through kTable.
struct HeaderRow {
    int id;
    const char* name;  // with its colon
};

constexpr HeaderRow kHeaderRows[] = {
    {kHttpCacheControl, "Cache-Control:"},
    {kHttpConnection, "Connection:"},
    {kHttpDate, "Date:"},
    {kHttpKeepAlive, "Keep-Alive:"},
    {kHttpPragma, "Pragma:"},
    {kHttpTransferEncoding, "Transfer-Encoding:"},
    {kHttpAllow, "Allow:"},
    {kHttpContentDisposition, "Content-Disposition:"},
    {kHttpContentLength, "Content-Length:"},
    {kHttpContentType, "Content-Type:"},
    {kHttpContentEncoding, "Content-Encoding:"},
    {kHttpContentLanguage, "Content-Language:"},
    {kHttpContentLocation, "Content-Location:"},
    {kHttpContentMD5, "Content-MD5:"},
    {kHttpContentRange, "Content-Range:"},
    {kHttpContentTransferEncoding, "Content-Transfer-Encoding:"},
    {kHttpLastModified, "Last-Modified:"},
    {kHttpAccept, "Accept:"},
    {kHttpAcceptEncoding, "Accept-Encoding:"},
    {kHttpAcceptLanguage, "Accept-Language:"},
    {kHttpAcceptRanges, "Accept-Ranges:"},
    {kHttpAuthorization, "Authorization:"},
    {kHttpHost, "Host:"},
    {kHttpIfModifiedSince, "If-Modified-Since:"},
    {kHttpIfNoneMatch, "If-None-Match:"},
    {kHttpReferer, "Referer:"},
    {kHttpRange, "Range:"},
    {kHttpUserAgent, "User-Agent:"},
    {kHttpETag, "ETag:"},
    {kHttpServer, "Server:"},
    {kHttpWWWAuthenticate, "WWW-Authenticate:"},
    {kHttpSessionCookie, "x-sessioncookie:"},
    {kHttpAccessControlAllowOrigin, "Access-Control-Allow-Origin:"},
    {kHttpXPoweredBy, "X-Powered-By:"},
    {kHttpIcyMetaData, "Icy-MetaData:"},
    {kHttpCSeq, "CSeq:"},
    {kHttpSession, "Session:"},
    {kHttpTransport, "Transport:"},
    {kHttpRtpInfo, "RTP-Info:"},
    {kHttpPublic, "Public:"},
    {kHttpContentBase, "Content-Base:"},
};

// Longest name, without its colon, that byLength can index. The longest in the rows is
// "Access-Control-Allow-Origin" with 27 characters; a name above 32 needs this raised, or the
// build stops.
constexpr size_t kNameMax = 32;

// Ids that have no row keep a null name. Unused byLength slots hold 0, which is also the id of
// Cache-Control, so a reader must stop at countByLength instead of looking for an end mark.
struct HeaderTable {
    const char* names[kHttpHeaderCount] = {};
    // Named ids by the length of the name without its colon: a lookup
    // compares only names of the right length.
    int byLength[kNameMax + 1][8] = {};
    int countByLength[kNameMax + 1] = {};
};

constexpr size_t ConstLength(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Files each row twice, by id and by name length. "Date:" has 5 characters, so its id goes under
// length 4. A ninth name of one length would index past the row of 8, which constant evaluation
// rejects.
constexpr HeaderTable MakeTable() {
    HeaderTable table;
    for (const HeaderRow& row : kHeaderRows) {
        table.names[row.id] = row.name;
        size_t length = ConstLength(row.name) - 1;
        table.byLength[length][table.countByLength[length]++] = row.id;
    }
    return table;
}

constexpr HeaderTable kTable = MakeTable();

// Ids that strictly rise from above -1 rule out negative and duplicate ones, so no row can
// overwrite another's name.
static_assert([] {
    int last = -1;
    for (const HeaderRow& row : kHeaderRows) {
        if (row.id <= last || row.id >= kHttpHeaderCount) return false;
        last = row.id;
        size_t length = ConstLength(row.name);
        if (length < 2 || length - 1 > kNameMax || row.name[length - 1] != ':') return false;
    }
    for (int count : kTable.countByLength)
        if (count > 8) return false;
    return true;
}(), "header rows in id order, each name with its colon, at most 8 names of one length");

// RFC 9110 token characters.
bool IsTchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its string, so NUL has to be excluded first or
    // it would pass as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "d.d" with one or two digits each, the whole text.
bool ParseVersion(std::string_view text, int& major, int& minor) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2) return false;
    std::string_view minorText = text.substr(dot + 1);
    // The size limit also refuses longer tails: "1.1.1" leaves "1.1" after the first dot, which is
    // three characters.
    if (minorText.empty() || minorText.size() > 2) return false;
    auto a = ParseDecimal(text.substr(0, dot), 99);
    auto b = ParseDecimal(minorText, 99);
    if (!a || !b) return false;
    major = static_cast<int>(*a);
    minor = static_cast<int>(*b);
    return true;
}

}  // namespace

// An id in a gap, such as 5, is in range and yields the null that the table holds for it.
const char* HttpHeaderName(int id) { return (id >= 0 && id < kHttpHeaderCount) ? kTable.names[id] : nullptr; }

// The length check must come before the table is indexed. "host" is compared only with the
// four-letter names Date, Host, ETag and CSeq; limiting the table's name to `length` characters
// leaves its colon out.
int HttpHeaderIdOf(std::string_view name) {
    if (name.empty() || name.size() > kNameMax) return -1;
    const size_t length = name.size();
    for (int k = 0; k < kTable.countByLength[length]; ++k) {
        const int id = kTable.byLength[length][k];
        if (EqualsNoCase(name, std::string_view(kTable.names[id], length))) return id;
    }
    return -1;
}

// Jumps from LF to LF and inspects the bytes before each one. That look back may cross `from`, so
// a blank line split between two reads is still found. For "GET / HTTP/1.1" and two CR LF pairs,
// the LF at 15 fails, the one at 17 matches, and 18 is returned.
size_t FindHeadEnd(const char* data, size_t length, size_t from, bool acceptBareLf) {
    if (!data) return 0;
    // A blank line ends at an LF; any end at or before `from` would have been
    // found by the earlier call, so the search starts there and looks back.
    size_t i = from < length ? from : length;
    while (i < length) {
        const void* hit = std::memchr(data + i, '\n', length - i);
        if (!hit) return 0;
        i = static_cast<size_t>(static_cast<const char*>(hit) - data);
        if (i >= 3 && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r') return i + 1;
        if (acceptBareLf && i >= 1) {
            if (data[i - 1] == '\n') return i + 1;
            if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') return i + 1;
        }
        // Steps past the LF just examined; otherwise memchr would find the same one forever.
        ++i;
    }
    return 0;
}

// Both results are views into the text of `head` and stay untouched on failure. `head` is taken by
// value, so a caller may pass the same variable as `head` and `rest`.
bool SplitFirstLine(std::string_view head, bool acceptBareLf, std::string_view& line, std::string_view& rest) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    size_t end = lf;
    if (end > 0 && head[end - 1] == '\r') {
        --end;
    } else if (!acceptBareLf) {
        return false;
    }
    line = head.substr(0, end);
    rest = head.substr(lf + 1);
    return true;
}

bool ParseStatusLine(std::string_view line, std::string_view protocol, int& major, int& minor, int& status,
                     std::string_view& reason) {
    if (protocol.empty() || line.size() <= protocol.size() || line.substr(0, protocol.size()) != protocol ||
        line[protocol.size()] != '/')
        return false;
    std::string_view rest = line.substr(protocol.size() + 1);
    size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    int a = 0, b = 0;
    if (!ParseVersion(rest.substr(0, blank), a, b)) return false;
    rest.remove_prefix(blank + 1);
    // Three digits, then the blank that a reason phrase follows.
    if (rest.size() < 4 || rest[3] != ' ') return false;
    auto code = ParseDecimal(rest.substr(0, 3), 999);
    // Three digits can still be too small: "099" is refused here.
    if (!code || *code < 100) return false;
    std::string_view phrase = rest.substr(4);
    for (char c : phrase) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fail the
        // control-byte test; as it is, they are allowed in a reason.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    major = a;
    minor = b;
    status = static_cast<int>(*code);
    reason = phrase;
    return true;
}

// Walks the line once, method then target, and sets the outputs only at the end. Exactly one blank
// separates the parts: in "GET  /" the second blank stops the target scan at its start, so the
// target is empty and the line is refused.
bool ParseRequestLine(std::string_view line, std::string_view& method, std::string_view& target, int& major,
                      int& minor) {
    size_t i = 0;
    while (i < line.size() && IsTchar(line[i])) ++i;
    if (i == 0 || i > kMaxMethodLength || i >= line.size() || line[i] != ' ') return false;
    std::string_view methodText = line.substr(0, i);
    size_t targetStart = ++i;
    while (i < line.size()) {
        const auto u = static_cast<unsigned char>(line[i]);
        if (u <= 0x20 || u == 0x7F) break;
        ++i;
    }
    if (i == targetStart || i >= line.size() || line[i] != ' ') return false;
    std::string_view targetText = line.substr(targetStart, i - targetStart);
    std::string_view version = line.substr(i + 1);
    // Eight characters is the shortest form, "HTTP/1.1". Everything after the prefix goes to
    // ParseVersion, so trailing text makes the line fail.
    if (version.size() < 8 || version.substr(0, 5) != "HTTP/") return false;
    int a = 0, b = 0;
    if (!ParseVersion(version.substr(5), a, b)) return false;
    method = methodText;
    target = targetText;
    major = a;
    minor = b;
    return true;
}

bool HeaderLines::Next(HeaderLine& out) {
    // Once the block has ended, further calls must not read on, because `rest` then holds what
    // Remainder returns.
    if (done) return false;
    if (rest.empty()) {
        done = true;
        return false;
    }
    std::string_view line;
    if (bareLf) {
        size_t lf = rest.find('\n');
        line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // The CR is dropped only when an LF followed it. A last line that ends in a lone CR keeps
        // it and is reported as malformed.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
        // In strict mode a lone LF does not end the line; it stays inside and makes the line
        // malformed.
        size_t crlf = rest.find("\r\n");
        line = rest.substr(0, crlf);
        rest = crlf == std::string_view::npos ? std::string_view() : rest.substr(crlf + 2);
    }
    // `rest` was already moved past this blank line, so Remainder begins with the first byte after
    // it.
    if (line.empty()) {
        done = true;
        return false;
    }
    // The reset sets the kind to kMalformed, which the early returns below rely on.
    out = HeaderLine{};
    out.line = line;
    // A CR, LF or NUL inside a line can make peers disagree on where a
    // header ends, so such a line is reported rather than read.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return true;
    if (line.front() == ' ' || line.front() == '\t') {
        out.kind = HeaderLine::kContinuation;
        return true;
    }
    // The first colon divides the line, so "Host: a:80" gives the value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    std::string_view name = line.substr(0, colon);
    for (char c : name)
        if (!IsTchar(c)) return true;
    out.kind = HeaderLine::kField;
    out.name = name;
    out.value = TrimBlanks(line.substr(colon + 1));
    out.id = HttpHeaderIdOf(name);
    return true;
}

// Takes lines ending in LF alone as well, since HeaderLines accepts them by default. The first
// match wins over later duplicates, `value` points into `block`, and it is left unchanged when
// nothing matches.
bool FindHeaderValue(std::string_view block, std::string_view name, std::string_view& value) {
    HeaderLines lines(block);
    HeaderLine line;
    while (lines.Next(line)) {
        if (line.kind == HeaderLine::kField && EqualsNoCase(line.name, name)) {
            value = line.value;
            return true;
        }
    }
    return false;
}

}  // namespace base
