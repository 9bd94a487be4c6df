// Splitting a search address (see SearchAddress.h).
#include "utility/search/SearchAddress.h"

namespace korvane {

bool SplitSearchAddress(std::string_view url, size_t maxHost, size_t maxPath, SearchAddress& out) {
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) return false;
    std::string_view rest = url.substr(kScheme.size());
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            hasPort = true;
        }
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        hasPort = true;
    }
    if (host.empty() || host.size() > maxHost) return false;

    int number = 80;
    if (hasPort) {
        number = 0;
        for (size_t i = 0; i < port.size() && i < 31 && port[i] >= '0' && port[i] <= '9'; ++i) {
            number = number * 10 + (port[i] - '0');
            if (number > 65535) number = 65536;  // no port: the connection fails
        }
    }
    std::string target;
    if (path.empty())
        target = "/";
    else if (path.front() != '/')
        target = "/" + std::string(path);
    else
        target = std::string(path);
    if (target.size() > maxPath) return false;

    out.host.assign(host);
    out.port = number;
    out.path = std::move(target);
    return true;
}

}  // namespace korvane
