// Fuzz target: any query text parses into items of bounded length, decoding
// never writes past its buffer, and parameter lookups and numbers take any
// item without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Codec.h"
#include "server/Session/AnswerFormat.h"

using namespace wall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QueryList list;  // reused, as the routes reuse theirs
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (ParseQuery(text.c_str(), list) != 1) std::abort();
    for (size_t i = 0; i < list.Count(); ++i) {
        std::string_view item = list.Item(i);
        if (item.size() > kQueryDecodedMax || item.find('\0') != std::string_view::npos) std::abort();
        QueryNumber(item);
    }
    for (std::string_view key : {"screenid=", "windowid=", "role=", "response_format="}) {
        if (auto value = list.Last(key)) {
            QueryNumber(*value);
            IsJsonFormat(*value);
        }
        list.First(key);
    }
    char small[8];
    size_t written = 0;
    base::UrlDecodeInto(std::string_view(text), small, sizeof small, &written, base::BadEscape::Lenient);
    if (written >= sizeof small || small[written] != '\0') std::abort();
    return 0;
}
