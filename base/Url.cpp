// The URL splitter (see Url.h).
#include "base/Url.h"

namespace base {

// Cuts a URL into views by narrowing it step by step: scheme, end of the authority, user
// information, then host and port. RequestTarget turns the resulting path into what a request line
// needs. The output is reset first but filled along the way, so after a false result it may hold
// some parts and should not be used.
bool SplitUrl(std::string_view url, std::string_view scheme, UrlParts& out) {
    out = UrlParts{};
    if (url.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = url.substr(scheme.size());
    size_t authorityEnd = rest.find_first_of("/?#");
    if (authorityEnd == std::string_view::npos) authorityEnd = rest.size();
    std::string_view authority = rest.substr(0, authorityEnd);
    out.path = rest.substr(authorityEnd);

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userInfo = authority.substr(0, at);
        size_t colon = userInfo.find(':');
        out.hasUserInfo = true;
        out.user = userInfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            out.hasPassword = true;
            out.password = userInfo.substr(colon + 1);
        }
        authority.remove_prefix(at + 1);
    }

    // Brackets are handled before the search for a port, because the colons inside an IPv6 literal
    // would be taken for its start.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        out.host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            out.hasPort = true;
            out.port = after.substr(1);
        }
        return true;
    }
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
        if (authority.find(':', colon + 1) != std::string_view::npos) return false;
        out.hasPort = true;
        out.port = authority.substr(colon + 1);
        authority = authority.substr(0, colon);
    }
    out.host = authority;
    return true;
}

std::string RequestTarget(std::string_view path) {
    if (path.empty()) return "/";
    if (path.front() != '/') return "/" + std::string(path);
    return std::string(path);
}

}  // namespace base
