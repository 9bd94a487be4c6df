// Splitting a search address (see SearchAddress.h).
#include "utility/search/SearchAddress.h"

#include "base/Url.h"

namespace korvane {

// Cuts an http address into host, port and request target, testing both lengths before the first
// write to `out`, so a false return leaves it untouched.
bool SplitSearchAddress(std::string_view url, size_t maxHost, size_t maxPath, SearchAddress& out) {
    base::UrlParts parts;
    if (!base::SplitUrl(url, "http://", parts)) return false;
    std::string_view host = parts.host;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > maxHost) return false;

    int number = 80;
    if (parts.hasPort) {
        number = 0;
        // Reading stops at the first non-digit: "80a" gives 80, an empty port 0. Capping inside
        // the loop bounds the next step to 655369.
        for (size_t i = 0; i < parts.port.size() && i < 31 && parts.port[i] >= '0' && parts.port[i] <= '9'; ++i) {
            number = number * 10 + (parts.port[i] - '0');
            if (number > 65535) number = 65536;  // no port: the connection fails
        }
    }
    std::string target = base::RequestTarget(parts.path);
    if (target.size() > maxPath) return false;

    out.host.assign(host);
    out.port = number;
    out.path = std::move(target);
    return true;
}

}  // namespace korvane
