// What the display program writes into the page's hidden settings fields:
// the host root (registry value "PD Path", else the program's folder), the
// per-user configuration folder, the wall server's address and port from
// config.xml and the administrator's password from DataSource/UserConfig.xml.
#pragma once

#include <string>
#include <string_view>

#include "base/Text.h"

namespace platform {
class Registry;
}

namespace display {

// Longest "PD Path" value taken; a longer one reads as absent.
constexpr size_t kHostPathLimit = 4095;

// The folder of HKLM\SOFTWARE\Dorivan\Server "PD Path" (read only, never
// created), resolved like any folder text of this system; empty when the
// value is missing, empty or too long.
std::string GetHostRoot(const platform::Registry& registry, std::string_view programFolder);

// The user's data folder (XDG) followed by "/DorivanClient"; not created.
std::string GetConfigRoot();

// The password of a "0x" form: hexadecimal pairs, each byte the XOR of its
// neighbours, cut before the last ':' (not one in the first position).
std::string DecodePasswordX(std::string_view text);

struct PageSettings {
    std::string configRoot;
    std::string hostRoot;
    std::string screenId;
    std::string serverHost;
    std::string serverPort;
    std::string serverAccount;
    std::string serverPassword;
};

// Reads "<host root>/config.xml" and "<host root>/DataSource/UserConfig.xml";
// missing or damaged files leave their fields empty.
PageSettings ReadPageSettings(std::string_view hostRoot, std::string_view screenId);

// Texts handed to the page must be UTF-8; any other byte sequence is replaced
// by U+FFFD, character by character.
using base::ValidUtf8;

}  // namespace display
