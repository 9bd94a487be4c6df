// Base64, MD5 and URL decoding, shared by every layer.
#include "base/Codec.h"

#include <cstring>

#include "base/Text.h"

namespace base {

namespace {

// Turns bytes into text forms and back: Base64, MD5 digests and percent-encoding. Strict Base64
// decoding runs through Base64DecodeInto, for which Base64Decode only sizes a buffer, while the
// lenient pair rewrites its input in place. Both URL decoders loop over DecodedByte, which moves
// their index itself. An Md5 object gathers input in 64-byte blocks through Update, Transform
// folds each full block into the state, and Final pads by calling Update again, so one object
// yields one digest.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

bool IsBase64Space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// The count must lie between 1 and 31, since a shift by 32 is undefined; kMd5Shift stays within 4
// to 23.
inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// One row for each round of 16 steps, with four shift amounts repeating inside the row.
constexpr int kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// The byte that starts at `i` of a URL-encoded text; `i` moves past it.
char DecodedByte(std::string_view text, size_t& i, BadEscape badEscape, bool plusIsSpace) {
    // The caller guarantees i < text.size(); every path moves i forward, so the callers' loops
    // end.
    const char ch = text[i++];
    if (ch == '+' && plusIsSpace) return ' ';
    if (ch != '%') return ch;
    // Here i already stands behind the "%". A digit beyond the end of the text counts as -1, like
    // a character that is not hex.
    const int high = i < text.size() ? HexDigitValue(text[i]) : -1;
    const int low = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    if (high >= 0 && low >= 0) {
        i += 2;
        return static_cast<char>(high * 16 + low);
    }
    // Only the "%" is consumed, so the characters after it are read as ordinary text, or as a new
    // escape, by the next calls.
    if (badEscape == BadEscape::Keep) return ch;
    // Skips the two characters but stops at the end of the text. For a final "%4" the high digit
    // is 4 and the low one is missing, which gives 0x40, and i lands on text.size().
    i = i + 2 < text.size() ? i + 2 : text.size();
    return static_cast<char>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over their
    // neighbours in the group.
    auto byteAt = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits that are cut into four 6-bit indexes: "Man" is 0x4D616E, giving
        // 19, 22, 5 and 46, which is "TWFu".
        uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    size_t rest = bytes.size() - i;
    // One byte fills the first symbol and two bits of the second; the other four bits are zero, so
    // "M" becomes "TQ==".
    if (rest == 1) {
        uint32_t v = byteAt(i) << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        uint32_t v = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// No zero byte is written after the result, and a failure may leave bytes decoded so far in the
// buffer.
std::optional<size_t> Base64DecodeInto(std::string_view text, char* out, size_t capacity) {
    size_t written = 0;
    uint32_t accumulator = 0;
    int bits = 0;
    size_t symbols = 0;  // data symbols seen
    size_t padding = 0;
    for (char ch : text) {
        if (IsBase64Space(ch)) continue;
        if (ch == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        int value = Base64Value(static_cast<unsigned char>(ch));
        if (value < 0) return std::nullopt;
        ++symbols;
        // Fewer than 8 bits are waiting before each symbol, so at most 13 bits matter; older ones
        // fall off the top of the unsigned value harmlessly.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (written >= capacity) return std::nullopt;
            out[written++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // A lone symbol carries no byte; padding, when present, must complete the quantum.
    if (symbols % 4 == 1) return std::nullopt;
    if (padding > 2) return std::nullopt;
    // Padding may be left out altogether but not half given: "TQ" and "TQ==" both decode, while
    // "TQ=" fails because 2 + 1 is no multiple of 4.
    if (padding > 0 && (symbols + padding) % 4 != 0) return std::nullopt;
    return written;
}

std::optional<std::string> Base64Decode(std::string_view text) {
    // An upper bound that also covers unpadded text: 7 characters reserve 7 / 4 * 3 + 3 = 6 bytes
    // and decode to at most 5.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::optional<size_t> length = Base64DecodeInto(text, out.data(), out.size());
    if (!length) return std::nullopt;
    out.resize(*length);
    return out;
}

size_t Base64DecodeLenientInPlace(char* buffer, size_t length, size_t* pending) {
    if (pending) *pending = 0;
    if (!buffer) return 0;
    size_t out = 0;
    char group[4];
    size_t inGroup = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = buffer[i];
        // A "=" passes this filter and takes a place in the group, so it helps to complete a group
        // of four.
        if (c != '=' && Base64Value(static_cast<unsigned char>(c)) < 0) continue;
        group[inGroup++] = c;
        if (inGroup < 4) continue;
        inGroup = 0;
        uint32_t bits = 0;
        for (char g : group) bits = (bits << 6) | static_cast<uint32_t>(g == '=' ? 0 : Base64Value(static_cast<unsigned char>(g)));
        // Output never overtakes input: four characters read give at most three bytes.
        buffer[out++] = static_cast<char>(bits >> 16);
        if (group[3] != '=') {
            buffer[out++] = static_cast<char>(bits >> 8);
            buffer[out++] = static_cast<char>(bits);
        } else if (group[2] != '=') {
            buffer[out++] = static_cast<char>(bits >> 8);
        }
    }
    // The leftover symbols are copied undecoded: "TWFuTQ" ends as "ManTQ", with 5 returned and 2
    // pending.
    for (size_t k = 0; k < inGroup; ++k) buffer[out + k] = group[k];
    if (pending) *pending = inGroup;
    return out + inGroup;
}

std::string Base64DecodeLenient(std::string_view text) {
    std::string out(text);
    out.resize(Base64DecodeLenientInPlace(out.data(), out.size(), nullptr));
    return out;
}

Md5::Md5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} { std::memset(buffer, 0, sizeof buffer); }

void Md5::Transform(const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled low byte first, so the digest is the same on any host.
        m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
               (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        // Each round has its own mixing function and its own order of message words; in the second
        // round, steps 16 and 17 take words 1 and 6.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d must be saved before the registers shift, because it becomes the new a.
        uint32_t next = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5Shift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5::Update(const void* data, size_t length) {
    if (length == 0) return;  // an empty view may carry no pointer at all
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The fill level of the buffer is derived from the bit count, so it must be read before the
    // count grows.
    size_t used = static_cast<size_t>((bitCount / 8) % 64);
    bitCount += static_cast<uint64_t>(length) * 8;
    if (used > 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the
        // next one.
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(buffer + used, bytes, take);
        used += take;
        bytes += take;
        length -= take;
        if (used < 64) return;
        Transform(buffer);
    }
    while (length >= 64) {
        Transform(bytes);
        bytes += 64;
        length -= 64;
    }
    if (length > 0) std::memcpy(buffer, bytes, length);
}

std::array<uint8_t, 16> Md5::Final() {
    // Taken before padding, because Update counts the padding bytes too and the digest must carry
    // the message length alone.
    uint64_t totalBits = bitCount;
    uint8_t padding[72] = {0x80};
    size_t used = static_cast<size_t>((bitCount / 8) % 64);
    // Pads until 8 bytes remain in a block: 55 bytes used need 1, while 56 leave no room for the
    // length and need 64, running into another block.
    size_t padLength = used < 56 ? 56 - used : 120 - used;
    Update(padding, padLength);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(totalBits >> (8 * i));
    // These 8 bytes complete the last block, so Update runs Transform on it before the state is
    // read.
    Update(lengthBytes, 8);
    std::array<uint8_t, 16> digest{};
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<uint8_t>(state[i] >> (8 * k));
    }
    return digest;
}

std::string Md5Hex(std::string_view text) {
    Md5 md5;
    md5.Update(text);
    auto digest = md5.Final();
    std::string out;
    AppendHexLower(out, digest.data(), digest.size());
    return out;
}

std::string UrlDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out.push_back(DecodedByte(text, i, BadEscape::Keep, plusIsSpace));
    return out;
}

bool UrlDecodeInto(std::string_view text, char* out, size_t size, size_t* written, BadEscape badEscape,
                   bool plusIsSpace) {
    size_t n = 0;
    bool complete = true;
    // Without room for the closing zero byte nothing is written, and only an empty text counts as
    // complete.
    if (size == 0) {
        if (written) *written = 0;
        return text.empty();
    }
    for (size_t i = 0; i < text.size();) {
        // The last place is kept for the zero byte: "abcd" into 4 bytes gives "abc" and false.
        if (n + 1 >= size) {
            complete = false;
            break;
        }
        const char c = DecodedByte(text, i, badEscape, plusIsSpace);
        if (c == '\0') {
            complete = false;
            break;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    if (written) *written = n;
    return complete;
}

std::string PercentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            // Works on single bytes, so a space becomes "%20" and a multi-byte UTF-8 character
            // becomes one escape per byte.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace base
