// Text helpers shared by every layer (see Text.h).
#include "base/Text.h"

#include <cstring>
#include <limits>

namespace base {

// Compares, searches, trims, parses and converts text with no shared state and no locale. The
// case-blind functions rest on EqualsNoCase, the number parsers on ParseDigits, and ValidUtf8 on
// Utf8SequenceLength. Trimming and the field and digit readers return views into the caller's
// memory, so that memory must outlive the result.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    // The size test has to come first: with a longer suffix the subtraction would wrap and substr
    // would throw.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

size_t FindNoCase(std::string_view text, std::string_view what, size_t from) {
    // Comparing with the remaining length avoids a sum of from and what.size() that could
    // overflow, and the first test keeps the subtraction from wrapping. It also guarantees that
    // last, below, is not negative.
    if (from > text.size() || what.size() > text.size() - from) return std::string_view::npos;
    // An empty text has no first character for the loop to look for.
    if (what.empty()) return from;
    const char first = ToLowerAscii(what[0]);
    const size_t last = text.size() - what.size();
    for (size_t i = from; i <= last; ++i) {
        if (ToLowerAscii(text[i]) != first) continue;
        if (EqualsNoCase(text.substr(i + 1, what.size() - 1), what.substr(1))) return i;
    }
    return std::string_view::npos;
}

bool EqualsConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

template <typename Pred>
std::string_view TrimWith(std::string_view text, Pred pred) {
    while (!text.empty() && pred(text.front())) text.remove_prefix(1);
    while (!text.empty() && pred(text.back())) text.remove_suffix(1);
    return text;
}

// Digits of `base` up to `max`; the check before each step keeps the
// accumulator from ever passing `max`, so no length can overflow it.
std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t max, unsigned base) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit = base == 16 ? HexDigitValue(c) : ((c >= '0' && c <= '9') ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        const auto d = static_cast<uint64_t>(digit);
        // With max 255 and value 25, the digit 5 passes since (255 - 5) / 10 is 25, while 6 is
        // refused since (255 - 6) / 10 is 24. Testing d against max first keeps max - d from
        // wrapping when max is below a single digit.
        if (d > max || value > (max - d) / base) return std::nullopt;
        value = value * base + d;
    }
    return value;
}

}  // namespace

std::string_view Trim(std::string_view text) { return TrimWith(text, IsTrimmed); }

std::string_view TrimBlanks(std::string_view text) { return TrimWith(text, IsBlank); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max) { return ParseDigits(text, max, 10); }

std::optional<uint64_t> ParseHex(std::string_view text, uint64_t max) { return ParseDigits(text, max, 16); }

std::string_view HexDigitsAtStart(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && HexDigitValue(text[n]) >= 0) ++n;
    return text.substr(0, n);
}

std::optional<int64_t> ParseSignedDecimal(std::string_view text, int64_t min, int64_t max) {
    if (min > max) return std::nullopt;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Magnitudes are bounded in unsigned space, where |INT64_MIN| fits.
    uint64_t limit;
    // A min of -128 gives the limit -(-127) + 1 = 128. Adding one before negating matters for
    // INT64_MIN, whose direct negation overflows. When min is not negative, only a magnitude of
    // zero can pass, so "-0" is still read.
    if (negative) {
        if (min >= 0) limit = 0;
        else limit = static_cast<uint64_t>(-(min + 1)) + 1;
    } else {
        if (max < 0) return std::nullopt;
        limit = static_cast<uint64_t>(max);
    }
    std::optional<uint64_t> magnitude = ParseDecimal(text, limit);
    if (!magnitude) return std::nullopt;
    int64_t value;
    if (negative) {
        // Negating magnitude - 1 and then taking one off reaches INT64_MIN without overflow: 5
        // becomes -4 - 1 = -5. Zero is kept apart because magnitude - 1 would wrap.
        value = *magnitude == 0 ? 0 : -static_cast<int64_t>(*magnitude - 1) - 1;
    } else {
        value = static_cast<int64_t>(*magnitude);
    }
    // The limit covered only the bound on the sign's own side. With a range of 10 to 20, "5"
    // passes the limit of 20 and is refused here.
    if (value < min || value > max) return std::nullopt;
    return value;
}

bool HasToken(std::string_view commaList, std::string_view token) {
    for (;;) {
        size_t comma = commaList.find(',');
        // For the last item comma is npos, so substr takes all that remains.
        if (EqualsNoCase(TrimBlanks(commaList.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        commaList.remove_prefix(comma + 1);
    }
}

void WriteHexLower(char* out, const uint8_t* bytes, size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first, so the byte 0x3F is written as "3f".
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
}

void AppendHexLower(std::string& out, const uint8_t* bytes, size_t n) {
    const size_t at = out.size();
    // Growing may move the string's buffer, so bytes must not point into out.
    out.resize(at + 2 * n);
    WriteHexLower(out.data() + at, bytes, n);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC is split into 4, 6 and 6 bits and comes out as E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Utf8FromUtf16(const uint16_t* text) {
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        // Looking one unit ahead stays inside the text: the current unit is not zero, so the next
        // is at worst the terminator, which fails the low surrogate test.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

size_t Utf8SequenceLength(std::string_view t, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
    // The lead byte is read before any length check, so i must be less than t.size().
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // The narrowed second-byte ranges shut out what the lead alone cannot: E0 and F0 refuse
    // overlong forms, ED refuses surrogates and F4 refuses values above U+10FFFF. Leads C0 and C1
    // could only start overlong forms and end at the final 0.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    // This must precede the reads below, which would otherwise run past the end on a sequence that
    // was cut short.
    if (i + length > t.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

std::string ValidUtf8(std::string_view text, size_t maxCharacters) {
    std::string out;
    // Only a first estimate: a replaced byte grows from one byte to three, so the result can be
    // longer than the input.
    out.reserve(text.size());
    size_t characters = 0;
    // A replaced byte counts as one character and moves i by one, so the loop resynchronises at
    // the next byte and always advances.
    for (size_t i = 0; i < text.size() && characters < maxCharacters; ++characters) {
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            // A byte that is not UTF-8 shows as the replacement character.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string_view FieldText(const char* field, size_t size) {
    if (!field) return {};
    size_t n = 0;
    while (n < size && field[n] != '\0') ++n;
    return std::string_view(field, n);
}

void CopyToField(void* field, size_t size, std::string_view text, bool terminated) {
    if (!field || size == 0) return;
    auto* out = static_cast<char*>(field);
    // With size 4, "abcdef" is stored as "abc" and a zero when terminated, and as "abcd" when not.
    // The cut counts bytes, so it can fall inside a UTF-8 sequence.
    const size_t room = terminated ? size - 1 : size;
    size_t n = 0;
    for (; n < text.size() && n < room && text[n] != '\0'; ++n) out[n] = text[n];
    // n never exceeds room, so size - n cannot wrap, and a terminated field gets at least one
    // zero.
    std::memset(out + n, 0, size - n);
}

}  // namespace base
