// Reading the page's settings from the registry file and the wall server's
// data files.
#include "display/PageSettings.h"

#include <algorithm>

#include <pugixml.hpp>

#include "base/Text.h"
#include "base/Xml.h"
#include "platform/fs/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/registry/PasswordSetting.h"

namespace display {

namespace {

// Collects the page's settings from the registry and from two XML files under the host root.
// ReadPageSettings takes the root as an argument and decodes the admin's stored password on the
// way. Nothing here reports an error: a source that is missing or unreadable leaves its settings
// empty or at their defaults.
constexpr size_t kSettingsFileLimit = 16u << 20;
// Bounds of the password texts, as the stored forms are read.
constexpr size_t kPasswordXLimit = 255;
constexpr size_t kPasswordLimit = 256;

bool LoadXml(const std::string& path, pugi::xml_document& document) {
    return base::LoadXmlFile(path, document, nullptr, kSettingsFileLimit);
}

// Any character that is no hex digit counts 0, as the stored form was read.
int HexValue(char c) { return std::max(0, base::HexDigitValue(c)); }

std::string AdminPassword(const pugi::xml_document& users) {
    for (pugi::xml_node user : users.child("UserConfig").child("Users").children("User")) {
        // The first user whose id is exactly "admin" decides; later ones are not looked at, even
        // when this one has no password.
        if (std::string_view(user.attribute("id").value()) != "admin") continue;
        // PasswordX wins by being present: if it decodes to nothing, Password is not tried.
        if (pugi::xml_node passwordX = user.child("PasswordX")) {
            std::string_view text = passwordX.text().get();
            return DecodePasswordX(text.substr(0, kPasswordXLimit));
        }
        if (pugi::xml_node password = user.child("Password")) {
            std::string_view text = password.text().get();
            return platform::DecodePassword(text.substr(0, kPasswordLimit));
        }
        return {};
    }
    return {};
}

}  // namespace

std::string GetHostRoot(const platform::Registry& registry, std::string_view programFolder) {
    const auto value = registry.ReadString("HKLM\\SOFTWARE\\Dorivan\\Server", "PD Path");
    if (!value || value->empty() || value->size() > kHostPathLimit) return {};
    std::string_view path = *value;
    // The value names a file in the host folder; its folder is the host root.
    const size_t separator = path.find_last_of("\\/");
    // A value with no separator, or with its only one at the very start, is kept whole, so the
    // path never becomes empty.
    if (separator != std::string_view::npos && separator > 0) path = path.substr(0, separator);
    return platform::ResolveFolder(path, programFolder);
}

std::string GetConfigRoot() { return platform::UserDataFolder() + "/DorivanClient"; }

std::string DecodePasswordX(std::string_view text) {
    if (text.size() < 2 || text[0] != '0' || text[1] != 'x') return {};
    std::string bytes;
    for (size_t i = 2; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        // A last digit without a partner is the high half of its byte: "0x4" gives 0x40. A text
        // cut at 255 characters ends this way.
        const int low = i + 1 < text.size() ? HexValue(text[i + 1]) : 0;
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    if (bytes.size() < 2) return {};
    std::string result(bytes.size() - 1, '\0');
    // Each character is the XOR of two neighbouring bytes, so n bytes give n - 1 characters:
    // "0x4103" gives 0x41 ^ 0x03 = 0x42, "B".
    for (size_t k = 0; k + 1 < bytes.size(); ++k) result[k] = static_cast<char>(bytes[k] ^ bytes[k + 1]);
    // The last colon and what follows it are dropped, so "ab:cd:ef" becomes "ab:cd"; a colon at
    // index 0 cuts nothing.
    const size_t colon = result.rfind(':');
    if (colon != std::string::npos && colon > 0) result.resize(colon);
    return result;
}

PageSettings ReadPageSettings(std::string_view hostRoot, std::string_view screenId) {
    PageSettings settings;
    settings.hostRoot = hostRoot;
    settings.configRoot = GetConfigRoot();
    settings.screenId = screenId;
    settings.serverAccount = "admin";

    pugi::xml_document config;
    if (LoadXml(platform::JoinPath(hostRoot, "config.xml"), config)) {
        pugi::xml_node server = config.child("Configuration").child("DorivanServer");
        // A missing element reads as empty text, since pugixml's null nodes can be chained.
        settings.serverHost = server.child("IPAddress").text().get();
        settings.serverPort = server.child("TCPPort").text().get();
    }
    if (settings.serverHost == "0.0.0.0") settings.serverHost = "127.0.0.1";

    pugi::xml_document users;
    if (LoadXml(platform::JoinPath(hostRoot, "DataSource/UserConfig.xml"), users)) {
        settings.serverPassword = AdminPassword(users);
    }
    return settings;
}

}  // namespace display
