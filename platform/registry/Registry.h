// The registry replacement: keys and values in one XML file that an
// administrator can edit, read without creating anything and written
// atomically. Also the settings under HKLM\SOFTWARE\Dorivan\Settings that
// take the place of built-in passwords and keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kinds of registry values, as the file names them in its type attribute.
enum class RegistryType { String, ExpandString, MultiString, Dword, Qword, Binary };

// A value read with its type: `text` for String and ExpandString (not
// expanded), `strings` for MultiString, `number` for Dword and Qword, `bytes`
// for Binary.
struct RegistryData {
    RegistryType type = RegistryType::String;
    std::string text;
    std::vector<std::string> strings;
    uint64_t number = 0;
    std::vector<uint8_t> bytes;
};

class Registry {
public:
    // The file at RegistryPath() unless another path is given.
    explicit Registry(std::string path = {});

    // Key paths abbreviate the hive ("HKLM\SOFTWARE\Dorivan\Server") and are
    // compared without regard to case. Missing file, key or value: nullopt.
    std::optional<std::string> ReadString(std::string_view key, std::string_view name) const;
    std::optional<uint32_t> ReadDword(std::string_view key, std::string_view name) const;
    std::optional<std::vector<uint8_t>> ReadBinary(std::string_view key, std::string_view name) const;

    // Any value with its type; nullopt also for an unknown type or a number
    // that does not fit its type.
    std::optional<RegistryData> ReadValue(std::string_view key, std::string_view name) const;
    std::optional<uint64_t> ReadQword(std::string_view key, std::string_view name) const;
    std::optional<std::vector<std::string>> ReadMultiString(std::string_view key, std::string_view name) const;

    bool WriteString(std::string_view key, std::string_view name, std::string_view value);
    bool WriteExpandString(std::string_view key, std::string_view name, std::string_view value);
    bool WriteMultiString(std::string_view key, std::string_view name, const std::vector<std::string>& values);
    bool WriteQword(std::string_view key, std::string_view name, uint64_t value);
    bool WriteDword(std::string_view key, std::string_view name, uint32_t value);
    bool DeleteValue(std::string_view key, std::string_view name);
    bool DeleteKey(std::string_view key);
    // The key, or a key below it, is in the file.
    bool HasKey(std::string_view key) const;

    const std::string& Path() const { return path; }

private:
    std::string path;
};

// A REG_SZ value of HKLM\SOFTWARE\Dorivan\Settings, or `fallback`.
std::string Setting(std::string_view name, std::string_view fallback);

}  // namespace platform
