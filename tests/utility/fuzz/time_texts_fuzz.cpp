// Texts pages hand the time and stored-form members: a date text read back
// to UTC seconds and written again, a number read as UTC seconds, and the
// text taken into the stored password form and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "utility/base64/StoredForm.h"
#include "utility/time/TimeMethods.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The UTC text is a 32-bit unsigned decimal.
    const std::string utc = times::DateStringToUtc(text, size % 2 == 0);
    if (utc.empty() || utc.size() > 10) std::abort();
    const uint64_t seconds = std::stoull(utc);
    if (seconds > 0xFFFFFFFFull) std::abort();
    for (const bool server : {false, true}) {
        const times::ZoneChoice zone{server, true, true};
        const std::string full = times::UtcToDateString(static_cast<int64_t>(seconds), zone, 1);
        if (full.size() != 19) std::abort();
        const std::string number = times::UtcToDateString(times::ReadUtcNumber(text), zone, 2);
        if (!number.empty() && number.size() != 8) std::abort();
    }

    // Every text without a zero comes back from its stored form.
    const std::optional<std::string> stored = codec::EncodeBase64(text);
    if (text.empty() != !stored) std::abort();
    if (stored && text.find('\0') == std::string_view::npos && text.size() <= codec::kLongestText &&
        codec::DecodeBase64(*stored) != std::string(text))
        std::abort();
    (void)codec::DecodeBase64(text);
    return 0;
}
