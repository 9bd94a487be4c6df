// Text helpers every layer shares: ASCII case-insensitive comparison and
// search, trimming, strict number parsing that never overflows, token lists
// and hex output. Nothing here allocates except the Append* functions, which
// grow the caller's string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// ASCII only: bytes outside A-Z are left as they are, whatever the locale.
constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Offset of the first `what` at or after `from`, ignoring case; npos when
// absent (or `from` beyond the text). An empty `what` is found at `from`.
size_t FindNoCase(std::string_view text, std::string_view what, size_t from = 0);

// Compares without an early exit, so the time taken tells nothing of where a
// guessed secret went wrong (the length alone may show).
bool EqualsConstantTime(std::string_view a, std::string_view b);

// Without leading and trailing blanks, tabs, CRs and LFs.
std::string_view Trim(std::string_view text);
// Without leading and trailing blanks and tabs only (HTTP's OWS).
std::string_view TrimBlanks(std::string_view text);

// 0-15 for 0-9, a-f, A-F; -1 for any other byte.
int HexDigitValue(char c);

// Decimal digits only: no sign, no blank, no "0x". nullopt for an empty
// text, any other byte, or a value above `max`; long texts of leading zeros
// are fine, and nothing overflows whatever the length.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max);
// An optional '+' or '-' and then decimal digits as above; nullopt outside
// [min, max] (min <= max expected; INT64_MIN itself is reachable).
std::optional<int64_t> ParseSignedDecimal(std::string_view text, int64_t min, int64_t max);
// Hex digits only, either case, no "0x"; nullopt as for ParseDecimal.
std::optional<uint64_t> ParseHex(std::string_view text, uint64_t max);
// The run of hex digits the text starts with (empty when it starts with
// none), for fields whose number ends at the first other byte.
std::string_view HexDigitsAtStart(std::string_view text);

// True when the comma-separated list (Connection, qop, Transfer-Encoding)
// holds `token` as a whole item, ignoring case and blanks around items.
bool HasToken(std::string_view commaList, std::string_view token);

// Two lower-case hex digits per byte appended to `out`.
void AppendHexLower(std::string& out, const uint8_t* bytes, size_t n);
// The same into a caller's buffer of at least 2 * n bytes; no terminator.
void WriteHexLower(char* out, const uint8_t* bytes, size_t n);

// True when the text holds a CR or LF, which would split a protocol line.
bool HasLineBreak(std::string_view text);

// One code point (at most U+10FFFF, no surrogate) appended in UTF-8.
void AppendUtf8(std::string& out, uint32_t codePoint);

// A zero-terminated UTF-16 text (as hosts hand wide paths and names) in
// UTF-8; surrogate pairs are joined, a lone surrogate becomes U+FFFD.
std::string Utf8FromUtf16(const uint16_t* text);

// Length of the valid UTF-8 sequence at `at`, 0 when the byte there starts
// none (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut
// short).
size_t Utf8SequenceLength(std::string_view text, size_t at);
// The text as valid UTF-8 of at most `maxCharacters` characters, never cut
// inside a sequence; a byte that starts no valid sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text, size_t maxCharacters = static_cast<size_t>(-1));

// The text held in a fixed record field of `size` bytes: up to its first zero
// byte, or the whole field when it is full. A null field holds "".
std::string_view FieldText(const char* field, size_t size);

// Copies a text into a fixed record field of `size` bytes, up to the text's
// first zero byte, and zero-fills the rest so no stale byte is sent or kept.
// A text field keeps its terminator (the text is cut to size - 1 bytes); a
// wire field (`terminated` false) may be filled to its last byte, as the
// peer reads it by its size.
void CopyToField(void* field, size_t size, std::string_view text, bool terminated = true);
template <size_t N>
void CopyToField(char (&field)[N], std::string_view text) {
    CopyToField(field, N, text);
}

}  // namespace base
