// The pieces of a server address that the searches open: host, port and the
// request path with its query. The user and password written in the address
// are not used (the method's own ones are).
#pragma once

#include <string>
#include <string_view>

namespace korvane {

struct SearchAddress {
    std::string host;  // without the brackets of an IPv6 literal
    int port = 80;
    std::string path;  // "/" when the address names none; query kept as written
};

// "http://[user[:password]@]host[:port][/path][?query]". The authority ends
// at the first '/', '?' or '#', so an '@' in a path or query never hides the
// host; the user information runs to the last '@' of the authority; a
// bracketed host is an IPv6 literal. The port reads like atoi (a bad number
// gives 0). False for another scheme, an empty host, a host longer than
// `maxHost` or a path longer than `maxPath` bytes.
bool SplitSearchAddress(std::string_view url, size_t maxHost, size_t maxPath, SearchAddress& out);

}  // namespace korvane
