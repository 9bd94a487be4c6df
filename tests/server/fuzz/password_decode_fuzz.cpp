// Fuzz target: the stored password decoder takes any text (hand-edited data
// files, posted window configurations) without fault, and what it returns
// never holds a zero byte and encodes back to a form that decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/Utility/PasswordForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const PairScrambler scrambler;
    const std::string_view stored(reinterpret_cast<const char*>(data), size);
    const std::string text = DecodePassword(scrambler, stored);
    if (text.find('\0') != std::string::npos) std::abort();
    if (DecodePassword(scrambler, EncodePassword(scrambler, text)) != text) std::abort();
    return 0;
}
