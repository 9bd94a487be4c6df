// What a page learns about the machine it runs on: the control's version,
// the system's name and edition, and values of the registry file under
// HKEY_LOCAL_MACHINE. Reads only; nothing here writes the registry file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/KernelName.h"
#include "platform/registry/Registry.h"

namespace korvane::machine {

// The control's version, fixed when it is built.
inline constexpr std::array<uint16_t, 4> kControlVersion{1, 0, 0, 0};
// Version: "%d.%d.%d.%d".
std::string ControlVersion();

// An os-release text's value of `key`, unquoted and unescaped as the file's
// format says; nullopt when the key is not there.
std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key);
// OSVersion: "<name> <edition>". The name is the os-release PRETTY_NAME
// ("Linux" when the file lacks it) or, without the file, the kernel's name
// and release; the edition is the os-release VARIANT. Either may be empty.
std::string OsVersionText(std::optional<std::string_view> osRelease, const std::optional<platform::KernelName>& kernel);
// The same from /etc/os-release (else /usr/lib/os-release) and uname.
std::string ReadOsVersion();

// ReadRegistry: the text of a REG_SZ or REG_EXPAND_SZ value of
// HKLM\<path> (environment references kept), at most 1023 bytes; nullopt
// for anything else.
std::optional<std::string> ReadRegistryText(const platform::Registry& registry, std::string_view path,
                                            std::string_view name);

// ReadRegedit: `type` must be one the page may ask for (1 REG_SZ, 2
// REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD, 7 REG_MULTI_SZ, 11 REG_QWORD);
// it is not compared with the stored type. The whole value as its stored
// type gives it: texts as they are, numbers in decimal, binary data as its
// bytes in decimal separated by commas, the texts of a REG_MULTI_SZ one per
// line. nullopt ("NULL" to the page) for a type it may not ask for, a path
// or name of 1024 bytes or more, a missing value, or data over 1024 bytes.
std::optional<std::string> ReadRegeditText(const platform::Registry& registry, std::string_view path,
                                           std::string_view name, int32_t type);

}  // namespace korvane::machine
