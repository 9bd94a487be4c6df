// The page's stored password forms (see StoredForm.h).
#include "utility/base64/StoredForm.h"

#include "platform/registry/PasswordSetting.h"

namespace korvane::codec {

namespace {

// With no zero character find gives npos, and substr then keeps the whole text.
std::string_view UpToZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

std::optional<std::string> EncodeBase64(std::string_view text) {
    // Tested before the cut, so text that begins with a zero character is encoded as empty text
    // rather than left unset.
    if (text.empty()) return std::nullopt;
    text = UpToZero(text);
    if (text.size() > kLongestText) return std::string();
    return platform::EncodePassword(text);
}

std::optional<std::string> DecodeBase64(std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    stored = UpToZero(stored);
    // The limit is (1024 + 2) / 3 * 4 = 1368 characters.
    if (stored.size() > kLongestStoredForm) return std::string();
    return platform::DecodePassword(stored);
}

}  // namespace korvane::codec
