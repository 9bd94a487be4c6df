// Fuzz target: the stored password decoder takes any text (hand-edited data
// files, posted window configurations) without fault, and what it returns
// never holds a zero byte and encodes back to a form that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/PasswordForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const base::PairScrambler scrambler;
    const std::string_view stored(reinterpret_cast<const char*>(data), size);
    const std::string text = base::DecodePassword(scrambler, stored);
    if (text.find('\0') != std::string::npos) std::abort();
    if (base::DecodePassword(scrambler, base::EncodePassword(scrambler, text)) != text) std::abort();
    return 0;
}
