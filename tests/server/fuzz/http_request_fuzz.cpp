// Fuzzes the HTTP request reader: arbitrary bytes delivered in pieces whose
// sizes come from the input itself, so split points, oversized blocks and
// malformed request lines are all explored; every complete request is
// parsed and consumed as the connection would.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "server/Service/HTTPService.h"
#include "server/Session/HttpRequest.h"

using namespace wall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static http::RequestReader* reader = new http::RequestReader(256 * 1024);
    reader->Clear();
    if (size == 0) return 0;
    // The first byte chooses the piece size (1 to 256 bytes).
    size_t piece = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;
    auto drain = [] {
        for (;;) {
            http::ParseStatus status = reader->Parse();
            if (status == http::ParseStatus::Complete) {
                const http::Request& r = reader->Current();
                if (r.path) CHTTPService::MimeTypeForPath(r.path);
                for (int id = 0; id < http::kHeaderCount; ++id) (void)r.Header(id).size();
                (void)r.WantsClose();
                (void)r.HasBody();
                reader->ResetRequest();
                continue;
            }
            if (status != http::ParseStatus::Incomplete) reader->Clear();
            return;
        }
    };
    size_t offset = 0;
    while (offset < size) {
        // As on a connection: a receive is started, requests already held
        // are answered (and consumed) while it is pending, then it lands.
        uint8_t* at = reader->FreeSpace();
        size_t room = reader->SpaceBytes();
        size_t n = piece < size - offset ? piece : size - offset;
        if (n > room) n = room;
        if (n == 0) break;
        reader->SetReceiving(true);
        drain();
        std::memcpy(at, data + offset, n);
        reader->OnReceived(n);
        offset += n;
        drain();
    }
    // The block parser on its own, with whatever the input holds.
    static http::Request* request = new http::Request();
    http::ParseHeaderBlock(reinterpret_cast<const char*>(data), size, *request);
    return 0;
}
