// Reading HTTP requests: the header table shared with answers, the request
// record, and the reader that collects received bytes until a header block is
// complete. Header names are matched without regard to case and only at the
// start of a line; bytes after a request are kept for the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/HttpHead.h"

namespace wall {

namespace http {

// Headers are numbered by the tree's one table (base/HttpHead.h).
constexpr int kHeaderCount = base::kHttpHeaderCount;

constexpr size_t kTextAreaBytes = 131072;      // the most a request's pieces may take
constexpr size_t kMaxHeaderBlock = 65536;     // larger: 431 and close
constexpr size_t kReceiveCapacity = 1048576;
constexpr size_t kMethodMax = base::kMaxMethodLength;

struct HeaderValue {
    const char* text = nullptr;
    uint32_t length = 0;
};

struct Request {
    // The pieces of the header block, each with a NUL. Sized to the block
    // (twice its length at most: the target is kept whole and again as path
    // and query), so that a waiting connection does not hold the largest
    // block a peer may send; a large area is given back on the next request.
    std::unique_ptr<char[]> text;
    size_t textBytes = 0;
    size_t cursor = 0;
    char method[kMethodMax + 1] = {};
    uint16_t major = 0, minor = 0;
    const char* target = nullptr;
    const char* path = nullptr;
    const char* query = nullptr;
    HeaderValue headers[kHeaderCount];
    bool hasContentLength = false;
    uint64_t contentLength = 0;

    void Clear();
    // Room for the pieces of a block of `length` bytes; false when it
    // cannot be had.
    bool Reserve(size_t length);
    std::string_view Header(int id) const {
        return headers[id].text ? std::string_view(headers[id].text, headers[id].length) : std::string_view();
    }
    std::string_view Path() const { return path ? std::string_view(path) : std::string_view(); }
    // True when the request carries a body (a length above 0 or a transfer coding).
    bool HasBody() const;
    // True when the peer asked for the connection to end after the answer.
    bool WantsClose() const;
};

enum class ParseStatus { Incomplete, Complete, TooLarge, Bad };

// Parses one header block (request line and header lines, each ending in
// CR LF, without the blank line). False for a request line that does not
// parse (no version, a control byte, extra blanks), a duplicated
// Content-Length with different values, a length that is not a number, or a
// malformed header line (white space before its colon, no colon).
bool ParseHeaderBlock(const char* block, size_t length, Request& out);

// The receive side of one HTTP connection. While a receive is pending, the
// place it writes to stays put: consumed bytes only move the start, and the
// buffer is compacted before the next receive begins.
class RequestReader {
public:
    explicit RequestReader(size_t capacity = kReceiveCapacity);
    // Receives may land in the reader itself: it stays where it is.
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // The first bytes land in the reader itself, so a connection that sends
    // nothing (or only small requests) needs no buffer of its own; a request
    // that does not fit moves to an allocated buffer of kInitialBytes,
    // which stays for the next requests.
    static constexpr size_t kInlineBytes = 128;
    static constexpr size_t kInitialBytes = 1024;

    // Where the next receive writes (compacting, and growing or shrinking the
    // buffer first unless a receive is pending) and how much it may write
    // there; FreeBytes is all the room the reader may still take.
    uint8_t* FreeSpace();
    size_t SpaceBytes() const;
    size_t FreeBytes() const;
    // Copies bytes in as receives would; returns how many fit.
    size_t Append(const void* bytes, size_t length);
    void SetReceiving(bool pending) { receiving = pending; }
    bool Receiving() const { return receiving; }
    size_t Filled() const { return end - begin; }
    const uint8_t* Data() const { return Area() + begin; }
    // A receive wrote `bytes` at FreeSpace(); it is no longer pending.
    void OnReceived(size_t bytes);

    // Complete: `Current()` holds the parsed request and its header block
    // is consumed. TooLarge: no blank line within kMaxHeaderBlock bytes.
    ParseStatus Parse();
    bool Parsed() const { return parsed; }
    Request& Current() { return *request; }
    void ConsumeReceived(size_t n);
    // Ends the current request; bytes received after it stay.
    void ResetRequest();
    void Clear();  // also drops everything received
    // Between requests: gives back the request record (made again by the
    // next complete header block); true when there was one.
    bool ReleaseIdle();

private:
    void Terminate();
    void Resize(size_t bytes);
    uint8_t* Area() { return buffer ? buffer.get() : firstBytes; }
    const uint8_t* Area() const { return buffer ? buffer.get() : firstBytes; }

    std::unique_ptr<uint8_t[]> buffer;  // null: the bytes are in firstBytes
    size_t allocated = 0;
    size_t capacity;
    size_t begin = 0;
    size_t end = 0;
    size_t scanned = 0;
    bool parsed = false;
    bool firstLineChecked = false;
    bool receiving = false;
    std::unique_ptr<Request> request;  // made on the first complete header block
    uint8_t firstBytes[kInlineBytes + 1];
};

}  // namespace http

}  // namespace wall
