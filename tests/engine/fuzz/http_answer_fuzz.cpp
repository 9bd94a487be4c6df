// Feeds the HTTP answer reader arbitrary text: the response head parser
// (status line and header table), the Digest challenge taken from it and the
// Authorization built from it, and the multipart answer's Content-Type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Digest.h"
#include "base/HttpHead.h"
#include "engine/http/HttpClientSession.h"
#include "engine/http/MIMEDataReceiver.h"

namespace {
class EmptySource : public engine::IBodySource {
public:
    int ReadBody(void*, int) override { return -1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t end = base::FindHeadEnd(text.data(), text.size(), 0, true);
    if (end > size) __builtin_trap();
    engine::HttpResponseHead head;
    if (engine::ParseResponseHead(end ? text.substr(0, end) : text, head)) {
        if (head.status < 100 || head.status > 999) __builtin_trap();
        std::string_view challenge = head.Header(base::kHttpWWWAuthenticate);
        base::DigestChallenge record;
        if (base::ParseDigestChallenge(challenge, record)) {
            std::string value = base::BuildDigestAuthorization("/a", "u", record, "GET", "p", {},
                                                               [] { return std::string("0123456789abcdef"); });
            if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
        }
        EmptySource source;
        engine::CMIMEDataReceiver receiver;
        if (receiver.OpenSource(&source, head.Header(base::kHttpContentType),
                                head.Header(base::kHttpTransferEncoding)) &&
            receiver.IsMultipart() && receiver.Boundary().empty())
            __builtin_trap();
    }
    return 0;
}
