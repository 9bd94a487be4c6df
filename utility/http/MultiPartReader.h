// A reader of one HTTP answer whose body the caller takes as it arrives (the
// near-time query reads the first bytes of a multipart reply). It stands on
// the engine's HTTP client session: one request, a credential challenge
// answered once, then raw body bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utility/http/HttpHelpers.h"

namespace engine {
class CSimpleHttpSession;
}

namespace korvane {

class CHTTPMultiPartReader {
public:
    static constexpr int kOpened = 1;
    static constexpr int kFailed = -1;
    static constexpr int kNotFound = -2;

    CHTTPMultiPartReader();
    virtual ~CHTTPMultiPartReader();
    CHTTPMultiPartReader(const CHTTPMultiPartReader&) = delete;
    CHTTPMultiPartReader& operator=(const CHTTPMultiPartReader&) = delete;

    // Sends the request. 200: `text` gets the Content-Type, its "boundary="
    // parameter is kept, and the answer stays open for Read (kOpened). 400:
    // `text` gets the error body, at most `textLimit` bytes (kFailed). 404:
    // kNotFound, the answer left open. Anything else closes all (kFailed).
    int Open(const HttpGetRequest& request, std::string& text, size_t textLimit = 1023);
    // Bytes of the body as they come, at most `size`: the count, 0 when
    // nothing came within the receive time-out or the body has ended, -1
    // when nothing is open or the link broke.
    int Read(char* buffer, int size);
    void Close();

    const std::string& Boundary() const { return boundary; }

private:
    std::unique_ptr<engine::CSimpleHttpSession> session;
    std::string boundary;
    int64_t bodyLeft = -1;  // -1: the body ends when the server closes
};

}  // namespace korvane
