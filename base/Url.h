// The one splitter of "scheme://[user[:password]@]host[:port][path]" URLs
// that every layer uses (camera CGI URLs, RTSP URLs, the utility control's
// server addresses). It only cuts the text: each caller applies its own
// limits, port reading and decoding to the pieces.
#pragma once

#include <string>
#include <string_view>

namespace base {

struct UrlParts {
    std::string_view user;      // as written, not percent-decoded
    std::string_view password;
    bool hasUserInfo = false;   // an '@' stood in the authority
    bool hasPassword = false;   // a ':' stood in the user information
    std::string_view host;      // a bracketed IPv6 literal keeps its brackets
    std::string_view port;      // the text after the port's ':' (may be empty)
    bool hasPort = false;
    std::string_view path;      // from where the authority ends: "", "/...", "?..." or "#..."
};

// Splits `url`, which must begin with `scheme` exactly (case included, for
// example "http://"). The authority ends at the first '/', '?' or '#', so an
// '@' or ':' in a path or query never becomes credentials, host or port; the
// user information runs up to the last '@' of the authority (a password may
// hold '@'); a host in brackets is an IPv6 literal whose port follows its
// ']'. False for another scheme, a '[' without its ']' or with something
// other than ":port" after it, and an unbracketed host holding a ':' besides
// the port's (an IPv6 literal must be bracketed). The views point into `url`.
bool SplitUrl(std::string_view url, std::string_view scheme, UrlParts& out);

// What a request line names for the path part: "/" for none, a '/' put in
// front of a bare query or fragment, else the path as it is.
std::string RequestTarget(std::string_view path);

}  // namespace base
