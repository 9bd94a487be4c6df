// The response record of one answer and its header writer: the status line,
// then every set header in the order of the shared header table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/Session/HttpRequest.h"

namespace wall {

namespace http {

constexpr size_t kMaxResponseHeader = 65535;

struct Response {
    char text[16384];
    size_t cursor = 0;
    int status = 0;
    const char* reason = "";
    uint16_t major = 1, minor = 1;
    HeaderValue headers[kHeaderCount];

    // False when the value does not fit (the header stays unset).
    bool SetHeader(int id, std::string_view value);
    // Asks browsers and proxies (HTTP/1.1 and HTTP/1.0 alike) not to keep
    // the answer: the wall's answers are live state.
    void SetNoCache();
    std::string_view Header(int id) const {
        return headers[id].text ? std::string_view(headers[id].text, headers[id].length) : std::string_view();
    }
};

// Writes the header text into `out`; its length, or 0 when it would exceed
// `capacity` or kMaxResponseHeader.
size_t FormatResponseHeader(const Response& response, char* out, size_t capacity);

}  // namespace http

}  // namespace wall
