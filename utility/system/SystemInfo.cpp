// Version, system name and registry reads for pages (see SystemInfo.h).
#include "utility/system/SystemInfo.h"

#include <algorithm>

#include "platform/system/System.h"

namespace korvane::machine {

namespace {

// Registry values are read into a buffer of this size: longer data fails.
constexpr size_t kValueBuffer = 1024;
constexpr size_t kOsReleaseLimit = 64u << 10;

// Both registry readers build their key here, so a page's path is taken below HKLM: "SOFTWARE\X"
// becomes "HKLM\SOFTWARE\X".
std::string HklmKey(std::string_view path) { return "HKLM\\" + std::string(path); }

// The bytes a value's data takes in the registry, terminating zeros included.
size_t DataSize(const platform::RegistryData& value) {
    using platform::RegistryType;
    switch (value.type) {
        case RegistryType::String:
        // The added byte is the terminating zero, so a text of 1023 bytes just fits kValueBuffer
        // and one of 1024 does not.
        case RegistryType::ExpandString: return value.text.size() + 1;
        case RegistryType::MultiString: {
            // Starts with the zero that closes the list; each string then adds its own: "ab" and
            // "c" take 1 + 3 + 2 = 6 bytes.
            size_t size = 1;
            for (const std::string& one : value.strings) size += one.size() + 1;
            return size;
        }
        case RegistryType::Dword: return 4;
        case RegistryType::Qword: return 8;
        case RegistryType::Binary: return value.bytes.size();
    }
    return 0;
}

}  // namespace

std::string ControlVersion() {
    std::string text;
    for (uint16_t part : kControlVersion) text += (text.empty() ? "" : ".") + std::to_string(part);
    return text;
}

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline, end is text.size(), so start lands one past it and
        // the loop ends.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The length test comes first because line[key.size()] must exist. Asking for '=' right
        // after the key keeps VARIANT from matching a VARIANT_ID line.
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
        std::string_view value = line.substr(key.size() + 1);
        // One pair of quotes around the whole value, then \\ \$ \" \' \` unescaped.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string plain;
        for (size_t i = 0; i < value.size(); ++i) {
            // Skips the backslash only before one of the five listed characters, so a\$b becomes
            // a$b while a\nb keeps its backslash, as does a value that ends in one.
            if (value[i] == '\\' && i + 1 < value.size() && std::string_view("\\$\"'`").find(value[i + 1]) != std::string_view::npos)
                ++i;
            plain += value[i];
        }
        found = std::move(plain);  // the last one counts
    }
    return found;
}

std::string OsVersionText(std::optional<std::string_view> osRelease, const std::optional<platform::KernelName>& kernel) {
    std::string name;
    std::string edition;
    if (osRelease) {
        // The fallback covers a missing key only; a line "PRETTY_NAME=" yields an empty name.
        name = OsReleaseValue(*osRelease, "PRETTY_NAME").value_or("Linux");
        edition = OsReleaseValue(*osRelease, "VARIANT").value_or("");
    } else if (kernel) {
        name = kernel->system + " " + kernel->release;
    }
    // The space is added even when a side is empty: without VARIANT the result ends in a space,
    // and with neither source it is a single space.
    return name + " " + edition;
}

std::string ReadOsVersion() {
    std::optional<std::string> text = platform::ReadFile("/etc/os-release", kOsReleaseLimit);
    if (!text) text = platform::ReadFile("/usr/lib/os-release", kOsReleaseLimit);
    // The view points into text, which outlives the call; the result is a string of its own.
    if (text) return OsVersionText(std::string_view(*text), std::nullopt);
    return OsVersionText(std::nullopt, platform::ReadKernelName());
}

std::optional<std::string> ReadRegistryText(const platform::Registry& registry, std::string_view path,
                                            std::string_view name) {
    // A read only: a page's read never creates the key it asks for.
    const std::optional<platform::RegistryData> value = registry.ReadValue(HklmKey(path), name);
    if (!value) return std::nullopt;
    // Numbers, binary data and string lists are refused here, whereas ReadRegeditText turns them
    // into text.
    if (value->type != platform::RegistryType::String && value->type != platform::RegistryType::ExpandString)
        return std::nullopt;
    if (DataSize(*value) > kValueBuffer) return std::nullopt;
    return value->text;
}

std::optional<std::string> ReadRegeditText(const platform::Registry& registry, std::string_view path,
                                           std::string_view name, int32_t type) {
    static constexpr int32_t kAskable[] = {1, 2, 3, 4, 7, 11};
    if (std::find(std::begin(kAskable), std::end(kAskable), type) == std::end(kAskable)) return std::nullopt;
    if (path.size() >= kValueBuffer || name.size() >= kValueBuffer) return std::nullopt;
    const std::optional<platform::RegistryData> value = registry.ReadValue(HklmKey(path), name);
    // Measures the stored data, not the text made from it: 1024 binary bytes pass, though their
    // decimal form is longer than the buffer size.
    if (!value || DataSize(*value) > kValueBuffer) return std::nullopt;
    std::string text;
    switch (value->type) {
        case platform::RegistryType::String:
        case platform::RegistryType::ExpandString: return value->text;
        case platform::RegistryType::Dword:
        case platform::RegistryType::Qword: return std::to_string(value->number);
        case platform::RegistryType::Binary:
            // Each byte adds at least one digit, so text is empty only before the first: bytes 0
            // and 255 give "0,255". Empty data gives an empty text, not nullopt.
            for (uint8_t byte : value->bytes) text += (text.empty() ? "" : ",") + std::to_string(byte);
            return text;
        case platform::RegistryType::MultiString:
            // Tests the index rather than text.empty(), since the first string may itself be
            // empty: "" and "a" must still give a line break before the "a".
            for (size_t i = 0; i < value->strings.size(); ++i) text += (i == 0 ? "" : "\n") + value->strings[i];
            return text;
    }
    return std::nullopt;
}

}  // namespace korvane::machine
