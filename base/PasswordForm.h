// The stored password form: every password kept in the data files is
// scrambled pair by pair with a 16-byte key and written in Base64. The wall
// server, the display program and the utility control all read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class PairScrambler {
public:
    static constexpr size_t kKeyLength = 16;
    // The key used when the setting PasswordKey is absent or unusable. With it
    // the default administrator password "QbTzWrNs" decodes to "a".
    static constexpr std::string_view kDefaultKey = "BbEYzoqDmV9hs8Nv";

    static bool IsValidKey(std::string_view key) { return key.size() == kKeyLength; }

    // A key that is not 16 bytes long is refused in favour of kDefaultKey.
    explicit PairScrambler(std::string_view key = kDefaultKey);

    // (x0, x1) -> (y0, y1) and back; the two are inverse for every key.
    void ScramblePair(uint8_t x0, uint8_t x1, uint8_t& y0, uint8_t& y1) const;
    void UnscramblePair(uint8_t y0, uint8_t y1, uint8_t& x0, uint8_t& x1) const;

    // Block by block from source to destination; an odd length is completed
    // by one zero byte, so destination needs room for the length rounded up
    // to even. Both return the number of bytes written.
    size_t ScrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const;
    size_t UnscrambleBuffer(const uint8_t* source, size_t length, uint8_t* destination) const;

private:
    std::array<uint8_t, kKeyLength> key;
};

// The administrator's default password in stored form (setting AdminPassword).
inline constexpr std::string_view kDefaultAdminPassword = "QbTzWrNs";

// Text -> stored form, and back. The decoder never fails: characters outside
// the Base64 alphabet are skipped, an incomplete last group is kept as it is,
// and the text ends at the first zero byte.
std::string EncodePassword(const PairScrambler& scrambler, std::string_view text);
std::string DecodePassword(const PairScrambler& scrambler, std::string_view stored);

}  // namespace base
