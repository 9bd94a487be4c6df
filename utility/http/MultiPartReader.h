// A reader of one HTTP answer whose body the caller takes as it arrives (the
// near-time query reads the first bytes of a multipart reply). It stands on
// the engine's HTTP client session: one request, a credential challenge
// answered once, then raw body bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
    // Bytes of the body as they come (a chunked body decoded), at most
    // `size`: the count, 0 when nothing came within the receive time-out or
    // the body has ended, -1 when nothing is open, the link broke or the
    // chunk framing is broken.
    int Read(char* buffer, int size);
    void Close();

    const std::string& Boundary() const { return boundary; }

private:
    enum class ChunkPhase { Size, Data, DataEnd, Done };
    int ReadChunked(char* buffer, int size);
    // The next line of the chunk framing into `line`: 1 when there, 0 on a
    // receive time-out, -1 on failure.
    int TakeLine(std::string_view& line);

    std::unique_ptr<engine::CSimpleHttpSession> session;
    bool chunked = false;
    ChunkPhase chunkPhase = ChunkPhase::Size;
    uint64_t chunkLeft = 0;
    char framing[512];  // bytes read ahead while looking for a framing line
    int framingBegin = 0;
    int framingEnd = 0;
    std::string boundary;
    int64_t bodyLeft = -1;  // -1: the body ends when the server closes
};

}  // namespace korvane
