// Base64 (standard alphabet, '=' padding), MD5 (RFC 1321) and URL decoding:
// written once for every layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);
// nullopt for text that is not Base64 (white space is skipped).
std::optional<std::string> Base64Decode(std::string_view text);
// The same strict decoding into a caller's buffer, without allocation: the
// decoded length, or nullopt for text that is not Base64 or does not fit.
std::optional<size_t> Base64DecodeInto(std::string_view text, char* out, size_t capacity);

// The lenient reading of stored passwords and of text that peers send loosely:
// characters outside the alphabet are skipped, '=' counts as zero wherever it
// stands, and an incomplete last group is kept as it is behind the decoded
// bytes (its size in `pending`). Decodes over the buffer; returns the bytes
// now in it (decoded plus pending).
size_t Base64DecodeLenientInPlace(char* buffer, size_t length, size_t* pending);
std::string Base64DecodeLenient(std::string_view text);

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

// How a "%" not followed by two hex digits is read.
enum class BadEscape {
    Keep,     // kept as it is: "%zz" stays "%zz"
    Lenient,  // the wall's reading: "%" takes the next two characters anyway,
              // the first giving the high four bits (0 when not hex), the
              // second the low four bits (nothing when not hex); characters
              // missing at the end count as not hex
};

// Percent-decodes into `out` (room for `size` bytes, a zero byte always
// written after the text) without allocating; `*written` gets the length.
// True when the whole text was decoded; false when it was cut: `out` filled
// up, or a decoded zero byte ended it.
bool UrlDecodeInto(std::string_view text, char* out, size_t size, size_t* written,
                   BadEscape badEscape = BadEscape::Keep, bool plusIsSpace = false);

// Percent-encodes every byte but the unreserved ones of RFC 3986 (letters,
// digits, "-", ".", "_", "~"), so a value cannot end or split the query
// part it is put into.
std::string PercentEncode(std::string_view text);

}  // namespace base
