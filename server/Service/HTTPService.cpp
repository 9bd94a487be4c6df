// Static files and request routing (see HTTPService.h).
#include "server/Service/HTTPService.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/Session/AnswerFormat.h"
#include "server/Utility/StaticFile.h"
#include "platform/system/Debug.h"
#include "platform/fs/ReadOnlyFile.h"
#include "base/Codec.h"
#include "base/Text.h"

namespace wall {

namespace {

// The extension is stored with its dot, because MimeTypeForPath compares from the dot to the end
// of the path.
struct MimeRow {
    const char* extension;
    const char* type;
};

// Besides naming types, this table decides what can be sent: SendFileContent answers 404 when an
// extension has no row, so "/logo.svg" is refused even if the file exists. Rows are tried from the
// top without regard to case, and the first match wins.
constexpr MimeRow kMimeTypes[] = {
    {".txt", "text/plain"}, {".htm", "text/html"}, {".html", "text/html"}, {".rtf", "application/rtf"},
    {".xml", "text/xml"}, {".xsd", "text/xml"}, {".pdf", "application/pdf"}, {".jpg", "image/jpeg"},
    {".gif", "image/gif"}, {".png", "image/png"}, {".bmp", "image/bmp"}, {".tiff", "image/tiff"},
    {".tif", "image/tiff"}, {".mmid", "x-music/x-midi"}, {".au", "audio/basic"}, {".snd", "audio/basic"},
    {".aif", "audio/x-aiff"}, {".aiff", "audio/x-aiff"}, {".aifc", "audio/x-aiff"}, {".wav", "audio/x-wav"},
    {".mpa", "audio/x-mpeg"}, {".abs", "audio/x-mpeg"}, {".mpega", "audio/x-mpeg"}, {".mp2a", "audio/x-mpeg-2"},
    {".mpa2", "audio/x-mpeg-2"}, {".ra", "application/x-pn-realaudio"}, {".ram", "application/x-pn-realaudio"},
    {".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"}, {".mpe", "video/mpeg"}, {".mpv2", "video/mpeg-2"},
    {".mp2v", "video/mpeg-2"}, {".avi", "video/x-msvideo"}, {".movie", "video/x-sgi-movie"},
    {".qt", "video/quicktime"}, {".mov", "video/quicktime"}, {".exe", "application/octet-stream"},
    {".raw", "application/octet-stream"}, {".ocx", "application/octet-stream"},
    {".bak", "application/octet-stream"}, {".rar", "application/octet-stream"},
    {".dll", "application/octet-stream"}, {".bin", "application/octet-stream"},
    {".ani", "application/octet-stream"}, {".cur", "application/octet-stream"},
    {".json", "application/octet-stream"}, {".zip", "application/x-zip-compressed"},
    {".tar", "application/x-tar"}, {".gtar", "application/x-gtar"}, {".js", "application/x-javascript"},
    {".ls", "application/x-javascript"}, {".mocha", "application/x-javascript"}, {".css", "text/css"},
    {".ppz", "application/mspowerpoint"}, {".asp", "application/x-asap"}, {".asn", "application/astound"},
    {".wba", "application/x-webbasic"}, {".frm", "application/x-alpha-form"},
    {".ppt", "application/vnd.ms-powerpoint"}, {".axs", "application/x-olescript"},
    {".ods", "application/x-oleobject"}, {".opp", "x-form/x-openscape"},
    {".xls", "application/vnd.ms-excel"}, {".ins", "application/x-net-install"},
    {".ccv", "application/ccv"},
};

// Counted in bytes after decoding. An escape such as "%41" spends three characters on one byte, so
// ServeStatic accepts up to 3 * 259 = 777 raw characters before it tries to decode.
constexpr size_t kMaxDecodedPath = 259;
// Limits the root folder and the decoded path together, without the ending zero.
constexpr size_t kMaxLocalPath = 519;

void NotFound(CHTTPUserClient& client) { client.SendSimpleResponse(404, "Not Found", "text/html", 0); }

// The file may well be there: no descriptor was free to open it. The client
// may ask again once other answers have finished.
void Unavailable(CHTTPUserClient& client) {
    client.SendSimpleResponse(503, "Service Unavailable", "text/html", 0);
}

// A decoded request path that could leave the root or confuse the file
// system is refused: ".." segments, NUL bytes and backslashes.
bool SafeRequestPath(std::string_view path) {
    // The leading slash is also the separator when ServeStatic joins the path straight onto the
    // root folder.
    if (path.empty() || path.front() != '/') return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    size_t start = 0;
    // Compares whole segments between slashes: "/a/../b" gives "", "a" and then ".." from index 3,
    // and is refused, while "/a..b" passes. An ending slash leaves one empty last segment, for
    // which start equals the size, still a valid argument to substr.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Escapes for the listing: names go into the page as text and into links,
// so apostrophes are escaped as well as what XML text needs.
void AppendHtmlText(std::string_view text, std::string& out) {
    // Copies the stretches between apostrophes through EscapeXmlText and writes each apostrophe
    // itself: "it's" goes out as "it", "&#39;", "s". Text without one is handled entirely by the
    // call after the loop.
    size_t start = 0;
    for (size_t quote; (quote = text.find('\'', start)) != std::string_view::npos; start = quote + 1) {
        EscapeXmlText(text.substr(start, quote - start), out);
        out.append("&#39;");
    }
    EscapeXmlText(text.substr(start), out);
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9". With keepSlash a whole URL path keeps its
// separators; without it a slash is encoded too, as suits a single name.
void AppendPercentEncoded(std::string_view text, bool keepSlash, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        // Where char is signed, a byte of 0x80 or more would be negative, and the shifts below
        // would index outside kHex.
        unsigned char u = static_cast<unsigned char>(c);
        bool plain = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
}

}  // namespace

// Takes the last extension of the last path segment: "a.tar.gz" is looked up as ".gz", which has
// no row, and gives null. The pointer returned is to a string literal, so callers need not copy or
// free it.
const char* CHTTPService::MimeTypeForPath(std::string_view path) {
    size_t dot = std::string_view::npos;
    // Seven characters, dot included, cover the longest extensions in the table, such as ".mpega"
    // with six. The test against path.size() keeps the index from wrapping on shorter paths.
    for (size_t back = 1; back <= 7 && back <= path.size(); ++back) {
        char c = path[path.size() - back];
        // A slash met before a dot means that the last segment has no near extension; a dot in a
        // folder name, as in "/v1.js/a", must not count.
        if (c == '/') return nullptr;
        if (c == '.') {
            dot = path.size() - back;
            break;
        }
    }
    if (dot == std::string_view::npos) return nullptr;
    std::string_view extension = path.substr(dot);
    for (const auto& row : kMimeTypes) {
        if (base::EqualsNoCase(row.extension, extension)) return row.type;
    }
    return nullptr;
}

CHTTPService::~CHTTPService() {
    // The cache was built on rootFd, so it goes first, while that descriptor is still open.
    fileCache.reset();
    CloseRootFolder(rootFd);
}

// Sets up the root once, on first need, for however many threads ask at the same time. An empty or
// unresolvable root is not remembered as a failure, so the next request tries again. A root that
// resolves but cannot be opened does count as ready, with a negative rootFd and no cache made.
bool CHTTPService::PrepareRoot() {
    if (rootReady.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> guard(rootLock);
    // Another thread may have finished the setup while this one waited for the lock. The mutex
    // already orders the memory here, so a relaxed load is enough.
    if (rootReady.load(std::memory_order_relaxed)) return true;
    if (config.rootDir.empty()) return false;
    if (!ResolveFolderPath(config.rootDir.c_str(), resolvedRoot, sizeof resolvedRoot)) return false;
    rootFd = OpenRootFolder(resolvedRoot);
    if (rootFd >= 0) fileCache = std::make_unique<COpenFileCache>(rootFd, resolvedRoot, fileBudget);
    // Must stay after the writes to resolvedRoot, rootFd and fileCache: a thread that sees true in
    // the unlocked check above reads them without the lock.
    rootReady.store(true, std::memory_order_release);
    return true;
}

// Compares with the root as configured, not as resolved, since local paths are built from the
// configured text. The result points into localPath, and SendFile relies on that to compute an
// offset. The root itself gives "".
const char* CHTTPService::RelativeToRoot(const char* localPath) const {
    size_t rootLength = config.rootDir.size();
    if (std::strncmp(localPath, config.rootDir.c_str(), rootLength) != 0) return nullptr;
    const char* relative = localPath + rootLength;
    // The match must end at a folder boundary: with root "/srv/www", "/srv/wwwold/a" is refused. A
    // root that ends in a slash has its boundary already.
    if (*relative != '\0' && *relative != '/' && rootLength > 0 && config.rootDir.back() != '/') return nullptr;
    while (*relative == '/') ++relative;
    return relative;
}

void CHTTPService::ServeStatic(CHTTPUserClient& client, const http::Request& request) {
    std::string_view path = request.Path();
    char decoded[kMaxDecodedPath + 1];
    size_t decodedLength = 0;
    // Too long is refused, never cut: a cut path could name another file;
    // so is a path that a decoded zero byte would end early.
    if (path.size() > 3 * kMaxDecodedPath ||
        !base::UrlDecodeInto(path, decoded, sizeof decoded, &decodedLength, base::BadEscape::Lenient) ||
        !SafeRequestPath(std::string_view(decoded, decodedLength)) || !PrepareRoot())
        return NotFound(client);
    char local[kMaxLocalPath + 2];
    size_t rootLength = config.rootDir.size();
    // Leaves room in the 521-byte buffer for the ending zero, even at the full 519 characters.
    if (rootLength + decodedLength > kMaxLocalPath) return NotFound(client);
    std::memcpy(local, config.rootDir.data(), rootLength);
    std::memcpy(local + rootLength, decoded, decodedLength);
    size_t length = rootLength + decodedLength;
    // Folders are passed on without their ending slash, so a request for "/" becomes the root
    // folder itself and its URL path in a listing is empty.
    if (length > 0 && local[length - 1] == '/') --length;
    local[length] = '\0';
    SendFile(client, local);
}

// Probes the path first and lets the kind found choose the answer: content for a file, 503 when
// descriptors ran out, 404 when missing. What remains is a folder, answered with a listing or a
// default document.
void CHTTPService::SendFile(CHTTPUserClient& client, const char* localPath) {
    if (!localPath || !PrepareRoot()) return NotFound(client);
    // The part below the root, for the lookup that cannot leave it.
    const char* relative = RelativeToRoot(localPath);
    if (!relative) return NotFound(client);
    CStaticFile::Kind kind = client.ProbeSendFile(rootFd, resolvedRoot, relative, localPath, fileCache.get());
    if (kind == CStaticFile::Kind::File) return SendFileContent(client, localPath, localPath);
    if (kind == CStaticFile::Kind::NoDescriptor) return Unavailable(client);
    if (kind == CStaticFile::Kind::Missing) return NotFound(client);
    // Browsing takes precedence: when it is on, the default documents are not tried.
    if (config.browseDir) {
        std::string listing;
        const char* urlPath = localPath + config.rootDir.size();
        const int listed = ListDirectoryHtml(urlPath, localPath, listing);
        if (listed < 0) return Unavailable(client);
        if (listed == 0 || listing.empty()) return NotFound(client);
        SendBodyResponse("text/html", client, listing.data(), listing.size());
        return;
    }
    // Names are tried in configured order and the first that is a file is sent. A missing one, or
    // a folder of that name, moves on to the next.
    for (const auto& name : config.defaultDocuments) {
        // Holds a full 519-character path, the slash, a name of 260 and the ending zero: 781
        // bytes.
        char candidate[kMaxLocalPath + 262];
        int n = std::snprintf(candidate, sizeof candidate, "%s/%s", localPath, name.c_str());
        // A candidate that would be cut is skipped, as the cut path could name another file.
        if (n < 0 || static_cast<size_t>(n) >= sizeof candidate) continue;
        // The candidate begins with localPath, so the same offset finds its part below the root.
        // For localPath "/srv/www" the offset is 8, which leaves "/index.html", and the loop drops
        // the slash.
        const char* candidateRelative = candidate + (relative - localPath);
        while (*candidateRelative == '/') ++candidateRelative;
        const CStaticFile::Kind found =
            client.ProbeSendFile(rootFd, resolvedRoot, candidateRelative, candidate, fileCache.get());
        if (found == CStaticFile::Kind::File) return SendFileContent(client, candidate, candidate);
        // Stops here instead of trying later names, which could send a different page just because
        // descriptors were short.
        if (found == CStaticFile::Kind::NoDescriptor) return Unavailable(client);
    }
    NotFound(client);
}

// Returns 1 with the page in result, 0 when the folder cannot be listed and -1 when no descriptor
// was free, which SendFile turns into 200, 404 and 503. Unless it returns 1, result is left empty.
int CHTTPService::ListDirectoryHtml(const char* urlPath, const char* folder, std::string& result) {
    result.clear();
    if (!urlPath || !folder || !PrepareRoot()) return 0;
    const char* relative = RelativeToRoot(folder);
    if (!relative) return 0;
    std::string page;
    std::string escapedUrl;
    AppendHtmlText(urlPath, escapedUrl);
    std::string linkBase;  // the URL path as a link prefix
    AppendPercentEncoded(urlPath, true, linkBase);
    // The root's URL path is empty: its title names it "/", and it has no
    // folder above it to lead to.
    const std::string_view url(urlPath);
    const std::string_view title = url.empty() ? std::string_view("/") : std::string_view(escapedUrl);
    page.append("<head><title>").append(title).append("</title></head>");
    page.append("<body><H1>").append(title).append("</H1><hr><pre>");
    if (!url.empty()) {
        // The parent is cut from the encoded path: "/a/b" leads to "/a", while "/a" has its last
        // slash at 0 and leads to "/".
        const size_t slash = linkBase.rfind('/');
        const std::string parent = slash == std::string::npos || slash == 0 ? "/" : linkBase.substr(0, slash);
        page.append("<A HREF=\"").append(parent).append("\">[To Parent Directory]</A><br><br>");
    }
    // Holds just the date and size column; names are appended to the page directly, so their
    // length does not matter here.
    char line[128];
    bool noDescriptor = false;
    bool listed = platform::ListFolderBeneath(rootFd, resolvedRoot, relative, [&](const platform::FolderEntry& entry) {
        std::time_t seconds = static_cast<std::time_t>(entry.modifiedTime);
        std::tm utc;
        // An entry whose time cannot be converted is left out, and the listing goes on.
        if (!::gmtime_r(&seconds, &utc)) return;
        int n;
        if (entry.isFolder) {
            n = std::snprintf(line, sizeof line, "    %d/%02d/%02d %02d:%02d &lt;dir&gt;  ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
        } else if (entry.size <= 1024) {
            // Sizes up to 1024 are shown in bytes. Above that the division rounds down, so both
            // 1025 and 2047 show as "1KB".
            n = std::snprintf(line, sizeof line, "    %d/%02d/%02d %02d:%02d  %llu  ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                              static_cast<unsigned long long>(entry.size));
        } else {
            // Sizes of 4 GiB and more are written the same way, in KB.
            n = std::snprintf(line, sizeof line, "    %d/%02d/%02d %02d:%02d  %lluKB  ", utc.tm_year + 1900,
                              utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                              static_cast<unsigned long long>(entry.size / 1024));
        }
        if (n < 0 || static_cast<size_t>(n) >= sizeof line) return;
        page.append(line, static_cast<size_t>(n));
        // Links are absolute, so they work whether or not the address ended in a slash. For the
        // root, linkBase is empty and the link is "/name".
        page.append("<A HREF=\"").append(linkBase).append("/");
        AppendPercentEncoded(entry.name, false, page);
        page.append("\">");
        AppendHtmlText(entry.name, page);
        page.append("</A><br>");
    }, &noDescriptor);
    // Tested before listed, so that a shortage of descriptors is answered as temporary and not as
    // a missing folder.
    if (noDescriptor) return -1;
    if (!listed) {
        platform::DebugOutput("Invalid File Handle. GetLastError reports %d\n", 0);
        return 0;
    }
    page.append("</pre><hr></body>");
    // Sent as it stands: a byte-order mark in front would show in front of
    // the page in tools that read the answer as text.
    result = std::move(page);
    return 1;
}

// Expects the probe in SendFile to have come first. The type is settled before the file is opened
// for sending, and the size from the opening goes into the header.
void CHTTPService::SendFileContent(CHTTPUserClient& client, const char* path, const char* namePath) {
    const char* type = MimeTypeForPath(namePath ? namePath : path);
    if (!type) {
        client.DropProbedFile();
        return NotFound(client);
    }
    if (!client.SetSendFile(path)) return NotFound(client);
    uint64_t size = 0;
    bool noDescriptor = false;
    // A file that was there at the probe can still fail to open, so the two causes are told apart
    // once more.
    if (!client.OpenSendFile(&size, &noDescriptor)) {
        if (noDescriptor) Unavailable(client);
        else NotFound(client);
        client.CloseSendFile();
        return;
    }
    // The answer and the first chunk leave together.
    client.Cork();
    client.SendSimpleResponse(200, "OK", type, size);
    // Asks for one chunk; this method does not loop until the file is finished.
    client.SendNextChunk();
    client.Uncork();
}

void CHTTPStandardService::RouteRequest(CHTTPUserClient& client, const http::Request& request) {
    // A request without a target, path or method is answered 400 before the path is used.
    if (!request.target || !request.path || request.method[0] == '\0')
        return (void)client.SendSimpleResponse(400, "Bad Request", "text/html", 0, true);
    std::string_view path = request.Path();
    // The method must match in exact case, while the "/Media/" prefix matches in any: "/media/x"
    // gets 404, but "/Media" without the ending slash is looked up as a static path.
    if (std::strcmp(request.method, "GET") == 0 &&
        !base::StartsWithNoCase(path, "/Media/"))
        return ServeStatic(client, request);
    // The wall API, its authentication and the other methods come later.
    NotFound(client);
}

}  // namespace wall
