// HTTP and RTSP message heads: the one header-id table of the tree (the order
// of its ids is the order in which heads are written), header-name lookup,
// the search for the end of a head, start-line parsers and the header-line
// iterator used by the server's request parser, the engine's response parser
// and the RTSP client. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Ids without a name (the gaps) are never sent nor looked for; heads are
// written in the order of the ids.
enum HttpHeaderId : int {
    kHttpCacheControl = 0,
    kHttpConnection = 1,
    kHttpDate = 2,
    kHttpKeepAlive = 3,
    kHttpPragma = 4,
    kHttpTransferEncoding = 6,
    kHttpAllow = 10,
    kHttpContentDisposition = 11,
    kHttpContentLength = 12,
    kHttpContentType = 13,
    kHttpContentEncoding = 14,
    kHttpContentLanguage = 15,
    kHttpContentLocation = 16,
    kHttpContentMD5 = 17,
    kHttpContentRange = 18,
    kHttpContentTransferEncoding = 19,
    kHttpLastModified = 21,
    kHttpAccept = 22,
    kHttpAcceptEncoding = 24,
    kHttpAcceptLanguage = 25,
    kHttpAcceptRanges = 26,
    kHttpAuthorization = 27,
    kHttpHost = 31,
    kHttpIfModifiedSince = 33,
    kHttpIfNoneMatch = 34,
    kHttpReferer = 39,
    kHttpRange = 40,
    kHttpUserAgent = 43,
    kHttpETag = 47,
    kHttpServer = 51,
    kHttpWWWAuthenticate = 54,
    kHttpSessionCookie = 55,  // "x-sessioncookie:", spelled in lower case as peers send it
    kHttpAccessControlAllowOrigin = 56,
    kHttpXPoweredBy = 57,
    kHttpIcyMetaData = 58,
    // RTSP (RFC 2326).
    kHttpCSeq = 59,
    kHttpSession = 60,
    kHttpTransport = 61,
    kHttpRtpInfo = 62,
    kHttpPublic = 63,
    kHttpContentBase = 64,
};
inline constexpr int kHttpHeaderCount = 65;

// "Content-Length:", the name with its colon; nullptr for an id without a
// name or out of range.
const char* HttpHeaderName(int id);
// The id of a header name given without its colon, ignoring case; -1 when
// the table has no such name.
int HttpHeaderIdOf(std::string_view name);

// Offset just past the blank line that ends a head within [0, length): past
// CR LF CR LF, or, when `acceptBareLf`, also past LF LF and LF CR LF (a peer
// that ends lines with LF alone). 0 when there is none yet. Bytes before
// `from` were searched already by an earlier call over the same data.
size_t FindHeadEnd(const char* data, size_t length, size_t from, bool acceptBareLf);

// Splits the first line off a head: `line` without its line end, `rest` the
// bytes after it. False when no line end is there, or (without
// `acceptBareLf`) the line ends in LF alone.
bool SplitFirstLine(std::string_view head, bool acceptBareLf, std::string_view& line, std::string_view& rest);

// "HTTP/1.1 200 OK" or "RTSP/1.0 401 Unauthorized" (`protocol` "HTTP" or
// "RTSP", matched exactly): one-digit or two-digit version numbers, a status
// of 100 to 999 in three digits, one blank, then the reason (may be empty).
// False for anything else, including a missing blank after the status or a
// control byte other than tab in the reason.
bool ParseStatusLine(std::string_view line, std::string_view protocol, int& major, int& minor, int& status,
                     std::string_view& reason);

inline constexpr size_t kMaxMethodLength = 31;
// "GET /path?q HTTP/1.1": a method of 1 to kMaxMethodLength token
// characters, one blank, a target of visible bytes, one blank, and "HTTP/"
// with a d.d version (up to two digits each), nothing after it. False for a
// missing version or target, extra blanks, NUL or any other control byte
// (tab included) anywhere, or an over-long method. `target` is not decoded.
bool ParseRequestLine(std::string_view line, std::string_view& method, std::string_view& target, int& major,
                      int& minor);

// One line of a header block.
struct HeaderLine {
    enum Kind {
        kField,         // name: value
        kContinuation,  // starts with a blank or tab: an obsolete folded line
        kMalformed,     // no colon, an empty name, a byte that is no token
                        // character before the colon (a blank, say), or a
                        // NUL, CR or (when not a line end) LF in the line
    };
    Kind kind = kMalformed;
    std::string_view name;   // without the colon (kField only)
    std::string_view value;  // blanks and tabs around it removed (kField only)
    std::string_view line;   // the whole line without its line end
    int id = -1;             // HttpHeaderIdOf(name), -1 when unknown
};

// Iterates the lines of a header block (the lines after the start line). A
// blank line, or the end of the text, ends the block; a last line without a
// line end still counts. Names are recognised only at the start of a line,
// so text inside a value is never taken for a header.
class HeaderLines {
public:
    explicit HeaderLines(std::string_view block, bool acceptBareLf = true) : rest(block), bareLf(acceptBareLf) {}
    // False at the end of the block; otherwise fills `out` (malformed lines
    // are reported, the caller decides whether to skip or refuse them).
    bool Next(HeaderLine& out);
    // What follows the blank line that ended the block (empty when the block
    // ran to the end of the text); valid once Next returned false.
    std::string_view Remainder() const { return rest; }

private:
    std::string_view rest;
    bool bareLf;
    bool done = false;
};

// The value of the first header `name` (without colon, ignoring case) in a
// header block, trimmed; false when absent. Malformed lines are skipped.
bool FindHeaderValue(std::string_view block, std::string_view name, std::string_view& value);

}  // namespace base
