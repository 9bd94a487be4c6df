// The stored password form: pair scrambler, lenient Base64 reading and the
// two settings (key and default administrator password).
#include "server/Utility/PasswordForm.h"

#include <vector>

#include "platform/Codec.h"
#include "platform/Debug.h"
#include "platform/Registry.h"

namespace {

// 0x3A becomes 0xA3; the cast drops the bits shifted above the byte.
uint8_t SwapNibbles(uint8_t v) { return static_cast<uint8_t>((v << 4) | (v >> 4)); }

// Value of a Base64 character, 0 for '=', -1 for anything else.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return -1;
}

// Stored forms may have been edited by hand, so this reading is lenient where
// the shared strict decoder is not: foreign characters are skipped, padding
// counts as zero wherever it stands, and an incomplete last group is kept.
std::vector<uint8_t> DecodeStoredBase64(std::string_view text) {
    // Collects valid characters in groups of four and turns each full group into one to three
    // bytes.
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4 + 4);
    char group[4];
    size_t kept = 0;
    for (char c : text) {
        if (Base64Value(c) < 0) continue;
        group[kept++] = c;
        if (kept < 4) continue;
        kept = 0;
        // None of these can be -1, since only characters with a value enter the group.
        const int w0 = Base64Value(group[0]), w1 = Base64Value(group[1]);
        const int w2 = Base64Value(group[2]), w3 = Base64Value(group[3]);
        out.push_back(static_cast<uint8_t>((w0 << 2) | (w1 >> 4)));
        // Padding decides how many bytes the group yields: "QUI=" gives the two bytes "AB", "QQ=="
        // only "A".
        if (group[3] != '=') {
            out.push_back(static_cast<uint8_t>((w1 << 4) | (w2 >> 2)));
            out.push_back(static_cast<uint8_t>((w2 << 6) | w3));
        } else if (group[2] != '=') {
            out.push_back(static_cast<uint8_t>((w1 << 4) | (w2 >> 2)));
        }
    }
    // One to three left-over characters are not decoded but added as their character codes: a
    // trailing "QQ" adds 0x51 0x51.
    for (size_t i = 0; i < kept; ++i) out.push_back(static_cast<uint8_t>(group[i]));
    return out;
}

}  // namespace

PairScrambler::PairScrambler(std::string_view text) {
    // The loop below reads kKeyLength characters, so an unfit key has to be replaced before it.
    if (!IsValidKey(text)) text = kDefaultKey;
    for (size_t i = 0; i < kKeyLength; ++i) key[i] = static_cast<uint8_t>(text[i]);
}

// Walks the key from its last byte to its first. Each step changes one half by an XOR with a value
// made from the other half and a key byte, odd indexes the left and even ones the right. As the
// other half stays unchanged in that step, the same XOR can undo it.
void PairScrambler::ScramblePair(uint8_t x0, uint8_t x1, uint8_t& y0, uint8_t& y1) const {
    uint8_t left = x0, right = x1;
    for (int i = static_cast<int>(kKeyLength) - 1; i >= 0; --i) {
        if (i & 1)
            left ^= SwapNibbles(right ^ key[i]);
        else
            right ^= SwapNibbles(left ^ key[i]);
    }
    // The halves leave crosswise; UnscramblePair counts on this order.
    y0 = right;
    y1 = left;
}

// Runs the steps of ScramblePair backwards, from key index 0 up. Because the halves arrive
// exchanged, `left` here holds what was `right` there, which is why the odd and even cases are
// mirrored. Any change to one method needs its counterpart in the other.
void PairScrambler::UnscramblePair(uint8_t y0, uint8_t y1, uint8_t& x0, uint8_t& x1) const {
    uint8_t left = y0, right = y1;
    for (size_t i = 0; i < kKeyLength; ++i) {
        if (i & 1)
            right ^= SwapNibbles(left ^ key[i]);
        else
            left ^= SwapNibbles(right ^ key[i]);
    }
    x0 = right;
    x1 = left;
}

// Returns the bytes written, which is the length rounded up to even: 5 bytes in give 6 out, so the
// destination needs room for one more than an odd length.
size_t PairScrambler::ScrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const {
    size_t i = 0;
    // Written as i + 1 < length because length - 1 would wrap for an empty input.
    for (; i + 1 < length; i += 2) ScramblePair(source[i], source[i + 1], destination[i], destination[i + 1]);
    if (i < length) {
        // The last odd byte is paired with a zero, which DecodePassword later takes as the end of
        // the text.
        ScramblePair(source[i], 0, destination[i], destination[i + 1]);
        i += 2;
    }
    return i;
}

size_t PairScrambler::UnscrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const {
    size_t i = 0;
    for (; i + 1 < length; i += 2) UnscramblePair(source[i], source[i + 1], destination[i], destination[i + 1]);
    if (i < length) {
        UnscramblePair(source[i], 0, destination[i], destination[i + 1]);
        i += 2;
    }
    return i;
}

const PairScrambler& PasswordScrambler() {
    // The key is read once, on the first call; a later change of the setting has no effect on the
    // running process.
    static const PairScrambler scrambler = [] {
        const std::string key = platform::Setting("PasswordKey", PairScrambler::kDefaultKey);
        if (!PairScrambler::IsValidKey(key)) {
            platform::MessageBox("PasswordKey is not 16 characters long; the default key is used");
            return PairScrambler();
        }
        return PairScrambler(key);
    }();
    return scrambler;
}

// Hands out the setting as it is stored, without decoding, and reads it only once.
const std::string& AdminPasswordSetting() {
    static const std::string stored = platform::Setting("AdminPassword", kDefaultAdminPassword);
    return stored;
}

std::string EncodePassword(const PairScrambler& scrambler, std::string_view text) {
    // One byte more than the text, for the zero that fills up an odd length.
    std::vector<uint8_t> scrambled(text.size() + 1);
    const size_t count =
        scrambler.ScrambleBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), scrambled.data());
    return platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(scrambled.data()), count));
}

// Reverses EncodePassword and ends at the first zero byte. "abc" was scrambled as four bytes, and
// the fourth comes back as zero and is dropped; a text with a NUL inside would come back cut
// there.
std::string DecodePassword(const PairScrambler& scrambler, std::string_view stored) {
    const std::vector<uint8_t> decoded = DecodeStoredBase64(stored);
    std::vector<uint8_t> clear(decoded.size() + 1);
    const size_t count = scrambler.UnscrambleBuffer(decoded.data(), decoded.size(), clear.data());
    size_t end = 0;
    while (end < count && clear[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(clear.data()), end);
}

std::string EncodePassword(std::string_view text) { return EncodePassword(PasswordScrambler(), text); }

std::string DecodePassword(std::string_view stored) { return DecodePassword(PasswordScrambler(), stored); }
