// Base64 and URL decoding of arbitrary text: no crash, and what decodes
// re-encodes to a text that decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = base::Base64Decode(text)) {
        auto again = base::Base64Decode(base::Base64Encode(*decoded));
        if (!again || *again != *decoded) std::abort();
    }
    std::string plain = base::UrlDecode(text, true);
    if (plain.size() > text.size()) std::abort();
    (void)base::Md5Hex(text);
    return 0;
}
