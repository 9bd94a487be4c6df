// The one HTTP exchange of backup, restore and image upload: a GET or a POST
// with a body, Basic or Digest, no proxies, no redirects, whose answer body
// is read with a bound (and can be ended early by the caller).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

struct BackupHttpRequest {
    std::string host;  // a bracketed IPv6 host keeps its brackets
    int port = 80;
    std::string user;
    std::string password;
    std::string verb = "GET";  // "GET" or "POST"
    std::string path;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string_view body;             // sent with a POST
    int connectTimeoutSeconds = 60;
    int receiveTimeoutSeconds = 60;
    size_t bodyLimit = 0;  // the most answer bytes kept; the rest is not read
    // Asked after each piece of a 200 or 204 answer with what came so far;
    // true ends the reading there (the answer counts as whole).
    std::function<bool(std::string_view received)> enough;
};

struct BackupHttpAnswer {
    int status = 0;  // 0: no answer came
    std::string contentType;
    std::string body;  // at most bodyLimit bytes
    bool cut = false;  // the answer had more than bodyLimit bytes
};

// True when the server answered and its answer was read whole, up to the
// bound (`cut` then says so) or until `enough`; false for a request that could not be made or
// sent, a time-out, or an answer broken off, with whatever status came.
bool BackupExchange(const BackupHttpRequest& request, BackupHttpAnswer& answer);

}  // namespace korvane
