// The HTTP GET helper every camera CGI request and the player's server
// commands go through: one GET over libcurl with Basic or Digest
// credentials, no proxies and no redirects, the answer stored zero-terminated.
#pragma once

#include <cstddef>

namespace engine {

constexpr int kUrlHostSize = 256;
constexpr int kUrlUserSize = 256;
constexpr int kUrlPasswordSize = 256;
constexpr int kUrlPathSize = 1024;
constexpr int kContentTypeSize = 256;

// Splits "http://[user[:password]@]host[:port][/path]". Outputs: host (256),
// user (256), password (256), path (1024); any output may be null. False for
// another scheme or a part too long for its field.
bool ParseHttpURL(const char* url, char* host, int* port, char* user, char* password, char* path);

// GET of `path` from host:port. Status 200: the Content-Type (cut to 256
// bytes with its terminator) and Content-Length when present, and the body,
// at most bufferSize - 1 bytes so that it stays zero-terminated; 204: true,
// nothing read; any other status or a failed, broken or timed-out transfer:
// false. The buffer is cleared first and the received length is 0 on failure.
bool HttpGetData(const char* host, int port, const char* user, const char* password, const char* path,
                 char* contentType, int* contentLength, char* buffer, int* receivedLength, int bufferSize,
                 int connectTimeoutSeconds, int receiveTimeoutSeconds);

// HttpGetData with its own content-type buffer; false with the received
// length 0 when host, port or path is missing.
bool HttpGetDataEx(const char* host, char* buffer, const char* user, const char* password, int port,
                   const char* path, int* receivedLength, int bufferSize, int connectTimeoutSeconds,
                   int receiveTimeoutSeconds);

// ParseHttpURL, then HttpGetData with 10-second time-outs.
bool HttpGetURL(const char* url, char* buffer, int* receivedLength, int bufferSize);

}  // namespace engine
