// Loading config.xml (see SystemConfig.h).
#include "server/Utility/SystemConfig.h"

#include <optional>
#include <pugixml.hpp>

#include "base/Text.h"
#include "base/Xml.h"
#include "platform/system/Debug.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"

namespace wall {

namespace {

// Fills a SystemConfig from config.xml and resolves the folder texts in it. Loading finds the host
// folder, parses the file and then takes the settings one after another. The first bad value shows
// a message and returns 0, and what was stored before it stays, so after a failure the config may
// be partly filled.
constexpr size_t kMaxConfigBytes = 4u << 20;
constexpr size_t kMaxFolderText = 4095;
constexpr size_t kMaxAddressText = 255;

// The match is exact: "True", "yes" or a 1 with blanks around it all count as off. A missing
// element has an empty text in pugixml, so it is off too.
bool IsOn(const pugi::xml_node& node) {
    std::string_view v = node.text().get();
    return v == "1" || v == "true";
}

void Complain(const std::string& text) { platform::MessageBox(text); }

// A number element: decimal digits up to `max`. Blanks and line breaks
// around them are the file's layout (an editor's indentation), not part of
// the value.
std::optional<uint64_t> ConfigNumber(const pugi::xml_node& node, uint64_t max) {
    return base::ParseDecimal(base::Trim(node.text().get()), max);
}

// The numbers under DorivanServer that have a default and a range.
struct NumberSetting {
    const char* element;
    // A pointer to member, so that one loop can store any of these settings in the config it is
    // given.
    uint32_t SystemConfig::*field;
    uint32_t defaultValue;
    uint32_t smallest;
    uint32_t largest;
    const char* what;
};

// The loop in LoadSystemConfig handles each row alike, so a new number needs only a field and a
// row here. The default is stored without a range check and has to lie within the row's own
// limits.
constexpr NumberSetting kNumberSettings[] = {
    // element, field, default, smallest, largest, what it is
    {"MaxPostBody", &SystemConfig::maxPostBody, SystemConfig::kDefaultMaxPostBody, 1, SystemConfig::kLargestMaxPostBody,
     "a byte count"},
    {"HeaderTimeout", &SystemConfig::headerTimeout, SystemConfig::kDefaultTimeout, 1, SystemConfig::kLongestTimeout,
     "a number of seconds"},
    {"BodyTimeout", &SystemConfig::bodyTimeout, SystemConfig::kDefaultTimeout, 1, SystemConfig::kLongestTimeout,
     "a number of seconds"},
    {"SendTimeout", &SystemConfig::sendTimeout, SystemConfig::kDefaultTimeout, 1, SystemConfig::kLongestTimeout,
     "a number of seconds"},
    {"IdleTimeout", &SystemConfig::idleTimeout, SystemConfig::kDefaultTimeout, 1, SystemConfig::kLongestTimeout,
     "a number of seconds"},
    {"MaxConnections", &SystemConfig::maxConnections, SystemConfig::kDefaultMaxConnections, 1,
     SystemConfig::kLargestMaxConnections, "a connection count"},
    {"MaxConnectionsPerAddress", &SystemConfig::maxConnectionsPerAddress,
     SystemConfig::kDefaultMaxConnectionsPerAddress, 1, SystemConfig::kLargestMaxConnections, "a connection count"},
};

}  // namespace

std::string ResolveConfigFolder(std::string_view raw, std::string_view hostFolder) {
    if (platform::IsDrivePath(raw) || (!raw.empty() && raw.front() == '/')) return platform::ResolveFolder(raw, hostFolder);
    // "\webroot" and "webroot" both lie below the host folder.
    while (!raw.empty() && raw.front() == '\\') raw.remove_prefix(1);
    // All leading backslashes are gone by now, so "\\srv\pics" is looked up as "srv\pics" below
    // the host folder and not as a network path.
    return platform::ResolveFolder(raw, hostFolder);
}

int LoadSystemConfig(SystemConfig& config, const std::string& hostFolderArg) {
    std::string hostFolder = hostFolderArg.empty() ? platform::HostFolder() : hostFolderArg;
    if (hostFolder.empty()) {
        Complain("config.xml: the host program's folder cannot be read");
        return 0;
    }
    const std::string path = platform::JoinPath(hostFolder, "config.xml");
    pugi::xml_document doc;
    std::string error;
    // A file that does not parse would give a server that serves nothing, so
    // it stops the start as a missing one does.
    if (!base::LoadXmlFile(path, doc, &error, kMaxConfigBytes)) {
        Complain("config.xml: " + error);
        return 0;
    }

    // Cleared before the section is looked for: a file that parses but has no DorivanServer loads
    // with success and leaves the server disabled, with the other fields as the caller had them.
    config.enable = 0;
    // A child of a missing node is again a null node in pugixml, so a missing Configuration ends
    // at the same test as a missing DorivanServer.
    pugi::xml_node server = doc.child("Configuration").child("DorivanServer");
    if (!server) return 1;
    config.hostFolder = hostFolder;
    config.enable = IsOn(server.child("Enable")) ? 1 : 0;
    config.useBase64 = 0;
    config.useDigest = 0;
    if (pugi::xml_node n = server.child("IPAddress")) {
        std::string_view address = n.text().get();
        if (address.size() > kMaxAddressText) {
            Complain("config.xml: IPAddress is longer than 255 characters");
            return 0;
        }
        // This copies the characters; the view points into doc, which is destroyed when the
        // function returns.
        config.ipAddress = address;
    }
    // Without the element tcpPort keeps the value it came with, as ipAddress does. The settings of
    // the table differ: they go back to their defaults.
    if (pugi::xml_node n = server.child("TCPPort")) {
        const std::optional<uint64_t> port = ConfigNumber(n, 65535);
        if (!port) {
            Complain("config.xml: TCPPort \"" + std::string(n.text().get()) + "\" is not a port number");
            return 0;
        }
        config.tcpPort = static_cast<int32_t>(*port);
    }
    struct FolderRule {
        const char* element;
        std::string* raw;
        std::string* resolved;
    } folders[] = {{"RootDir", &config.rootDirRaw, &config.rootDir},
                   {"DataSourceDir", &config.dataSourceDirRaw, &config.dataSourceDir}};
    for (auto& rule : folders) {
        pugi::xml_node dirPath = server.child(rule.element).child("DirPath");
        // A missing DirPath leaves both strings as they were, while an empty one clears both. The
        // empty text is not resolved, so it does not turn into the host folder itself.
        if (!dirPath) continue;
        std::string_view raw = dirPath.text().get();
        if (raw.size() > kMaxFolderText) {
            Complain(std::string("config.xml: ") + rule.element + " is too long");
            return 0;
        }
        *rule.raw = raw;
        *rule.resolved = raw.empty() ? std::string() : ResolveConfigFolder(raw, hostFolder);
    }
    pugi::xml_node auth = server.child("Authentication");
    config.useBase64 = IsOn(auth.child("UseBase64")) ? 1 : 0;
    config.useDigest = IsOn(auth.child("UseDigest")) ? 1 : 0;
    config.browseDir = IsOn(server.child("BrowseDir")) ? 1 : 0;
    // Replaces the whole list on each load; the names are fixed here and not read from the file.
    config.defaultDocuments = {"index.htm", "index.html"};
    for (const NumberSetting& setting : kNumberSettings) {
        // The default goes in before the element is looked for, so loading into a used config does
        // not keep an earlier number.
        config.*setting.field = setting.defaultValue;
        pugi::xml_node n = server.child(setting.element);
        if (!n) continue;
        const std::optional<uint64_t> value = ConfigNumber(n, setting.largest);
        // The upper limit was already applied in the parse, so only the lower one is left to test.
        // For HeaderTimeout, 3601 gives no value and 0 is below the smallest, 1; both are refused
        // rather than clamped.
        if (!value || *value < setting.smallest) {
            Complain(std::string("config.xml: ") + setting.element + " \"" + n.text().get() + "\" is not " +
                     setting.what + " from " + std::to_string(setting.smallest) + " to " +
                     std::to_string(setting.largest));
            return 0;
        }
        config.*setting.field = static_cast<uint32_t>(*value);
    }
    return 1;
}

}  // namespace wall
