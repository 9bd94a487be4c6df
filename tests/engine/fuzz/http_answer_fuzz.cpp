// Feeds the HTTP answer readers arbitrary text: head end, status line and
// header parsing, header lookup, the Digest challenge and the Authorization
// built from it, the multipart answer's Content-Type, and the Base64 and
// percent decoders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/HttpClientSession.h"
#include "engine/MIMEDataReceiver.h"

namespace {
class EmptySource : public engine::IBodySource {
public:
    int ReadBody(void*, int) override { return -1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t end = engine::FindResponseHeadEnd(text.data(), text.size());
    if (end > size) __builtin_trap();
    engine::HttpResponseHead head;
    if (engine::ParseResponseHead(end ? text.substr(0, end) : text, head)) {
        std::string_view challenge = head.Header(engine::kHttpWWWAuthenticate);
        engine::DigestChallenge record;
        if (engine::ParseDigestChallenge(challenge, record)) {
            std::string value = engine::BuildDigestAuthorization("/a", "u", record, "GET", "p");
            (void)value;
        }
        EmptySource source;
        engine::CMIMEDataReceiver receiver;
        receiver.OpenSource(&source, head.Header(engine::kHttpContentType), head.Header(engine::kHttpTransferEncoding));
    }
    std::string_view value;
    engine::FindHeaderValue(text, "Content-Length:", value);
    engine::DigestChallenge direct;
    engine::ParseDigestChallenge(text, direct);

    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    int pending = 0;
    int n = engine::Base64DecodeInPlace(copy.data(), static_cast<int>(size), &pending);
    if (n < 0 || n > static_cast<int>(size)) __builtin_trap();
    char decoded[256];
    int decodedLength = 0;
    engine::PercentDecode(text.data(), static_cast<int>(size), decoded, &decodedLength);
    if (decodedLength > 255) __builtin_trap();
    return 0;
}
