// Base64 (standard alphabet, '=' padding), MD5 (RFC 1321) and URL decoding:
// written once here, the lowest layer that both the wall server and the
// streaming engine see.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

std::string Base64Encode(std::string_view bytes);
// nullopt for text that is not Base64 (white space is skipped).
std::optional<std::string> Base64Decode(std::string_view text);

class Md5 {
public:
    Md5();
    void Update(const void* data, size_t length);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    std::array<uint8_t, 16> Final();

private:
    void Transform(const uint8_t block[64]);
    uint32_t state[4];
    uint64_t bitCount = 0;
    uint8_t buffer[64];
};

// 32 lower-case hex digits.
std::string Md5Hex(std::string_view text);

// %XX and (when plusIsSpace) '+' decoding; an invalid escape is kept as is.
std::string UrlDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace platform
